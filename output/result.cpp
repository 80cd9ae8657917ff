#include "result.h"

#include "core/helpers.h"
#include "core/window.h"
#include "core/settings.h"
#include "history/entries.h"
#include "history/historywindow.h"
#include "output/images.h"
#include "output/upload.h"

#include <ctime>
#include <memory>

std::wstring resultUrl, resultImagePath;
bool resultImageTemp;
int resultButtons, resultSecondsLeft;
bool uploadResultHandled;

constexpr UINT_PTR CountdownTimer = 1;

// ---- The window -----------------------------------------------------------------------------

ResultLayout resultLayout(bool hasImage, bool hasLink, int buttons) {
    ResultLayout l;
    bool image = hasImage && (buttons == ButtonsImageAndLink || buttons == ButtonsImageOnly);
    bool link = hasLink && (buttons == ButtonsImageAndLink || buttons == ButtonsLinkOnly);
    if (image) l.copyImageX = 20, l.focus = IdResultCopyImage;
    if (link) l.copyLinkX = image ? 200 : 20, l.focus = IdResultCopyLink;
    return l;
}

std::wstring resultCountdownText() {
    if (resultSecondsLeft < 1) return L"Stays open until closed";
    return L"Closing in " + std::to_wstring(resultSecondsLeft) + L"s";
}

void updateResultCountdown(HWND w) { SetDlgItemTextW(w, IdResultCountdown, resultCountdownText().c_str()); }

void applyResultAutoClose() {
    if (!resultWnd) return;
    if (s.result_autoclose) {
        if (resultSecondsLeft < 1) resultSecondsLeft = 8;
        SetTimer(resultWnd, CountdownTimer, 1000, nullptr);
    } else {
        resultSecondsLeft = 0;
        KillTimer(resultWnd, CountdownTimer);
    }
    updateResultCountdown(resultWnd);
}

static void onResultCreate(HWND w) {
    setTitleTheme(w);
    setControlFont(child(w, L"STATIC", L"Upload complete", SS_LEFT, 20, 14, 400, 30, -1), sectionFont);
    setControlFont(child(w, L"STATIC", L"Choose what to put on the clipboard.", SS_LEFT, 20, 44, 420, 20, -1),
                   smallFont);
    setControlFont(child(w, L"STATIC", resultCountdownText().c_str(), SS_RIGHT, 450, 42, 170, 22, IdResultCountdown),
                   smallFont);
    child(w, L"EDIT", resultUrl.empty() ? L"No public link configured." : resultUrl.c_str(),
          ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 20, 70, 600, 28, IdResultLink, WS_EX_CLIENTEDGE);
    ResultLayout l = resultLayout(!resultImagePath.empty(), !resultUrl.empty(), resultButtons);
    if (l.copyImageX >= 0) child(w, L"BUTTON", L"Copy Image", BS_PUSHBUTTON, l.copyImageX, 110, 170, 34, IdResultCopyImage);
    if (l.copyLinkX >= 0) child(w, L"BUTTON", L"Copy Link", BS_PUSHBUTTON, l.copyLinkX, 110, 170, 34, IdResultCopyLink);
    child(w, L"BUTTON", L"Close", BS_PUSHBUTTON, 520, 110, 100, 34, IdResultClose);
    const wchar_t* status = resultUrl.empty() ? L"No public link is configured. Copy the image instead."
                                              : L"Uploaded. Choose a copy button, or close this window.";
    setControlFont(child(w, L"STATIC", status, SS_LEFT, 20, 154, 600, 20, IdResultStatus), smallFont);
    if (l.focus) SetFocus(GetDlgItem(w, l.focus));
}

static void onCopyImage(HWND w) {
    bool copied = false;
    if (!resultImagePath.empty()) {
        std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromFile(resultImagePath.c_str()));
        copied = image && image->GetLastStatus() == Gdiplus::Ok && copyImage(image.get());
    }
    if (copied)
        SetDlgItemTextW(w, IdResultStatus, L"Image copied to the clipboard.");
    else
        error(L"The uploaded image could not be copied from its saved file.", w);
}

static void onCopyLink(HWND w) {
    if (resultUrl.empty())
        error(L"This upload has no public link.", w);
    else if (copyText(resultUrl))
        SetDlgItemTextW(w, IdResultStatus, L"Link copied to the clipboard.");
    else
        error(L"Could not copy the link to the clipboard.", w);
}

static void onCountdownTick(HWND w) {
    if (!s.result_autoclose) {
        resultSecondsLeft = 0;
        KillTimer(w, CountdownTimer);
        updateResultCountdown(w);
    } else if (resultSecondsLeft <= 1) {
        KillTimer(w, CountdownTimer);
        DestroyWindow(w);
    } else {
        --resultSecondsLeft;
        updateResultCountdown(w);
    }
}

static void onResultDestroy(HWND w) {
    KillTimer(w, CountdownTimer);
    if (resultWnd == w) resultWnd = nullptr;
    if (resultImageTemp && !resultImagePath.empty()) DeleteFileW(resultImagePath.c_str());
    resultImageTemp = false;
    resultImagePath.clear();
    resultSecondsLeft = 0;
    resultUrl.clear();
}

LRESULT CALLBACK resultProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: onResultCreate(w); return 0;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IdResultCopyImage: onCopyImage(w); return 0;
        case IdResultCopyLink: onCopyLink(w); return 0;
        case IdResultClose:
        case IDCANCEL: // Escape, as the main loop's dialog navigation delivers it
            DestroyWindow(w);
            return 0;
        }
        break;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE) {
            DestroyWindow(w);
            return 0;
        }
        break;
    case WM_TIMER:
        if (wParam == CountdownTimer) onCountdownTick(w);
        return 0;
    case WM_ERASEBKGND: fillBackground(w, reinterpret_cast<HDC>(wParam)); return 1;
    case WM_DESTROY: onResultDestroy(w); return 0;
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}

// Opens the result window for a finished upload; false when it could not be created.
static bool openResultWindow(const UploadResult& r, const std::wstring& image, bool imageTemp) {
    if (resultWnd) DestroyWindow(resultWnd);
    resultUrl = r.url;
    resultImagePath = image;
    resultImageTemp = imageTemp;
    resultButtons = s.result_buttons < 0 ? 0 : s.result_buttons > 2 ? 2 : s.result_buttons;
    if (resultUrl.empty()) resultButtons = ButtonsImageOnly;
    resultSecondsLeft = s.result_autoclose ? 8 : 0;

    const DWORD style = WS_CAPTION | WS_SYSMENU, exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
    RECT size{0, 0, S(640), S(196)};
    AdjustWindowRectEx(&size, style, FALSE, exStyle);
    int width = size.right - size.left, height = size.bottom - size.top;
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int x = std::max<int>(work.left, work.right - width - S(24));
    int y = std::max<int>(work.top, work.bottom - height - S(24));
    resultWnd = CreateWindowExW(exStyle, L"OrvaneResult", L"OrvaneShot - Upload complete", style, x, y, width, height,
                                nullptr, nullptr, inst, nullptr);
    if (!resultWnd) {
        // The window never existed, so its clean-up never runs: nothing of it may linger.
        resultImageTemp = false;
        resultImagePath.clear();
        resultUrl.clear();
        resultSecondsLeft = 0;
        return false;
    }
    ShowWindow(resultWnd, SW_SHOWNORMAL);
    SetWindowPos(resultWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetForegroundWindow(resultWnd);
    applyResultAutoClose();
    return true;
}

// Writes the upload's link and fields into its history entry. A failed save shows a box, which lets
// other work in (a capture or a hand-over inserts entries before this one), so the entry is looked up
// by its id again afterwards and only its upload fields are written.
static void recordUpload(const UploadResult& r) {
    const HistoryEntry* found = findHistoryEntry(r.historyId);
    if (!found) return;
    HistoryEntry changed = *found;
    changed.url = r.url;
    changed.uploaded = true;
    changed.pending = false;
    bool cloud = isCloudProvider(r.provider);
    if (cloud) {
        changed.cloud_public_id = r.remoteKey;
        changed.provider = r.provider;
        changed.cloud_created_at = static_cast<int64_t>(time(nullptr));
    }
    bool saved = saveHistory(changed);
    HistoryEntry* e = findHistoryEntry(r.historyId);
    if (!e) return;
    e->pending = false;
    if (saved) {
        e->url = changed.url;
        e->uploaded = true;
        if (cloud) {
            e->cloud_public_id = changed.cloud_public_id;
            e->provider = changed.provider;
            e->cloud_created_at = changed.cloud_created_at;
        }
    }
    // The entry is no longer busy even when its fields could not be saved: the list must stop
    // showing it as uploading, or it would look stuck until something else rebuilt the list.
    refreshHistoryList();
}

static void showBalloon(const wchar_t* text) {
    tray.uFlags = NIF_INFO;
    tray.dwInfoFlags = NIIF_INFO;
    lstrcpynW(tray.szInfoTitle, L"Upload complete", ARRAYSIZE(tray.szInfoTitle));
    lstrcpynW(tray.szInfo, text, ARRAYSIZE(tray.szInfo));
    Shell_NotifyIconW(NIM_MODIFY, &tray);
}

void finishUpload(UploadResult* result) {
    std::unique_ptr<UploadResult> r(result);
    if (!r) return;
    --activeUploads;
    uploadResultHandled = true;
    if (!r->ok) {
        if (HistoryEntry* e = findHistoryEntry(r->historyId)) e->pending = false;
        std::wstring text = r->message;
        if (!r->tempPath.empty()) text += L"\n\nA temporary copy was kept at:\n" + r->tempPath;
        error(text, mainWnd);
        return;
    }
    // History ids are never empty, so a result without one finds no entry.
    if (historyReady) recordUpload(*r);

    // Without a public link there is nothing to copy: the user's clipboard is left alone rather than
    // emptied, and the balloon does not claim a copy.
    bool copyLink = r->copyLink && !r->url.empty();
    bool copied = copyLink && copyText(r->url);

    std::wstring image = r->imagePath;
    bool imageTemp = r->isTemp;
    if (const HistoryEntry* entry = historyReady ? findHistoryEntry(r->historyId) : nullptr) {
        std::wstring preview = previewPath(*entry);
        if (GetFileAttributesW(preview.c_str()) != INVALID_FILE_ATTRIBUTES) image = preview, imageTemp = false;
    }

    bool windowOpen = s.show_result_popup && !uploadMode && openResultWindow(*r, image, imageTemp);
    if (windowOpen) {
        if (!r->tempPath.empty() && !imageTemp) DeleteFileW(r->tempPath.c_str());
    } else if (!r->tempPath.empty()) {
        DeleteFileW(r->tempPath.c_str());
    }

    playDone();
    if (!windowOpen && copyLink && !copied) error(L"Uploaded, but could not copy the URL to the clipboard.", mainWnd);
    showBalloon(windowOpen ? L"The upload result window is open."
                : copied   ? L"The public link was copied to the clipboard."
                           : L"Image uploaded successfully.");
}
