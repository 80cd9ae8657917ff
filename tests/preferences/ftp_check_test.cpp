// The FTP settings form's rules and the read-only FTP test against the suite's servers on 127.0.0.1
// (scripts/test.sh). The listing servers serve a fixed tree; every test here checks that the tree is
// exactly as it was afterwards. Under Wine an FTPS data channel never reports the server's TLS close
// on a listing, so the listing report is checked over plain FTP and FTPS up to the login.
#include "preferences/ftpwindow.h"

#include "core/helpers.h"
#include "support/servers.h"
#include "support/testing.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <winsock2.h>


namespace {

const std::wstring ReadOnly = L"\r\nThis was a read-only check; nothing was uploaded, changed or deleted.";
const std::wstring ListingFailed = L"Login succeeded, but the remote folder could not be listed. Check that it exists "
                                   L"and that this account can read it.";

class FtpCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        ASSERT_TRUE(ftpServersRunning());
        ASSERT_TRUE(trustTestCa());
        root = ftpServerRoot(L"LISTING");
        before = treeOf(root);
        ASSERT_TRUE(fileExists(root + L"\\many6000\\n6000")) << "the listing tree is in place";
    }
    void TearDown() override { EXPECT_EQ(treeOf(root), before) << "the served tree changed"; }

    // Plain FTP to the listing server unless changed.
    static Settings account(const wchar_t* remote, const wchar_t* server = L"LISTING") {
        Settings s;
        useFtpServer(s, server);
        s.remote = remote;
        s.plain_ftp = true;
        return s;
    }
    static FtpTestResult run(const Settings& s) {
        FtpTestResult r;
        runFtpTest(s, r);
        return r;
    }

    std::wstring root;
    std::string before;
};

std::wstring found(const wchar_t* folder, const std::wstring& counted, const std::vector<std::wstring>& names) {
    std::wstring text = L"Login succeeded using plain FTP (unencrypted).\r\n\r\nFolder: " + std::wstring(folder) +
                        L"\r\n" + counted + L"\r\n\r\n";
    for (const std::wstring& name : names) text += L"  " + name + L"\r\n";
    return text + ReadOnly;
}

std::vector<std::wstring> numbered(const wchar_t* format, int count) {
    std::vector<std::wstring> names;
    for (int i = 1; i <= count; ++i) {
        wchar_t name[16];
        swprintf(name, 16, format, i);
        names.push_back(name);
    }
    return names;
}

} // namespace

// ---- The form -------------------------------------------------------------------------------

TEST(FtpForm, SaveAndTestRules) {
    const std::wstring port = L"FTP port must be between 1 and 65535.";
    const std::wstring scheme = L"Enter a host name or IP address without ftp://.";
    const std::wstring saveMissing = L"Enter an FTP host and username, or choose a cloud provider.";
    const std::wstring testMissing = L"Enter an FTP host and username to test.";
    struct Case {
        const wchar_t *host, *user;
        bool portRead;
        unsigned port;
        bool upload;
        int method;
        std::wstring save, test;
    } cases[] = {
        {L"ftp.example.com", L"me", false, 0, true, ProviderFtp, port, port}, // the port box left empty
        {L"ftp.example.com", L"me", true, 0, true, ProviderFtp, port, port},
        {L"ftp.example.com", L"me", true, 1, true, ProviderFtp, L"", L""},
        {L"ftp.example.com", L"me", true, 65535, true, ProviderFtp, L"", L""},
        {L"ftp.example.com", L"me", true, 65536, true, ProviderFtp, port, port},
        {L"ftp.example.com", L"me", true, 70000, true, ProviderFtp, port, port},
        {L"ftp://example", L"me", true, 21, false, ProviderFtp, scheme, scheme},
        {L"ftp example", L"me", true, 21, false, ProviderFtp, scheme, scheme},
        {L"[::1]", L"me", true, 21, true, ProviderFtp, L"", L""},
        {L"", L"", true, 21, false, ProviderFtp, L"", testMissing},         // uploads off
        {L"", L"me", true, 21, true, ProviderFtp, saveMissing, testMissing}, // FTP uploads on
        {L"ftp.example.com", L"", true, 21, true, ProviderFtp, saveMissing, testMissing},
        {L"", L"", true, 21, true, ProviderCloudinary, L"", testMissing},
        {L"", L"", true, 21, true, ProviderRotate, L"", testMissing},
        {L"", L"", false, 0, true, ProviderFtp, port, port}, // the port is checked first
    };
    for (const Case& c : cases) {
        Settings form;
        form.host = c.host;
        form.user = c.user;
        form.upload = c.upload;
        form.upload_method = c.method;
        std::wstring where = std::wstring(c.host) + L" / " + c.user + L" / " + std::to_wstring(c.port);
        EXPECT_EQ(ftpFormProblem(form, c.portRead, c.port, false), c.save) << utf8(where);
        EXPECT_EQ(ftpFormProblem(form, c.portRead, c.port, true), c.test) << utf8(where);
    }
}

TEST(FtpForm, TheWindowOpensCentredOnTheMainWindowInsideTheWorkArea) {
    RECT work{0, 0, 1920, 1040};
    struct Case {
        RECT main;
        const RECT* work;
        LONG x, y;
    } cases[] = {
        {{100, 100, 1000, 840}, &work, 220, 180},   // centred
        {{-800, -500, 100, 240}, &work, 0, 0},     // pushed in at the left and top
        {{1500, 900, 2400, 1640}, &work, 1260, 460}, // pushed in at the right and bottom
        {{-800, -500, 100, 240}, nullptr, -680, -420}, // no work area: centred only
    };
    for (const Case& c : cases) {
        POINT at = ftpWindowOrigin(c.main, c.work, 660, 580);
        EXPECT_EQ(at.x, c.x) << c.main.left;
        EXPECT_EQ(at.y, c.y) << c.main.left;
    }
    RECT small{10, 20, 500, 400}; // smaller than the window: its top-left corner stays visible
    POINT at = ftpWindowOrigin(RECT{0, 0, 900, 740}, &small, 660, 580);
    EXPECT_EQ(at.x, 10);
    EXPECT_EQ(at.y, 20);
}

TEST(FtpForm, AccountsTheTestRefusesBeforeConnecting) {
    struct Case {
        std::wstring host, user, password;
        bool usable;
    } cases[] = {
        {L"localhost", L"me", L"", true},
        {L"localhost", L"me", L"p\u00e4ss", true},
        {L"", L"me", L"", false},
        {L"ftp://localhost", L"me", L"", false},
        {L"localhost", L"", L"secret", false},
        {L"localhost", L"me", std::wstring(1, wchar_t(0xD800)), false}, // no UTF-8 form
        {L"localhost", std::wstring(L"me") + wchar_t(0xDC00), L"", false},
        {L"localhost", L"me\r\nDELE a", L"", false}, // a second command hidden in the name
        {L"localhost", L"me", L"x\nDELE a", false},
    };
    for (const Case& c : cases) {
        Settings s;
        s.host = c.host;
        s.user = c.user;
        s.password = c.password;
        EXPECT_EQ(ftpTestAccountUsable(s), c.usable) << utf8(c.host) << " " << utf8(c.user);
        if (c.usable) continue;
        FtpTestResult r;
        runFtpTest(s, r);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.report, L"Enter a valid FTP host name or IP address (without ftp://) and a username.");
    }
}

TEST(FtpForm, TestUrls) {
    struct Case {
        const wchar_t *host, *remote;
        const char *login, *listing;
    } cases[] = {
        {L"localhost", L"", "ftp://localhost:2121/", "ftp://localhost:2121/"},
        {L"localhost", L"/", "ftp://localhost:2121/", "ftp://localhost:2121/%2F"},
        {L"localhost", L"/pub", "ftp://localhost:2121/", "ftp://localhost:2121/%2Fpub/"},
        {L"localhost", L"shots/", "ftp://localhost:2121/", "ftp://localhost:2121/shots/"},
        {L"::1", L"a b", "ftp://[::1]:2121/", "ftp://[::1]:2121/a%20b/"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.host = c.host;
        s.port = 2121;
        s.remote = c.remote;
        EXPECT_EQ(ftpTestUrl(s, false), c.login);
        EXPECT_EQ(ftpTestUrl(s, true), c.listing);
    }
}

// ---- The report -----------------------------------------------------------------------------

TEST(FtpReport, ListingLines) {
    Settings s;
    s.remote = L"/pub";
    std::wstring tail = L"\r\n\r\n  a\r\n  b\r\n" + ReadOnly;
    struct Case {
        std::string listing;
        std::wstring report;
    } cases[] = {
        {"a\r\nb\r\n", L"2 entries found." + tail},
        {".\r\n..\r\na\r\n\r\n\r\nb", L"2 entries found." + tail}, // dots and empty lines are no entries
        {"a\nb\n", L"2 entries found." + tail},
        {"a\r\r\nb\r\n", L"2 entries found.\r\n\r\n  a\r\r\n  b\r\n" + ReadOnly}, // one carriage return goes
        {"", L"The folder is empty." + ReadOnly},
        {".\r\n..\r\n", L"The folder is empty." + ReadOnly},
        {"caf\xe9\r\n", L"1 entry found.\r\n\r\n  caf\uFFFD\r\n" + ReadOnly},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ftpListingReport(s, c.listing), L"Login succeeded using encrypted FTPS.\r\n\r\nFolder: /pub\r\n" +
                                                      c.report)
            << c.listing;
}

TEST(FtpReport, CountsStopAtFiveThousand) {
    std::string listing;
    for (int i = 0; i < 7000; ++i) {
        listing += 'n';
        listing += std::to_string(i);
        listing += "\r\n";
    }
    Settings s;
    s.plain_ftp = true;
    std::wstring report = ftpListingReport(s, listing);
    EXPECT_EQ(report.rfind(L"Login succeeded using plain FTP (unencrypted).\r\n\r\nFolder: /\r\n5000 entries found. "
                           L"Showing the first 20.\r\n\r\n  n0\r\n",
                           0),
              0u);
}

TEST(FtpReport, ListingBufferStopsAt256KiB) {
    std::string listing;
    std::string chunk(100000, 'x');
    EXPECT_EQ(collectListing(chunk.data(), 1, chunk.size(), &listing), chunk.size());
    EXPECT_EQ(collectListing(chunk.data(), 2, 50000, &listing), chunk.size());
    EXPECT_EQ(collectListing(chunk.data(), 1, 62144, &listing), 62144u) << "exactly 256 KiB still fits";
    EXPECT_EQ(collectListing(chunk.data(), 1, 1, &listing), 0u);
    EXPECT_EQ(listing.size(), MaxListingBytes);
}

// ---- Against the servers --------------------------------------------------------------------

TEST_F(FtpCheck, ListingReportsOverPlainFtp) {
    std::vector<std::wstring> first20 = numbered(L"n%04d", 20);
    struct Case {
        const wchar_t* remote;
        std::wstring report;
    } cases[] = {
        {L"/pub", found(L"/pub", L"3 entries found.", {L"a", L"b", L"c"})},
        {L"pub/", found(L"pub/", L"3 entries found.", {L"a", L"b", L"c"})},
        {L"/one", found(L"/one", L"1 entry found.", {L"only.png"})},
        {L"/many25", found(L"/many25", L"25 entries found. Showing the first 20.", numbered(L"f%02d", 20))},
        {L"/many6000", found(L"/many6000", L"5000 entries found. Showing the first 20.", first20)},
        {L"/long", found(L"/long", L"1 entry found.", {std::wstring(87, L'n') + L"..."})},
        {L"/latin1", found(L"/latin1", L"2 entries found.", {L"caf\uFFFD.png", L"plain.png"})},
        {L"", found(L"/", L"8 entries found.",
                    {L"empty", L"huge", L"latin1", L"long", L"many25", L"many6000", L"one", L"pub"})},
        {L"/", found(L"/", L"8 entries found.",
                     {L"empty", L"huge", L"latin1", L"long", L"many25", L"many6000", L"one", L"pub"})},
        {L"/empty", L"Login succeeded using plain FTP (unencrypted).\r\n\r\nFolder: /empty\r\nThe folder is empty." +
                        ReadOnly},
        {L"/missing", ListingFailed + L" The server reported that the folder was not found."},
    };
    for (const Case& c : cases) {
        FtpTestResult r = run(account(c.remote));
        EXPECT_EQ(r.ok, c.report.rfind(L"Login succeeded using", 0) == 0) << utf8(c.remote);
        EXPECT_EQ(r.report, c.report) << utf8(c.remote);
    }
}

TEST_F(FtpCheck, AListingOverTheLimitFails) {
    FtpTestResult r = run(account(L"/huge"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.report.rfind(ListingFailed + L" ", 0), 0u) << utf8(r.report);
    EXPECT_NE(r.report.find(L"writ"), std::wstring::npos) << "the write error: " << utf8(r.report);
}

TEST_F(FtpCheck, LoginFailures) {
    SOCKET probe = INVALID_SOCKET;
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    // A port that had a listener a moment ago and has none now: nothing answers there.
    probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int size = sizeof at;
    getsockname(probe, reinterpret_cast<sockaddr*>(&at), &size);
    closesocket(probe);
    WSACleanup();

    Settings down = account(L"/pub");
    down.port = ntohs(at.sin_port);
    Settings wrongPassword = account(L"/pub");
    wrongPassword.password = L"not-" + wrongPassword.password;
    Settings wrongPasswordTls = account(L"/pub", L"LISTING_TLS");
    wrongPasswordTls.plain_ftp = false;
    wrongPasswordTls.password = L"not-" + wrongPasswordTls.password;
    struct Case {
        const char* what;
        Settings s;
        const wchar_t* reason;
    } cases[] = {
        {"server down", down, L"Failed to connect to localhost port"},
        {"wrong password", wrongPassword, L"Access denied: 530"},
        {"wrong password over FTPS", wrongPasswordTls, L"Access denied: 530"},
    };
    for (const Case& c : cases) {
        FtpTestResult r = run(c.s);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.report.rfind(L"Login failed. ", 0), 0u) << c.what << ": " << utf8(r.report);
        EXPECT_NE(r.report.find(c.reason), std::wstring::npos) << c.what << ": " << utf8(r.report);
    }
}

TEST_F(FtpCheck, FtpsGetsPastTheLoginWithTheTestAuthority) {
    Settings s = account(L"/pub", L"LISTING_TLS");
    s.plain_ftp = false;
    FtpTestResult r = run(s);
    EXPECT_EQ(r.report.rfind(L"Login failed. ", 0), std::wstring::npos) << utf8(r.report);
    if (r.ok) {
        EXPECT_EQ(r.report, L"Login succeeded using encrypted FTPS.\r\n\r\nFolder: /pub\r\n3 entries found.\r\n\r\n  "
                            L"a\r\n  b\r\n  c\r\n" +
                                ReadOnly);
    } else {
        // Where the TLS data channel cannot finish a listing, the failure names the listing, not the login.
        EXPECT_EQ(r.report.rfind(ListingFailed, 0), 0u) << utf8(r.report);
    }
    std::string log = ftpCommandLog();
    EXPECT_NE(log.find("listingtls PBSZ 0"), std::string::npos);
    EXPECT_NE(log.find("listingtls PROT P"), std::string::npos);
}

TEST_F(FtpCheck, CertificatesForAnotherHostOrFromAnUntrustedAuthorityAreRefused) {
    struct Case {
        const wchar_t *server, *reason;
    } cases[] = {
        {L"FTPS_WRONGHOST", L"failed to match connection hostname (localhost)"},
        {L"FTPS_ROGUE", L"CertGetCertificateChain trust error"},
    };
    for (const auto& [server, reason] : cases) {
        std::wstring served = ftpServerRoot(server);
        std::string tree = treeOf(served);
        std::wstring tag = uniqueTag();
        Settings s = account(L"/shots", server);
        s.plain_ftp = false;
        s.user = L"user-" + tag;
        FtpTestResult r = run(s);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.report.rfind(L"Login failed. ", 0), 0u) << utf8(r.report);
        EXPECT_NE(r.report.find(reason), std::wstring::npos) << utf8(r.report);
        EXPECT_EQ(ftpCommandLog().find(utf8(tag)), std::string::npos) << "the user name never reached the server";
        EXPECT_EQ(treeOf(served), tree);
    }
}

TEST_F(FtpCheck, FtpsDemandedOfAPlainServerSendsNoCredentials) {
    std::wstring tag = uniqueTag();
    Settings s = account(L"/pub");
    s.plain_ftp = false;
    s.user = L"user-" + tag;
    s.password = L"password-" + tag;
    FtpTestResult r = run(s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.report, L"Login failed. Requested SSL level failed");
    std::string log = ftpCommandLog();
    EXPECT_NE(log.find("listing AUTH TLS"), std::string::npos) << "the client asked for TLS";
    EXPECT_EQ(log.find(utf8(tag)), std::string::npos) << "no USER or PASS in plain text";
}

TEST_F(FtpCheck, ALineBreakInTheAccountReachesNoServer) {
    // libcurl sends the user name and password as they are: a line break would start a command of its own.
    std::wstring tag = uniqueTag();
    Settings inName = account(L"/pub"), inPassword = account(L"/pub");
    inName.user += L"\r\nMKD made-" + tag;
    inPassword.password += L"\nMKD made-" + tag;
    for (const Settings& s : {inName, inPassword}) {
        FtpTestResult r = run(s);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.report, L"Enter a valid FTP host name or IP address (without ftp://) and a username.");
    }
    EXPECT_EQ(ftpCommandLog().find(utf8(tag)), std::string::npos);
}
