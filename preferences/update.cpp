#include "update.h"

#include "core/environment.h"
#include "core/guards.h"
#include "core/helpers.h"

#include <bcrypt.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

// ---- Check state (UI thread) ----------------------------------------------------------------

bool updateInFlight = false;
bool manualUpdateRequested = false;

// ---- Bytes and hashes -----------------------------------------------------------------------

Bytes unhex(std::string_view text) {
    if (text.empty() || text.size() % 2) return {};
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return {};
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return out;
}

namespace {
struct CloseAlgorithmOnExit {
    BCRYPT_ALG_HANDLE h = nullptr;
    ~CloseAlgorithmOnExit() {
        if (h) BCryptCloseAlgorithmProvider(h, 0);
    }
};
struct DestroyHashOnExit {
    BCRYPT_HASH_HANDLE h = nullptr;
    ~DestroyHashOnExit() {
        if (h) BCryptDestroyHash(h);
    }
};
struct DestroyKeyOnExit {
    BCRYPT_KEY_HANDLE h = nullptr;
    ~DestroyKeyOnExit() {
        if (h) BCryptDestroyKey(h);
    }
};
} // namespace

Bytes sha256(const void* data, size_t size) {
    if (size > ULONG_MAX) return {};
    CloseAlgorithmOnExit algorithm;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    DWORD objectLength = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm.h, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                          sizeof objectLength, &got, 0)))
        return {};
    Bytes object(objectLength);
    DestroyHashOnExit hash;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.h, &hash.h, object.data(), objectLength, nullptr, 0, 0))) return {};
    // The input is never written; CNG only lacks the const.
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.h, bytes, static_cast<ULONG>(size), 0))) return {};
    Bytes digest(32);
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.h, digest.data(), 32, 0))) return {};
    return digest;
}

bool rsaVerify(const Bytes& modulus, const Bytes& signature, const Bytes& digest) {
    if (modulus.size() != 384 || signature.size() != 384 || digest.size() != 32) return false;
    // BCRYPT_RSAKEY_BLOB: the header, the exponent 01 00 01, then the modulus, most significant first.
    Bytes blob(sizeof(BCRYPT_RSAKEY_BLOB) + 3 + 384);
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    header.BitLength = 3072;
    header.cbPublicExp = 3;
    header.cbModulus = 384;
    memcpy(blob.data(), &header, sizeof header);
    const unsigned char exponent[3] = {1, 0, 1};
    memcpy(blob.data() + sizeof header, exponent, 3);
    memcpy(blob.data() + sizeof header + 3, modulus.data(), 384);

    CloseAlgorithmOnExit algorithm;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm.h, BCRYPT_RSA_ALGORITHM, nullptr, 0))) return false;
    DestroyKeyOnExit key;
    if (!BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm.h, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key.h, blob.data(),
                                            static_cast<ULONG>(blob.size()), 0)))
        return false;
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    Bytes hash = digest, sig = signature; // CNG takes non-const buffers
    return BCRYPT_SUCCESS(BCryptVerifySignature(key.h, &padding, hash.data(), 32, sig.data(), 384, BCRYPT_PAD_PKCS1));
}

// ---- Verification ---------------------------------------------------------------------------

// One number as formatted input reads a decimal integer: white space, a sign, at least one digit.
// Unlike sscanf, a value that does not fit an int is refused instead of being undefined.
static bool readNumber(std::string_view text, size_t& at, int& value) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    size_t first = at;
    long long magnitude = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = magnitude * 10 + (text[at++] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (at == first) return false;
    long long v = negative ? -magnitude : magnitude;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

bool parseUpdateVersion(std::string_view text, int& major, int& minor, int& patch) {
    size_t at = 0;
    int parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        if (!readNumber(text, at, parts[i]) || parts[i] < 0) return false;
    }
    if (at != text.size()) return false;
    major = parts[0], minor = parts[1], patch = parts[2];
    return true;
}

UpdateOffer verifyUpdateMetadata(std::string_view metadata, std::string_view modulusHex, int major, int minor,
                                 int patch) {
    UpdateOffer offer;
    try {
        nlohmann::json document = nlohmann::json::parse(metadata.begin(), metadata.end());
        std::string payload = document.at("payload").get<std::string>();
        std::string signature = document.at("signature").get<std::string>();

        if (!rsaVerify(unhex(modulusHex), unhex(signature), sha256(payload.data(), payload.size())))
            throw std::runtime_error("Update metadata signature is invalid.");

        nlohmann::json signedPart = nlohmann::json::parse(payload);
        std::string version = signedPart.at("version").get<std::string>();
        std::string digestHex = signedPart.at("sha256").get<std::string>();
        int offered[3] = {};
        Bytes digest = unhex(digestHex);
        if (!parseUpdateVersion(version, offered[0], offered[1], offered[2]) || digest.size() != 32)
            throw std::runtime_error("Update metadata is invalid.");

        const int installed[3] = {major, minor, patch};
        for (int i = 0; i < 3; ++i) {
            if (offered[i] == installed[i]) continue;
            offer.newer = offered[i] > installed[i];
            break;
        }
        offer.version = version;
        offer.digest = digest;
    } catch (const std::exception& e) {
        offer = UpdateOffer{};
        offer.error = e.what();
        if (offer.error.empty()) offer.error = "Update metadata is invalid.";
    }
    return offer;
}

// ---- Downloads ------------------------------------------------------------------------------

size_t collectUpdate(char* data, size_t size, size_t count, void* out) {
    auto* bytes = static_cast<Bytes*>(out);
    size_t n = size * count;
    if (n == 0 || n > MaxUpdateBytes || bytes->size() + n > MaxUpdateBytes) return 0;
    bytes->insert(bytes->end(), data, data + n);
    return n;
}

int updateProgress(void*, int64_t, int64_t, int64_t, int64_t) { return cancelUpdate.load() ? 1 : 0; }

static int progressCallback(void* p, curl_off_t total, curl_off_t now, curl_off_t upTotal, curl_off_t upNow) {
    return updateProgress(p, total, now, upTotal, upNow);
}

bool getUpdate(const std::string& name, Bytes& out) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    OnExit cleanup([curl] { curl_easy_cleanup(curl); });
    std::string url = "https://" + utf8(appConfig.webHost) + "/tools/orvane-shot/" + name;
    std::string caFile = utf8(appConfig.caFile);
    // Every option must hold: a refused one would quietly weaken the transfer. Exit cancels the check
    // and waits for its thread: QUICK_EXIT lets the clean-up leave a name lookup that has not answered
    // to end on its own instead of waiting for it (10 s against a DNS server that never answers).
    bool set = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               (caFile.empty() || curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK) &&
               curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectUpdate) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out) == CURLE_OK;
    // No proxy option: unlike the other transfers, these two follow the proxy of the environment.
    if (!set) return false;
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK && status == 200;
}

// ---- The check ------------------------------------------------------------------------------

std::wstring newUpdatePath() {
    std::wstring guid = newGuidText();
    if (guid.empty()) return {};
    return appFolder() + UpdateFilePrefix + guid + L".exe";
}

static void fail(const char* text) { throw std::runtime_error(text); }

static void writeUpdateFile(const std::wstring& path, const Bytes& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("Application folder is not writable.");
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path.c_str());
        fail("Could not write the update.");
    }
}

UpdateResult* runUpdateCheck(bool manual) {
    auto* result = new UpdateResult;
    result->manual = manual;
    try {
        Bytes metadata;
        if (!getUpdate("version.json", metadata)) fail("Could not download update metadata.");
        int major = 0, minor = 0, patch = 0;
        installedVersion(major, minor, patch);
        UpdateOffer offer =
            verifyUpdateMetadata(std::string_view(reinterpret_cast<const char*>(metadata.data()), metadata.size()),
                                 updateKeyModulus, major, minor, patch);
        if (!offer.error.empty()) throw std::runtime_error(offer.error);
        if (!offer.newer) return result;

        Bytes program;
        if (!getUpdate("OrvaneShot.exe", program)) fail("Could not download the update.");
        if (sha256(program.data(), program.size()) != offer.digest)
            fail("Update file hash does not match signed metadata.");
        std::wstring path = newUpdatePath();
        if (path.empty()) fail("Could not create update filename.");
        writeUpdateFile(path, program);

        result->ready = true;
        result->updatePath = path;
        result->offeredVersion = fromUtf8(offer.version);
        result->digest = offer.digest;
    } catch (const std::exception& e) {
        try {
            result->errorText = fromUtf8(e.what());
        } catch (const std::exception&) {
            // The JSON library quotes bytes of the reply, which need not be UTF-8.
            result->errorText = L"Update metadata is invalid.";
        }
        if (result->errorText.empty()) result->errorText = L"Update metadata is invalid.";
    }
    return result;
}

static void updateWorker(bool manual, HWND target) {
    UpdateResult* result = runUpdateCheck(manual);
    if (PostMessageW(target, WM_APP_UPDATE_DONE, 0, reinterpret_cast<LPARAM>(result))) return;
    if (!result->updatePath.empty()) DeleteFileW(result->updatePath.c_str());
    delete result;
}

void stopUpdateCheck(HWND window) {
    cancelUpdate.store(true);
    if (updateThread.joinable()) updateThread.join();
    // Joined, the check has either freed its result or posted it to this window, which is going. One
    // still queued was never handled: nothing offered or removed its update file, and nothing would
    // later, so it goes with the result. The file is the one this run's check wrote.
    MSG queued;
    while (PeekMessageW(&queued, window, WM_APP_UPDATE_DONE, WM_APP_UPDATE_DONE, PM_REMOVE)) {
        std::unique_ptr<UpdateResult> result(reinterpret_cast<UpdateResult*>(queued.lParam));
        if (result && !result->updatePath.empty()) DeleteFileW(result->updatePath.c_str());
    }
    updateInFlight = false;
    manualUpdateRequested = false;
}

static void showChecking() {
    HWND button = mainWnd ? GetDlgItem(mainWnd, IdCheckUpdate) : nullptr;
    if (!button) return;
    EnableWindow(button, FALSE);
    SetWindowTextW(button, L"Checking...");
}

void checkUpdate(bool manual) {
    if (updateInFlight) {
        if (manual) {
            manualUpdateRequested = true;
            showChecking();
        }
        return;
    }
    if (updateThread.joinable()) updateThread.join();
    updateInFlight = true;
    cancelUpdate.store(false);
    manualUpdateRequested = manual;
    showChecking();
    try {
        updateThread = std::thread(updateWorker, manual, mainWnd);
    } catch (const std::exception&) {
        // Without a thread there is no result to wait for: the button works again at once.
        updateInFlight = false;
        manualUpdateRequested = false;
        if (HWND button = mainWnd ? GetDlgItem(mainWnd, IdCheckUpdate) : nullptr) {
            EnableWindow(button, TRUE);
            SetWindowTextW(button, L"Check update");
        }
        if (manual) error(L"Update check failed: could not start the check.");
    }
}
