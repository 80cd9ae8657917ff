#include "webservice.h"

#include "core/environment.h"
#include "core/helpers.h"
#include "core/settings.h"
#include "history/database.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

using json = nlohmann::json;

// ---- Transfers ------------------------------------------------------------------------------

std::atomic<bool> webServiceStopping{false};

static int abandonAtShutDown(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return webServiceStopping.load() ? 1 : 0;
}

size_t collectHttp(char* data, size_t size, size_t count, void* reply) {
    auto* body = static_cast<std::string*>(reply);
    size_t n = size * count;
    if (n > MaxReplyBytes || body->size() + n > MaxReplyBytes) return 0;
    try {
        body->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

std::string serviceUrl(const char* endpoint) {
    return "https://" + utf8(appConfig.webHost) + "/tools/orvane-shot/api/" + endpoint;
}

void CurlOptions::secure(char* errorBuffer) {
    set(CURLOPT_NOSIGNAL, 1L);
    // Shut-down joins the cloud report's thread, and a cancelled transfer's clean-up would otherwise
    // wait for its name lookup to give up (10 s against a DNS server that never answers). The lookup's
    // thread is then left to end and free itself.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Read at start-up and never changed afterwards, so workers may read it.
    std::string caFile = utf8(appConfig.caFile);
    if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_ERRORBUFFER, errorBuffer);
}

std::wstring transferText(const char* errorBuffer, CURLcode code) {
    const char* text = errorBuffer && errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    try {
        return fromUtf8(text);
    } catch (const std::runtime_error&) {
        // Still shown, byte by byte, rather than lost.
        std::wstring out;
        for (const char* p = text; *p; ++p)
            out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        return out;
    }
}

bool httpPostJson(const std::string& url, const std::string& body, std::string& reply, long& status,
                  std::wstring& error) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = L"Could not initialize network access.";
        return false;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (headers) {
        curl_slist* more = curl_slist_append(headers, "Accept: application/json");
        if (more) headers = more;
    }
    reply.clear();
    status = 0;
    char errorText[CURL_ERROR_SIZE] = {};

    CurlOptions options(curl);
    options.set(CURLOPT_URL, url.c_str());
    options.set(CURLOPT_POST, 1L);
    options.set(CURLOPT_POSTFIELDS, body.c_str());
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    options.set(CURLOPT_HTTPHEADER, headers);
    options.set(CURLOPT_WRITEFUNCTION, &collectHttp);
    options.set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    options.set(CURLOPT_CONNECTTIMEOUT, 15L);
    options.set(CURLOPT_TIMEOUT, 45L);
    options.set(CURLOPT_XFERINFOFUNCTION, &abandonAtShutDown);
    options.set(CURLOPT_NOPROGRESS, 0L);
    options.secure(errorText);

    CURLcode code = webServiceStopping.load() ? CURLE_ABORTED_BY_CALLBACK
                    : options.refused() != CURLE_OK ? options.refused()
                                                    : curl_easy_perform(curl);
    if (code == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    else
        error = transferText(errorText, code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}

// ---- Bodies and replies ---------------------------------------------------------------------

// nlohmann's object keeps its keys sorted, and dump() without an indent is compact with UTF-8 as is.
std::string ticketBody(const std::wstring& ext, const std::wstring& installId, int32_t provider,
                       const std::wstring& token) {
    json body = json::object();
    body["ext"] = utf8(ext);
    body["install_id"] = utf8(installId);
    body["provider"] = provider;
    body["token"] = utf8(token);
    return body.dump();
}

std::string confirmBody(const std::wstring& installId, const std::wstring& key, int32_t provider,
                        const std::wstring& token, const std::wstring& url) {
    json body = json::object();
    body["install_id"] = utf8(installId);
    body["key"] = utf8(key);
    body["provider"] = provider;
    body["token"] = utf8(token);
    body["url"] = utf8(url);
    return body.dump();
}

std::string deleteObjectBody(const std::wstring& installId, const std::wstring& key, int32_t provider,
                             const std::wstring& token) {
    json body = json::object();
    body["install_id"] = utf8(installId);
    body["key"] = utf8(key);
    body["provider"] = provider;
    body["token"] = utf8(token);
    return body.dump();
}

std::string deleteCloudBody(const std::wstring& installId, const std::wstring& publicId, const std::wstring& token) {
    json body = json::object();
    body["install_id"] = utf8(installId);
    body["public_id"] = utf8(publicId);
    body["token"] = utf8(token);
    return body.dump();
}

Registration readRegistration(long status, const std::string& reply, std::wstring& installId, std::wstring& token) {
    try {
        json j = json::parse(reply);
        // value() throws for a reply that is not an object and for an "ok" that is not a boolean.
        if (status != 200 || !j.value("ok", false) || !j.contains("install_id") || !j.contains("delete_token"))
            return Registration::Rejected;
        std::wstring id = fromUtf8(j.at("install_id").get<std::string>());
        std::wstring secret = fromUtf8(j.at("delete_token").get<std::string>());
        installId = id;
        token = secret;
        return Registration::Accepted;
    } catch (const std::exception&) {
        return Registration::Unreadable;
    }
}

bool readDeletion(long status, const std::string& reply, bool imageService, std::wstring& error) {
    try {
        json j = json::parse(reply);
        if (httpSuccess(status) && j.value("ok", false)) return true;
        if (j.is_object() && j.contains("error") && j["error"].is_string()) {
            error = fromUtf8(j["error"].get<std::string>());
        } else if (imageService && j.is_object() && j.contains("error")) {
            throw std::runtime_error("error is not a text");
        } else {
            error = imageService ? L"Cloudinary deletion was rejected." : L"Storage deletion was rejected.";
        }
    } catch (const std::exception&) {
        error = imageService ? L"Cloudinary deletion returned an unreadable response."
                             : L"Storage deletion returned an unreadable response.";
    }
    return false;
}

// ---- Cloud identity -------------------------------------------------------------------------

constexpr wchar_t InstallIdKey[] = L"cloud_install_id";
constexpr wchar_t TokenKey[] = L"cloud_delete_token";

bool storeCloudIdentity(const std::wstring& installId, const std::wstring& token) {
    // The token deletes the user's uploads: it is kept like the FTP password, readable only by this
    // Windows account.
    std::string sealed;
    if (!protectPassword(token, sealed)) return false;
    return metaSetPair(InstallIdKey, installId, TokenKey, std::wstring(sealed.begin(), sealed.end()));
}

bool looksSealed(const std::wstring& stored) {
    // A sealed token is the data-protection blob in lowercase hex, and every such blob opens with the
    // same frame: version 1, the 16-byte id of its provider, then the master key's version, 1 again.
    // A token as the service hands it out does not, so one kept in clear is told apart without a marker
    // that the tokens sealed so far would lack.
    if (stored.size() < 48 || stored.size() % 2) return false;
    for (wchar_t c : stored)
        if (!(c >= L'0' && c <= L'9') && !(c >= L'a' && c <= L'f')) return false;
    return stored.compare(0, 8, L"01000000") == 0 && stored.compare(40, 8, L"01000000") == 0;
}

enum class Stored { Valid, Absent, Unreadable };

// A key that cannot be read is not an absent key: registering anew then would orphan every upload
// made under the identity that is still stored.
static Stored storedIdentity(std::wstring& installId, std::wstring& token) {
    std::wstring id, stored;
    MetaRead read = metaRead(InstallIdKey, id);
    if (read == MetaRead::Failed) return Stored::Unreadable;
    if (read == MetaRead::Missing || id.empty()) return Stored::Absent;
    read = metaRead(TokenKey, stored);
    if (read == MetaRead::Failed) return Stored::Unreadable;
    if (read == MetaRead::Missing || stored.empty()) return Stored::Absent;
    std::wstring secret;
    if (looksSealed(stored)) {
        switch (unprotectText(stored, secret)) {
        case Unsealed::Opened: break;
        // Sealed for another Windows account or PC (the program folder was moved or restored from a
        // backup), or damaged: no retry will ever open it here, so the identity is lost and a new one
        // is registered.
        case Unsealed::Lost: return Stored::Absent;
        // Anything else may pass (memory, the protection service): the identity is still there.
        case Unsealed::Failed: return Stored::Unreadable;
        }
        if (secret.empty()) return Stored::Absent;
    } else {
        // Kept in clear, as databases of earlier versions hold it: still valid, and sealed from now on.
        // A write that fails now is tried again on the next read.
        secret = stored;
        std::string sealed;
        if (protectPassword(secret, sealed)) metaSet(TokenKey, std::wstring(sealed.begin(), sealed.end()));
    }
    installId = id;
    token = secret;
    return Stored::Valid;
}

bool ensureCloudIdentity(std::wstring& installId, std::wstring& token, std::wstring& error) {
    std::lock_guard<std::mutex> hold(cloudMutex);
    switch (storedIdentity(installId, token)) {
    case Stored::Valid: return true;
    case Stored::Unreadable: error = L"Cloudinary setup could not be read from the local database."; return false;
    case Stored::Absent: break;
    }

    std::string reply;
    long status = 0;
    std::wstring transfer;
    if (!httpPostJson(serviceUrl("register.php"), "{}", reply, status, transfer)) {
        error = L"Cloudinary setup failed: " + transfer;
        return false;
    }
    std::wstring id, secret;
    switch (readRegistration(status, reply, id, secret)) {
    case Registration::Rejected:
        error = L"Cloudinary setup failed. The deletion service rejected the request.";
        return false;
    case Registration::Unreadable: error = L"Cloudinary setup returned an unreadable response."; return false;
    case Registration::Accepted: break;
    }
    installId = id;
    token = secret;
    if (id.empty() || secret.empty() || !storeCloudIdentity(id, secret)) {
        error = L"Cloudinary setup could not be saved in the local database.";
        return false;
    }
    return true;
}

// ---- Requests -------------------------------------------------------------------------------

bool deleteObjectAsset(int32_t provider, const std::wstring& key, std::wstring& error) {
    std::wstring installId, token;
    if (!ensureCloudIdentity(installId, token, error)) return false;
    std::string reply;
    long status = 0;
    std::wstring transfer;
    if (!httpPostJson(serviceUrl("delete.php"), deleteObjectBody(installId, key, provider, token), reply, status,
                      transfer)) {
        error = L"Storage deletion failed: " + transfer;
        return false;
    }
    return readDeletion(status, reply, false, error);
}

bool deleteCloudAsset(const std::wstring& publicId, std::wstring& error) {
    std::wstring installId, token;
    if (!ensureCloudIdentity(installId, token, error)) return false;
    std::string reply;
    long status = 0;
    std::wstring transfer;
    if (!httpPostJson(serviceUrl("delete.php"), deleteCloudBody(installId, publicId, token), reply, status, transfer)) {
        error = L"Cloudinary deletion failed: " + transfer;
        return false;
    }
    return readDeletion(status, reply, true, error);
}

void confirmCloudUpload(int32_t provider, const std::wstring& key, const std::wstring& url) {
    if (provider < ProviderCloudinary || provider > ProviderBackblazeB2 || key.empty()) return;
    std::wstring installId, token, error;
    if (!ensureCloudIdentity(installId, token, error)) return;
    // The answer is not read: the upload itself has already succeeded, and nothing the service says
    // about the confirmation changes that.
    std::string reply;
    long status = 0;
    httpPostJson(serviceUrl("confirm.php"), confirmBody(installId, key, provider, token, url), reply, status, error);
}
