// The end of the program while a name lookup never gets an answer: Exit from the tray during the web service's
// lookup, and the end of a --upload run during the web service's lookup or the FTP host's. Run by CTest through
// tests/servers/silent_dns.py, which makes a DNS server that reads every query and never answers the only one
// this program and the copies it starts can ask.
#include "core/helpers.h"
#include "core/settings.h"
#include "history/history_fixture.h"
#include "support/servers.h"
#include "support/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// Not in the hosts file: only DNS could answer for it.
constexpr wchar_t SilentHost[] = L"updates.orvaneshot.test";
constexpr wchar_t SilentFtpHost[] = L"ftp.orvaneshot.test";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        Sleep(50);
    }
    return condition();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ExitDuringLookup : public HistoryFolder {
protected:
    void SetUp() override {
        HistoryFolder::SetUp();
        queryLog = env(L"ORVANESHOT_TEST_SILENT_DNS_LOG");
        ASSERT_FALSE(queryLog.empty())
            << "no silent name server: this program runs inside tests/servers/silent_dns.py, as CTest's "
               "ExitDuringLookup tests run it";
        useWebService(environment, SilentHost);
    }

    // Whether the silent server has been asked for the host (the web service's unless named).
    bool asked(const wchar_t* host = SilentHost) const {
        std::istringstream lines(readBytes(queryLog));
        for (std::string line; std::getline(lines, line);)
            if (line == utf8(host)) return true;
        return false;
    }

    void writeSettings(const Settings& v) { writeProgramSettings(dir, v); }

    std::wstring queryLog;
    std::wstring exe = installProgram(dir);
    EnvironmentForScope environment;
};

// The silent check starts with the program; Exit cancels it and ends the program at once.
TEST_F(ExitDuringLookup, ExitFromTheTrayEndsAtOnce) {
    Settings v;
    v.startup = false;
    v.sound = false;
    writeSettings(v);
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitUntil([&] { return asked(); }, 15s)) << "the update check looks the web service up";

    const auto exit = std::chrono::steady_clock::now();
    ASSERT_TRUE(PostMessageW(main, WM_COMMAND, IdTrayExit, 0));
    ProgramEnd end = program.wait(30s);
    const double took = secondsSince(exit);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty()) << (end.boxes.empty() ? "" : utf8(end.boxes[0]));
    EXPECT_LT(took, 3.0) << "seconds from Exit to the end of the process";
}

// The cloud report starts with the run; the run ends with its upload and does not wait for the report.
TEST_F(ExitDuringLookup, AnUploadRunEndsWithItsUpload) {
    ASSERT_TRUE(ftpServersRunning());
    // One uploaded cloud copy in the history: the run reports it to the web service.
    ASSERT_TRUE(load());
    HistoryEntry cloud = sampleEntry(newGuid(), L"1");
    cloud.local_path.clear();
    cloud.remote_path.clear();
    cloud.provider = ProviderCloudinary;
    cloud.cloud_public_id = L"exit/lookup";
    ASSERT_TRUE(dbWrite(cloud));
    closeHistoryDb();

    Settings v;
    v.startup = false;
    v.sound = false;
    v.keep_uploads = false;
    useFtpServer(v, L"FTP");
    v.host = L"127.0.0.1"; // no lookup for the upload itself
    v.plain_ftp = true;
    v.url = L"https://img.example.test/i/";
    writeSettings(v);
    TempDir mine;
    const std::wstring name = L"exit lookup " + uniqueTag() + L".png";
    const std::string bytes = "an image the run sends as it is";
    writeBytes(mine.file(name), bytes);
    const std::wstring onServer = ftpServerRoot(L"FTP") + L"\\" + name;

    Program run(exe, L"--upload \"" + mine.file(name) + L"\"");
    ASSERT_TRUE(waitUntil([&] { return fileExists(onServer) && readBytes(onServer) == bytes; }, 30s))
        << "the upload arrives";
    const auto sent = std::chrono::steady_clock::now();
    ProgramEnd end = run.wait(30s);
    const double took = secondsSince(sent);
    DeleteFileW(onServer.c_str());
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty()) << (end.boxes.empty() ? "" : utf8(end.boxes[0]));
    EXPECT_TRUE(asked()) << "the cloud report looked the web service up";
    EXPECT_LT(took, 3.0) << "seconds from the finished upload to the end of the run";
}

// An upload run to an FTP host that only DNS could name: the transfer gives up at its 20 s connect
// timeout while the lookup still waits (30 s), and the run ends with the transfer, not with the lookup.
TEST_F(ExitDuringLookup, AnFtpUploadRunEndsWhenItsTransferGivesUp) {
    Settings v;
    v.startup = false;
    v.sound = false;
    v.keep_uploads = false;
    v.upload_method = ProviderFtp;
    v.host = SilentFtpHost;
    v.user = L"u";
    v.plain_ftp = true;
    v.url = L"https://img.example.test/i/";
    writeSettings(v);
    TempDir mine;
    const std::wstring image = mine.file(L"exit lookup " + uniqueTag() + L".png");
    writeBytes(image, "an image the run never sends");

    const auto started = std::chrono::steady_clock::now();
    Program run(exe, L"--upload \"" + image + L"\"");
    ASSERT_TRUE(waitUntil([&] { return asked(SilentFtpHost); }, 15s)) << "the upload looks the FTP host up";
    const double lookupBegun = secondsSince(started);
    ProgramEnd end = run.wait(60s);
    const double took = secondsSince(started) - lookupBegun;
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    ASSERT_EQ(end.boxes.size(), 1u);
    // curl names the milliseconds it waited: 20000 or a few more.
    EXPECT_EQ(end.boxes[0].rfind(L"Plain FTP upload failed: Resolving timed out after 200", 0), 0u)
        << utf8(end.boxes[0]) << ": the transfer gave up during its lookup";
    EXPECT_LT(took, 20.0 + 3.0) << "seconds from the start of the lookup to the end of the run";
}

} // namespace
