#include "pipeline.h"

#include "core/helpers.h"
#include "history/entries.h"
#include "output/images.h"
#include "output/naming.h"
#include "output/upload.h"

#include <objbase.h>

#include <memory>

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
    return remote.find_first_of(L"\r\n") == std::wstring::npos ? remote : name;
}

static bool pathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

static bool isDirectory(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// ---- Committing a capture -------------------------------------------------------------------

void commitBitmap(Gdiplus::Bitmap* image, HWND owner) {
    if (!image) return;
    Settings v = captureUsesProfile ? captureOutput : s;
    if (v.upload && v.upload_method == ProviderRotate) v.upload_method = rotateProvider();
    std::wstring problem = outputProblem(v);
    if (!problem.empty()) {
        error(problem, owner);
        return;
    }

    std::wstring name = buildName(v.name_template, L"Shot", formatExtension(v.format));
    std::wstring path;
    bool isTemp = false;
    if (v.local) {
        if (v.name_avoid) name = avoidExistingName(v.folder, name, pathExists);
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

    if (!path.empty() && !saveImage(image, path, v.format, v.quality)) {
        error(L"Could not save the image.", owner);
        if (isTemp) DeleteFileW(path.c_str());
        return;
    }
    if (v.clipboard == ClipboardImage && !copyImage(image))
        error(L"Could not copy the image to the clipboard.", owner);

    std::wstring remotePath = v.upload ? join(v.remote, name, L'/') : std::wstring();
    // A PNG just written from this image holds the preview's bytes already.
    const std::wstring pngFile = v.format == FormatPng ? path : std::wstring();
    std::wstring id = addHistory(image, v.local ? path : std::wstring(), remotePath, v, L"", pngFile);
    if (v.upload) {
        if (id.empty()) {
            error(L"Upload was not started because the image could not be tracked in history.", owner);
            return;
        }
        startUpload(v, path, isTemp, v.clipboard == ClipboardLink, id, name);
    } else {
        playDone();
    }
    captureUsesProfile = false;
    captureDirect = false;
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
