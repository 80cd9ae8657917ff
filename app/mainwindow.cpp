#include "mainwindow.h"

#include "helpers.h"
#include "settings.h"
#include "startup.h"

static LRESULT onCreate(HWND w) {
    mainWnd = w;
    SetPropW(w, SingleInstanceProperty, reinterpret_cast<HANDLE>(1));
    setTitleTheme(w);
    // The pages, the sidebar and the tray icon are created here once the main window's content lands.
    return 0;
}

// Tray "Exit": refused while transfers run; a hidden window exits only when its settings were saved.
static void onExit(HWND w) {
    if (activeUploads.load() != 0) {
        error(L"Please wait for the transfer or update check to finish before exiting.");
        return;
    }
    bool visible = IsWindowVisible(w);
    // A visible window validates and saves its Settings page first (saveSettings, with the Settings page).
    if (!uploadMode && !visible && !persist()) return;
    DestroyWindow(w);
}

static void onDestroy(HWND w) {
    cancelUpdate.exchange(true);
    if (updateThread.joinable()) updateThread.join();
    // The registered hotkeys are released here (with hotkey registration).
    for (HWND* owned : {&ftpWnd, &historyWnd, &hotkeysWnd, &resultWnd})
        if (*owned) DestroyWindow(*owned);
    // The tray icon is removed here (trayIcon(false), with the tray icon).
    RemovePropW(w, SingleInstanceProperty);
    PostQuitMessage(0);
}

static LRESULT onCommand(HWND w, WORD id) {
    if (id == IdTrayExit) onExit(w);
    return 0;
}

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: return onCreate(w);
    case WM_DESTROY: onDestroy(w); return 0;
    case WM_CLOSE:
        // Hiding saves the Settings page first (saveSettings, with the Settings page).
        ShowWindow(w, SW_HIDE);
        return 0;
    case WM_COMMAND: return onCommand(w, LOWORD(wParam));
    case WM_COPYDATA: return receiveHandOver(lParam);
    case WM_DRAWITEM:
        if (drawControl(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) return TRUE;
        break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        return reinterpret_cast<LRESULT>(controlColor(msg, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}
