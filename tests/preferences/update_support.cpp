/*
 * Gives the update tests their inputs. It turns the build tree's Unix paths into Windows paths on
 * drive Z:, reads test key files, hashes and hex-encodes bytes, and signs payloads with a key's
 * private parts through CNG. It also wraps a version and a digest into the JSON payload and signed
 * metadata that the program verifies. WebScope drives a controlling HTTP service through libcurl:
 * the constructor asks it for a scope and that scope's listener hosts. Later calls serve files,
 * inject faults, release held endpoints, read request counts or reset within that scope, and the
 * destructor closes it.
 */
#include "update_support.h"

#include <bcrypt.h>
#include <curl/curl.h>

#include <cstdio>

#ifndef UPDATE_KEYS
#error "UPDATE_KEYS names the folder of the test keys"
#endif

// Maps each '/' to '\\' and widens each char by its value, so only ASCII paths come through
// intact. For example, "/tmp/a" becomes L"Z:\\tmp\\a", putting the Unix root under drive Z:.
std::wstring buildPath(const char* unixPath) {
    std::wstring p = L"Z:";
    for (const char* c = unixPath; *c; ++c) p += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return p;
}

std::wstring updateProgramExe() { return buildPath(UPDATE_PROGRAM_EXE); }
std::wstring nextProgramExe() { return buildPath(UPDATE_NEXT_EXE); }

// Reads UPDATE_KEYS/<key>/<name>. A missing file gives an empty string, which the size check in
// signWith turns into an empty signature.
std::string keyFile(const char* key, const char* name) {
    return readBytes(buildPath((std::string(UPDATE_KEYS) + "/" + key + "/" + name).c_str()));
}

std::string modulusOf(const char* key) { return keyFile(key, "modulus.hex"); }

// Writes two lower-case digits per byte with no separator: {0x00, 0xff} gives "00ff", and empty
// input gives an empty string. Lower case matters because the verifier refuses an upper-case
// signature or digest.
std::string hexOf(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (unsigned char b : bytes) {
        snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

Bytes digestOf(const std::string& bytes) { return sha256(bytes.data(), bytes.size()); }

// Builds a CNG RSA private-key blob from the key folder's modulus and two primes. It signs the
// SHA-256 of the payload with PKCS#1 v1.5 padding and returns 384 signature bytes, or an empty
// result when a file has the wrong size or a CNG step fails.
Bytes signWith(const char* key, const std::string& payload) {
    Bytes modulus = unhex(modulusOf(key)), p = unhex(keyFile(key, "prime1.hex")), q = unhex(keyFile(key, "prime2.hex"));
    // Only 3072-bit keys pass: 384 modulus bytes and two 192-byte primes. Anything else, including
    // missing files, returns an empty signature.
    if (modulus.size() != 384 || p.size() != 192 || q.size() != 192) return {};
    // The header fields in order are magic, bit length 3072, 3 exponent bytes, 384 modulus bytes
    // and 192 bytes for each prime. The blob body must follow as exponent, modulus, prime1,
    // prime2, which the inserts below keep.
    BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPRIVATE_MAGIC, 3072, 3, 384, 192, 192};
    Bytes blob(sizeof header);
    memcpy(blob.data(), &header, sizeof header);
    // Appends the public exponent 65537 as the big-endian bytes 01 00 01, matching the 3 exponent
    // bytes in the header.
    blob.insert(blob.end(), {1, 0, 1});
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    blob.insert(blob.end(), p.begin(), p.end());
    blob.insert(blob.end(), q.begin(), q.end());
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE handle = nullptr;
    Bytes signature;
    if (BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm, nullptr, BCRYPT_RSAPRIVATE_BLOB, &handle, blob.data(),
                                           static_cast<ULONG>(blob.size()), 0))) {
        Bytes digest = digestOf(payload);
        // Naming SHA-256 in the padding makes CNG wrap the 32-byte digest in its algorithm
        // identifier before signing.
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
        ULONG size = 0;
        // A failed sign, or any size other than 384, clears the result, so callers see an empty
        // signature and never a partial one.
        signature.resize(384);
        if (!BCRYPT_SUCCESS(BCryptSignHash(handle, &padding, digest.data(), 32, signature.data(), 384, &size,
                                           BCRYPT_PAD_PKCS1)) ||
            size != 384)
            signature.clear();
    }
    // This cleanup runs on every path. The handles start null, so a failed open or import skips
    // the matching release.
    if (handle) BCryptDestroyKey(handle);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    return signature;
}

// nlohmann::json keeps object keys sorted, so the dump reads {"sha256":...,"version":...} whatever
// order is written here. The signature covers exactly these bytes.
std::string payloadText(const std::string& version, const std::string& sha256Hex) {
    return nlohmann::json{{"sha256", sha256Hex}, {"version", version}}.dump();
}

// The payload goes in as a JSON string, not an object, so the signed bytes travel unchanged inside
// the outer document.
std::string metadataText(const std::string& payload, const std::string& signatureHex) {
    return nlohmann::json{{"payload", payload}, {"signature", signatureHex}}.dump();
}

// Hashes the program bytes, puts the version and the hex digest into the payload, and signs that
// payload text with the "program" key.
std::string signedMetadata(const std::string& version, const std::string& program) {
    std::string payload = payloadText(version, hexOf(digestOf(program)));
    return metadataText(payload, hexOf(signWith("program", payload)));
}

// Returns bare names matching the update-file prefix, in the order FindFirstFileW and
// FindNextFileW give them. A missing folder or no match gives an empty list.
std::vector<std::wstring> updateFilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\OrvaneShot-update-*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// ---- The stand-in's control -----------------------------------------------------------------

static size_t collect(char* data, size_t size, size_t count, void* out) {
    // Appends every received byte to the reply string. Returning size*count tells libcurl the
    // whole chunk was taken; any other value would abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The function-local static runs curl_global_init once per process. If that failed, or
// ORVANESHOT_TEST_WEB_CONTROL is unset, scope_ stays empty and ok() is false.
WebScope::WebScope() {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    control_ = utf8(env(L"ORVANESHOT_TEST_WEB_CONTROL"));
    if (!curlReady || control_.empty()) return;
    nlohmann::json info = call("POST", "/control/scope", "{}");
    // A reply that is not an object, or has no "scope", leaves the scope unopened.
    if (!info.is_object() || !info.contains("scope")) return;
    scope_ = info["scope"].get<std::string>();
    // Keeps the listener-name-to-host map that host() reads later.
    hosts_ = info["hosts"];
}

WebScope::~WebScope() {
    // Closes the scope only when one was opened.
    if (ok()) call("POST", "/control/close?scope=" + scope_, "{}");
}

// Sends one request to the control address and returns the parsed reply. It returns JSON null when
// curl cannot start or the transfer fails, and a discarded value when the reply is not JSON,
// because parse is called with exceptions off.
nlohmann::json WebScope::call(const char* method, const std::string& path, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    std::string url = "http://" + control_ + path, reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore proxy settings from the environment, so the
    // request goes straight to the control address.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // Only non-GET requests carry a body. Giving the size explicitly sends file bytes whole, even
    // when they contain NUL bytes.
    if (strcmp(method, "GET") != 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // The 120 s limit makes a hung control service fail the call instead of blocking the test.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return nullptr;
    return nlohmann::json::parse(reply, nullptr, false);
}

std::wstring WebScope::host(const char* listener) const {
    // Returns empty when the scope is not open or the listener name is unknown.
    return ok() && hosts_.contains(listener) ? fromUtf8(hosts_[listener].get<std::string>()) : std::wstring();
}

void WebScope::serve(const char* name, const std::string& bytes) {
    call("PUT", "/control/update-file?scope=" + scope_ + "&name=" + name, bytes);
}

void WebScope::fault(nlohmann::json spec) { call("POST", "/control/fault?scope=" + scope_, spec.dump()); }

void WebScope::release(const char* endpoint) {
    call("POST", "/control/release?scope=" + scope_, nlohmann::json{{"endpoint", endpoint}}.dump());
}

int WebScope::count(const char* endpoint) {
    nlohmann::json log = call("GET", "/control/requests?scope=" + scope_, "");
    // Returns 0 when the log cannot be read or the endpoint has no count.
    if (!log.is_object() || !log["counts"].contains(endpoint)) return 0;
    return log["counts"][endpoint].get<int>();
}

void WebScope::reset() { call("POST", "/control/reset?scope=" + scope_, "{}"); }
