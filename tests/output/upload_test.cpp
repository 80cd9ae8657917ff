#include "output/upload.h"

#include "core/helpers.h"
#include "support/testing.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

// ---- The FTP URL rule -----------------------------------------------------------------------

TEST(FtpUrlRule, HostCheck) {
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"192.0.2.10", true},
        {"ftp.example.com", true},
        {"my-host", true},
        {"::1", true},
        {"[::1]", true},
        {"FTP01.Example.ORG", true},
        {"", false},
        {"ftp://192.0.2.10", false},
        {"ftp.example.com/", false},
        {"two words", false},
        {"user@host", false},
        {"h_st", false},
        {"h\xC3\xB4st", false},
        {"host\r\n", false},
        {"host;rm", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ftpHostAllowed(c.host), c.allowed) << c.host;
}

TEST(FtpUrlRule, UrlFromHostPortAndPath) {
    struct Case {
        const char *host, *path;
        int port;
        const char* url;
    } cases[] = {
        {"192.0.2.10", "%2Fpub/shots/a%20b.png", 21, "ftp://192.0.2.10:21/%2Fpub/shots/a%20b.png"},
        {"::1", "x.png", 21, "ftp://[::1]:21/x.png"},
        {"[::1]", "x.png", 2121, "ftp://[::1]:2121/x.png"},
        {"fe80::1:2", "", 990, "ftp://[fe80::1:2]:990/"},
        {"localhost", "shots/", 65535, "ftp://localhost:65535/shots/"},
    };
    for (const Case& c : cases) EXPECT_EQ(ftpUrl(c.host, c.port, c.path), c.url) << c.host;
}

TEST(FtpUrlRule, UrlEncode) {
    struct Case {
        const wchar_t *text, *encoded;
    } cases[] = {
        {L"", L""},
        {L"a b.png", L"a%20b.png"},
        {L"\u00e9", L"%C3%A9"},
        {L"AZaz09-._~", L"AZaz09-._~"},
        {L"/?#%+&=:@", L"%2F%3F%23%25%2B%26%3D%3A%40"},
        {L"\u65e5\u672c", L"%E6%97%A5%E6%9C%AC"},
        {L"\U0001F600", L"%F0%9F%98%80"},
        {L"line\r\n", L"line%0D%0A"},
    };
    for (const Case& c : cases) EXPECT_EQ(urlEncode(c.text), c.encoded) << c.encoded;
}

TEST(FtpUrlRule, PathPart) {
    struct Case {
        const wchar_t* path;
        const char* part;
    } cases[] = {
        {L"", ""},
        {L"/", "%2F"},
        {L"/pub/shots/a b.png", "%2Fpub/shots/a%20b.png"},
        {L"shots/x.png", "shots/x.png"},
        {L"a//b", "a//b"},
        {L"//a", "%2F/a"},
        {L"shots/", "shots/"},
        {L"x y/\u00e9/100%.png", "x%20y/%C3%A9/100%25.png"},
        {L"a\\b", "a%5Cb"},
    };
    for (const Case& c : cases) EXPECT_EQ(ftpPath(c.path), c.part) << c.part;
}

TEST(FtpUrlRule, RemotePathAndPublicLink) {
    struct Case {
        const wchar_t *remote, *url, *local, *remoteName, *remotePath, *link;
    } cases[] = {
        {L"/pub/shots", L"https://example.com/i/", L"C:\\pics\\a b.png", L"", L"/pub/shots/a b.png",
         L"https://example.com/i/a%20b.png"},
        {L"shots/", L"https://example.com/i", L"C:\\pics\\x.png", L"", L"shots/x.png", L"https://example.com/i/x.png"},
        {L"", L"", L"C:\\pics\\x.png", L"", L"x.png", L""},
        {L"shots", L"", L"C:/pics/y.jpg", L"", L"shots/y.jpg", L""},
        {L"/", L"https://h/", L"x.webp", L"", L"/x.webp", L"https://h/x.webp"},
        {L"up", L"https://h", L"C:\\Temp\\Shot_1.png", L"Caf\u00e9 1.png", L"up/Caf\u00e9 1.png",
         L"https://h/Caf%C3%A9%201.png"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.remote = c.remote;
        s.url = c.url;
        FtpTarget t = ftpTarget(s, c.local, c.remoteName);
        EXPECT_EQ(t.remotePath, c.remotePath) << c.local;
        EXPECT_EQ(t.link, c.link) << c.local;
    }
}

TEST(FtpUrlRule, UploadUrlOfAFolderOnTheServerRoot) {
    Settings s;
    s.host = L"192.0.2.10";
    s.port = 21;
    s.remote = L"/pub/shots";
    FtpTarget t = ftpTarget(s, L"C:\\pics\\a b.png", L"");
    EXPECT_EQ(t.remotePath, L"/pub/shots/a b.png");
    EXPECT_EQ(ftpUrl(utf8(s.host), s.port, ftpPath(t.remotePath)), "ftp://192.0.2.10:21/%2Fpub/shots/a%20b.png");
}

// ---- Provider rotation ----------------------------------------------------------------------

TEST(ProviderRotation, FewestUploadsWinsTiesToTheLowerNumber) {
    struct Case {
        std::array<int, 3> counts;
        int provider;
    } cases[] = {
        {{2, 2, 1}, 3}, {{0, 0, 0}, 1}, {{1, 0, 0}, 2}, {{1, 1, 1}, 1}, {{2, 1, 1}, 2},
        {{1, 1, 0}, 3}, {{0, 1, 0}, 1}, {{3, 1, 2}, 2}, {{5, 9, 4}, 3}, {{0, 0, 7}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leastUsedProvider(c.counts), c.provider) << c.counts[0] << "," << c.counts[1] << "," << c.counts[2];
}

struct Entry {
    bool uploaded;
    int provider;
    std::wstring cloud_public_id;
};

TEST(ProviderRotation, CountsOnlyConfirmedCloudUploads) {
    EXPECT_EQ(rotateProviderOver(std::vector<Entry>{}), 1) << "an empty history";
    // Providers 1 and 2 have two confirmed uploads each, 3 has one: 3 is next.
    std::vector<Entry> history{{true, 1, L"a"}, {true, 1, L"b"}, {true, 2, L"c"}, {true, 2, L"d"}, {true, 3, L"e"}};
    EXPECT_EQ(rotateProviderOver(history), 3);
    // Entries that do not count: a running upload, a deleted cloud copy, FTP uploads.
    std::vector<Entry> ignored{{false, 3, L"f"}, {true, 3, L""}, {true, 0, L"g"}, {true, 0, L""}};
    history.insert(history.end(), ignored.begin(), ignored.end());
    EXPECT_EQ(rotateProviderOver(history), 3);
    history.push_back({true, 3, L"h"});
    EXPECT_EQ(rotateProviderOver(history), 1);
}

TEST(ProviderRotation, TwoRunningUploadsGoToTheSameProvider) {
    std::vector<Entry> history{{true, 1, L"a"}};
    int first = rotateProviderOver(history);
    history.push_back({false, 0, L""}); // recorded for the first upload, not confirmed yet
    EXPECT_EQ(first, 2);
    EXPECT_EQ(rotateProviderOver(history), first);
}

// ---- Reading the file for libcurl -----------------------------------------------------------

TEST(ReadUpload, ReadsTheFileAndAbortsOnAReadError) {
    TempDir dir;
    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    writeBytes(dir.file(L"a.bin"), bytes);

    FILE* f = _wfopen(dir.file(L"a.bin").c_str(), L"rb");
    ASSERT_TRUE(f);
    std::string read;
    char buffer[4096];
    size_t n;
    while ((n = readUpload(buffer, 1, sizeof buffer, f)) > 0) {
        ASSERT_LE(n, sizeof buffer);
        read.append(buffer, n);
    }
    fclose(f);
    EXPECT_EQ(read, bytes);

    // A stream whose handle may only write: every read of it fails in the system.
    HANDLE h = CreateFileW(dir.file(L"a.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    f = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(readUpload(buffer, 4, 16, f), static_cast<size_t>(CURL_READFUNC_ABORT));
    fclose(f);
}

// ---- The count of running transfers -----------------------------------------------------------

// A result that cannot be posted (the window it was meant for is gone) still ends its count: Exit and
// updates wait for zero and would otherwise wait for the rest of the run.
TEST(UploadCount, AResultThatCannotBePostedEndsItsCount) {
    curl_global_init(CURL_GLOBAL_ALL);
    TempDir dir;
    const std::wstring file = dir.file(L"shot.png");
    writeBytes(file, "not really an image, but bytes to send");
    HWND gone = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    HWND keep = mainWnd;
    mainWnd = gone;
    struct Case {
        int provider;
        const char* what;
    } cases[] = {{ProviderFtp, "an FTP worker's result"}, {ProviderCloudinary, "an upload that never started"}};
    for (const Case& c : cases) {
        Settings v;
        v.upload_method = c.provider;
        v.host = L"127.0.0.1";
        v.port = 1; // nothing listens: the transfer fails at once
        v.plain_ftp = true;
        activeUploads = 0;
        startUpload(v, file, false, false, L"", L"");
        ULONGLONG limit = GetTickCount64() + 20000;
        while (activeUploads.load() != 0 && GetTickCount64() < limit) Sleep(20);
        EXPECT_EQ(activeUploads.load(), 0) << c.what;
    }
    mainWnd = keep;
    curl_global_cleanup();
}
