// The main window: its procedure, the Capture page, the tray icon and captures from its buttons.
#pragma once
#include "core/common.h"

// Capture-page control identifiers that only this window uses.
enum MainControlId : int {
    IdFullScreen = 169,
    IdHistoryButton = 131,
    IdHotkeysButton = 132,
};

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);

void trayIcon(bool add);
// The tray icon's right-click menu; the caller destroys it.
HMENU trayMenu();
void captureFromButton(int mode);
