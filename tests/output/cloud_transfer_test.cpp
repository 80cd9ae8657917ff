// Cloud uploads, the identity and the deletions through the real client against the web-service
// stand-in that scripts/test.sh starts, with certificate and host-name checks on (the program gets
// the test CA as its CA file).
#include "output/cloudupload.h"
#include "output/upload.h"
#include "output/webservice.h"

#include "core/environment.h"
#include "core/helpers.h"
#include "core/settings.h"
#include "history/history_fixture.h"
#include "output/standin.h"
#include "support/servers.h"

#include <bcrypt.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <psapi.h>

#include <cstdio>
#include <memory>
#include <vector>

using json = nlohmann::json;

namespace {

// Builds n bytes that depend only on seed, so the same call always gives the same content and
// different seeds give different SHA-256 values. Each step multiplies and adds on a 32-bit
// unsigned state, and each byte takes bits 16 to 23 of the new state. The first eight bytes are
// then overwritten with the PNG signature, so the content starts like a PNG image whatever the
// seed.
std::string imageBytes(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    unsigned state = seed;
    for (char& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the overflow in this step is defined and
        // repeats exactly from run to run.
        state = state * 1103515245u + 12345u;
        // The cast keeps only the low 8 bits of state >> 16. The low bits of such a multiply-add
        // state repeat over short cycles, which is why they are skipped.
        b = static_cast<char>(state >> 16);
    }
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
    return bytes;
}

// SHA-256 over everything fed to it, as lower-case hex.
class Sha256 {
public:
    // Opens one SHA-256 provider and one hash object on it. The destructor releases them in the
    // reverse order, the hash before the provider it was created from.
    Sha256() {
        BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0);
    }
    ~Sha256() {
        BCryptDestroyHash(hash_);
        BCryptCloseAlgorithmProvider(alg_, 0);
    }
    // Data can be fed in pieces; hashing them one after another equals hashing their
    // concatenation. This is how the large-upload test hashes 100 MiB one block at a time without
    // holding the whole file.
    void add(const char* data, size_t n) {
        // BCryptHashData takes a non-const byte pointer, so the const is cast away. The input is
        // only read.
        BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), static_cast<ULONG>(n), 0);
    }
    // Finishing the hash closes the hash object to further data. So hex is called once, after
    // every add.
    std::string hex() {
        unsigned char digest[32];
        BCryptFinishHash(hash_, digest, 32, 0);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char d : digest)
            out += {digits[d >> 4], digits[d & 15]};
        return out;
    }

private:
    BCRYPT_ALG_HANDLE alg_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Hashes a whole in-memory body in one step. Its result is compared with the sha256 the service
// stand records for each PUT body and each multipart file part.
std::string sha256(const std::string& bytes) {
    Sha256 h;
    h.add(bytes.data(), bytes.size());
    return h.hex();
}

// Returns the highest working set the process has reached so far. A peak never goes down, so the
// difference across an operation is how far that operation pushed the peak. It reads 0 when the
// operation stayed under an earlier high.
size_t peakWorkingSet() {
    PROCESS_MEMORY_COUNTERS c{};
    // GetProcessMemoryInfo expects the structure's own size in cb as well as in its size argument.
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return c.PeakWorkingSetSize;
}

using Results = std::vector<std::unique_ptr<UploadResult>>;

// Each test gets a fresh history folder and database (via HistoryFolder), a running service stand,
// and a sink window that collects the results posted by upload workers. The uploads below run
// through the program's own startUpload, so they take the same worker path as real uploads.
class Cloud : public HistoryFolder {
protected:
    // libcurl's global init is not thread-safe. It runs once for the suite, before any upload
    // worker can start a transfer, and cleanup runs after every test of the suite has finished.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        HistoryFolder::SetUp();
        // An ASSERT in SetUp ends the test before its body runs. A test never starts without a
        // loaded database and an open stand.
        ASSERT_TRUE(load());
        ASSERT_TRUE(stand.open());
        // Points the program's mainWnd at the sink's window. The results that take() later
        // collects arrive through this window.
        mainWnd = results.window();
        ASSERT_TRUE(mainWnd);
        // Reset so that start() can compare the counter with the number of uploads it has just
        // launched.
        activeUploads = 0;
    }

    void TearDown() override {
        // mainWnd is cleared before the base teardown, so it does not keep pointing at the sink's
        // window after the fixture is gone.
        mainWnd = nullptr;
        HistoryFolder::TearDown();
    }

    // Starts the uploads as the output pipeline does and waits until each one's result arrived.
    Results start(const std::vector<std::pair<int, std::wstring>>& uploads) {
        // Each upload gets its own default Settings with only the upload method changed. The fixed
        // history id is what the results must carry back unchanged.
        for (const auto& [provider, path] : uploads) {
            Settings s;
            s.upload_method = provider;
            startUpload(s, path, false, true, L"{history-id}", L"");
        }
        // This holds only because SetUp reset the counter and no earlier upload is still running
        // when start() is called.
        EXPECT_EQ(activeUploads.load(), static_cast<int>(uploads.size())) << "counted before the workers run";
        return wait(uploads.size());
    }
    std::unique_ptr<UploadResult> upload(int provider, const std::wstring& path) {
        Results r = start({{provider, path}});
        // take() can return fewer results than asked; wait() has already recorded that failure,
        // and the caller gets null.
        return r.empty() ? nullptr : std::move(r[0]);
    }
    Results wait(size_t n) {
        // take() waits at most 120 seconds in all, and returns whatever has arrived by then.
        Results out = results.take(n, std::chrono::seconds(120));
        EXPECT_EQ(out.size(), n) << "every upload posts one result";
        return out;
    }

    // Writes the bytes into the test folder and returns the full path. That is the same path a
    // result reports as imagePath.
    std::wstring image(const std::wstring& name, const std::string& bytes) {
        writeBytes(dir.file(name), bytes);
        return dir.file(name);
    }

    // Removes the stored identity, as on a database that never registered.
    void forgetIdentity() {
        // A second connection to the program's database. Removing both rows makes the next
        // identity lookup find nothing and register again.
        TestDb db(file(L"OrvaneShot.db"));
        db.exec("DELETE FROM meta WHERE key IN ('cloud_install_id','cloud_delete_token')");
    }

    StandIn stand;
    UploadSink results; // the main window
};

// rfind with position 0 can only match at the start, so this is a prefix test. An empty prefix
// always matches.
bool startsWith(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }

// A token sealed on another PC or Windows account, as a moved or restored program folder holds it: the
// frame Windows gives every blob, under a master key that this account does not have.
std::string sealedElsewhere() {
    // Assembled from fixed framing pieces and repeated filler. The program must take it for a
    // sealed value rather than a token in clear, and opening it on this account must fail. In the
    // tests below this leads to a new registration.
    return "01000000d08c9ddf0115d1118c7a00c04fc297eb01000000" + std::string(32, '5') + "0000000014000000" +
           std::string(40, '0') + "03660000c0000000" + std::string(200, 'e');
}

// The value goes in as a bound parameter, so any text is stored as given. Only the existing token
// row is updated, so an identity must already be registered. SQLITE_TRANSIENT makes SQLite copy
// the string before the bind returns.
void storeToken(const std::wstring& database, const std::string& value) {
    TestDb db(database);
    sqlite3_stmt* st = nullptr;
    // An ASSERT in a void helper returns only from the helper, and the test goes on with the token
    // unchanged.
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "UPDATE meta SET value=? WHERE key='cloud_delete_token'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
}

// ---- Uploads --------------------------------------------------------------------------------

TEST_F(Cloud, EachStoreReceivesTheFileWithItsTypeAndOneConfirmation) {
    // One row per store, each with its own file name and extension. The upper-case ".JPEG" row
    // checks that the extension is normalised for the ticket.
    struct Case {
        int provider;
        const wchar_t* name;
        const char* type;
    } cases[] = {
        {ProviderCloudflareR2, L"r2 shot.png", "image/png"},
        {ProviderBackblazeB2, L"b2 shot.JPEG", "image/jpeg"},
        {ProviderCloudinary, L"image shot.webp", "image/webp"},
    };
    // Both the size and the content change with the seed: 200,777, 201,554 and 202,331 bytes for
    // seeds 1 to 3.
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "provider " << c.provider);
        std::string bytes = imageBytes(200000 + seed * 777, seed);
        ++seed;
        // Counted before each upload, so that exactly one confirmation per upload can be checked
        // whatever earlier rows sent.
        int confirmsBefore = stand.count("confirm.php");
        auto r = upload(c.provider, image(c.name, bytes));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->ok) << r->message;
        EXPECT_EQ(r->message, L"");
        EXPECT_EQ(r->provider, c.provider);
        EXPECT_EQ(r->imagePath, dir.file(c.name));
        EXPECT_EQ(r->historyId, L"{history-id}");
        EXPECT_TRUE(r->copyLink);
        EXPECT_FALSE(r->isTemp);
        EXPECT_EQ(r->tempPath, L"");
        EXPECT_TRUE(fileExists(dir.file(c.name))) << "a worker never deletes the file";
        // The first row's upload registers the installation. The later rows must reuse the id
        // stored then.
        std::string installId = storedInstallId();
        ASSERT_FALSE(installId.empty());

        // The image service takes a multipart form whose three parts arrive in a fixed order: the
        // preset, the public id, then the file.
        if (c.provider == ProviderCloudinary) {
            json sent = stand.requests("image").back();
            ASSERT_EQ(sent["parts"].size(), 3u);
            EXPECT_EQ(sent["parts"][0]["name"], "upload_preset");
            EXPECT_EQ(sent["parts"][0]["value"], "orvaneshot");
            EXPECT_EQ(sent["parts"][1]["name"], "public_id");
            std::string publicId = sent["parts"][1]["value"];
            // The public id is the install id, a slash, and 32 upper-case hex characters. With a
            // 10-character install id that is 10 + 1 + 32 = 43 characters.
            ASSERT_EQ(publicId.size(), installId.size() + 33);
            EXPECT_EQ(publicId.substr(0, installId.size() + 1), installId + "/");
            EXPECT_EQ(publicId.find_first_not_of("0123456789ABCDEF", installId.size() + 1), std::string::npos);
            EXPECT_EQ(sent["parts"][2]["name"], "file");
            EXPECT_EQ(sent["parts"][2]["filename"], "image shot.webp");
            EXPECT_EQ(sent["parts"][2]["type"], c.type);
            EXPECT_EQ(sent["parts"][2]["sha256"], sha256(bytes));
            EXPECT_EQ(utf8(r->remoteKey), publicId);
            // The URL is built from the image host, the public id and the original extension, so
            // "image shot.webp" ends in ".webp".
            EXPECT_EQ(utf8(r->url), "https://" + utf8(stand.host("image")) + "/image/upload/" + publicId + ".webp");
        } else {
            // Object stores take two steps: a ticket request to the web service, then a PUT of the
            // file to the URL the ticket names.
            json put = stand.requests("put").back();
            EXPECT_EQ(put["method"], "PUT");
            EXPECT_EQ(put["headers"]["content-type"], c.type);
            EXPECT_EQ(put["headers"].value("expect", ""), "") << "no 100-continue round";
            EXPECT_EQ(put["size"], bytes.size());
            EXPECT_EQ(put["sha256"], sha256(bytes));
            // The ticket body is JSON text inside the recorded request, so it is parsed a second
            // time to check its fields.
            json ticket = json::parse(stand.requests("ticket.php").back()["body"].get<std::string>());
            EXPECT_EQ(ticket["provider"], c.provider);
            // ".JPEG" is sent as "jpg" and ".png" as "png". The extension is lower-cased, and the
            // JPEG spelling is shortened.
            EXPECT_EQ(ticket["ext"], c.provider == ProviderBackblazeB2 ? "jpg" : "png");
            EXPECT_EQ(ticket["install_id"], installId);
            // The stand keeps the uploaded objects per install id. A non-empty list shows that the
            // PUT landed under this installation.
            json objects = stand.store(installId)["objects"];
            ASSERT_FALSE(objects.empty());
            EXPECT_NE(r->remoteKey, L"");
            EXPECT_EQ(r->url.rfind(L"https://", 0), 0u);
        }
        ASSERT_EQ(stand.count("confirm.php"), confirmsBefore + 1);
        // The confirmation must repeat the store, the key and the URL of the result. This ties the
        // service's record to exactly what the user was given.
        json confirm = json::parse(stand.requests("confirm.php").back()["body"].get<std::string>());
        EXPECT_EQ(confirm["provider"], c.provider);
        EXPECT_EQ(confirm["key"], utf8(r->remoteKey));
        EXPECT_EQ(confirm["url"], utf8(r->url));
        EXPECT_EQ(stand.requests("confirm.php").back()["status"], 200) << "the service knows the upload";
    }
    // The three rows share one fixture, so a second registration here would mean the stored
    // identity was not reused.
    EXPECT_EQ(stand.count("register.php"), 1) << "the installation registers once";
    EXPECT_EQ(stand.requests("register.php")[0]["body"], "{}");
}

TEST_F(Cloud, CertificateChecksAndTheSchemeRefuseEveryTransfer) {
    // One small file serves every row; rows fail before or during the transfer, so its content
    // never matters.
    std::wstring path = image(L"refused.png", imageBytes(5000, 9));
    struct Case {
        const char* what;
        // web and image name the listeners that serve the web service and the image service.
        // uploadListener names the listener that ticket URLs point PUTs to. Provider 2 and 3 are
        // the object stores and 1 the image service, matching the named constants used elsewhere.
        const char* web;
        const char* image;
        const char* uploadListener;
        int provider;
        const char* endpoint; // must have received nothing
        const wchar_t* prefix;
    } cases[] = {
        {"wrong host for the POST", "wronghost", "image", "objects", 2, "register.php", L"Cloudinary setup failed: "},
        {"untrusted CA for the POST", "rogue", "image", "objects", 3, "register.php", L"Cloudinary setup failed: "},
        {"wrong host for the PUT", "web", "image", "wronghost", 2, "put", L"Storage upload failed: "},
        {"untrusted CA for the PUT", "web", "image", "rogue", 3, "put", L"Storage upload failed: "},
        {"plain http upload URL", "web", "image", "plain", 2, "put", L"Storage upload failed: "},
        {"wrong host for the image service", "web", "wronghost", "objects", 1, "image", L"Cloudinary upload failed: "},
        {"untrusted CA for the image service", "web", "rogue", "objects", 1, "image", L"Cloudinary upload failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row sets both listeners and the upload listener again, so no row inherits an
        // earlier row's setup.
        stand.use(c.web, c.image);
        stand.settings({{"upload_listener", c.uploadListener}});
        int confirms = stand.count("confirm.php");
        auto r = upload(c.provider, path);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_TRUE(startsWith(r->message, c.prefix)) << utf8(r->message);
        // A bare prefix would mean the transfer failed without libcurl giving any reason.
        EXPECT_GT(r->message.size(), wcslen(c.prefix)) << "with libcurl's reason";
        EXPECT_EQ(r->url, L"");
        EXPECT_EQ(stand.count(c.endpoint), 0) << "nothing reached the server";
        EXPECT_EQ(stand.count("confirm.php"), confirms);
    }
    // Rows 1 and 2 fail at registration, before any ticket, and rows 6 and 7 use the image
    // service, which needs no ticket. That leaves rows 3 to 5: three tickets.
    EXPECT_EQ(stand.count("ticket.php"), 3) << "the PUT rows were refused after their tickets";
}

// Both spellings of each variable are set, since either one might be the one read. After the
// cases, port 1 refuses every connection.
TEST_F(Cloud, AProxyFromTheEnvironmentIsIgnored) {
    // Nothing listens on port 1: a transfer that took the proxy could not connect.
    for (const wchar_t* setting : {L"https_proxy=http://127.0.0.1:1", L"HTTPS_PROXY=http://127.0.0.1:1",
                                   L"ALL_PROXY=http://127.0.0.1:1", L"all_proxy=http://127.0.0.1:1"})
        _wputenv(setting);
    std::string bytes = imageBytes(30000, 5);
    auto object = upload(ProviderCloudflareR2, image(L"p.png", bytes));
    auto cloud = upload(ProviderCloudinary, image(L"p2.png", bytes));
    // "name=" with no value removes the variable from the process environment. This runs before
    // the asserts, so a failing assertion cannot leave the proxies set for later tests.
    for (const wchar_t* setting : {L"https_proxy=", L"HTTPS_PROXY=", L"ALL_PROXY=", L"all_proxy="})
        _wputenv(setting);
    ASSERT_TRUE(object && cloud);
    EXPECT_TRUE(object->ok) << utf8(object->message);
    EXPECT_TRUE(cloud->ok) << utf8(cloud->message);
    // One PUT and one image request reached the stand directly, with no proxy in between.
    EXPECT_EQ(stand.count("put"), 1);
    EXPECT_EQ(stand.count("image"), 1);
}

TEST_F(Cloud, TwoUploadsAtOnceOnAFreshDatabaseRegisterOnce) {
    // The stand holds the first registration reply for up to 60 seconds. The second upload then
    // has to meet the identity step while a registration is still in progress.
    stand.fault({{"endpoint", "register.php"}, {"hold", 60}});
    std::string bytes = imageBytes(40000, 7);
    for (int provider : {ProviderCloudflareR2, ProviderCloudinary}) {
        Settings s;
        s.upload_method = provider;
        startUpload(s, image(L"twin" + std::to_wstring(provider) + L".png", bytes), false, false, L"", L"");
    }
    // Polls for at most 20 seconds, until the first registration request has reached the stand.
    ULONGLONG limit = GetTickCount64() + 20000;
    while (stand.count("register.php") < 1 && GetTickCount64() < limit)
        Sleep(50);
    ASSERT_EQ(stand.count("register.php"), 1);
    Sleep(1500); // the second worker reaches the identity while the first one's registration is held
    // Only now does the held reply go out. Both workers then finish and post their results.
    stand.release("register.php");
    Results r = wait(2);
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r)
        EXPECT_TRUE(one->ok) << utf8(one->message);
    // Still one request: the second worker used the first worker's registration instead of sending
    // its own.
    EXPECT_EQ(stand.count("register.php"), 1);
    std::string installId = storedInstallId();
    ASSERT_FALSE(installId.empty());
    json confirms = stand.requests("confirm.php");
    ASSERT_EQ(confirms.size(), 2u);
    // Both confirmations carry the one stored id, so neither upload ran under a second identity.
    for (const json& c : confirms)
        EXPECT_EQ(json::parse(c["body"].get<std::string>())["install_id"], installId);
}

TEST_F(Cloud, ATicketForAnotherObjectStoreRecordsThatStore) {
    // The stand answers tickets as if for store 3. The upload asks for store 2 and is sent to the
    // other store.
    stand.settings({{"ticket_provider", 3}});
    auto r = upload(ProviderCloudflareR2, image(L"moved.png", imageBytes(9000, 3)));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok) << utf8(r->message);
    // The result records the store the ticket named, not the one that was asked for.
    EXPECT_EQ(r->provider, ProviderBackblazeB2);
    EXPECT_EQ(json::parse(stand.requests("ticket.php").back()["body"].get<std::string>())["provider"], 2);
    EXPECT_EQ(json::parse(stand.requests("confirm.php").back()["body"].get<std::string>())["provider"], 3);
    std::wstring error;
    // Deletion goes by the recorded store. Had the result kept store 2, the object would not be
    // found.
    EXPECT_TRUE(deleteObjectAsset(r->provider, r->remoteKey, error))
        << "deletable under the recorded store: " << utf8(error);
}

TEST_F(Cloud, FailedUploadsShowTheirTextAndAreNotConfirmed) {
    // The size rows send 262,145 bytes, one byte over the reply cap; RegistrationReplies shows
    // that 262,144 bytes are still accepted.
    std::wstring path = image(L"fails.png", imageBytes(12000, 4));
    struct Case {
        const char* what;
        int provider;
        json fault;
        const wchar_t* message;
    } cases[] = {
        {"PUT 403", 2, {{"endpoint", "put"}, {"status", 403}}, L"Storage upload failed (HTTP 403)."},
        {"PUT 500", 3, {{"endpoint", "put"}, {"status", 500}}, L"Storage upload failed (HTTP 500)."},
        {"PUT 302",
         2,
         {{"endpoint", "put"}, {"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
         L"Storage upload failed (HTTP 302)."},
        {"ticket refused with a text",
         2,
         {{"endpoint", "ticket.php"}, {"status", 403}, {"json", {{"ok", false}, {"error", "Storage is full."}}}},
         L"Storage is full."},
        {"ticket refused with a number",
         3,
         {{"endpoint", "ticket.php"}, {"status", 400}, {"json", {{"ok", false}, {"error", 7}}}},
         L"Storage upload could not be prepared."},
        {"ticket naming the image service",
         2,
         {{"endpoint", "ticket.php"}, {"merge", {{"provider", 1}}}},
         L"Storage setup returned an unreadable response."},
        {"image reply without public_id",
         1,
         {{"endpoint", "image"}, {"omit", {"public_id"}}},
         L"Cloudinary upload failed."},
        {"image refused",
         1,
         {{"endpoint", "image"}, {"status", 400}, {"json", {{"error", {{"message", "Upload preset not found"}}}}}},
         L"Upload preset not found"},
        {"image reply not JSON",
         1,
         {{"endpoint", "image"}, {"body", "<html>"}},
         L"Cloudinary returned an unreadable response."},
        // Transfers that end without a usable answer: the prefix and libcurl's reason.
        {"ticket connection closed", 3, {{"endpoint", "ticket.php"}, {"close", true}}, L"Storage setup failed: "},
        {"ticket reply over the cap", 2, {{"endpoint", "ticket.php"}, {"size", 262145}}, L"Storage setup failed: "},
        {"PUT connection closed", 2, {{"endpoint", "put"}, {"close", true}}, L"Storage upload failed: "},
        {"image connection closed", 1, {{"endpoint", "image"}, {"close", true}}, L"Cloudinary upload failed: "},
        {"image reply over the cap", 1, {{"endpoint", "image"}, {"size", 262145}}, L"Cloudinary upload failed: "},
    };
    upload(ProviderCloudflareR2, path); // registers, so that each row below reaches its own step
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int confirms = stand.count("confirm.php");
        // Each row sets its own fault just before its upload. The confirmation count taken above
        // shows that none of these uploads is confirmed.
        stand.fault(c.fault);
        auto r = upload(c.provider, path);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        std::wstring expected = c.message;
        // Rows whose text ends in a space give only the start of the message, which must then
        // carry libcurl's reason. All other rows must match exactly. "Storage setup failed: " is a
        // prefix, while "Storage is full." must match whole.
        if (expected.back() == L' ') {
            EXPECT_TRUE(startsWith(r->message, expected)) << utf8(r->message);
            EXPECT_GT(r->message.size(), expected.size()) << "with libcurl's reason";
        } else {
            EXPECT_EQ(r->message, expected);
        }
        EXPECT_EQ(r->url, L"");
        EXPECT_EQ(stand.count("confirm.php"), confirms);
    }
    // Registration ran once, in the first upload. No failure in the table led to a new
    // registration.
    EXPECT_EQ(stand.count("register.php"), 1);
}

TEST_F(Cloud, AFileThatCannotBeReadSendsNoPut) {
    // An object store upload opens the file before asking for anything, so it fails with its own
    // text and no PUT is sent.
    auto r = upload(ProviderCloudflareR2, dir.file(L"missing.png"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, L"Could not open the image for upload.");
    EXPECT_EQ(stand.count("put"), 0);
    // The image service upload reads the file only during the transfer. It fails with the transfer
    // prefix, and no form reaches the service.
    auto c = upload(ProviderCloudinary, dir.file(L"missing.png"));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->ok);
    EXPECT_TRUE(startsWith(c->message, L"Cloudinary upload failed: ")) << utf8(c->message);
    EXPECT_EQ(stand.count("image"), 0);
}

TEST_F(Cloud, ANameBeyondAsciiIsSentUnderItsOwnName) {
    std::string bytes = imageBytes(15000, 11);
    // U+00FC and U+65E5 are both outside ASCII. In UTF-8 they become C3 BC and E6 97 A5, and that
    // is the form the file name part must carry.
    auto r = upload(ProviderCloudinary, image(L"Bild \x00FC\x65E5.png", bytes));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok) << utf8(r->message);
    json part = stand.requests("image").back()["parts"][2];
    EXPECT_EQ(part["filename"], "Bild \xC3\xBC\xE6\x97\xA5.png");
    EXPECT_EQ(part["sha256"], sha256(bytes));
}

// ---- Identity -------------------------------------------------------------------------------

TEST_F(Cloud, RegistrationReplies) {
    // Three texts tell apart a refusal by the service, a failed save, and an answer that could not
    // be parsed.
    const std::wstring rejected = L"Cloudinary setup failed. The deletion service rejected the request.";
    const std::wstring unsaved = L"Cloudinary setup could not be saved in the local database.";
    const std::wstring unreadable = L"Cloudinary setup returned an unreadable response.";
    struct Case {
        const char* what;
        json fault; // null: the service's own answer
        bool ok;
        std::wstring message; // or the start of it
    } cases[] = {
        {"200 with both texts", nullptr, true, L""},
        {"201 with ok", {{"status", 201}}, false, rejected},
        {"no ok", {{"omit", {"ok"}}}, false, rejected},
        {"ok false", {{"merge", {{"ok", false}}}}, false, rejected},
        {"no token", {{"omit", {"delete_token"}}}, false, rejected},
        {"500 with an error", {{"status", 500}, {"json", {{"ok", false}, {"error", "down"}}}}, false, rejected},
        {"empty values", {{"merge", {{"install_id", ""}, {"delete_token", ""}}}}, false, unsaved},
        {"an empty token", {{"merge", {{"delete_token", ""}}}}, false, unsaved},
        {"not JSON", {{"body", "<html>maintenance</html>"}}, false, unreadable},
        {"a number as the id", {{"merge", {{"install_id", 12}}}}, false, unreadable},
        {"invalid UTF-8",
         {{"body_hex",
           "7b226f6b223a747275652c22696e7374616c6c5f6964223a2261ff222c2264656c6574655f746f6b656e223a2274227d"}},
         false,
         unreadable},
        {"262,144 bytes", {{"size", 262144}}, true, L""},
        {"262,145 bytes", {{"size", 262145}}, false, L"Cloudinary setup failed: "},
    };
    // Every row sends exactly one registration request, so after row n the stand must have counted
    // n.
    int registrations = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts with no identity, so its call registers against that row's fault.
        forgetIdentity();
        // A null fault leaves the stand's normal answer. Every other fault is aimed at the
        // registration endpoint.
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["endpoint"] = "register.php";
            stand.fault(fault);
        }
        std::wstring id = L"before", token = L"before", error;
        bool ok = ensureCloudIdentity(id, token, error);
        ++registrations;
        EXPECT_EQ(stand.count("register.php"), registrations) << "one request, nothing retried";
        EXPECT_EQ(ok, c.ok);
        TestDb db(file(L"OrvaneShot.db"));
        if (c.ok) {
            EXPECT_EQ(error, L"");
            EXPECT_FALSE(id.empty() || token.empty());
            EXPECT_EQ(utf8(id), db.one("SELECT value FROM meta WHERE key='cloud_install_id'"));
            std::string sealed = db.one("SELECT value FROM meta WHERE key='cloud_delete_token'");
            EXPECT_FALSE(sealed.empty());
            // The stored value must not contain the token's text, so a copy of the database alone
            // does not reveal it.
            EXPECT_EQ(sealed.find(utf8(token)), std::string::npos) << "the token is not kept in clear";
            std::wstring again, againToken;
            // A second call must read the stored pair back without another request. The counter
            // check below proves that.
            EXPECT_TRUE(ensureCloudIdentity(again, againToken, error));
            EXPECT_EQ(again, id);
            EXPECT_EQ(againToken, token) << "the stored token reads back";
            EXPECT_EQ(stand.count("register.php"), registrations) << "a stored identity is used";
        } else {
            EXPECT_TRUE(startsWith(error, c.message)) << utf8(error);
            // For a prefix, the message must go on with libcurl's reason. Otherwise the whole text
            // must match.
            if (c.message.back() == L' ')
                EXPECT_GT(error.size(), c.message.size());
            else
                EXPECT_EQ(error, c.message);
            // A failed registration stores neither key, so the next call starts from a clean
            // absence.
            EXPECT_EQ(db.one("SELECT count(*) FROM meta WHERE key LIKE 'cloud_%'"), "0") << "nothing stored";
        }
    }
}

TEST_F(Cloud, AStoredIdentityIsReplacedOnlyWhenItIsTrulyAbsent) {
    std::wstring id, token, error;
    ASSERT_TRUE(ensureCloudIdentity(id, token, error)) << utf8(error);
    const std::wstring unreadable = L"Cloudinary setup could not be read from the local database.";
    // sealedElsewhere() yields only hex digits, so it can be placed directly inside the SQL string
    // literal.
    const std::string foreignToken =
        "UPDATE meta SET value='" + sealedElsewhere() + "' WHERE key='cloud_delete_token'";
    struct Case {
        const char* what;
        const char* sql; // applied with a second connection; empty: an id without UTF-8 form
        bool registers;
    } cases[] = {
        {"token missing", "DELETE FROM meta WHERE key='cloud_delete_token'", true},
        {"token empty", "UPDATE meta SET value='' WHERE key='cloud_delete_token'", true},
        {"install id empty", "UPDATE meta SET value='' WHERE key='cloud_install_id'", true},
        {"install id missing", "DELETE FROM meta WHERE key='cloud_install_id'", true},
        {"install id not UTF-8", "", false},
        {"token sealed elsewhere", foreignToken.c_str(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a readable stored identity, so only that row's change decides the
        // outcome.
        ASSERT_TRUE(ensureCloudIdentity(id, token, error)) << utf8(error);
        int before = stand.count("register.php");
        {
            TestDb db(file(L"OrvaneShot.db"));
            // An empty statement selects the branch that binds an id without a UTF-8 form.
            if (*c.sql) {
                db.exec(c.sql);
            } else {
                // An unpaired surrogate has no UTF-8 form.
                sqlite3_stmt* st = nullptr;
                sqlite3_prepare_v2(db.handle(), "UPDATE meta SET value=? WHERE key='cloud_install_id'", -1, &st,
                                   nullptr);
                // bind_text16 takes UTF-16, which matches wchar_t on Windows. The high surrogate
                // is followed by the terminator and no low surrogate.
                sqlite3_bind_text16(st, 1, L"a\xDBFF", -1, SQLITE_TRANSIENT);
                EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
                sqlite3_finalize(st);
            }
        }
        std::wstring newId, newToken;
        error.clear();
        bool ok = ensureCloudIdentity(newId, newToken, error);
        EXPECT_EQ(ok, c.registers);
        // A missing or empty key, or a token that cannot be opened here, counts as absent and
        // leads to one registration. An id that exists but cannot be read fails with the
        // unreadable text and sends nothing.
        EXPECT_EQ(stand.count("register.php"), before + (c.registers ? 1 : 0));
        if (c.registers) {
            // A new id shows that both keys were replaced together, not just the damaged one.
            EXPECT_NE(newId, id) << "both keys replaced";
            std::wstring readId, readToken;
            EXPECT_TRUE(ensureCloudIdentity(readId, readToken, error));
            EXPECT_EQ(readId, newId);
            EXPECT_EQ(readToken, newToken);
        } else {
            EXPECT_EQ(error, unreadable);
        }
        // Puts back a known good pair: the one just registered, or the original when nothing was
        // replaced. id and token then hold exactly what is stored for the next row.
        TestDb db(file(L"OrvaneShot.db"));
        db.exec("DELETE FROM meta WHERE key IN ('cloud_install_id','cloud_delete_token')");
        ASSERT_TRUE(storeCloudIdentity(c.registers ? newId : id, c.registers ? newToken : token));
        id = c.registers ? newId : id;
        token = c.registers ? newToken : token;
    }
}

// The token sealed here with one byte of its ciphertext changed, as a damaged database holds it.
std::string damagedSeal(const std::wstring& token) {
    // Seals the token with the same call the program uses, so only the single flipped character
    // below separates it from a valid seal.
    std::string sealed;
    EXPECT_TRUE(protectPassword(token, sealed));
    char& late = sealed[sealed.size() - 60]; // 30 bytes from the end: the ciphertext or the check after it
    // '0' becomes '1' and anything else becomes '0', so the character always changes.
    late = late == '0' ? '1' : '0';
    return sealed;
}

// A token kept in clear (as older databases hold it) still uploads and is sealed from then on; one sealed
// where this account cannot open it, or damaged, is replaced by a new registration instead of failing
// every upload.
TEST_F(Cloud, ATokenInClearIsSealedAndOneSealedElsewhereIsReplaced) {
    std::wstring id, token, error;
    ASSERT_TRUE(ensureCloudIdentity(id, token, error)) << utf8(error);
    // Three kinds of stored token: one the program can read as it is, and two it can recognise as
    // sealed but cannot open.
    enum Kind { InClear, SealedElsewhere, Damaged };
    struct Case {
        const char* what;
        Kind kind;
    } cases[] = {{"in clear", InClear}, {"sealed elsewhere", SealedElsewhere}, {"damaged", Damaged}};
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool inClear = c.kind == InClear;
        // The clear row stores the bare token. The other two store values that look sealed but
        // cannot be opened here.
        storeToken(file(L"OrvaneShot.db"), inClear                     ? utf8(token)
                                           : c.kind == SealedElsewhere ? sealedElsewhere()
                                                                       : damagedSeal(token));
        const int registrations = stand.count("register.php");
        auto r = upload(ProviderBackblazeB2, image(L"kept token.png", imageBytes(4000, ++seed)));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->ok) << utf8(r->message);
        // Only the clear row keeps its identity; the other two each register once.
        EXPECT_EQ(stand.count("register.php"), registrations + (inClear ? 0 : 1));

        std::wstring nowId, nowToken;
        ASSERT_TRUE(ensureCloudIdentity(nowId, nowToken, error)) << utf8(error);
        json ticket = json::parse(stand.requests("ticket.php").back()["body"].get<std::string>());
        // The ticket was requested under the identity that is stored afterwards, so the upload
        // used the new registration and not the one it could not open.
        EXPECT_EQ(ticket["install_id"], utf8(nowId));
        EXPECT_EQ(ticket["token"], utf8(nowToken));
        if (inClear) {
            EXPECT_EQ(nowId, id);
            EXPECT_EQ(nowToken, token);
        } else {
            EXPECT_NE(nowId, id) << "registered anew";
        }
        std::wstring stored = fromUtf8(TestDb(file(L"OrvaneShot.db")).one(
            "SELECT value FROM meta WHERE key='cloud_delete_token'"));
        // Even a token that was read in clear is stored sealed once the upload has used it.
        EXPECT_TRUE(looksSealed(stored)) << "sealed afterwards";
        EXPECT_EQ(unprotectPassword(stored), nowToken);
        EXPECT_EQ(utf8(stored).find(utf8(nowToken)), std::string::npos);
        id = nowId;
        token = nowToken;
    }
    // One registration at the start and one each for the two rows that cannot be opened: 1 + 2 =
    // 3.
    EXPECT_EQ(stand.count("register.php"), 3);
}

// Opening the token fails without an answer about the blob: the identity that earlier uploads are
// recorded under is still there, so nothing is registered, the upload is refused with the text of an
// unreadable identity, and both stored values stay as they are. Wine's DPAPI takes its crypto provider
// from HKLM; hidden from this process, the opening fails as a passing fault does.
TEST_F(Cloud, APassingFailureToOpenTheTokenKeepsTheIdentity) {
    std::wstring id, token, error;
    ASSERT_TRUE(ensureCloudIdentity(id, token, error)) << utf8(error);
    // Joins every cloud_ row, sorted by key, into one string, so a single comparison checks both
    // values.
    auto stored = [&] {
        return TestDb(file(L"OrvaneShot.db"))
            .one("SELECT group_concat(key || '=' || value, ' ') FROM (SELECT key, value FROM meta WHERE key LIKE "
                 "'cloud_%' ORDER BY key)");
    };
    const std::string before = stored();
    // The token is stored sealed, so opening it is the step the hidden keys make fail.
    ASSERT_NE(before.find("cloud_delete_token=01000000"), std::string::npos) << before;
    const std::wstring unreadable = L"Cloudinary setup could not be read from the local database.";

    std::wstring newId, newToken;
    bool ok = false;
    std::unique_ptr<UploadResult> r;
    {
        // The keys are hidden only inside this block. Everything after it runs with them restored.
        MachineKeysHidden hidden;
        ASSERT_TRUE(hidden.ok());
        ok = ensureCloudIdentity(newId, newToken, error);
        r = upload(ProviderCloudflareR2, image(L"passing.png", imageBytes(3000, 8)));
    }

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, unreadable);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, unreadable);
    EXPECT_EQ(stand.count("register.php"), 1) << "no new identity";
    // The upload is refused before it asks for a ticket, so no request reaches the store's web
    // service.
    EXPECT_EQ(stand.count("ticket.php"), 0);
    EXPECT_EQ(stored(), before) << "both keys kept";

    std::wstring againId, againToken;
    ASSERT_TRUE(ensureCloudIdentity(againId, againToken, error)) << utf8(error);
    EXPECT_EQ(againId, id);
    EXPECT_EQ(againToken, token) << "the same identity once the fault has passed";
    EXPECT_EQ(stand.count("register.php"), 1);
}

TEST_F(Cloud, ABusyDatabaseFailsTheUploadWithoutRegistering) {
    TestDb other(file(L"OrvaneShot.db"));
    // An exclusive transaction also blocks readers, so the identity cannot be read at all.
    other.exec("BEGIN EXCLUSIVE");
    auto r = upload(ProviderBackblazeB2, image(L"busy.png", imageBytes(3000, 2)));
    // Rolled back right after the upload, so the later checks and the teardown can use the
    // database.
    other.exec("ROLLBACK");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, L"Cloudinary setup could not be read from the local database.");
    EXPECT_EQ(stand.count("register.php"), 0) << "an unreadable identity is not an absent one";
    EXPECT_EQ(stand.count("ticket.php"), 0);
}

TEST_F(Cloud, AnIdentityThatCannotBeSavedIsNotKeptHalfWritten) {
    // A second connection holds the write lock; readers still get through.
    {
        TestDb other(file(L"OrvaneShot.db"));
        // BEGIN IMMEDIATE takes the write lock but still lets readers in. The read finds no
        // identity, registration goes ahead, and only the save fails.
        other.exec("BEGIN IMMEDIATE");
        std::wstring id, token, error;
        EXPECT_FALSE(ensureCloudIdentity(id, token, error));
        EXPECT_EQ(error, L"Cloudinary setup could not be saved in the local database.");
        other.exec("ROLLBACK");
    }
    // The registration request was sent. What failed came after it, in saving the answer.
    EXPECT_EQ(stand.count("register.php"), 1);
    TestDb db(file(L"OrvaneShot.db"));
    // Neither key was kept, so no half-written identity can be read later.
    EXPECT_EQ(db.one("SELECT count(*) FROM meta WHERE key LIKE 'cloud_%'"), "0");

    std::wstring id, token, error;
    ASSERT_TRUE(ensureCloudIdentity(id, token, error)) << utf8(error);
    // The second row cannot be bound (no UTF-8 form): the first one must not change either.
    EXPECT_FALSE(metaSetPair(L"cloud_install_id", L"other", L"cloud_delete_token", L"\xD800"));
    std::wstring again, againToken;
    ASSERT_TRUE(ensureCloudIdentity(again, againToken, error));
    EXPECT_EQ(again, id);
    EXPECT_EQ(againToken, token);
    // Two requests: the one whose save failed, and the successful one above. The failed pair write
    // sent none.
    EXPECT_EQ(stand.count("register.php"), 2);
}

// ---- Deletion and confirmation --------------------------------------------------------------

TEST_F(Cloud, DeletionsAgainstTheService) {
    // One object and one image, both under the same installation, so that the stored counts below
    // are 1 each.
    auto object = upload(ProviderCloudflareR2, image(L"d1.png", imageBytes(7000, 21)));
    auto cloud = upload(ProviderCloudinary, image(L"d2.png", imageBytes(7000, 22)));
    ASSERT_TRUE(object && cloud && object->ok && cloud->ok);
    std::string installId = storedInstallId();
    std::wstring error;

    // A refusal with a number for its text.
    stand.fault(
        {{"endpoint", "delete.php"}, {"process", false}, {"status", 200}, {"json", {{"ok", false}, {"error", 5}}}});
    EXPECT_FALSE(deleteObjectAsset(2, object->remoteKey, error));
    EXPECT_EQ(error, L"Storage deletion was rejected.");
    stand.fault(
        {{"endpoint", "delete.php"}, {"process", false}, {"status", 200}, {"json", {{"ok", false}, {"error", 5}}}});
    EXPECT_FALSE(deleteCloudAsset(cloud->remoteKey, error));
    // The same reply produces different texts on the two paths. The object path calls a numeric
    // error a rejection, while the image path calls it unreadable.
    EXPECT_EQ(error, L"Cloudinary deletion returned an unreadable response.");
    stand.fault({{"endpoint", "delete.php"}, {"process", false}, {"status", 200}, {"json", json::array()}});
    EXPECT_FALSE(deleteObjectAsset(2, object->remoteKey, error));
    EXPECT_EQ(error, L"Storage deletion returned an unreadable response.");

    // Transfers refused by the certificate check.
    stand.use("wronghost");
    EXPECT_FALSE(deleteObjectAsset(2, object->remoteKey, error));
    EXPECT_TRUE(startsWith(error, L"Storage deletion failed: ")) << utf8(error);
    EXPECT_FALSE(deleteCloudAsset(cloud->remoteKey, error));
    EXPECT_TRUE(startsWith(error, L"Cloudinary deletion failed: ")) << utf8(error);
    stand.use("web");

    json stored = stand.store(installId);
    // Each store still holds exactly its one upload after all the refusals above.
    EXPECT_EQ(stored["objects"].size(), 1u) << "still there after the refusals";
    EXPECT_EQ(stored["images"].size(), 1u);

    EXPECT_TRUE(deleteObjectAsset(2, object->remoteKey, error)) << utf8(error);
    EXPECT_TRUE(deleteCloudAsset(cloud->remoteKey, error)) << utf8(error);
    stored = stand.store(installId);
    // Both lists are now empty, so each delete removed exactly its own upload.
    EXPECT_EQ(stored["objects"].size(), 0u);
    EXPECT_EQ(stored["images"].size(), 0u);

    // The service's own refusal text for what is gone already.
    EXPECT_FALSE(deleteObjectAsset(2, object->remoteKey, error));
    // A second delete of the same key returns the service's own refusal text unchanged.
    EXPECT_EQ(error, L"This installation has no such upload.");
    EXPECT_FALSE(deleteCloudAsset(cloud->remoteKey, error));
    EXPECT_EQ(error, L"This installation has no such upload.");

    std::string body = stand.requests("delete.php").back()["body"];
    // Checks that the body starts with install_id and public_id in that order, up to the token
    // field. The check stops there, so the token's value never enters the comparison.
    EXPECT_EQ(body.rfind("{\"install_id\":\"" + installId + "\",\"public_id\":\"" + utf8(cloud->remoteKey) +
                             "\",\"token\":\"",
                         0),
              0u)
        << body;

    // Without an identity, the identity's own text.
    forgetIdentity();
    // With no identity and a refused registration, the deletion reports the setup failure, not a
    // deletion failure.
    stand.fault({{"endpoint", "register.php"}, {"status", 503}, {"json", {{"ok", false}}}});
    EXPECT_FALSE(deleteCloudAsset(cloud->remoteKey, error));
    EXPECT_EQ(error, L"Cloudinary setup failed. The deletion service rejected the request.");
}

TEST_F(Cloud, ConfirmationOnlyForACloudStoreAndAKey) {
    struct Case {
        int provider;
        const wchar_t* key;
    } cases[] = {{0, L"shots/a.png"}, {4, L"shots/a.png"}, {-1, L"k"}, {2, L""}, {1, L""}};
    for (const Case& c : cases)
        confirmCloudUpload(c.provider, c.key, L"https://x.test/a.png");
    EXPECT_EQ(stand.count("confirm.php"), 0);
    // The rows are filtered before the identity is looked up, so not even a registration was sent.
    EXPECT_EQ(stand.count("register.php"), 0) << "not even the identity was needed";
    // A cloud store and a non-empty key are enough to send a confirmation, even for a key the
    // service does not know.
    confirmCloudUpload(2, L"shots/unknown.png", L"https://x.test/a.png");
    EXPECT_EQ(stand.count("confirm.php"), 1);
    EXPECT_EQ(stand.requests("confirm.php")[0]["status"], 404) << "its refusal changes nothing";
}

// ---- Memory -------------------------------------------------------------------------------

TEST_F(Cloud, ALargePutStreamsFromDiskAndAnOverCapReplyStopsEarly) {
    // The first small upload pays for setup: registration, the first TLS session and first-use
    // allocations. The second small upload then shows the growth of an ordinary upload.
    auto floorRun = upload(ProviderCloudflareR2, image(L"small.png", imageBytes(1000, 31)));
    ASSERT_TRUE(floorRun && floorRun->ok);
    size_t floorStart = peakWorkingSet();
    auto again = upload(ProviderCloudflareR2, image(L"small2.png", imageBytes(1000, 32)));
    ASSERT_TRUE(again && again->ok);
    size_t floorGrowth = peakWorkingSet() - floorStart;

    // A 32 MiB registration reply: the transfer ends at the cap.
    // Measured before the large file exists, against the peak the small uploads left.
    forgetIdentity();
    // 32 << 20 is 33,554,432 bytes. A reply held whole would raise the peak by about that much.
    stand.fault({{"endpoint", "register.php"}, {"size", 32 << 20}});
    size_t before = peakWorkingSet();
    std::wstring id, token, error;
    EXPECT_FALSE(ensureCloudIdentity(id, token, error));
    size_t replyGrowth = peakWorkingSet() - before;
    EXPECT_TRUE(startsWith(error, L"Cloudinary setup failed: ")) << utf8(error);
    // 4 << 20 is 4,194,304 bytes, about one eighth of the reply. Anything near the full size would
    // mean the reply was read past the cap.
    EXPECT_LT(replyGrowth, size_t(4) << 20);

    // 100 MiB, that is 104,857,600 bytes: 100 blocks of 1 MiB.
    const size_t size = 100u * 1024 * 1024;
    std::wstring big = dir.file(L"big.png");
    Sha256 digest;
    {
        FILE* f = _wfopen(big.c_str(), L"wb");
        ASSERT_TRUE(f);
        std::string block = imageBytes(1 << 20, 77);
        for (size_t written = 0; written < size; written += block.size()) {
            // Byte 8 follows the 8-byte signature and holds the block index, 0 to 99, so no two
            // blocks are the same. Each block is hashed exactly as it is written, so the digest
            // matches the file.
            block[8] = static_cast<char>(written >> 20);
            digest.add(block.data(), block.size());
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }
    // The over-cap reply left no identity, so this registers before the measurement starts.
    ASSERT_TRUE(ensureCloudIdentity(id, token, error)) << utf8(error);
    before = peakWorkingSet();
    auto r = upload(ProviderBackblazeB2, big);
    size_t growth = peakWorkingSet() - before;
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok) << utf8(r->message);
    json put = stand.requests("put").back();
    EXPECT_EQ(put["size"], size);
    EXPECT_EQ(put["sha256"], digest.hex());
    // size / 10 is 10,485,760 bytes. Loading the file into memory would raise the peak by the full
    // 104,857,600.
    EXPECT_LT(growth, size / 10) << "the file is streamed, not loaded";

    printf("[ figures ] peak working set growth: 100 MiB PUT %.2f MiB (%.4f of the file), small PUT %.2f MiB, "
           "32 MiB over-cap reply %.2f MiB (%.4f of the reply)\n",
           growth / 1048576.0, double(growth) / size, floorGrowth / 1048576.0, replyGrowth / 1048576.0,
           double(replyGrowth) / (32 << 20));
    // Recorded as test properties, so the figures appear in the XML report as well as in the
    // printed line.
    RecordProperty("put_growth_bytes", std::to_string(growth));
    RecordProperty("reply_growth_bytes", std::to_string(replyGrowth));
}

} // namespace
