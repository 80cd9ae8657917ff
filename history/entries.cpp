#include "history/entries.h"

#include "core/helpers.h"
#include "core/steptimes.h"
#include "history/historywindow.h"
#include "history/thumbnails.h"
#include "output/images.h"

#include <cwchar>

// ---- Files of an entry ----------------------------------------------------------------------

std::wstring historyFolder() { return appFolder() + L"OrvaneShot-history"; }

std::wstring previewPath(const HistoryEntry& entry) { return join(historyFolder(), entry.id + L".png", L'\\'); }

uint64_t historyFileBytes(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

uint64_t historyBytes(const HistoryEntry& entry) {
    uint64_t local = historyFileBytes(entry.local_path);
    return local != 0 ? local : historyFileBytes(previewPath(entry));
}

bool deleteLocal(const std::wstring& path) {
    if (path.empty()) return true;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (DeleteFileW(path.c_str())) return true;
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
        // A viewer or a virus scanner that still holds the file usually lets go within a moment.
        if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION)
            return false;
        Sleep(75);
    }
    return false;
}

static bool makeFolder(const std::wstring& path) {
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// ---- State of an entry ----------------------------------------------------------------------

bool historyHasRemote(const HistoryEntry& e) {
    return !e.remote_path.empty() || (isCloudProvider(e.provider) && !e.cloud_public_id.empty());
}

bool historyOrphaned(const HistoryEntry& e) {
    return !e.pending && !e.legacy && e.local_path.empty() && !historyHasRemote(e);
}

std::wstring historyState(const HistoryEntry& e) {
    if (e.pending) return L"Uploading";
    if (e.legacy) return L"Legacy";
    if (historyHasRemote(e)) return e.uploaded ? L"Uploaded" : L"Upload unconfirmed";
    if (e.local_path.empty()) return L"Preview only";
    return e.uploaded ? L"Uploaded" : L"Local only";
}

// ---- Recording a capture --------------------------------------------------------------------

std::unique_ptr<Gdiplus::Bitmap> firstHistoryThumb(Gdiplus::Bitmap* image) {
    // GDI+ keeps the status of the last failed call on an image until it is read; a failure of some
    // earlier call on the capture says nothing about its pixels, so it must not turn the drawing into "No preview".
    if (image) image->GetLastStatus();
    return historyThumbOf(image, historyThumbColors(darkTheme), historyThumbWidth(), historyThumbHeight());
}

// Writes the first thumbnail to path, drawn straight from the capture unless it was drawn already; when
// this fails the thumbnail worker makes it later.
static void writeFirstThumb(Gdiplus::Bitmap* image, const std::wstring& path, Gdiplus::Bitmap* drawn) {
    std::unique_ptr<Gdiplus::Bitmap> own;
    if (!drawn) own = firstHistoryThumb(image);
    if (Gdiplus::Bitmap* thumb = drawn ? drawn : own.get()) storeHistoryThumb(*thumb, path);
}

// Writes encoded bytes as a new file; false, with nothing left of it, when they cannot be written whole.
static bool writeNewFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    ok = CloseHandle(file) && ok;
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

std::wstring addHistory(Gdiplus::Bitmap* image, const std::wstring& localPath, const std::wstring& remotePath,
                        const Settings& settings, const std::wstring& publicId, const std::string& png,
                        Gdiplus::Bitmap* firstThumb) {
    if (!historyReady) return {};
    if (!makeFolder(historyFolder())) {
        error(L"Could not create the screenshot history folder.");
        return {};
    }
    HistoryEntry e;
    e.id = newGuidText();
    if (e.id.empty()) {
        error(L"Could not create a history ID.");
        return {};
    }
    const std::wstring preview = previewPath(e);
    bool written;
    {
        StepTimeOnExit timed{StepHistoryPreview};
        written = (!png.empty() && writeNewFile(preview, png)) || saveImage(image, preview, FormatPng, 100);
    }
    if (!written) {
        DeleteFileW(preview.c_str()); // no half-written preview is left behind
        error(L"Could not save screenshot history preview.");
        return {};
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t date[32];
    swprintf(date, 32, L"%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
             now.wSecond);
    e.date = date;
    e.path = e.id + L".png";
    e.local_path = localPath;
    if (!remotePath.empty()) {
        if (settings.upload_method >= ProviderCloudinary && settings.upload_method <= ProviderBackblazeB2) {
            e.provider = settings.upload_method;
            e.cloud_public_id = publicId;
        } else {
            e.remote_host = settings.host;
            e.remote_user = settings.user;
            e.remote_port = settings.port;
            e.remote_plain = settings.plain_ftp;
            e.remote_path = remotePath;
        }
        e.pending = true;
    }
    // Named once: the box of a failed save lets a change of theme or scale in, which names it anew.
    const std::wstring thumb = historyThumbPath(e);
    {
        StepTimeOnExit timed{StepHistoryThumb};
        writeFirstThumb(image, thumb, firstThumb);
    }

    StepTimeOnExit timed{StepHistoryRow};
    history.insert(history.begin(), e);
    if (!saveHistory(e)) {
        // The box lets other work in: a capture or a hand-over recorded meanwhile now stands before this
        // entry, so it is removed by its id rather than by its place.
        for (auto it = history.begin(); it != history.end(); ++it) {
            if (it->id == e.id) {
                history.erase(it);
                break;
            }
        }
        DeleteFileW(preview.c_str());
        DeleteFileW(thumb.c_str());
        return {};
    }
    refreshHistoryList();
    return e.id;
}

// ---- Removing what is left over -------------------------------------------------------------

HistoryEntry* findHistoryEntry(const std::wstring& id) {
    for (HistoryEntry& e : history)
        if (e.id == id) return &e;
    return nullptr;
}

int pruneHistoryIfOrphaned(const std::wstring& id) {
    HistoryEntry* e = findHistoryEntry(id);
    if (!e || !historyOrphaned(*e)) return 0;
    if (!deleteLocal(previewPath(*e)) || !dbRemove(id)) return -1;
    history.erase(history.begin() + (e - history.data()));
    return 1;
}

void pruneOrphanedHistory() {
    for (size_t i = history.size(); i-- > 0;) {
        const HistoryEntry& e = history[i];
        if (!historyOrphaned(e)) continue;
        if (deleteLocal(previewPath(e)) && dbRemove(e.id)) history.erase(history.begin() + static_cast<ptrdiff_t>(i));
    }
}

void deleteLocalIds(const std::vector<std::wstring>& ids, const std::wstring& closing) {
    int deleted = 0, pruned = 0, failed = 0;
    for (const std::wstring& id : ids) {
        HistoryEntry* e = findHistoryEntry(id);
        if (!e || e->pending || e->local_path.empty()) continue;
        if (!deleteLocal(e->local_path)) {
            ++failed;
            continue;
        }
        HistoryEntry changed = *e;
        changed.local_path.clear();
        if (!dbWrite(changed)) {
            ++failed;
            continue;
        }
        *e = std::move(changed);
        ++deleted;
        int prune = pruneHistoryIfOrphaned(id);
        if (prune == 1) ++pruned;
        if (prune == -1) ++failed;
    }
    refreshHistoryList();
    std::wstring report = L"Deleted " + std::to_wstring(deleted) + L" local file(s).";
    if (pruned != 0) report += L" Removed " + std::to_wstring(pruned) + L" history preview(s).";
    if (failed != 0) {
        error(report + L" " + std::to_wstring(failed) + L" operation(s) failed. Retry the operation.", historyWnd);
    } else if (historyWnd) {
        SetDlgItemTextW(historyWnd, IdHistoryStatus, (report + L" " + closing).c_str());
    }
}
