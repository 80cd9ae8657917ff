#include "cloudupload.h"

#include "core/environment.h"
#include "core/guards.h"
#include "core/helpers.h"
#include "output/upload.h"
#include "output/webservice.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

using json = nlohmann::json;

// ---- Names and types ------------------------------------------------------------------------

std::wstring cloudFilename(const std::wstring& path) { return fileNameOf(path); }

static wchar_t lowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

static std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text)
        c = lowerAscii(c);
    return text;
}

std::string cloudMime(const std::wstring& path) {
    size_t dot = path.rfind(L'.');
    std::wstring ext = dot == std::wstring::npos ? std::wstring() : lowered(path.substr(dot));
    if (ext == L".jpg" || ext == L".jpeg") return "image/jpeg";
    if (ext == L".webp") return "image/webp";
    return "image/png";
}

std::wstring ticketExtension(const std::wstring& path) {
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return L"png";
    std::wstring ext = path.substr(dot + 1);
    for (wchar_t& c : ext)
        c = static_cast<wchar_t>(towlower(c));
    return ext == L"jpeg" ? L"jpg" : ext;
}

std::wstring cloudPublicId(const std::wstring& installId, const std::wstring& guidText) {
    std::wstring digits;
    for (wchar_t c : guidText)
        if (iswxdigit(c) && c < 0x80) digits += static_cast<wchar_t>(towupper(c));
    return installId + L"/" + digits;
}

// ---- Replies --------------------------------------------------------------------------------

// Characters that show as nothing or as blank space: Unicode's white space and its format characters
// (the bidirectional controls among them, which RFC 3987 keeps out of links). A link holding one reads
// differently from where it leads, or ends where it is shown before it ends where it is opened.
static bool blankOrInvisible(char32_t c) {
    static constexpr char32_t ranges[][2] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& r : ranges)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

bool isWebLink(const std::wstring& link) {
    // A line break in a link pasted into a terminal runs what follows it; any other control or a space
    // has no place in a link either.
    for (size_t i = 0; i < link.size(); ++i) {
        char32_t c = link[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < link.size() && link[i + 1] >= 0xDC00 && link[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (link[++i] - 0xDC00);
        // Browsers read a backslash as a slash, other programs as part of the host or the user name:
        // "https://evil.test\@trusted.example/" leads to evil.test in a browser.
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == L'\\' || blankOrInvisible(c)) return false;
    }
    std::wstring lower = lowered(link.substr(0, 8));
    size_t start = lower.rfind(L"https://", 0) == 0 ? 8 : lower.rfind(L"http://", 0) == 0 ? 7 : 0;
    if (!start) return false;
    size_t end = link.find_first_of(L"/?#", start);
    std::wstring authority = link.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // A user part puts a name that reads like the host before the host that is reached:
    // "https://trusted.example@evil.test/".
    if (authority.find(L'@') != std::wstring::npos) return false;
    // The host is what is left without the port.
    std::wstring host = authority;
    if (!host.empty() && host[0] != L'[') host = host.substr(0, host.find(L':'));
    return !host.empty() && host != L"[]";
}

static std::wstring webLinkOrNone(const std::wstring& link) { return isWebLink(link) ? link : std::wstring(); }

Ticket readTicket(long status, const std::string& reply, int32_t requestedProvider) {
    Ticket t;
    try {
        json j = json::parse(reply);
        if (!httpSuccess(status) || !j.value("ok", false)) {
            if (j.is_object() && j.contains("error") && j["error"].is_string())
                t.message = fromUtf8(j["error"].get<std::string>());
            else
                t.message = L"Storage upload could not be prepared.";
            return t;
        }
        t.uploadUrl = j.at("upload_url").get<std::string>();
        t.key = fromUtf8(j.at("key").get<std::string>());
        // A link that is not a web address is dropped; the upload stands under its key without one.
        t.url = webLinkOrNone(fromUtf8(j.at("url").get<std::string>()));
        t.provider = requestedProvider;
        if (j.contains("provider")) {
            // Only an object store may replace the requested one: a copy recorded under FTP or the
            // image service could never be deleted from the store that really holds it.
            const json& p = j["provider"];
            if (!p.is_number_integer()) throw std::runtime_error("provider is not an integer");
            long long value = p.get<long long>();
            if (value != ProviderCloudflareR2 && value != ProviderBackblazeB2)
                throw std::runtime_error("provider is not an object store");
            t.provider = static_cast<int32_t>(value);
        }
        t.ok = true;
    } catch (const std::exception&) {
        t = Ticket{};
        t.message = L"Storage setup returned an unreadable response.";
    }
    return t;
}

CloudReply readCloudReply(long status, const std::string& reply) {
    CloudReply r;
    try {
        json j = json::parse(reply);
        if (httpSuccess(status) && j.is_object() && j.contains("secure_url") && j.contains("public_id")) {
            r.url = webLinkOrNone(fromUtf8(j["secure_url"].get<std::string>()));
            r.publicId = fromUtf8(j["public_id"].get<std::string>());
            r.ok = true;
        } else if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message")) {
            r.message = fromUtf8(j["error"]["message"].get<std::string>());
        } else {
            r.message = L"Cloudinary upload failed.";
        }
    } catch (const std::exception&) {
        r = CloudReply{};
        r.message = L"Cloudinary returned an unreadable response.";
    }
    return r;
}

// ---- Workers --------------------------------------------------------------------------------

// Everything a cloud worker needs, copied on the UI thread; nothing is shared afterwards.
struct CloudJob {
    std::wstring path;
    bool isTemp = false;
    bool copyLink = false;
    HWND target = nullptr; // the main window when the upload started
    std::wstring historyId;
    int32_t provider = ProviderCloudinary;
};

static UploadResult* newResult(const CloudJob& job) {
    auto* r = new UploadResult;
    r->copyLink = job.copyLink;
    if (job.isTemp) r->tempPath = job.path;
    r->historyId = job.historyId;
    r->imagePath = job.path;
    r->isTemp = job.isTemp;
    r->provider = job.provider;
    return r;
}

// The size from the end position; the file is left at its start. -1 when it cannot be read.
static long long fileSize(FILE* f) {
    long long size = -1;
    if (_fseeki64(f, 0, SEEK_END) == 0) size = _ftelli64(f);
    if (size < 0 || _fseeki64(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

// The one transfer of an upload, unless an option was refused. False when it did not complete, with
// message = failed + libcurl's reason; otherwise status is the HTTP status, for the caller to judge.
static bool performUpload(CURL* curl, const CurlOptions& options, const char* errorText, const wchar_t* failed,
                          long& status, std::wstring& message) {
    CURLcode code = options.refused() != CURLE_OK ? options.refused() : curl_easy_perform(curl);
    if (code != CURLE_OK) {
        message = failed + transferText(errorText, code);
        return false;
    }
    status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return true;
}

// The one PUT of the file to the ticket's URL, streamed from disk.
static void putObject(const CloudJob& job, const Ticket& ticket, UploadResult& r) {
    CloseFileOnExit file{_wfopen(job.path.c_str(), L"rb")};
    // Declared before the handle's guard: curl may write to it until curl_easy_cleanup.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* curl = curl_easy_init();
    OnExit cleanup([curl] {
        if (curl) curl_easy_cleanup(curl);
    });
    if (!file.f || !curl) {
        r.message = L"Could not open the image for upload.";
        return;
    }
    long long size = fileSize(file.f);
    if (size < 0) {
        r.message = L"Could not read the image size.";
        return;
    }

    std::string contentType = "Content-Type: " + cloudMime(job.path);
    curl_slist* headers = curl_slist_append(nullptr, contentType.c_str());
    // An empty Expect header: the body follows at once instead of after a 100-continue.
    if (headers) {
        curl_slist* more = curl_slist_append(headers, "Expect:");
        if (more) headers = more;
    }
    OnExit freeHeaders([headers] { curl_slist_free_all(headers); });
    std::string body;

    CurlOptions options(curl);
    options.set(CURLOPT_URL, ticket.uploadUrl.c_str());
    options.set(CURLOPT_UPLOAD, 1L);
    options.set(CURLOPT_READFUNCTION, &readUpload);
    options.set(CURLOPT_READDATA, static_cast<void*>(file.f));
    options.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    options.set(CURLOPT_HTTPHEADER, headers);
    options.set(CURLOPT_WRITEFUNCTION, &collectHttp);
    options.set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    options.set(CURLOPT_CONNECTTIMEOUT, 20L);
    options.set(CURLOPT_TIMEOUT, 180L);
    options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    options.set(CURLOPT_LOW_SPEED_TIME, 30L);
    options.secure(errorText);

    long status = 0;
    if (!performUpload(curl, options, errorText, L"Storage upload failed: ", status, r.message)) return;
    if (!httpSuccess(status)) {
        r.message = L"Storage upload failed (HTTP " + std::to_wstring(status) + L").";
        return;
    }
    r.ok = true;
    r.url = ticket.url;
}

static void objectUpload(const CloudJob& job, UploadResult& r) {
    std::wstring installId, token;
    if (!ensureCloudIdentity(installId, token, r.message)) return;

    std::string reply;
    long status = 0;
    std::wstring transfer;
    if (!httpPostJson(serviceUrl("ticket.php"), ticketBody(ticketExtension(job.path), installId, job.provider, token),
                      reply, status, transfer)) {
        r.message = L"Storage setup failed: " + transfer;
        return;
    }
    Ticket ticket = readTicket(status, reply, job.provider);
    if (!ticket.ok) {
        r.message = ticket.message;
        return;
    }
    r.provider = ticket.provider;
    r.remoteKey = ticket.key;
    putObject(job, ticket, r);
}

static void objectWorker(CloudJob job) {
    UploadResult* r = newResult(job);
    try {
        objectUpload(job, *r);
    } catch (const std::exception&) {
        r->ok = false;
        r->url.clear();
        r->message = L"Storage setup returned an unreadable response.";
    }
    if (r->ok)
        confirmCloudUpload(r->provider, r->remoteKey, r->url);
    else if (r->message.empty())
        r->message = L"Storage upload failed.";
    postUploadResult(job.target, r);
}

// The form's file part, read through the wide path: libcurl's own file reading takes a narrow
// path, which cannot name every file Windows can.
static int seekUpload(void* file, curl_off_t offset, int origin) {
    return _fseeki64(static_cast<FILE*>(file), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

static void imageServiceUpload(const CloudJob& job, UploadResult& r) {
    std::wstring installId, token;
    if (!ensureCloudIdentity(installId, token, r.message)) return;
    std::wstring guid = newGuidText();
    if (guid.empty()) {
        r.message = L"Could not create a Cloudinary asset name.";
        return;
    }
    std::string publicId = utf8(cloudPublicId(installId, guid));

    // Declared before the handle's guard: curl may write to it until curl_easy_cleanup.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* curl = curl_easy_init();
    curl_mime* form = curl ? curl_mime_init(curl) : nullptr;
    OnExit cleanup([curl, form] {
        curl_mime_free(form);
        if (curl) curl_easy_cleanup(curl);
    });
    if (!curl || !form) {
        r.message = L"Could not initialize Cloudinary upload.";
        return;
    }
    CloseFileOnExit file{_wfopen(job.path.c_str(), L"rb")};
    long long size = file.f ? fileSize(file.f) : -1;
    if (size < 0) {
        r.message = L"Cloudinary upload failed: " + transferText(nullptr, CURLE_READ_ERROR);
        return;
    }

    curl_mimepart* preset = curl_mime_addpart(form);
    curl_mimepart* name = curl_mime_addpart(form);
    curl_mimepart* data = curl_mime_addpart(form);
    if (!preset || !name || !data) {
        r.message = L"Could not initialize Cloudinary upload.";
        return;
    }
    curl_mime_name(preset, "upload_preset");
    curl_mime_data(preset, "orvaneshot", CURL_ZERO_TERMINATED);
    curl_mime_name(name, "public_id");
    curl_mime_data(name, publicId.c_str(), CURL_ZERO_TERMINATED);
    curl_mime_name(data, "file");
    curl_mime_data_cb(data, static_cast<curl_off_t>(size), &readUpload, &seekUpload, nullptr, file.f);
    curl_mime_filename(data, utf8(cloudFilename(job.path)).c_str());
    curl_mime_type(data, cloudMime(job.path).c_str());

    std::string url = "https://" + utf8(appConfig.imageHost) + "/v1_1/" + utf8(appConfig.imageCloud) + "/image/upload";
    std::string reply;
    CurlOptions options(curl);
    options.set(CURLOPT_URL, url.c_str());
    options.set(CURLOPT_MIMEPOST, form);
    options.set(CURLOPT_WRITEFUNCTION, &collectHttp);
    options.set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    options.set(CURLOPT_CONNECTTIMEOUT, 20L);
    options.set(CURLOPT_TIMEOUT, 120L);
    options.secure(errorText);

    long status = 0;
    if (!performUpload(curl, options, errorText, L"Cloudinary upload failed: ", status, r.message)) return;
    CloudReply answer = readCloudReply(status, reply);
    if (!answer.ok) {
        r.message = answer.message;
        return;
    }
    r.ok = true;
    r.url = answer.url;
    r.remoteKey = answer.publicId;
}

static void imageServiceWorker(CloudJob job) {
    UploadResult* r = newResult(job);
    try {
        imageServiceUpload(job, *r);
    } catch (const std::exception&) {
        r->ok = false;
        r->url.clear();
        r->message = L"Cloudinary returned an unreadable response.";
    }
    if (r->ok)
        confirmCloudUpload(ProviderCloudinary, r->remoteKey, r->url);
    else if (r->message.empty())
        r->message = L"Cloudinary upload failed.";
    postUploadResult(job.target, r);
}

// ---- Starters -------------------------------------------------------------------------------

static void startWorker(void (*worker)(CloudJob), CloudJob job) {
    CloudJob copy = job;
    // Counted before the worker runs: its result may be handled (or fail to be posted) at once.
    activeUploads.fetch_add(1);
    try {
        std::thread(worker, std::move(job)).detach();
    } catch (const std::system_error&) {
        activeUploads.fetch_sub(1);
        reportUnstarted(L"Could not start the upload.", copy.provider, copy.path, copy.isTemp, copy.copyLink,
                        copy.historyId);
    }
}

void startObjectUpload(const Settings&, const std::wstring& path, bool isTemp, bool copyLink,
                       const std::wstring& historyId, int32_t provider) {
    startWorker(objectWorker, CloudJob{path, isTemp, copyLink, mainWnd, historyId, provider});
}

void startCloudUpload(const Settings&, const std::wstring& path, bool isTemp, bool copyLink,
                      const std::wstring& historyId) {
    startWorker(imageServiceWorker, CloudJob{path, isTemp, copyLink, mainWnd, historyId, ProviderCloudinary});
}
