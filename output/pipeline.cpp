#include "pipeline.h"

#include "core/guards.h"
#include "core/helpers.h"
#include "core/steptimes.h"
#include "history/entries.h"
#include "output/images.h"
#include "output/naming.h"
#include "output/upload.h"

#include <objbase.h>

#include <memory>
#include <set>
#include <system_error>
#include <thread>

// ---- What the capture being committed was started with --------------------------------------

Settings captureOutput;
bool captureUsesProfile, captureDirect;

// ---- Decisions ------------------------------------------------------------------------------

std::wstring outputProblem(const Settings& v) {
    const wchar_t* needsFtpUrl = L"Copy link requires FTP and a public base URL.";
    if (v.upload) {
        if (v.clipboard == ClipboardLink && v.upload_method == ProviderFtp && v.url.empty()) return needsFtpUrl;
        return {};
    }
    if (v.local && v.clipboard == ClipboardLink)
        return v.upload_method == ProviderFtp ? needsFtpUrl : L"Copy link requires upload enabled.";
    if (!v.local && v.clipboard != ClipboardImage) return L"Configure an output in settings first.";
    return {};
}

std::wstring formatExtension(int format) {
    return format == FormatJpeg ? L".jpg" : format == FormatWebp ? L".webp" : L".png";
}

std::wstring avoidExistingName(const std::wstring& folder, const std::wstring& name,
                               const std::function<bool(const std::wstring&)>& exists) {
    if (!exists(join(folder, name, L'\\'))) return name;
    size_t dot = name.find_last_of(L'.');
    std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    std::wstring ext = dot == std::wstring::npos ? L"" : name.substr(dot);
    // Counting on past 999 keeps a fixed name from ever replacing an earlier capture. Probing one name
    // after another stays quick in a large folder: a taken name is found directly, and a missing one,
    // which may cost a search through the whole folder, is probed once, at the end. The bound only keeps
    // a folder that claims every name from holding the capture forever.
    for (long i = 2; i <= MaxNameNumber; ++i) {
        std::wstring candidate = stem + L" (" + std::to_wstring(i) + L")" + ext;
        if (!exists(join(folder, candidate, L'\\'))) return candidate;
    }
    return {};
}

std::wstring historyCopyExtension(const std::wstring& path) {
    std::wstring name = fileNameOf(path);
    size_t dot = name.find_last_of(L'.');
    if (dot == std::wstring::npos || name.size() - dot > 6) return L".png";
    return name.substr(dot);
}

std::wstring externalRemoteName(const Settings& v, const std::wstring& path) {
    std::wstring name = fileNameOf(path);
    if (v.name_original) return name;
    size_t dot = name.find_last_of(L'.');
    std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    std::wstring ext = dot == std::wstring::npos ? L".png" : name.substr(dot);
    std::wstring remote = buildName(v.name_template, stem, ext);
    return hasLineBreak(remote) ? name : remote;
}

static bool pathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

static bool isDirectory(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// ---- Committing a capture -------------------------------------------------------------------

// What a commit makes from the capture while its file is being encoded; null where nothing was made.
struct BesideTheFile {
    std::unique_ptr<Gdiplus::Bitmap> thumb; // the history's first thumbnail
    HGLOBAL dib = nullptr;                  // the clipboard's DIB
};

// Saves the capture to path, moving on as nextFree says when the path is taken (saveImage). The encode
// is most of a commit, so it runs on a thread of its own while this thread draws the history's first
// thumbnail and lays out the clipboard's DIB from the same pixels; both are only handed on after the
// file is written, each at its own step. GDI+ lets one thread at a time use an image: the pixels are
// locked once and each thread reads them through an image of its own over them, in the capture's own
// format and resolution, so the file's bytes are the ones the capture itself encodes to. Anything else
// is saved as it is, with nothing made beside it. An exception on the way (an allocation that a
// screen-sized capture cannot get) leaves only once the thread is done with the pixels; on the thread
// itself it is a failed save.
static bool saveBesideTheRest(Gdiplus::Bitmap* image, const std::wstring& path, const Settings& v, bool thumb, bool dib,
                              const NextFreePath& nextFree, SavedFile& file, BesideTheFile& beside) {
    const int w = static_cast<int>(image->GetWidth()), h = static_cast<int>(image->GetHeight());
    Gdiplus::Rect whole(0, 0, w, h);
    Gdiplus::BitmapData pixels{};
    if ((!thumb && !dib) || image->GetPixelFormat() != PixelFormat32bppARGB ||
        image->LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &pixels) != Gdiplus::Ok)
        return saveImage(image, path, v.format, v.quality, nextFree, file);
    OnExit unlocked([&] { image->UnlockBits(&pixels); });
    auto* bits = static_cast<BYTE*>(pixels.Scan0);
    Gdiplus::Bitmap forFile(w, h, pixels.Stride, PixelFormat32bppARGB, bits);
    Gdiplus::Bitmap forHere(w, h, pixels.Stride, PixelFormat32bppARGB, bits);
    for (Gdiplus::Bitmap* view : {&forFile, &forHere})
        view->SetResolution(image->GetHorizontalResolution(), image->GetVerticalResolution());
    bool saved = false;
    auto encode = [&] {
        // An exception that leaves a thread ends the process.
        try {
            saved = saveImage(&forFile, path, v.format, v.quality, nextFree, file);
        } catch (...) {
            saved = false;
        }
    };
    {
        std::thread encoding;
        try {
            encoding = std::thread(encode);
        } catch (const std::system_error&) {
            encode();
        }
        OnExit joined([&] {
            if (encoding.joinable()) encoding.join();
        });
        if (thumb) {
            StepTimeOnExit timed{StepThumbBesideFile};
            beside.thumb = firstHistoryThumb(&forHere);
        }
        if (dib) {
            StepTimeOnExit timed{StepDibBesideFile};
            beside.dib = clipboardDib(&forHere);
        }
    }
    return saved;
}

void commitBitmap(Gdiplus::Bitmap* image, HWND owner) {
    if (!image) return;
    Settings v = captureUsesProfile ? captureOutput : s;
    if (v.upload && v.upload_method == ProviderRotate) v.upload_method = rotateProvider();
    std::wstring problem = outputProblem(v);
    if (!problem.empty()) {
        error(problem, owner);
        return;
    }

    const std::wstring wanted = buildName(v.name_template, L"Shot", formatExtension(v.format));
    std::wstring name = wanted, path;
    bool isTemp = false;
    if (v.local) {
        if (v.name_avoid) name = avoidExistingName(v.folder, wanted, pathExists);
        if (name.empty()) {
            error(L"Could not save the image.", owner);
            return;
        }
        if (!isDirectory(v.folder)) {
            error(L"The local save folder does not exist.", owner);
            return;
        }
        path = join(v.folder, name, L'\\');
    } else if (v.upload) {
        wchar_t temp[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, temp);
        if (n == 0 || n >= MAX_PATH) {
            error(L"Could not find the temporary folder.", owner);
            return;
        }
        // The copy being sent needs a name of its own: with a template without a unique part, a second
        // capture would overwrite it mid-transfer and the first result would delete it under the second.
        // The server still gets the template's name.
        std::wstring guid = newGuidText();
        if (guid.empty()) {
            error(L"Could not save the image.", owner);
            return;
        }
        size_t dot = name.find_last_of(L'.');
        std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
        std::wstring ext = dot == std::wstring::npos ? L"" : name.substr(dot);
        path = join(temp, stem + L" " + guid + ext, L'\\');
        isTemp = true;
    }

    // With name avoidance a name taken while the file was encoded moves on to the next free one; the
    // names tried already count as taken, so that each attempt gets a name of its own.
    NextFreePath nextFree;
    if (v.local && v.name_avoid) {
        nextFree = [folder = v.folder, wanted, tried = std::set<std::wstring>()](const std::wstring& taken) mutable {
            tried.insert(taken);
            std::wstring next = avoidExistingName(
                folder, wanted, [&](const std::wstring& p) { return tried.count(p) != 0 || pathExists(p); });
            return next.empty() ? next : join(folder, next, L'\\');
        };
    }
    BesideTheFile beside;
    SavedFile file;
    bool saved = false;
    {
        StepTimeOnExit timed{StepFileWrite};
        try {
            saved = path.empty() || saveBesideTheRest(image, path, v, historyReady, v.clipboard == ClipboardImage,
                                                      nextFree, file, beside);
        } catch (...) {
            saved = false;
        }
    }
    if (!saved) {
        if (beside.dib) GlobalFree(beside.dib);
        error(L"Could not save the image.", owner);
        if (isTemp) DeleteFileW(path.c_str());
        return;
    }
    if (v.local) { // the name it was saved under, which a name taken meanwhile has moved on
        path = file.path;
        name = fileNameOf(path);
    }
    // The bytes of a PNG just written from this image are the clipboard's PNG and the preview.
    if (v.clipboard == ClipboardImage) {
        bool copied;
        {
            StepTimeOnExit timed{StepClipboard};
            copied = copyImage(image, file.png, beside.dib);
        }
        if (!copied) {
            error(L"Could not copy the image to the clipboard.", owner);
            // The box lets other work in, a change of theme among it: the thumbnail is drawn afresh.
            beside.thumb.reset();
        }
    }

    std::wstring remotePath = v.upload ? join(v.remote, name, L'/') : std::wstring();
    std::wstring id =
        addHistory(image, v.local ? path : std::wstring(), remotePath, v, L"", file.png, beside.thumb.get());
    if (v.upload) {
        if (id.empty()) {
            error(L"Upload was not started because the image could not be tracked in history.", owner);
            return;
        }
        StepTimeOnExit timed{StepUploadStart};
        startUpload(v, path, isTemp, v.clipboard == ClipboardLink, id, name);
    } else {
        playDone();
    }
    captureUsesProfile = false;
    captureDirect = false;
    StepTimeOnExit timed{StepEditorClose};
    if (editorWnd) DestroyWindow(editorWnd);
}

// ---- Uploads from Explorer ------------------------------------------------------------------

// The history copy of an Explorer upload and its record; the id, or empty when anything failed.
static std::wstring recordExternal(const Settings& v, const std::wstring& path, const std::wstring& remoteName) {
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromFile(path.c_str()));
    if (!image || image->GetLastStatus() != Gdiplus::Ok) return {};
    std::wstring folder = historyFolder();
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    std::wstring guid = newGuidText();
    if (guid.empty()) return {};
    std::wstring copy = join(folder, guid + historyCopyExtension(path), L'\\');
    if (!CopyFileW(path.c_str(), copy.c_str(), FALSE)) return {};
    std::wstring id = addHistory(image.get(), copy, join(v.remote, remoteName, L'/'), v, L"");
    if (id.empty()) DeleteFileW(copy.c_str());
    return id;
}

void startExternalUpload(const std::wstring& path) {
    Settings v = s;
    if (v.upload_method == ProviderRotate) v.upload_method = rotateProvider();
    if (v.keep_uploads && historyReady) {
        std::wstring remoteName = externalRemoteName(v, path);
        std::wstring id = recordExternal(v, path, remoteName);
        if (!id.empty()) {
            startUpload(v, path, false, true, id, remoteName);
            return;
        }
    }
    startUpload(v, path, false, true, L"", L"");
}
