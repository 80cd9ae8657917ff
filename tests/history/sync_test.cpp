// The report of uploaded cloud copies to the web-service stand-in at start-up, in batches of 50.
#include "history/deletion_fixture.h"
#include "output/images.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

HistoryEntry uploaded(int n) {
    HistoryEntry e = sampleEntry(newGuid(), std::to_wstring(n));
    e.remote_path.clear();
    e.provider = 1 + n % 3;
    e.cloud_public_id = L"key-" + std::to_wstring(n);
    e.cloud_created_at = 1767225600 + n;
    e.uploaded = true;
    e.legacy = false;
    e.pending = false;
    return e;
}

} // namespace

TEST(CloudSyncBody, OnlyUploadedCloudEntriesWithOptionalMembersLeftOut) {
    std::vector<HistoryEntry> entries{uploaded(1), uploaded(2), uploaded(3), uploaded(4), uploaded(5)};
    entries[1].uploaded = false;        // a failed or running upload
    entries[2].provider = ProviderFtp;  // an FTP copy
    entries[3].cloud_public_id.clear(); // an upload that never got its key
    entries[4].url.clear();
    entries[4].cloud_created_at = 0;
    const std::vector<HistoryEntry> chosen = cloudSyncEntries(entries);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].id, entries[0].id);
    EXPECT_EQ(cloudSyncBody(L"install", L"secret", {chosen[1]}),
              R"({"install_id":"install","token":"secret","uploads":[{"key":"key-5","provider":3}]})");
    EXPECT_EQ(
        json::parse(cloudSyncBody(L"i", L"t", {chosen[0]}))["uploads"][0],
        json::parse(R"({"created_at":1767225601,"key":"key-1","provider":2,"url":")" + utf8(entries[0].url) + R"("})"));

    const struct {
        long status;
        std::string reply;
        bool accepted;
    } replies[] = {
        {200, R"({"ok":true,"stored":50})", true},
        {299, R"({"ok":true})", true},
        {200, R"({"ok":false})", false},
        {200, R"({"stored":50})", false},
        {200, R"({"ok":"true"})", false},
        {200, "not json", false},
        {500, R"({"ok":true})", false},
        {302, R"({"ok":true})", false},
        {200, "[true]", false},
    };
    for (const auto& r : replies)
        EXPECT_EQ(cloudSyncAccepted(r.status, r.reply), r.accepted) << r.reply;
}

class CloudSync : public HistoryFolder {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override {
        HistoryFolder::SetUp();
        ASSERT_TRUE(load());
        ASSERT_TRUE(stand.open());
        webServiceStopping = false;
    }
    void TearDown() override {
        stopCloudSync();
        webServiceStopping = false;
        HistoryFolder::TearDown();
    }
    void record(int count) {
        for (int i = 0; i < count; ++i) {
            history.push_back(uploaded(i));
            ASSERT_TRUE(dbWrite(history.back()));
        }
    }
    // Waits until the stand-in logged n sync requests, then a little longer for any that should not come.
    int syncRequests(int n) const {
        const ULONGLONG limit = GetTickCount64() + 30000;
        while (stand.count("sync.php") < n && GetTickCount64() < limit)
            Sleep(50);
        Sleep(1000);
        return stand.count("sync.php");
    }
    std::string rows() {
        TestDb db(file(L"OrvaneShot.db"));
        std::string out;
        for (const auto& row : db.rows("SELECT * FROM history ORDER BY id"))
            for (const std::string& c : row)
                out += c + "|";
        return out;
    }
    StandIn stand;
};

TEST_F(CloudSync, OneHundredAndTwentyEntriesGoInThreeBatchesAndChangeNoRow) {
    record(120);
    history[0].url.clear();
    history[0].cloud_created_at = 0;
    ASSERT_TRUE(dbWrite(history[0]));
    const std::string before = rows();
    const std::vector<HistoryEntry> copy = history;

    syncCloudHistory();
    // The UI thread goes on changing history at once; the report is of what was there at the start.
    history.insert(history.begin(), uploaded(500));
    history.pop_back();

    ASSERT_EQ(syncRequests(3), 3);
    const json sent = stand.requests("sync.php");
    std::vector<std::string> keys;
    for (size_t i = 0; i < 3; ++i) {
        const json body = json::parse(sent[i]["body"].get<std::string>());
        EXPECT_EQ(body["install_id"], storedInstallId());
        EXPECT_EQ(body["uploads"].size(), i < 2 ? 50u : 20u);
        for (const json& u : body["uploads"])
            keys.push_back(u["key"]);
        if (i == 0) {
            EXPECT_EQ(body["uploads"][0], (json{{"key", "key-0"}, {"provider", 1}}));
        }
    }
    ASSERT_EQ(keys.size(), 120u);
    for (size_t i = 0; i < 120; ++i)
        EXPECT_EQ(keys[i], utf8(copy[i].cloud_public_id)) << "history order";
    EXPECT_EQ(stand.store(storedInstallId())["synced"].size(), 120u);
    EXPECT_EQ(rows(), before);
}

TEST_F(CloudSync, ARefusedBatchStopsTheRest) {
    record(120);
    // The first batch is held until the refusal for the second one is in place.
    stand.fault({{"endpoint", "sync.php"}, {"hold", 30}});
    syncCloudHistory();
    ASSERT_EQ(syncRequests(1), 1);
    stand.fault({{"endpoint", "sync.php"}, {"status", 403}, {"json", {{"ok", false}, {"error", "No."}}}});
    stand.release("sync.php");
    EXPECT_EQ(syncRequests(2), 2) << "nothing after the refused second batch";
}

TEST_F(CloudSync, NothingIsSentWithoutAHistoryOrUploadedCloudEntries) {
    record(3);
    historyReady = false;
    syncCloudHistory();
    history.clear();
    historyReady = true;
    HistoryEntry ftp = uploaded(7);
    ftp.provider = ProviderFtp;
    history.push_back(ftp);
    syncCloudHistory();
    EXPECT_EQ(syncRequests(0), 0);
    EXPECT_EQ(stand.count("register.php"), 0) << "no identity is made for nothing to report";
}

// The report is not waited for, but the program must not close the database or libcurl under it:
// an Explorer upload ends seconds after the start, while the report may still be held by the service.
TEST(CloudSyncRun, AnUploadRunEndsCleanlyDuringAHeldReport) {
    curl_global_init(CURL_GLOBAL_ALL);
    StandIn stand;
    ASSERT_TRUE(stand.open());
    TempDir dir, mine;
    const std::wstring exe = installProgram(dir);
    const std::wstring path = mine.file(L"shot.png");
    {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
        auto bitmap = makeBitmap(60, 40, [](int x, int y) -> ARGB { return 0xFF000000u | (x * 4) << 16 | y * 6; });
        ASSERT_TRUE(saveImage(bitmap.get(), path, FormatPng, 100));
        bitmap.reset();
        Gdiplus::GdiplusShutdown(token);
    }
    Settings v;
    v.startup = false;
    v.upload_method = ProviderCloudflareR2;
    v.folder = mine.path();
    v.show_result_popup = false;
    v.sound = false;
    writeProgramSettings(dir, v);

    // The first run records an uploaded cloud entry for the second one to report.
    ProgramEnd first = runProgram(exe, L"--upload \"" + path + L"\"", std::chrono::seconds(90));
    ASSERT_TRUE(first.ended);
    ASSERT_EQ(first.exitCode, 0u);
    const int reports = stand.count("sync.php");
    stand.fault({{"endpoint", "sync.php"}, {"hold", 120}});
    const ULONGLONG start = GetTickCount64();
    ProgramEnd second = runProgram(exe, L"--upload \"" + path + L"\"", std::chrono::seconds(90));
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_EQ(second.boxes, std::vector<std::wstring>{});
    EXPECT_LT(GetTickCount64() - start, 20000u) << "the run does not wait for the held report";
    EXPECT_EQ(stand.count("sync.php"), reports + 1) << "the run ended while its report was held";
    stand.release("sync.php");
    TestDb db(dir.file(L"OrvaneShot.db"));
    EXPECT_EQ(db.one("SELECT count(*) FROM history WHERE uploaded=1"), "2");
    curl_global_cleanup();
}
