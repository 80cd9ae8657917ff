// A committed capture through the real main window to each cloud store of the web-service stand-in:
// the file, its type, the history row and the one confirmation.
#include "output/pipeline_fixture.h"
#include "output/standin.h"

#include "app/environment.h"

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
