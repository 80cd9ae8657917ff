#include "history/remotedelete.h"

#include "core/environment.h"
#include "core/guards.h"
#include "core/helpers.h"
#include "history/entries.h"
#include "history/historywindow.h"
#include "output/upload.h"
#include "output/webservice.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using json = nlohmann::json;

// ---- Pieces without a window ----------------------------------------------------------------

std::wstring cloudProviderName(int provider) {
    switch (provider) {
    case ProviderCloudflareR2: return L"Cloudflare R2";
    case ProviderBackblazeB2: return L"Backblaze B2";
    default: return L"Cloudinary";
    }
}

std::wstring deleteQuestion(const HistoryEntry& e) {
    if (isCloudProvider(e.provider) && !e.cloud_public_id.empty())
        return L"Permanently delete this screenshot from " + cloudProviderName(e.provider) +
               L", its saved local path, history preview, and history entry? This cannot be undone.";
    std::wstring text = L"Permanently delete this screenshot from its recorded local path, history preview";
    if (!e.remote_path.empty()) text += L", and FTP server (including any uncertain upload)";
    return text + L"? This cannot be undone.";
}

HistoryEntry withoutRemote(const HistoryEntry& entry) {
    HistoryEntry e = entry;
    e.uploaded = false;
    e.url.clear();
    e.remote_path.clear();
    e.cloud_public_id.clear();
    e.cloud_created_at = 0;
    e.provider = ProviderFtp;
    return e;
}

// The text as UTF-8 for a command line; false when it has no UTF-8 form or holds a NUL, which would
// cut the line short.
static bool commandText(const std::wstring& text, std::string& out) {
    if (hasLineBreak(text) || text.find(L'\0') != std::wstring::npos) return false;
    out = utf8(text);
    return !(out.empty() && !text.empty());
}

// ---- Whether an FTP copy is there at all ----------------------------------------------------

namespace {
// A server answers "550" both for a file that is not there and for one this account may not delete.
constexpr long FtpFileUnavailable = 550;
// The answers that end a listing that went through, as libcurl itself requires them.
constexpr long FtpTransferDone = 226;
constexpr long FtpActionDone = 250;
// More names than any upload folder should hold: a listing beyond it proves nothing.
constexpr size_t MaxNameListBytes = 16u << 20;
} // namespace

static size_t collectNames(char* data, size_t size, size_t count, void* out) {
    auto* names = static_cast<std::string*>(out);
    const size_t n = size * count;
    if (names->size() + n > MaxNameListBytes) return 0;
    names->append(data, n);
    return n;
}

static bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// True when the test holds for a line of the listing, taken without its line end.
template <class Test> static bool anyLine(const std::string& listing, Test test) {
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string_view line(listing.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (test(line)) return true;
        start = end + 1;
    }
    return false;
}

// A name list holds the name on a line of its own, or after the folder some servers put before it, or
// with the slash others put after a folder. Letter case is ignored: a server that ignores it would have
// deleted the file under either spelling, so a near match counts as the file being there.
static bool listingHolds(const std::string& listing, const std::string& name) {
    return anyLine(listing, [&](std::string_view line) {
        if (!line.empty() && line.back() == '/') line.remove_suffix(1);
        if (sameName(line, name)) return true;
        return line.size() > name.size() && line[line.size() - name.size() - 1] == '/' &&
               sameName(line.substr(line.size() - name.size()), name);
    });
}

// A folder that the server could not open may still be listed as done and empty (vsftpd), and libcurl
// takes a 450 to NLST for an empty folder (ProFTPD answers it when the data connection fails): a
// listing without a single name proves nothing.
static bool listingNamesAnything(const std::string& listing) {
    return anyLine(listing, [](std::string_view line) { return !line.empty() && line != "." && line != ".."; });
}

namespace {
enum class Listed { There, Absent, Unproven };
} // namespace

// What the listings show of the path. There: the folder that should hold it lists its name. Absent: that
// folder lists without the name, or, when it cannot be listed, the nearest folder above it that can be
// lists without the next part of the path. Unproven: a folder that is there but cannot be listed, a
// listing that did not end with the server's "done", one with no name in it, or a path with parts the
// server might resolve differently from the text. A listing the server cut short and still called done
// (Pure-FTPd stops at 10,000 names) passes as Absent here: the SIZE answer must agree.
static Listed listedAt(CURL* curl, const std::string& host, int port, const std::wstring& path) {
    const bool rooted = !path.empty() && path.front() == L'/';
    std::vector<std::wstring> parts;
    for (size_t start = rooted ? 1 : 0; start <= path.size();) {
        size_t slash = path.find(L'/', start);
        if (slash == std::wstring::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    for (const std::wstring& part : parts)
        if (part.empty() || part == L"." || part == L"..") return Listed::Unproven;
    for (size_t depth = parts.size(); depth-- > 0;) {
        std::wstring folder = rooted ? L"/" : L"";
        for (size_t i = 0; i < depth; ++i)
            folder += (i == 0 ? L"" : L"/") + parts[i];
        const std::string url = ftpUrl(host, port, folder.empty() ? "" : ftpPath(folder) + "/");
        std::string listing;
        CurlOptions options(curl);
        options.set(CURLOPT_URL, url.c_str());
        options.set(CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
        options.set(CURLOPT_NOBODY, 0L);
        options.set(CURLOPT_DIRLISTONLY, 1L);
        options.set(CURLOPT_WRITEFUNCTION, &collectNames);
        options.set(CURLOPT_WRITEDATA, static_cast<void*>(&listing));
        if (options.refused() != CURLE_OK) return Listed::Unproven;
        // A folder that cannot be listed may itself be missing: the one above tells.
        if (curl_easy_perform(curl) != CURLE_OK) continue;
        long reply = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply) != CURLE_OK ||
            (reply != FtpTransferDone && reply != FtpActionDone) || !listingNamesAnything(listing))
            return Listed::Unproven;
        std::string name = utf8(parts[depth]);
        if (name.empty()) return Listed::Unproven;
        if (!listingHolds(listing, name)) return Listed::Absent;
        // Above the file's own folder, a name listed is a folder that is there but could not be listed.
        return depth + 1 == parts.size() ? Listed::There : Listed::Unproven;
    }
    return Listed::Unproven;
}

// True only when the server answers SIZE of the path with 550: nothing is there by that name. The
// command goes as a quote command, before any CWD, so it names the path from the folder the refused
// DELE ran in, in the same words. A 213 gives the size of a file that is there; any other answer, or
// a transfer that failed on the way, tells nothing.
static bool sizeShowsMissing(CURL* curl, const std::string& loginUrl, const std::string& path) {
    // pyftpdlib and ProFTPD refuse SIZE in ASCII mode with the very 550 of a missing file, so binary
    // first. TYPE has no 550 among its answers: a 550 below is the answer to SIZE.
    curl_slist* commands = nullptr;
    OnExit freeCommands([&] {
        curl_easy_setopt(curl, CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(commands);
    });
    for (const std::string& command : {std::string("TYPE I"), "SIZE " + path}) {
        curl_slist* longer = curl_slist_append(commands, command.c_str());
        if (!longer) return false;
        commands = longer;
    }
    CurlOptions options(curl);
    options.set(CURLOPT_URL, loginUrl.c_str());
    options.set(CURLOPT_QUOTE, commands);
    options.set(CURLOPT_NOBODY, 1L);
    if (options.refused() != CURLE_OK || curl_easy_perform(curl) != CURLE_QUOTE_ERROR) return false;
    long reply = 0;
    return curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply == FtpFileUnavailable;
}

FtpDelete ftpDeleteRemote(const HistoryEntry& e, const std::wstring& password) {
    std::string path, user, secret;
    // libcurl sends the user name, the password and the quote command as lines of their own: a line
    // break in any of them would reach the server as a second command.
    if (!commandText(e.remote_path, path) || !commandText(e.remote_user, user) || !commandText(password, secret))
        return FtpDelete::Failed;
    CURL* curl = curl_easy_init();
    if (!curl) return FtpDelete::NoHandle;
    std::string host = utf8(e.remote_host);
    const std::string url = ftpUrl(host, e.remote_port, "");
    const std::string command = "DELE " + path;
    curl_slist* commands = curl_slist_append(nullptr, command.c_str());
    char errorText[CURL_ERROR_SIZE] = {};

    // An FTPS account never falls back to plain text: a server without TLS ends the request before
    // the user name is sent.
    const CURLcode login =
        ftpSessionOptions(curl, url, user, secret, e.remote_plain, utf8(appConfig.caFile), errorText);
    CURLcode refused = !commands ? CURLE_OUT_OF_MEMORY : login;
    auto set = [&](CURLoption option, auto value) {
        CURLcode code = curl_easy_setopt(curl, option, value);
        if (code != CURLE_OK && refused == CURLE_OK) refused = code;
    };
    set(CURLOPT_TIMEOUT, 45L);
    set(CURLOPT_QUOTE, commands);
    set(CURLOPT_NOBODY, 1L); // log in and delete; no listing is transferred

    const CURLcode code = refused != CURLE_OK ? refused : curl_easy_perform(curl);
    FtpDelete outcome = code == CURLE_OK ? FtpDelete::Done : FtpDelete::Failed;
    long reply = 0;
    if (code == CURLE_QUOTE_ERROR) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    // A copy that is already gone (an upload that failed after its path was recorded, a deletion whose
    // row was never rewritten, a file removed by hand) would otherwise keep its entry for good. The same
    // 550 comes from a server that keeps the file and will not let this account delete it (an upload-only
    // drop box): only the server saying no such file exists, and a listing without it, count as gone.
    // When the server says so but no listing can show it, the folder left empty by hand looks exactly
    // like one the server cannot read: the user is asked. Any other refusal stands.
    if (reply == FtpFileUnavailable && sizeShowsMissing(curl, url, path)) {
        switch (listedAt(curl, host, e.remote_port, e.remote_path)) {
        case Listed::Absent: outcome = FtpDelete::Absent; break;
        case Listed::Unproven: outcome = FtpDelete::Unconfirmed; break;
        case Listed::There: break;
        }
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(commands);
    return outcome;
}

// ---- Deletion threads -----------------------------------------------------------------------

static void cloudDeleteThread(HistoryEntry e, std::wstring providerName, HWND target) {
    auto* result = new HistoryDeleteResult;
    result->id = e.id;
    try {
        result->ok = e.provider == ProviderCloudinary
                         ? deleteCloudAsset(e.cloud_public_id, result->message)
                         : deleteObjectAsset(e.provider, e.cloud_public_id, result->message);
    } catch (const std::exception&) {
        result->ok = false;
    }
    if (!result->ok && result->message.empty())
        result->message = providerName + L" deletion failed; local files and the history entry were kept.";
    if (result->ok) result->message.clear();
    postCountedResult(target, WM_APP_DELETE_DONE, result);
}

static void ftpDeleteThread(Settings settings, HistoryEntry e, HWND target) {
    auto* result = new HistoryDeleteResult;
    result->id = e.id;
    switch (ftpDeleteRemote(e, settings.password)) {
    case FtpDelete::Done:
    case FtpDelete::Absent: result->ok = true; break;
    case FtpDelete::Unconfirmed: result->unconfirmed = true; break;
    case FtpDelete::NoHandle: result->message = L"Could not initialize FTP deletion."; break;
    case FtpDelete::Failed: result->message = L"Server deletion failed; local files and the history entry were kept.";
    }
    postCountedResult(target, WM_APP_DELETE_DONE, result);
}

// Starts the thread; when it cannot start, the entry is settled at once like a refused deletion.
template <class F, class... Args> static void startDeletion(const std::wstring& id, F body, Args... args) {
    if (HistoryEntry* live = findHistoryEntry(id)) live->pending = true;
    activeUploads.fetch_add(1);
    try {
        std::thread(body, std::move(args)...).detach();
    } catch (const std::system_error&) {
        auto* result = new HistoryDeleteResult;
        result->id = id;
        result->message = L"Server deletion failed; local files and the history entry were kept.";
        postCountedResult(mainWnd, WM_APP_DELETE_DONE, result);
    }
}

// ---- Asking and deleting --------------------------------------------------------------------

static bool confirmed(const wchar_t* caption, const std::wstring& text) {
    return MessageBoxW(historyWnd, text.c_str(), caption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// Entries are looked up again by id after every box: the box pumps messages, and an upload result or
// another deletion may have changed history meanwhile.
static void eraseEntry(const std::wstring& id) {
    if (HistoryEntry* live = findHistoryEntry(id)) history.erase(history.begin() + (live - history.data()));
    refreshHistoryList();
}

// The box let messages through: a deletion that started meanwhile, or an entry gone, ends this one.
static bool stillIdle(const std::wstring& id) {
    const HistoryEntry* live = findHistoryEntry(id);
    return live && !live->pending;
}

static void deleteLegacy(const HistoryEntry& e) {
    if (!confirmed(L"Remove legacy history",
                   L"This older entry does not record its original local or server paths. Only its history entry, "
                   L"link and preview can be removed; any original local and server files must be removed manually. "
                   L"Continue?") ||
        !stillIdle(e.id))
        return;
    if (deleteLocal(previewPath(e)) && dbRemove(e.id))
        eraseEntry(e.id);
    else
        error(L"Could not remove the history entry or preview.", historyWnd);
}

static void deleteLocalOnly(const HistoryEntry& e) {
    const bool file = deleteLocal(e.local_path);
    if (!file || !deleteLocal(previewPath(e))) {
        error(L"Local deletion failed; the history entry was kept.", historyWnd);
        return;
    }
    if (!dbRemove(e.id)) {
        error(L"Files were deleted but the database entry could not be removed.", historyWnd);
        return;
    }
    eraseEntry(e.id);
}

// False, after its box, when the entry's FTP copy may not be deleted with the current settings.
static bool ftpAccountAllows(const HistoryEntry& e) {
    if (e.remote_path.empty()) return true;
    if (e.remote_host != s.host || e.remote_user != s.user || e.remote_port != s.port ||
        e.remote_plain != s.plain_ftp) {
        error(L"The current FTP account differs from the account used for this image. Restore its original "
              L"connection settings before deleting.",
              historyWnd);
        return false;
    }
    if (hasLineBreak(e.remote_path)) {
        error(L"The recorded FTP path contains invalid characters.", historyWnd);
        return false;
    }
    return true;
}

void deleteHistory(int index) {
    if (index < 0 || static_cast<size_t>(index) >= history.size()) return;
    const HistoryEntry e = history[static_cast<size_t>(index)];
    if (e.pending) {
        error(L"Wait for the upload to finish before deleting this screenshot.", historyWnd);
        return;
    }
    if (e.legacy) {
        deleteLegacy(e);
        return;
    }
    if (isCloudProvider(e.provider) && !e.cloud_public_id.empty()) {
        const std::wstring name = cloudProviderName(e.provider);
        if (!confirmed(L"Delete screenshot", deleteQuestion(e)) || !stillIdle(e.id)) return;
        startDeletion(e.id, &cloudDeleteThread, e, name, mainWnd);
        return;
    }
    // Whatever its provider says, an entry whose FTP copy would be deleted gets the account check: the
    // current password must never go to a server or user it was not set for.
    if (!ftpAccountAllows(e)) return;
    if (!confirmed(L"Delete screenshot", deleteQuestion(e)) || !stillIdle(e.id)) return;
    if (!e.remote_path.empty()) {
        // The FTP settings may have been saved while the question was open.
        if (!ftpAccountAllows(e)) return;
        startDeletion(e.id, &ftpDeleteThread, s, e, mainWnd);
        return;
    }
    deleteLocalOnly(e);
}

void finishRemoteDelete(HistoryDeleteResult* result) {
    std::unique_ptr<HistoryDeleteResult> r(result);
    // Until the answer the deletion is still under way: its entry stays busy, and Exit and an update's
    // restart wait for it.
    if (r && r->unconfirmed && findHistoryEntry(r->id))
        r->ok = MessageBoxW(historyWnd ? historyWnd : mainWnd,
                            L"The FTP server did not delete this screenshot and could not confirm that it is gone: "
                            L"it reports no such file, but the folder's listing is empty or could not be read. If "
                            L"you removed the file from the server yourself, its local file, preview and history "
                            L"entry can be removed now. Remove them?",
                            L"Delete screenshot", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    --activeUploads;
    if (!r) return;
    HistoryEntry* e = findHistoryEntry(r->id);
    if (!e) return;
    e->pending = false;
    if (!r->ok) {
        // "No" to the question leaves everything as it was, with nothing more to say.
        if (!r->unconfirmed) error(r->message, historyWnd);
        return;
    }
    const std::wstring id = e->id;
    *e = withoutRemote(*e);
    // The server copy is gone whatever the row says: the entry in memory says so too, so that a retry
    // in this run goes on with the local files instead of asking the server for a file it no longer has.
    if (!dbWrite(*e)) {
        error(L"The server file was deleted, but the database could not record that. Local files were kept.",
              historyWnd);
        return;
    }
    const HistoryEntry files = *e;
    const bool local = deleteLocal(files.local_path);
    if (!local || !deleteLocal(previewPath(files))) {
        error(L"The server file was deleted, but local deletion failed. Retry from history.", historyWnd);
        refreshHistoryList();
        return;
    }
    if (!dbRemove(id)) {
        error(L"The files were deleted, but the history entry could not be removed.", historyWnd);
        refreshHistoryList();
        return;
    }
    eraseEntry(id);
}

// ---- The report of uploaded cloud copies ----------------------------------------------------

namespace {
std::thread cloudSyncThread; // joined by stopCloudSync before the database and libcurl close
}

std::vector<HistoryEntry> cloudSyncEntries(const std::vector<HistoryEntry>& entries) {
    std::vector<HistoryEntry> out;
    for (const HistoryEntry& e : entries)
        if (e.uploaded && isCloudProvider(e.provider) && !e.cloud_public_id.empty()) out.push_back(e);
    return out;
}

std::string cloudSyncBody(const std::wstring& installId, const std::wstring& token,
                          const std::vector<HistoryEntry>& batch) {
    json uploads = json::array();
    for (const HistoryEntry& e : batch) {
        json upload = json::object();
        upload["provider"] = e.provider;
        upload["key"] = utf8(e.cloud_public_id);
        if (!e.url.empty()) upload["url"] = utf8(e.url);
        if (e.cloud_created_at > 0) upload["created_at"] = static_cast<int64_t>(e.cloud_created_at);
        uploads.push_back(std::move(upload));
    }
    json body = json::object();
    body["install_id"] = utf8(installId);
    body["token"] = utf8(token);
    body["uploads"] = std::move(uploads);
    return body.dump();
}

bool cloudSyncAccepted(long status, const std::string& reply) {
    if (status < 200 || status > 299) return false;
    try {
        const json j = json::parse(reply);
        return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
    } catch (const std::exception&) {
        return false;
    }
}

void syncCloudBatches(std::vector<HistoryEntry> entries) {
    try {
        std::wstring installId, token, error;
        if (entries.empty() || !ensureCloudIdentity(installId, token, error)) return;
        for (size_t first = 0; first < entries.size() && !webServiceStopping.load(); first += CloudSyncBatch) {
            const size_t end = std::min(entries.size(), first + CloudSyncBatch);
            const std::vector<HistoryEntry> batch(entries.begin() + static_cast<ptrdiff_t>(first),
                                                  entries.begin() + static_cast<ptrdiff_t>(end));
            std::string reply;
            long status = 0;
            if (!httpPostJson(serviceUrl("sync.php"), cloudSyncBody(installId, token, batch), reply, status, error) ||
                !cloudSyncAccepted(status, reply))
                return;
        }
    } catch (const std::exception&) {
        // Silent by design: the next start reports again.
    }
}

void syncCloudHistory() {
    if (!historyReady || cloudSyncThread.joinable()) return;
    std::vector<HistoryEntry> entries = cloudSyncEntries(history);
    if (entries.empty()) return;
    try {
        cloudSyncThread = std::thread(syncCloudBatches, std::move(entries));
    } catch (const std::system_error&) {
        // Nothing is lost: the report is only a courtesy to the service.
    }
}

void stopCloudSync() {
    if (!cloudSyncThread.joinable()) return;
    webServiceStopping = true;
    cloudSyncThread.join();
}
