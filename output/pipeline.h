// The outputs of a finished capture, and uploads of files handed over from Explorer.
#pragma once
#include "core/gdiplus_include.h"
#include "core/settings.h"

#include <functional>
#include <string>

// Names, saves, copies, records and uploads a cropped capture. The caller keeps the image; owner
// owns the error boxes (none: the main window). On success the editor is closed; after a message the
// editor stays open so that the user can try again.
void commitBitmap(Gdiplus::Bitmap* image, HWND owner);
// What the capture being committed was started with: the hotkey's settings copy when captureUsesProfile,
// and whether it commits without editing. commitBitmap clears both flags.
extern Settings captureOutput;
extern bool captureUsesProfile, captureDirect;

// Uploads a file that Explorer handed over, keeping a history copy when the settings ask for one.
// Always starts exactly one upload and shows nothing.
void startExternalUpload(const std::wstring& path);

// ---- Decisions, without windows or files ----------------------------------------------------

// The message that stops a commit before anything is written, or empty when the outputs make sense.
// The settings' rotating provider must already be resolved when upload is on.
std::wstring outputProblem(const Settings& settings);
// The extension of an OutputFormat (".png", ".jpg", ".webp").
std::wstring formatExtension(int format);
// The name to save under: name itself, or with the first free " (2)", " (3)" ... before its extension
// when a file of that name exists in the folder; empty when even " (MaxNameNumber)" is taken, since an
// existing file is never replaced.
constexpr long MaxNameNumber = 1000000;
std::wstring avoidExistingName(const std::wstring& folder, const std::wstring& name,
                               const std::function<bool(const std::wstring&)>& exists);
// The extension of an Explorer upload's history copy: the file's own when it is at most six characters
// with its dot, else ".png".
std::wstring historyCopyExtension(const std::wstring& path);
// The name an Explorer upload gets on the server.
std::wstring externalRemoteName(const Settings& settings, const std::wstring& path);
