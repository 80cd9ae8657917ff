#include "core/environment.h"
#include "app/mainwindow_fixture.h"
#include "update_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace std::chrono_literals;

static const std::wstring MetadataFailed = L"Could not download update metadata.";
static const std::wstring ProgramFailed = L"Could not download the update.";

// Points the program's transfers at a scope of the stand-in, with the program in a folder of its own.
static void useStandIn(const WebScope& web, const TempDir& dir, const char* listener = "web") {
    exePath = dir.file(L"OrvaneShot.exe");
    appConfig.webHost = web.host(listener);
    appConfig.caFile = env(L"ORVANESHOT_TEST_CA_FILE");
}

// A proxy variable set for one scope; curl reads the process environment.
struct ProxyForScope {
    explicit ProxyForScope(const std::string& url) {
        if (!url.empty()) _putenv_s("https_proxy", url.c_str());
    }
    ~ProxyForScope() { _putenv_s("https_proxy", ""); }
};

TEST(UpdateCheck, DownloadsVerifiesAndRefusesWithoutLeavingAFile) {
    WebScope web;
    ASSERT_TRUE(web.ok()) << "the web-service stand-in runs under scripts/test.sh";
    TempDir dir;
    const std::string program = "MZ the next program " + std::string(100000, 'x');
    const std::string largest(MaxUpdateBytes, 'L'), larger(MaxUpdateBytes + 1, 'L');
    const std::string newer = signedMetadata("1.0.61", program);
    const std::string otherKey = [&] {
        std::string payload = payloadText("1.0.61", hexOf(digestOf(program)));
        return metadataText(payload, hexOf(signWith("other", payload)));
    }();
    const std::wstring plainProxy = L"http://" + web.host("plain");

    struct Case {
        const char* what;
        std::string metadata, program;
        nlohmann::json fault;      // null: none
        const char* listener;      // the host the program is given
        std::wstring proxy;        // https_proxy; empty: none
        std::wstring error;        // exact text (a prefix for the JSON library's texts)
        bool ready;
    } cases[] = {
        {"a newer version", newer, program, nullptr, "web", L"", L"", true},
        {"a program of exactly 32 MiB", signedMetadata("1.1.0", largest), largest, nullptr, "web", L"", L"", true},
        {"a program one byte over 32 MiB", signedMetadata("1.1.0", larger), larger, nullptr, "web", L"", ProgramFailed,
         false},
        {"the same version", signedMetadata("1.0.60", program), program, nullptr, "web", L"", L"", false},
        {"an older version", signedMetadata("0.9.99", program), program, nullptr, "web", L"", L"", false},
        {"another key", otherKey, program, nullptr, "web", L"", L"Update metadata signature is invalid.", false},
        {"a suffix on the version", signedMetadata("1.0.61a", program), program, nullptr, "web", L"",
         L"Update metadata is invalid.", false},
        {"payload an object", R"({"payload":{},"signature":""})", program, nullptr, "web", L"",
         L"[json.exception.type_error.302]", false},
        {"a program other than the signed one", newer, program + "!", nullptr, "web", L"",
         L"Update file hash does not match signed metadata.", false},
        {"no metadata", newer, program, {{"endpoint", "version.json"}, {"status", 404}}, "web", L"", MetadataFailed,
         false},
        {"metadata behind a redirect", newer, program, {{"endpoint", "version.json"}, {"status", 302}}, "web", L"",
         MetadataFailed, false},
        {"metadata as 206 with its body", newer, program, {{"endpoint", "version.json"}, {"status", 206}}, "web", L"",
         MetadataFailed, false},
        {"metadata as 304 with a body", newer, program, {{"endpoint", "version.json"}, {"status", 304}}, "web", L"",
         MetadataFailed, false},
        {"the program behind a redirect", newer, program, {{"endpoint", "OrvaneShot.exe"}, {"status", 302}}, "web",
         L"", ProgramFailed, false},
        {"the program as 206 with its body", newer, program, {{"endpoint", "OrvaneShot.exe"}, {"status", 206}}, "web",
         L"", ProgramFailed, false},
        {"the program cut short", newer, program, {{"endpoint", "OrvaneShot.exe"}, {"size", 1000}}, "web", L"",
         L"Update file hash does not match signed metadata.", false},
        {"a certificate for another host", newer, program, nullptr, "wronghost", L"", MetadataFailed, false},
        {"an untrusted certificate", newer, program, nullptr, "rogue", L"", MetadataFailed, false},
        {"plain HTTP", newer, program, nullptr, "plain", L"", MetadataFailed, false},
        {"a proxy that refuses the tunnel", newer, program, nullptr, "web", plainProxy, MetadataFailed, false},
        {"a dead proxy", newer, program, nullptr, "web", L"http://127.0.0.1:1", MetadataFailed, false},
    };
    std::wstring firstPath;
    for (const Case& c : cases) {
        web.reset();
        web.serve("version.json", c.metadata);
        web.serve("OrvaneShot.exe", c.program);
        if (!c.fault.is_null()) web.fault(c.fault);
        useStandIn(web, dir, c.listener);
        std::unique_ptr<UpdateResult> r;
        {
            ProxyForScope proxy(utf8(c.proxy));
            r.reset(runUpdateCheck(true));
        }
        EXPECT_TRUE(r->manual) << c.what;
        EXPECT_EQ(r->errorText.substr(0, c.error.size()), c.error) << c.what << ": " << utf8(r->errorText);
        if (c.error.empty()) {
            EXPECT_EQ(r->errorText, L"") << c.what;
        }
        EXPECT_EQ(r->ready, c.ready) << c.what;
        std::vector<std::wstring> files = updateFilesIn(dir.path());
        if (!c.ready) {
            EXPECT_TRUE(files.empty()) << c.what;
            EXPECT_EQ(r->updatePath, L"") << c.what;
            continue;
        }
        ASSERT_EQ(files.size(), firstPath.empty() ? 1u : 2u) << c.what;
        EXPECT_EQ(r->updatePath.substr(0, dir.path().size() + 19), dir.path() + L"\\OrvaneShot-update-") << c.what;
        EXPECT_EQ(r->updatePath.size(), dir.path().size() + 1 + 18 + 38 + 4) << c.what;
        EXPECT_EQ(readBytes(r->updatePath), c.program) << c.what;
        EXPECT_EQ(r->digest, digestOf(c.program)) << c.what;
        if (firstPath.empty()) {
            // The next check writes a new file and leaves this one alone.
            EXPECT_EQ(r->offeredVersion, L"1.0.61");
            firstPath = r->updatePath;
        } else {
            EXPECT_NE(r->updatePath, firstPath);
            EXPECT_EQ(readBytes(firstPath), program);
            DeleteFileW(firstPath.c_str());
            DeleteFileW(r->updatePath.c_str());
            firstPath.clear();
        }
    }
    // The refusals through a proxy never reached the service itself.
    web.reset();
    useStandIn(web, dir);
    {
        ProxyForScope proxy(utf8(plainProxy));
        std::unique_ptr<UpdateResult> r(runUpdateCheck(false));
        EXPECT_EQ(r->errorText, MetadataFailed);
    }
    EXPECT_EQ(web.count("version.json"), 0);
    EXPECT_GE(web.count("other"), 1) << "the tunnel was asked of the proxy";
}

TEST(UpdateCheck, AFolderThatCannotBeWrittenFailsTheCheck) {
    WebScope web;
    ASSERT_TRUE(web.ok());
    TempDir dir;
    const std::string program = "MZ program";
    web.serve("version.json", signedMetadata("1.0.61", program));
    web.serve("OrvaneShot.exe", program);
    useStandIn(web, dir);
    exePath = dir.file(L"missing\\OrvaneShot.exe");
    std::unique_ptr<UpdateResult> r(runUpdateCheck(false));
    EXPECT_EQ(r->errorText, L"Application folder is not writable.");
    EXPECT_FALSE(r->ready);
}

// ---- The check from the main window ---------------------------------------------------------

class UpdateWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        ASSERT_TRUE(web.ok()) << "the web-service stand-in runs under scripts/test.sh";
        useStandIn(web, dir);
        updateInFlight = false;
        manualUpdateRequested = false;
    }
    void TearDown() override {
        web.release("version.json");
        web.release("OrvaneShot.exe");
        MainWindowTest::TearDown();
        updateInFlight = false;
    }
    static std::wstring buttonText() { return val(item(IdCheckUpdate)); }
    WebScope web;
};

TEST_F(UpdateWindowTest, AManualRequestDuringASilentCheckJoinsItAndIsReported) {
    web.serve("version.json", signedMetadata("1.0.60", "MZ"));
    web.fault({{"endpoint", "version.json"}, {"hold", 60}});
    checkUpdate(false);
    EXPECT_EQ(buttonText(), L"Checking...");
    EXPECT_FALSE(IsWindowEnabled(item(IdCheckUpdate)));
    ASSERT_TRUE(pumpUntil([&] { return web.count("version.json") == 1; }, 10s));
    command(IdCheckUpdate);
    EXPECT_TRUE(updateInFlight);
    EXPECT_TRUE(manualUpdateRequested);
    EXPECT_EQ(buttonText(), L"Checking...");

    web.release("version.json");
    auto boxes = withBoxes([] { EXPECT_TRUE(pumpUntil([] { return !updateInFlight; }, 30s)); });
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"You are using the latest version."});
    EXPECT_EQ(web.count("version.json"), 1) << "no second check was started";
    EXPECT_EQ(buttonText(), L"Check update");
    EXPECT_TRUE(IsWindowEnabled(item(IdCheckUpdate)));
    EXPECT_FALSE(updateThread.joinable());
}

TEST_F(UpdateWindowTest, ManualChecksReportAndSilentOnesStayQuiet) {
    struct Case {
        const char* what;
        bool manual;
        std::wstring error;
        bool ready;
        std::vector<std::wstring> boxes;
    } cases[] = {
        {"manual failure", true, L"Could not download update metadata.", false,
         {L"Update check failed: Could not download update metadata."}},
        {"silent failure", false, L"Could not download update metadata.", false, {}},
        {"manual, nothing newer", true, L"", false, {L"You are using the latest version."}},
        {"silent, nothing newer", false, L"", false, {}},
    };
    for (const Case& c : cases) {
        auto* r = new UpdateResult;
        r->manual = c.manual;
        r->errorText = c.error;
        updateInFlight = true;
        EnableWindow(item(IdCheckUpdate), FALSE);
        auto boxes = withBoxes([&] { finishUpdateCheck(r); });
        EXPECT_EQ(boxes, c.boxes) << c.what;
        EXPECT_FALSE(updateInFlight) << c.what;
        EXPECT_TRUE(IsWindowEnabled(item(IdCheckUpdate))) << c.what;
        EXPECT_EQ(buttonText(), L"Check update") << c.what;
    }
}

TEST_F(UpdateWindowTest, DestroyingTheWindowStopsAHeldDownloadAtOnce) {
    const std::string program = "MZ " + std::string(5000, 'p');
    web.serve("version.json", signedMetadata("1.0.61", program));
    web.serve("OrvaneShot.exe", program);
    web.fault({{"endpoint", "OrvaneShot.exe"}, {"slow", 60}});
    checkUpdate(false);
    ASSERT_TRUE(pumpUntil([&] { return web.count("OrvaneShot.exe") == 1; }, 10s));
    auto start = std::chrono::steady_clock::now();
    DestroyWindow(mainWnd);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(updateThread.joinable());
    EXPECT_TRUE(updateFilesIn(dir.path()).empty());
}
