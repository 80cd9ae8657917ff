#include "upload.h"

#include "cloudupload.h"

#include "core/environment.h"
#include "core/guards.h"
#include "core/helpers.h"
#include "history/database.h"
#include "output/webservice.h"

#include <curl/curl.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// ---- Provider rotation ----------------------------------------------------------------------

int leastUsedProvider(const std::array<int, 3>& counts) {
    int chosen = counts[1] < counts[0] ? ProviderCloudflareR2 : ProviderCloudinary;
    if (counts[2] < counts[static_cast<size_t>(chosen - ProviderCloudinary)]) chosen = ProviderBackblazeB2;
    return chosen;
}

int rotateProvider() { return rotateProviderOver(history); }

// ---- The FTP URL rule -----------------------------------------------------------------------

bool ftpHostAllowed(const std::string& host) {
    if (host.empty()) return false;
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
    }
    return true;
}

std::string ftpUrl(const std::string& host, int port, const std::string& pathPart) {
    bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
    std::string address = bareIpv6 ? "[" + host + "]" : host;
    return "ftp://" + address + ":" + std::to_string(port) + "/" + pathPart;
}

CURLcode ftpSessionOptions(CURL* curl, const std::string& url, const std::string& user, const std::string& password,
                           bool plain, const std::string& caFile, char* errorBuffer) {
    CURLcode first = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        CURLcode code = curl_easy_setopt(curl, option, value);
        if (code != CURLE_OK && first == CURLE_OK) first = code;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_USERNAME, user.c_str());
    set(CURLOPT_PASSWORD, password.c_str());
    set(CURLOPT_USE_SSL, static_cast<long>(plain ? CURLUSESSL_NONE : CURLUSESSL_ALL));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_CONNECTTIMEOUT, 20L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A run ends once its transfers are done: the clean-up of a transfer that gave up during its name
    // lookup must not wait for that lookup too. Its thread ends and frees itself later.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    return first;
}

std::wstring urlEncode(const std::wstring& text) {
    std::string bytes;
    if (!text.empty()) {
        int n =
            WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            bytes.resize(static_cast<size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                                nullptr);
        }
    }
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring out;
    for (unsigned char b : bytes) {
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_' || b == '~';
        if (keep) {
            out += static_cast<wchar_t>(b);
        } else {
            out += L'%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// urlEncode's output is plain ASCII.
static std::string ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string ftpPath(const std::wstring& remotePath) {
    if (remotePath.empty()) return {};
    std::string out;
    size_t start = 0;
    if (remotePath.front() == L'/') {
        out = "%2F";
        start = 1;
    }
    while (start <= remotePath.size()) {
        size_t slash = remotePath.find(L'/', start);
        size_t end = slash == std::wstring::npos ? remotePath.size() : slash;
        out += ascii(urlEncode(remotePath.substr(start, end - start)));
        if (slash == std::wstring::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

FtpTarget ftpTarget(const Settings& settings, const std::wstring& localPath, const std::wstring& remoteName) {
    std::wstring name = remoteName;
    if (name.empty()) name = fileNameOf(localPath);
    FtpTarget t;
    t.remotePath = join(settings.remote, name, L'/');
    if (!settings.url.empty()) t.link = join(settings.url, urlEncode(name), L'/');
    return t;
}

// ---- Transfer -------------------------------------------------------------------------------

size_t readUpload(char* buffer, size_t size, size_t count, void* file) {
    FILE* f = static_cast<FILE*>(file);
    size_t n = fread(buffer, 1, size * count, f);
    if (ferror(f)) return CURL_READFUNC_ABORT;
    return n;
}

// Everything the FTP worker needs, copied on the UI thread; nothing is shared afterwards.
struct FtpJob {
    Settings settings;
    std::wstring path;
    bool isTemp = false;
    bool copyLink = false;
    std::wstring remotePath;
    std::wstring link;
    HWND target = nullptr; // the main window when the upload started
    std::wstring historyId;
    std::wstring caFile; // trusted CAs instead of the Windows store; empty: the store
};

// Runs the transfer; false with the message set on any failure.
static bool ftpTransfer(const FtpJob& job, std::wstring& message) {
    // curl writes into its error buffer until it is cleaned up, so the buffer is declared first.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* curl = curl_easy_init();
    OnExit cleanup([curl] {
        if (curl) curl_easy_cleanup(curl);
    });
    CloseFileOnExit file{_wfopen(job.path.c_str(), L"rb")};
    const Settings& s = job.settings;
    std::string host = utf8(s.host), user = utf8(s.user), password = utf8(s.password);
    std::string pathPart = ftpPath(job.remotePath);

    if (!curl) {
        message = L"Could not initialize FTP upload.";
        return false;
    }
    if (!file.f) {
        message = L"Could not open the image for upload.";
        return false;
    }
    // libcurl sends the user name and the password as lines of their own: a line break in either would
    // hand the rest of it to the server as a command.
    const bool lineBreak = user.find_first_of("\r\n") != std::string::npos ||
                           password.find_first_of("\r\n") != std::string::npos;
    if (!ftpHostAllowed(host) || (!s.user.empty() && user.empty()) || (!s.password.empty() && password.empty()) ||
        lineBreak) {
        message = L"Invalid FTP host or credentials. Enter a host name or IP address without a URL scheme.";
        return false;
    }
    long long size = -1;
    if (_fseeki64(file.f, 0, SEEK_END) == 0) size = _ftelli64(file.f);
    if (size < 0 || _fseeki64(file.f, 0, SEEK_SET) != 0) {
        message = L"Could not read the image size.";
        return false;
    }

    std::string url = ftpUrl(host, s.port, pathPart);
    // Without plain_ftp the control and data connections must both be encrypted: a server that
    // refuses AUTH TLS ends the transfer before the user name is sent. Every option is set even
    // after one is refused, but then nothing is transferred.
    CURLcode refused = ftpSessionOptions(curl, url, user, password, s.plain_ftp, utf8(job.caFile), errorText);
    auto set = [&](CURLoption option, auto value) {
        CURLcode code = curl_easy_setopt(curl, option, value);
        if (code != CURLE_OK && refused == CURLE_OK) refused = code;
    };
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &readUpload);
    set(CURLOPT_READDATA, static_cast<void*>(file.f));
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 30L);

    CURLcode code = refused != CURLE_OK ? refused : curl_easy_perform(curl);
    if (code == CURLE_OK) return true;
    message = s.plain_ftp ? L"Plain FTP upload failed: " : L"Encrypted FTPS upload failed (no plaintext fallback): ";
    message += transferText(errorText, code);
    return false;
}

void postUploadResult(HWND target, UploadResult* result) { postCountedResult(target, WM_APP_UPLOAD_DONE, result); }

static void ftpWorker(FtpJob job) {
    auto* result = new UploadResult;
    result->copyLink = job.copyLink;
    if (!job.settings.url.empty()) result->url = job.link;
    if (job.isTemp) result->tempPath = job.path;
    result->historyId = job.historyId;
    result->imagePath = job.path;
    result->isTemp = job.isTemp;
    result->provider = ProviderFtp;
    result->ok = ftpTransfer(job, result->message);
    postUploadResult(job.target, result);
}

// ---- Dispatch -------------------------------------------------------------------------------

void reportUnstarted(const std::wstring& message, int provider, const std::wstring& path, bool isTemp,
                            bool copyLink, const std::wstring& historyId) {
    activeUploads.fetch_add(1);
    auto* result = new UploadResult;
    result->copyLink = copyLink;
    result->message = message;
    if (isTemp) result->tempPath = path;
    result->historyId = historyId;
    result->imagePath = path;
    result->isTemp = isTemp;
    result->provider = provider;
    postUploadResult(mainWnd, result);
}

static void startFtpUpload(const Settings& settings, const std::wstring& path, bool isTemp, bool copyLink,
                           const std::wstring& historyId, const std::wstring& remoteName) {
    FtpTarget target = ftpTarget(settings, path, remoteName);
    FtpJob job{settings, path, isTemp, copyLink, target.remotePath, target.link, mainWnd, historyId, appConfig.caFile};
    // Counted before the worker runs: its result may be handled (or fail to be posted) at once.
    activeUploads.fetch_add(1);
    try {
        std::thread(ftpWorker, std::move(job)).detach();
    } catch (const std::system_error&) {
        activeUploads.fetch_sub(1);
        reportUnstarted(L"Could not start the upload.", ProviderFtp, path, isTemp, copyLink, historyId);
    }
}

void startUpload(const Settings& settings, const std::wstring& path, bool isTemp, bool copyLink,
                 const std::wstring& historyId, const std::wstring& remoteName) {
    Settings copy = settings;
    if (copy.upload_method == ProviderRotate) copy.upload_method = rotateProvider();
    switch (copy.upload_method) {
    case ProviderCloudinary: startCloudUpload(copy, path, isTemp, copyLink, historyId); return;
    case ProviderCloudflareR2:
    case ProviderBackblazeB2: startObjectUpload(copy, path, isTemp, copyLink, historyId, copy.upload_method); return;
    default: startFtpUpload(copy, path, isTemp, copyLink, historyId, remoteName);
    }
}
