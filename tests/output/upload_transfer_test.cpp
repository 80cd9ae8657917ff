// Uploads through startUpload to the suite's FTP servers on 127.0.0.1 (started by scripts/test.sh).
// Under Wine an FTPS data channel can carry an upload but never reports the server's TLS close on a
// download or listing, so what lands on the server is checked through its folder, not over FTP.
#include "output/upload.h"

#include "core/helpers.h"
#include "support/servers.h"
#include "support/testing.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <winsock2.h>

#include <memory>

namespace {

const std::wstring FtpsPrefix = L"Encrypted FTPS upload failed (no plaintext fallback): ";
const std::wstring PlainPrefix = L"Plain FTP upload failed: ";
const std::wstring InvalidHost =
    L"Invalid FTP host or credentials. Enter a host name or IP address without a URL scheme.";

// Bytes that a text-mode transfer or a short read would change.
std::string imageBytes(size_t n) {
    std::string bytes(n, '\0');
    unsigned state = 12345;
    for (char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
    return bytes;
}

class FtpUpload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        ASSERT_TRUE(ftpServersRunning());
        user = env(L"ORVANESHOT_TEST_FTP_USER");
        password = env(L"ORVANESHOT_TEST_FTP_PASSWORD");
        ASSERT_TRUE(trustTestCa());
        mainWnd = results.window();
        ASSERT_TRUE(mainWnd);
    }

    void TearDown() override { mainWnd = nullptr; }

    // FTPS to the trusted server unless changed.
    static Settings account(const wchar_t* server = L"FTPS") {
        Settings s;
        useFtpServer(s, server);
        s.remote = L"/shots";
        s.url = L"https://img.example.test/i/";
        return s;
    }

    // Starts the upload as the output pipeline does, waits for the posted result and settles the
    // count the way the main window does.
    std::unique_ptr<UploadResult> upload(const Settings& s, const std::wstring& path, bool isTemp = false,
                                         const std::wstring& remoteName = L"", bool copyLink = true) {
        int before = activeUploads.load();
        startUpload(s, path, isTemp, copyLink, L"{history-id}", remoteName);
        EXPECT_EQ(activeUploads.load(), before + 1) << "counted before the worker runs";
        return results.takeOne(std::chrono::seconds(90));
    }

    std::wstring user, password;
    TempDir dir;
    UploadSink results; // the main window
};

} // namespace

TEST_F(FtpUpload, FtpsUploadLandsByteForByte) {
    std::wstring name = L"shot " + uniqueTag() + L".png";
    std::string bytes = imageBytes(300000);
    writeBytes(dir.file(name), bytes);

    auto r = upload(account(), dir.file(name), true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_EQ(r->message, L"");
    EXPECT_EQ(readBytes(ftpServerRoot(L"FTPS") + L"\\shots\\" + name), bytes);
    EXPECT_EQ(r->url, L"https://img.example.test/i/" + urlEncode(name));
    EXPECT_NE(r->url.find(L"shot%20"), std::wstring::npos);
    EXPECT_TRUE(r->copyLink);
    EXPECT_EQ(r->tempPath, dir.file(name));
    EXPECT_EQ(r->imagePath, dir.file(name));
    EXPECT_TRUE(r->isTemp);
    EXPECT_EQ(r->historyId, L"{history-id}");
    EXPECT_EQ(r->provider, ProviderFtp);
    EXPECT_EQ(r->remoteKey, L"");
    EXPECT_EQ(readBytes(dir.file(name)), bytes) << "the local file is left as it was";
    EXPECT_EQ(activeUploads.load(), 0);
}

TEST_F(FtpUpload, PlainFtpOnlyWhenAskedFor) {
    std::wstring local = dir.file(L"Shot_1.png");
    std::string bytes = imageBytes(70000);
    writeBytes(local, bytes);
    Settings s = account(L"FTP");
    s.plain_ftp = true;
    s.remote = L"shots/"; // relative to the login folder, with its own trailing slash
    s.url = L"";
    std::wstring remoteName = L"Caf\u00e9 " + uniqueTag() + L".png";

    auto r = upload(s, local, false, remoteName, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_EQ(readBytes(ftpServerRoot(L"FTP") + L"\\shots\\" + remoteName), bytes);
    EXPECT_EQ(r->url, L"") << "no public base URL, no link";
    EXPECT_EQ(r->tempPath, L"");
    EXPECT_FALSE(r->isTemp);
    EXPECT_FALSE(r->copyLink);
}

TEST_F(FtpUpload, FtpsDemandedFromAServerWithoutTlsSendsNothing) {
    std::wstring tag = uniqueTag();
    std::wstring name = L"secret-" + tag + L".png";
    writeBytes(dir.file(name), imageBytes(5000));
    Settings s = account(L"FTP"); // plain_ftp stays off
    s.user = L"user-" + tag;
    s.password = L"password-" + tag;

    auto r = upload(s, dir.file(name));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, FtpsPrefix + L"Requested SSL level failed");
    EXPECT_FALSE(fileExists(ftpServerRoot(L"FTP") + L"\\shots\\" + name));
    std::string log = ftpCommandLog();
    EXPECT_NE(log.find("plain AUTH TLS"), std::string::npos) << "the client asked for TLS";
    EXPECT_EQ(log.find(utf8(tag)), std::string::npos) << "no user name, password or file name in plain text";
}

TEST_F(FtpUpload, CertificatesForAnotherHostOrFromAnUntrustedAuthorityAreRefused) {
    struct Case {
        const wchar_t *server, *reason;
    } cases[] = {
        {L"FTPS_WRONGHOST", L"failed to match connection hostname (localhost)"},
        {L"FTPS_ROGUE", L"CertGetCertificateChain trust error"},
    };
    for (const auto& [server, reason] : cases) {
        std::wstring tag = uniqueTag();
        std::wstring name = L"x-" + tag + L".png";
        writeBytes(dir.file(name), imageBytes(5000));
        Settings s = account(server);
        s.user = L"user-" + tag;

        auto r = upload(s, dir.file(name));
        ASSERT_TRUE(r) << server;
        EXPECT_FALSE(r->ok) << server;
        EXPECT_EQ(r->message.rfind(FtpsPrefix, 0), 0u) << r->message;
        EXPECT_NE(r->message.find(reason), std::wstring::npos) << r->message;
        EXPECT_FALSE(fileExists(ftpServerRoot(server) + L"\\shots\\" + name)) << server;
        EXPECT_EQ(ftpCommandLog().find(utf8(tag)), std::string::npos) << "the user name never reached " << utf8(server);
    }
}

TEST_F(FtpUpload, ServerRefusalsGiveClearMessages) {
    std::wstring local = dir.file(L"Shot.png");
    writeBytes(local, imageBytes(2000));

    Settings wrongPassword = account();
    wrongPassword.password = L"not-" + password;
    auto r = upload(wrongPassword, local);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, FtpsPrefix + L"Access denied: 530");

    Settings missingFolder = account(L"FTP");
    missingFolder.plain_ftp = true;
    missingFolder.remote = L"/missing-" + uniqueTag();
    r = upload(missingFolder, local);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, PlainPrefix + L"Server denied you to change to the given directory");
}

TEST_F(FtpUpload, AServerThatIsDownIsReported) {
    // A port that is bound but never listens refuses every connection, and no other program can take it.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);

    std::wstring local = dir.file(L"Shot.png");
    writeBytes(local, imageBytes(2000));
    Settings s = account();
    s.host = L"127.0.0.1";
    s.port = ntohs(address.sin_port);
    auto r = upload(s, local);
    closesocket(sock);
    WSACleanup();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message.rfind(FtpsPrefix + L"Failed to connect to 127.0.0.1 port " + std::to_wstring(s.port), 0), 0u)
        << r->message;
}

TEST_F(FtpUpload, BadInputGetsItsExactMessage) {
    std::wstring local = dir.file(L"Shot.png");
    writeBytes(local, imageBytes(100));
    std::wstring locked = dir.file(L"locked.png");
    writeBytes(locked, imageBytes(100));
    HANDLE exclusive = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);

    const std::wstring CannotOpen = L"Could not open the image for upload.";
    struct Case {
        const wchar_t *host, *user, *password;
        std::wstring path, message;
    } cases[] = {
        {L"ftp://localhost", L"u", L"p", local, InvalidHost},
        {L"local host", L"u", L"p", local, InvalidHost},
        {L"local/host", L"u", L"p", local, InvalidHost},
        {L"", L"u", L"p", local, InvalidHost},
        {L"localhost", L"bad\xD800", L"p", local, InvalidHost},
        {L"localhost", L"u", L"\xDC00", local, InvalidHost},
        {L"localhost", L"u", L"p", dir.file(L"missing.png"), CannotOpen},
        {L"ftp://localhost", L"u", L"p", dir.file(L"missing.png"), CannotOpen},
        {L"localhost", L"u", L"p", locked, CannotOpen},
    };
    for (const Case& c : cases) {
        Settings s = account();
        s.host = c.host;
        s.user = c.user;
        s.password = c.password;
        auto r = upload(s, c.path);
        ASSERT_TRUE(r) << c.host;
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->message, c.message) << c.host << L" " << c.path;
        EXPECT_EQ(r->imagePath, c.path);
    }
    CloseHandle(exclusive);
}

// The user name and the password go out as the USER and PASS lines: a line break in either (a hand-edited
// settings file is enough) would end that line early and hand the rest to the server as a command.
TEST_F(FtpUpload, ALineBreakInTheAccountNeverReachesTheServer) {
    std::wstring local = dir.file(L"Shot.png");
    writeBytes(local, imageBytes(100));
    const std::string probe = "HELP linebreak-" + utf8(uniqueTag());
    const std::wstring injected = L"\r\n" + fromUtf8(probe);
    struct Case {
        std::wstring user, password;
    } cases[] = {{user + injected, password}, {user, password + injected}, {user + L"\n" + fromUtf8(probe), password}};
    for (const Case& c : cases) {
        Settings s = account(L"FTP");
        s.plain_ftp = true;
        s.user = c.user;
        s.password = c.password;
        auto r = upload(s, local);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->message, InvalidHost);
    }
    EXPECT_EQ(ftpCommandLog().find(probe), std::string::npos) << "a second command reached the server";
}

// No history database is open here, so there is nowhere to keep the cloud identity: the upload ends
// before anything is registered or sent.
TEST_F(FtpUpload, CloudUploadsWithoutAHistoryDatabaseEndWithAReadableFailure) {
    std::wstring local = dir.file(L"cloud.png");
    writeBytes(local, imageBytes(1000));
    for (int method : {ProviderCloudinary, ProviderCloudflareR2, ProviderBackblazeB2}) {
        Settings s = account();
        s.upload_method = method;
        auto r = upload(s, local, true);
        ASSERT_TRUE(r) << method;
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->message, L"Cloudinary setup could not be read from the local database.");
        EXPECT_EQ(r->provider, method);
        EXPECT_EQ(r->tempPath, local) << "the temporary copy is kept and named";
        EXPECT_EQ(r->historyId, L"{history-id}") << "so that the entry's busy flag is cleared";
    }
    EXPECT_EQ(activeUploads.load(), 0);
}

// A proxy named in the environment is not used: a dead one there must not stop an upload.
TEST_F(FtpUpload, AProxyInTheEnvironmentIsNotUsed) {
    const char* variables[] = {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "https_proxy"};
    for (const char* name : variables) _putenv((std::string(name) + "=http://127.0.0.1:1").c_str());
    std::wstring name = L"proxied " + uniqueTag() + L".png";
    std::string bytes = imageBytes(20000);
    writeBytes(dir.file(name), bytes);
    Settings s = account(L"FTP");
    s.plain_ftp = true;
    auto r = upload(s, dir.file(name));
    for (const char* name : variables) _putenv((std::string(name) + "=").c_str());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_EQ(readBytes(ftpServerRoot(L"FTP") + L"\\shots\\" + name), bytes);
}
