/*
 * Reads the FTP servers' ports, roots, account and command log from ORVANESHOT_TEST_* variables,
 * and points settings and the environment at those servers and the test CA. It also writes a
 * program's settings file. SilentServer opens a loopback listener on a system-chosen port and
 * leaves connections waiting unanswered; it answers them with FTP 421 only when refuse() runs or
 * it is destroyed. UploadSink is a message-only window that takes ownership of each UploadResult
 * posted to it. take() hands those results to the test and lowers activeUploads by the number
 * taken.
 */
#include "servers.h"

#include "core/environment.h"
#include "support/testing.h"

#include <cwchar>

static std::wstring serverVariable(const std::wstring& server, const wchar_t* what) {
    // For example, server L"FTPS" with what L"PORT" reads ORVANESHOT_TEST_FTPS_PORT. An unset
    // variable gives an empty string.
    return env((L"ORVANESHOT_TEST_" + server + L"_" + what).c_str());
}

::testing::AssertionResult ftpServersRunning() {
    // Only the user variable is checked, as the sign that the servers were started.
    if (!env(L"ORVANESHOT_TEST_FTP_USER").empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the FTP test servers are not running: run the suite with scripts/test.sh";
}

void useFtpServer(Settings& s, const std::wstring& server) {
    s.upload_method = ProviderFtp;
    s.host = L"localhost";
    s.port = ftpServerPort(server);
    s.user = env(L"ORVANESHOT_TEST_FTP_USER");
    s.password = env(L"ORVANESHOT_TEST_FTP_PASSWORD");
}

// _wtoi turns an empty or non-numeric value into 0.
int ftpServerPort(const std::wstring& server) { return _wtoi(serverVariable(server, L"PORT").c_str()); }

std::wstring ftpServerRoot(const std::wstring& server) { return serverVariable(server, L"ROOT"); }

std::string ftpCommandLog() { return readBytes(env(L"ORVANESHOT_TEST_FTP_LOG")); }

::testing::AssertionResult trustTestCa() {
    // Set in this process, the variable is inherited by child processes and picked up by
    // readAppConfig here. If the test CA variable is unset, caFile stays empty and the assertion
    // fails.
    SetEnvironmentVariableW(L"ORVANESHOT_CA_FILE", env(L"ORVANESHOT_TEST_CA_FILE").c_str());
    readAppConfig();
    if (!appConfig.caFile.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no test CA: run the suite with scripts/test.sh";
}

void writeProgramSettings(const TempDir& folder, const Settings& v, const std::vector<HotkeyAction>& hotkeys) {
    std::string hex;
    // ASSERT_TRUE returns from this void function on failure, so no settings file is written when
    // the password cannot be sealed.
    ASSERT_TRUE(protectPassword(v.password, hex));
    // Starts from an empty JSON object, so the file holds only what settingsDocument writes for
    // these settings, hotkeys and sealed password.
    writeBytes(folder.file(L"OrvaneShot.json"),
               serializeSettings(settingsDocument(nlohmann::json::object(), v, hotkeys, hex)));
}

void useWebService(EnvironmentForScope& environment, const std::wstring& host) {
    environment.set(L"ORVANESHOT_WEB_HOST", host);
    // Both variables go through EnvironmentForScope, so they are removed again when it is
    // destroyed.
    environment.set(L"ORVANESHOT_CA_FILE", env(L"ORVANESHOT_TEST_CA_FILE"));
}

// ---- Upload results -------------------------------------------------------------------------

SilentServer::SilentServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 left in at, bind picks a free loopback port, and getsockname reads it back into
    // port_.
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // The system completes connections and holds them in this backlog of 4, unanswered, until
    // refuse accepts them.
    listen(listener_, 4);
    int size = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
}

SilentServer::~SilentServer() {
    refuse();
    WSACleanup();
}

void SilentServer::refuse() {
    if (listener_ == INVALID_SOCKET) return;
    u_long nonBlocking = 1;
    // Non-blocking mode makes accept return INVALID_SOCKET once the queue is empty, so the loop
    // ends instead of waiting for new clients.
    ioctlsocket(listener_, FIONBIO, &nonBlocking);
    for (;;) {
        SOCKET c = accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) break;
        const char reply[] = "421 Service not available, closing control connection.\r\n";
        // sizeof reply - 1 leaves out the terminating NUL.
        send(c, reply, sizeof reply - 1, 0);
        shutdown(c, SD_BOTH);
        closesocket(c);
    }
    closesocket(listener_);
    // Marking the listener invalid makes a second call, such as the destructor's, return at once.
    listener_ = INVALID_SOCKET;
}

UploadSink::UploadSink() {
    window_ = messageSink(L"OrvaneTestUploadSink", proc);
    EXPECT_NE(window_, nullptr);
    // proc finds this object through the window's user data.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

UploadSink::~UploadSink() { DestroyWindow(window_); }

LRESULT CALLBACK UploadSink::proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_APP_UPLOAD_DONE) {
        // Owns the result from here on. When no sink is attached, the result is deleted on return.
        std::unique_ptr<UploadResult> result(reinterpret_cast<UploadResult*>(lParam));
        if (auto* self = reinterpret_cast<UploadSink*>(GetWindowLongPtrW(w, GWLP_USERDATA)))
            self->results_.push_back(std::move(result));
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

std::vector<std::unique_ptr<UploadResult>> UploadSink::take(size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (results_.size() < n && std::chrono::steady_clock::now() < end) {
        // Waits up to 50 ms for input, then dispatches everything queued, so proc collects results
        // on this thread.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    std::vector<std::unique_ptr<UploadResult>> arrived;
    arrived.swap(results_);
    // Each result taken ends one upload, counted down here in place of the main window.
    activeUploads.fetch_sub(static_cast<int>(arrived.size()));
    return arrived;
}

std::unique_ptr<UploadResult> UploadSink::takeOne(std::chrono::milliseconds limit) {
    std::vector<std::unique_ptr<UploadResult>> results = take(1, limit);
    // If more than one result arrived, all but the first are destroyed with the vector.
    return results.empty() ? nullptr : std::move(results[0]);
}
