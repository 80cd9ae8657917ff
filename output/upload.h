// Upload dispatch, the FTP URL rule and the FTP/FTPS upload worker.
#pragma once
#include "core/common.h"
#include "core/settings.h"

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The outcome of one upload. The worker allocates it; it belongs to the main window once posted
// with WM_APP_UPLOAD_DONE, and finishUpload frees it.
struct UploadResult {
    bool ok = false;
    bool copyLink = false;          // copy the public link when the upload succeeded
    std::wstring message;           // error text on failure; empty after a successful FTP upload
    std::wstring url;               // public link; empty when there is none
    std::wstring tempPath;          // temporary file to delete afterwards; empty when the file is not temporary
    std::wstring historyId;         // history entry to update; empty when the upload is not recorded
    std::wstring imagePath;         // the uploaded local file
    bool isTemp = false;            // imagePath is a temporary file
    int32_t provider = ProviderFtp; // the UploadProvider that received the file (0 to 3)
    std::wstring remoteKey;         // object key or public id of a cloud upload; empty for FTP
};

// ---- Dispatch -------------------------------------------------------------------------------

// Starts one upload of a local file on its own detached thread (UI thread only). A rotating
// provider is resolved first; remoteName, when not empty, replaces the file's own name on an FTP
// server. The result arrives at mainWnd as WM_APP_UPLOAD_DONE.
void startUpload(const Settings& settings, const std::wstring& path, bool isTemp, bool copyLink,
                 const std::wstring& historyId, const std::wstring& remoteName);

// The cloud provider (1 to 3) for the next rotating upload, from the uploads recorded in the history.
int rotateProvider();

// The cloud provider with the fewest recorded uploads; counts[0..2] belong to providers 1..3.
// Ties go to the lower number.
int leastUsedProvider(const std::array<int, 3>& counts);

// The rotation over a list of history entries (anything with the fields uploaded, provider and
// cloud_public_id): only confirmed cloud uploads with a cloud copy count, so an upload that is
// still running leaves the choice unchanged.
template <class Entries> int rotateProviderOver(const Entries& entries) {
    std::array<int, 3> counts{};
    for (const auto& e : entries)
        if (e.uploaded && isCloudProvider(e.provider) && !e.cloud_public_id.empty())
            ++counts[static_cast<size_t>(e.provider - ProviderCloudinary)];
    return leastUsedProvider(counts);
}

// ---- The FTP URL rule (the upload, the remote deletions and the FTP test) -------------------

// The host (as UTF-8) is not empty and holds only letters, digits, '.', '-', ':', '[' and ']'.
bool ftpHostAllowed(const std::string& host);
// "ftp://" host ":" port "/" pathPart; a bare IPv6 address gets its brackets.
std::string ftpUrl(const std::string& host, int port, const std::string& pathPart);
// The options every FTP session shares: the login; TLS on the control and data connections unless
// plain, with the certificate and host name checked, TLS 1.2 at least and caFile added when not
// empty; a 20 s connect limit; no signals; no wait for an unfinished name lookup at the clean-up; no
// proxy, and none taken from the environment; the error buffer. Every option is set even after one
// is refused; the first refusal is returned.
CURLcode ftpSessionOptions(CURL* curl, const std::string& url, const std::string& user, const std::string& password,
                           bool plain, const std::string& caFile, char* errorBuffer);
// Percent-encoded UTF-8: unreserved bytes stay, every other byte becomes %XX.
std::wstring urlEncode(const std::wstring& text);
// The path part of an FTP URL: each segment percent-encoded, a leading '/' as %2F (the server's root).
std::string ftpPath(const std::wstring& remotePath);

// Where an FTP upload lands and the link that points at it.
struct FtpTarget {
    std::wstring remotePath; // the settings' remote folder joined with the name by '/'
    std::wstring link;       // the public base URL joined with the encoded name; empty without a base URL
};
// remoteName, or the last component of the local path when it is empty.
FtpTarget ftpTarget(const Settings& settings, const std::wstring& localPath, const std::wstring& remoteName);

// ---- Transfer -------------------------------------------------------------------------------

// libcurl read callback of the uploads: userdata is the open FILE*.
size_t readUpload(char* buffer, size_t size, size_t count, void* file);

// Hands a worker's result to the window; frees it when there is no window or the post fails.
void postUploadResult(HWND target, UploadResult* result);
// Counts an upload that no worker will report on and posts its failure to mainWnd, so that the
// count and the history entry are settled like any other upload's.
void reportUnstarted(const std::wstring& message, int provider, const std::wstring& path, bool isTemp,
                     bool copyLink, const std::wstring& historyId);
