// Types, messages and program-wide globals shared by every part of OrvaneShot.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- Enumerations stored in settings, history rows and editor state -------------------------

enum OutputFormat { FormatPng = 0, FormatJpeg = 1, FormatWebp = 2 };
enum ClipboardAction { ClipboardNone = 0, ClipboardImage = 1, ClipboardLink = 2 };
enum UploadProvider {
    ProviderFtp = 0,
    ProviderCloudinary = 1,
    ProviderCloudflareR2 = 2,
    ProviderBackblazeB2 = 3,
    ProviderRotate = 4, // settings only: resolved to 1..3 before each upload
};
// The providers whose copies are objects in a cloud account rather than files on an FTP server.
inline bool isCloudProvider(int provider) { return provider >= ProviderCloudinary && provider <= ProviderBackblazeB2; }
enum CaptureMode { ModeRegion = 0, ModeFullScreen = 1, ModeWindow = 2, ModeHistory = 3 };
enum EditorTool {
    ToolText = 0,
    ToolHighlight = 1,
    ToolBlur = 2,
    ToolArrow = 3,
    ToolRect = 4,
    ToolEllipse = 5,
    ToolSelect = 6,
    ToolImage = 7,
    ToolSquare = 8,
    ToolCircle = 9,
};
enum TextEffect {
    EffectSolid = 0,
    EffectShadow = 1,
    EffectOutline = 2,
    EffectGlow = 3,
    Effect3D = 4,
    EffectGradient = 5,
    EffectWordArt = 6,
};
enum TextAlign { AlignLeft = 0, AlignCenter = 1, AlignRight = 2 };
enum ResultButtons { ButtonsImageAndLink = 0, ButtonsLinkOnly = 1, ButtonsImageOnly = 2 };
enum AppPage { PageCapture = 0, PageSettings = 1 };

// ---- The program's own window messages ------------------------------------------------------

enum AppMessage : UINT {
    WM_APP_TRAY = WM_APP + 1,          // notification-area icon callback; handled by mainProc
    WM_APP_UPLOAD_DONE = WM_APP + 2,   // upload worker -> main window; finishUpload owns the UploadResult
    WM_APP_DELETE_DONE = WM_APP + 3,   // single remote deletion -> main window; finishRemoteDelete owns it
    WM_APP_UPDATE_DONE = WM_APP + 4,   // update check -> main window; finishUpdateCheck owns the UpdateResult
                                       // (stopUpdateCheck when the window ends before it is handled)
    WM_APP_FTP_TEST_DONE = WM_APP + 5, // FTP test -> main window; finishFtpTest owns the FtpTestResult
    WM_APP_BULK_DONE = WM_APP + 6,     // bulk deletion -> main window; finishBulkRemote owns the result
    WM_APP_THUMBS_READY = WM_APP + 7,  // thumbnail worker -> history window; no payload
};

// A second process hands an image path to the running copy with this WM_COPYDATA tag.
constexpr ULONG_PTR COPYDATA_UPLOAD_TAG = 0x4F525658;

// ---- Control identifiers whose look or dispatch is shared between windows ------------------

enum ControlId : int {
    IdCaptureRegion = 100,   // accent
    IdSaveSettings = 101,    // accent
    IdHideToTray = 102,
    IdToolText = 119,
    IdToolHighlight = 120,
    IdToolBlur = 121,
    IdToolbarCapture = 124,  // accent
    IdTraySettings = 126,
    IdTrayCapture = 127,
    IdTrayExit = 128,
    IdTrayHistory = 131,
    IdToolArrow = 157,
    IdToolRect = 158,
    IdToolEllipse = 159,
    IdToolSelect = 168,
    IdNavCapture = 170,
    IdNavSettings = 171,
    IdNavHistory = 172,
    IdNavHotkeys = 173,
    IdSaveFtp = 195,         // accent
    IdTextAdd = 208,         // accent
    IdToolImage = 210,
    IdToolImageSaved = 211,
    IdToolSquare = 220,
    IdToolCircle = 221,
};

// ---- Program-wide globals of the UI thread --------------------------------------------------

extern HINSTANCE inst;
extern std::wstring exePath;
extern HWND mainWnd, editorWnd, toolbarWnd, historyWnd, hotkeysWnd, ftpWnd, resultWnd, textWnd, imagePickerWnd;
extern bool uploadMode;
extern UINT taskbarCreated;
extern AppPage appPage;
extern int tool; // the capture editor's current EditorTool
extern bool historyReady; // the history database loaded; false runs on without history
// Exit or an update's restart has begun and may still show a box (the save's): hand-overs are refused.
extern bool exitBegun;

// Shared with workers.
extern std::atomic<int> activeUploads;  // network jobs in flight; Exit and updates wait for zero
extern std::atomic<bool> cancelUpdate;  // set at shut-down; a running update download stops
extern std::thread updateThread;        // the joinable update check
extern std::mutex cloudMutex;           // serialises the cloud identity lookup/registration

// A network job's one message with its heap result. When no window takes it, nobody will settle the
// job's count, so that is done here: Exit and updates wait for the count to reach zero.
template <class Result> void postCountedResult(HWND target, UINT message, Result* result) {
    if (target && PostMessageW(target, message, 0, reinterpret_cast<LPARAM>(result))) return;
    delete result;
    activeUploads.fetch_sub(1);
}

// The program's folder: exePath up to and including its last separator.
std::wstring appFolder();
