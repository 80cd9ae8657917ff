// The suite's FTP servers that scripts/test.sh starts on 127.0.0.1 (tests/servers/ftp_server.py), as
// the tests reach them through the ORVANESHOT_TEST_* variables, the test CA the program is given, and
// the results of uploads started in the test process.
// A server goes by the name in its variables: "FTP" (plain), "FTPS", "FTPS_WRONGHOST", "FTPS_ROGUE",
// "LISTING", "LISTING_TLS", the drop boxes "DROPBOX_<LISTING>" and "ACCOUNT_<LISTING>", servers like
// plain whose account may delete, with a listing of their own; they all take the suite's one user and
// password.
#pragma once
#include "core/settings.h"
#include "output/upload.h"
#include "support/testing.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Fails, saying how to start them, when the FTP servers are not running.
::testing::AssertionResult ftpServersRunning();
// Uploads by FTP to the server with the suite's account: localhost, the server's port, the user and
// the password. Plain FTP or FTPS, the folder and the rest stay as the test has them.
void useFtpServer(Settings& s, const std::wstring& server);
// The port it listens on (0 when it is not running).
int ftpServerPort(const std::wstring& server);
// The folder the server serves.
std::wstring ftpServerRoot(const std::wstring& server);
// Every command the FTP servers received, in order: what reached a server and what never did.
std::string ftpCommandLog();

// The test CA as the program's CA file (ORVANESHOT_CA_FILE), the way a user's run is configured:
// programs started afterwards inherit it, and this process reads it into appConfig. Fails when the
// CA file is not given.
::testing::AssertionResult trustTestCa();

// The settings file of the program installed in the folder, as the program writes it: a started copy
// reads its account or cloud store and its hotkeys there, its password sealed for this Windows account.
void writeProgramSettings(const TempDir& folder, const Settings& v, const std::vector<HotkeyAction>& hotkeys = {});

// The programs started in the environment's scope reach the web service at the host and trust the
// test CA.
void useWebService(EnvironmentForScope& environment, const std::wstring& host);

// A server of the test's own on 127.0.0.1 that takes connections and says nothing until the test lets it
// refuse them: a transfer to it runs until then.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }
    // Answers every waiting connection with 421 and closes them and the listener.
    void refuse();

private:
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
};

// Stands in for the main window that an upload worker posts its one result to (WM_APP_UPLOAD_DONE), and
// keeps the results until the test takes them.
class UploadSink {
public:
    UploadSink();
    ~UploadSink();
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;
    HWND window() const { return window_; }
    // Handles this thread's messages until n results have arrived or the time is up, and hands over
    // every result that arrived, its upload settled in activeUploads as the main window settles it.
    std::vector<std::unique_ptr<UploadResult>> take(size_t n, std::chrono::milliseconds limit);
    // The first result, or none when it did not come in time.
    std::unique_ptr<UploadResult> takeOne(std::chrono::milliseconds limit);

private:
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
    std::vector<std::unique_ptr<UploadResult>> results_;
};
