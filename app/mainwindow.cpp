#include "mainwindow.h"

#include "core/guards.h"
#include "core/helpers.h"
#include "core/hotkeys.h"
#include "hotkeyactions.h"
#include "mainpaint.h"
#include "core/settings.h"
#include "core/window.h"
#include "startup.h"
#include "capture/capture.h"
#include "history/bulk.h"
#include "history/historywindow.h"
#include "history/remotedelete.h"
#include "output/result.h"
#include "preferences/ftpwindow.h"
#include "preferences/hotkeyswindow.h"
#include "preferences/settingspage.h"
#include "preferences/update.h"

#include <dwmapi.h>

// ---- Tray icon ------------------------------------------------------------------------------

void trayIcon(bool add) {
    tray = NOTIFYICONDATAW{};
    tray.cbSize = sizeof tray;
    tray.hWnd = mainWnd;
    tray.uID = 1;
    tray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray.uCallbackMessage = WM_APP_TRAY;
    tray.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    lstrcpynW(tray.szTip, L"OrvaneShot", ARRAYSIZE(tray.szTip));
    Shell_NotifyIconW(add ? NIM_ADD : NIM_DELETE, &tray);
}

HMENU trayMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return nullptr;
    AppendMenuW(menu, MF_STRING, IdTrayCapture, L"Capture region");
    AppendMenuW(menu, MF_STRING, IdTrayHistory, L"History");
    AppendMenuW(menu, MF_STRING, IdTraySettings, L"Settings");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IdTrayExit, L"Exit");
    return menu;
}

static void showTrayMenu(HWND w) {
    POINT at{};
    GetCursorPos(&at);
    HMENU menu = trayMenu();
    if (!menu) return;
    SetForegroundWindow(w);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_LEFTALIGN, at.x, at.y, 0, w, nullptr);
    DestroyMenu(menu);
    // Without this the menu would not close when the user clicks elsewhere.
    PostMessageW(w, WM_NULL, 0, 0);
}

static void onTray(HWND w, LPARAM mouse) {
    if (mouse == WM_LBUTTONDBLCLK)
        bringBack(w);
    else if (mouse == WM_RBUTTONUP)
        showTrayMenu(w);
}

// ---- Position and captures ------------------------------------------------------------------

void captureFromButton(int mode) {
    if (!saveSettings()) return;
    if (s.hide_button_capture) {
        savePosition(mainWnd);
        mainHiddenForCapture = true;
        ShowWindow(mainWnd, SW_HIDE);
        DwmFlush();
        Sleep(150);
    }
    capture(mode, nullptr, false);
    if (mainHiddenForCapture && !editorWnd) {
        mainHiddenForCapture = false;
        bringBack(mainWnd);
    }
}

// ---- Creation and destruction ---------------------------------------------------------------

static void addHome(HWND c) {
    if (c) homeControls.push_back(c);
}

static LRESULT onCreate(HWND w) {
    mainWnd = w;
    SetPropW(w, SingleInstanceProperty, reinterpret_cast<HANDLE>(1));
    setTitleTheme(w);

    homeControls.clear();
    addHome(child(w, L"BUTTON", L"Capture region", BS_PUSHBUTTON, 232, 104, 250, 56, IdCaptureRegion));
    addHome(child(w, L"BUTTON", L"Full screen", BS_PUSHBUTTON, 498, 104, 190, 56, IdFullScreen));
    addHome(child(w, L"BUTTON", L"Screenshot history", BS_PUSHBUTTON, 232, 340, 250, 42, IdHistoryButton));
    addHome(child(w, L"BUTTON", L"Hotkeys & actions", BS_PUSHBUTTON, 498, 340, 190, 42, IdHotkeysButton));
    addHome(child(w, L"BUTTON", L"Check update", BS_PUSHBUTTON, 232, 398, 150, 34, IdCheckUpdate));
    HWND hide = child(w, L"BUTTON", L"Hide this window when using the capture buttons above", BS_AUTOCHECKBOX, 252, 544,
                      604, 22, IdHideForCapture);
    addHome(hide);
    SendMessageW(hide, BM_SETCHECK, s.hide_button_capture ? BST_CHECKED : BST_UNCHECKED, 0);

    createSettings();

    child(w, L"BUTTON", L"Capture", BS_PUSHBUTTON, 16, 118, 176, 36, IdNavCapture);
    child(w, L"BUTTON", L"Settings", BS_PUSHBUTTON, 16, 162, 176, 36, IdNavSettings);
    child(w, L"BUTTON", L"History", BS_PUSHBUTTON, 16, 206, 176, 36, IdNavHistory);
    child(w, L"BUTTON", L"Hotkeys", BS_PUSHBUTTON, 16, 250, 176, 36, IdNavHotkeys);
    child(w, L"BUTTON", L"Hide to tray", BS_PUSHBUTTON, 16, 594, 176, 36, IdHideToTray);

    showPage(PageCapture);
    trayIcon(true);
    return 0;
}

static void onDestroy(HWND w) {
    // From here on the window takes no hand-over: several calls below (removing the tray icon is one)
    // let a sent WM_COPYDATA in, and a path taken now would be lost with the window, or its upload
    // would outlive the libraries it needs. The sender is told no and shows its own box.
    RemovePropW(w, SingleInstanceProperty);
    stopUpdateCheck(w);
    releaseHotkeys();
    for (HWND* owned : {&ftpWnd, &historyWnd, &hotkeysWnd, &resultWnd})
        if (*owned) DestroyWindow(*owned);
    trayIcon(false);
    PostQuitMessage(0);
}

// Only a window that still carries the single-instance property takes a hand-over, and not once Exit or
// an update's restart has begun: a path taken inside their save's box would be lost with the window.
static LRESULT onCopyData(HWND w, LPARAM lParam) {
    return GetPropW(w, SingleInstanceProperty) && !exitBegun ? receiveHandOver(lParam) : 0;
}

// ---- Hide and exit --------------------------------------------------------------------------

static void hideWithSave(HWND w) {
    if (saveSettings()) ShowWindow(w, SW_HIDE);
}

static void onExit(HWND w) {
    if (activeUploads.load() != 0) {
        error(L"Please wait for the transfer or update check to finish before exiting.", w);
        return;
    }
    // The save may show a box (a registry write refused) and still succeed; a hand-over taken inside it
    // would start an upload that the destruction right after cuts off. From here hand-overs are refused
    // as during the destruction. A refused exit restores what it found: this Exit may have begun inside
    // the box of an update's restart, which must still refuse them when this Exit is over.
    const bool begunBefore = exitBegun;
    exitBegun = true;
    OnExit restore([begunBefore] { exitBegun = begunBefore; });
    bool visible = IsWindowVisible(w);
    if (visible && !saveSettings()) return;
    if (!uploadMode && !visible && !persist()) return;
    DestroyWindow(w);
}

// ---- Commands -------------------------------------------------------------------------------

static bool isChecked(HWND w, int id) { return SendDlgItemMessageW(w, id, BM_GETCHECK, 0, 0) == BST_CHECKED; }

static void onSaveSettings(HWND w) {
    if (!saveSettings()) return;
    settingsStatus = L"Settings saved.";
    InvalidateRect(w, nullptr, TRUE);
}

static void onTraySettings(HWND w) {
    showPage(PageSettings);
    bringBack(w);
    SetFocus(GetDlgItem(w, IdFormat));
}

static LRESULT onCommand(HWND w, WORD id, WORD code) {
    switch (id) {
    case IdCaptureRegion: captureFromButton(ModeRegion); break;
    case IdFullScreen: captureFromButton(ModeFullScreen); break;
    case IdSaveSettings: onSaveSettings(w); break;
    case IdHideToTray: hideWithSave(w); break;
    case IdFormat:
        if (code == CBN_SELCHANGE) updateNamePreview();
        break;
    case IdNameTemplate:
        if (code == EN_CHANGE) updateNamePreview();
        break;
    case IdTheme:
        if (code == CBN_SELCHANGE) {
            darkTheme = SendDlgItemMessageW(w, IdTheme, CB_GETCURSEL, 0, 0) != 1;
            refreshTheme();
        }
        break;
    case IdShowResult:
        if (code == BN_CLICKED) s.show_result_popup = isChecked(w, IdShowResult);
        break;
    case IdResultButtons:
        if (code == CBN_SELCHANGE)
            s.result_buttons = static_cast<int>(SendDlgItemMessageW(w, IdResultButtons, CB_GETCURSEL, 0, 0));
        break;
    case IdUploadMethod:
        if (code == CBN_SELCHANGE) updateFtpSummary();
        break;
    case IdBrowse: chooseFolder(); break;
    case IdFtpSettings: openFtpSettings(); break;
    case IdHideForCapture:
        if (code == BN_CLICKED) {
            s.hide_button_capture = isChecked(w, IdHideForCapture);
            persist();
        }
        break;
    case IdTraySettings: onTraySettings(w); break;
    case IdTrayCapture:
        capture(ModeRegion, nullptr, false); // from the tray nothing is saved first
        break;
    case IdTrayExit: onExit(w); break;
    case IdHistoryButton:
    case IdNavHistory:
        openHistory();
        break;
    case IdHotkeysButton:
    case IdNavHotkeys: openHotkeys(); break;
    case IdCheckUpdate: checkUpdate(true); break;
    case IdNavCapture: showPage(PageCapture); break;
    case IdNavSettings: showPage(PageSettings); break;
    }
    return 0;
}

// ---- Procedure ------------------------------------------------------------------------------

static LRESULT onPaint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    paintMainBackground(w, dc);
    EndPaint(w, &ps);
    return 0;
}

// The check box of the Capture page sits on the hint card, so its background is the card's.
static LRESULT onControlColor(UINT msg, WPARAM wParam, LPARAM lParam) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    HWND control = reinterpret_cast<HWND>(lParam);
    HBRUSH brush = controlColor(msg, dc, control);
    if (msg == WM_CTLCOLORSTATIC && control && GetDlgCtrlID(control) == IdHideForCapture && cardBrush) {
        SetBkColor(dc, palette().card);
        brush = cardBrush;
    }
    return reinterpret_cast<LRESULT>(brush);
}

static LRESULT onMeasureItem(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
    if (m->CtlType != ODT_COMBOBOX) return DefWindowProcW(w, msg, wParam, lParam);
    m->itemHeight = MulDiv(24, uiDpi, 96);
    return TRUE;
}

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (taskbarCreated && msg == taskbarCreated) {
        trayIcon(true);
        return 0;
    }
    switch (msg) {
    case WM_CREATE: return onCreate(w);
    case WM_DESTROY: onDestroy(w); return 0;
    case WM_SIZE:
        // Any minimise that bypasses the system menu (showing the desktop) hides without saving.
        if (wParam == SIZE_MINIMIZED) ShowWindow(w, SW_HIDE);
        return 0;
    case WM_PAINT: return onPaint(w);
    case WM_CLOSE: hideWithSave(w); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_MEASUREITEM: return onMeasureItem(w, msg, wParam, lParam);
    case WM_COPYDATA: return onCopyData(w, lParam);
    case WM_COMMAND: return onCommand(w, LOWORD(wParam), HIWORD(wParam));
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            hideWithSave(w);
            return 0;
        }
        break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: return onControlColor(msg, wParam, lParam);
    case WM_HOTKEY:
        if (!hkTakeHotkey(wParam)) onHotkey(wParam);
        return 0;
    case WM_APP_TRAY: onTray(w, lParam); return 0;
    case WM_APP_UPLOAD_DONE: finishUpload(reinterpret_cast<UploadResult*>(lParam)); return 0;
    case WM_APP_DELETE_DONE: finishRemoteDelete(reinterpret_cast<HistoryDeleteResult*>(lParam)); return 0;
    case WM_APP_UPDATE_DONE: finishUpdateCheck(reinterpret_cast<UpdateResult*>(lParam)); return 0;
    case WM_APP_FTP_TEST_DONE: finishFtpTest(reinterpret_cast<FtpTestResult*>(lParam)); return 0;
    case WM_APP_BULK_DONE: finishBulkRemote(reinterpret_cast<HistoryBulkResult*>(lParam)); return 0;
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
