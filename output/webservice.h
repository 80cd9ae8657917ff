// The program's side of the maker's web service: one HTTPS JSON POST, the installation's cloud
// identity, and the confirmation and deletion of cloud copies. Everything here runs on worker
// threads and reports failures as texts; nothing shows a window.
#pragma once
#include "core/common.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Replies of the web service and the image service never grow past this many bytes.
constexpr size_t MaxReplyBytes = 262144;

// ---- Transfers ------------------------------------------------------------------------------

// libcurl write callback: appends the chunk to the std::string in userdata, or refuses it (which
// aborts the transfer) once the body would pass MaxReplyBytes.
size_t collectHttp(char* data, size_t size, size_t count, void* reply);

// Set once at shut-down: a web-service transfer still running then is abandoned, so that no thread
// is left inside libcurl or the database when both are closed.
extern std::atomic<bool> webServiceStopping;

// One POST of a JSON body. True when the transfer completed, whatever the HTTP status; reply and
// status then hold the body and the response code. False with error set otherwise.
bool httpPostJson(const std::string& url, const std::string& body, std::string& reply, long& status,
                  std::wstring& error);

// "https://" + the web service host + "/tools/orvane-shot/api/" + endpoint, as UTF-8.
std::string serviceUrl(const char* endpoint);

// Sets options in a fixed order. A refused option does not stop the later ones from being set, but
// the first refusal is the request's failure and nothing is transferred.
class CurlOptions {
public:
    explicit CurlOptions(CURL* curl) : curl_(curl) {}
    template <class T> void set(CURLoption option, T value) {
        CURLcode code = curl_easy_setopt(curl_, option, value);
        if (code != CURLE_OK && refused_ == CURLE_OK) refused_ = code;
    }
    // No proxy (none from the environment either), https only, certificate and host name verified
    // against the configured CA file or, without one, the Windows store; a name lookup still running
    // when the transfer ends is not waited for; then the error buffer.
    void secure(char* errorBuffer);
    CURLcode refused() const { return refused_; }

private:
    CURL* curl_;
    CURLcode refused_ = CURLE_OK;
};

// A 2xx status.
inline bool httpSuccess(long status) { return status >= 200 && status <= 299; }

// The text of a failed transfer: the error buffer when libcurl filled it, else its text for the code.
std::wstring transferText(const char* errorBuffer, CURLcode code);

// ---- Cloud identity -------------------------------------------------------------------------

// The stored identity, or a new one registered once with the web service (under cloudMutex).
bool ensureCloudIdentity(std::wstring& installId, std::wstring& token, std::wstring& error);
// Writes both identity keys at once; the token is kept in its protected form.
bool storeCloudIdentity(const std::wstring& installId, const std::wstring& token);
// Whether a stored token is in its protected form (whoever can open it) rather than in clear.
bool looksSealed(const std::wstring& stored);

// ---- Requests -------------------------------------------------------------------------------

// True when the web service confirmed that the object-store copy (provider 2 or 3) is gone.
bool deleteObjectAsset(int32_t provider, const std::wstring& key, std::wstring& error);
// The same for an image-service copy.
bool deleteCloudAsset(const std::wstring& publicId, std::wstring& error);
// Reports a finished cloud upload; every failure is ignored.
void confirmCloudUpload(int32_t provider, const std::wstring& key, const std::wstring& url);

// ---- Bodies and replies (no network) --------------------------------------------------------

// Compact JSON objects with their keys in sorted order; texts in UTF-8, "provider" an integer.
std::string ticketBody(const std::wstring& ext, const std::wstring& installId, int32_t provider,
                       const std::wstring& token);
std::string confirmBody(const std::wstring& installId, const std::wstring& key, int32_t provider,
                        const std::wstring& token, const std::wstring& url);
std::string deleteObjectBody(const std::wstring& installId, const std::wstring& key, int32_t provider,
                             const std::wstring& token);
std::string deleteCloudBody(const std::wstring& installId, const std::wstring& publicId, const std::wstring& token);

enum class Registration { Accepted, Rejected, Unreadable };
// A register.php reply: Accepted (status 200, "ok" true, both texts present, possibly empty) fills
// installId and token.
Registration readRegistration(long status, const std::string& reply, std::wstring& installId, std::wstring& token);

// A delete.php reply: true when the copy is gone; otherwise error holds the text to show.
bool readDeletion(long status, const std::string& reply, bool imageService, std::wstring& error);
