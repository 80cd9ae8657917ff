// The main window: its procedure, the Capture page, the tray icon and captures from its buttons.
#pragma once
#include "core/common.h"

#include <shellapi.h>

#include <string>
#include <vector>

// ---- The window's state, shared with the Settings page and the painting ---------------------

extern std::vector<HWND> homeControls;  // the Capture page's controls, shown only on that page
extern std::wstring settingsStatus;     // the Settings page's status line
extern bool mainHiddenForCapture;       // hidden by captureFromButton until the capture ends
extern NOTIFYICONDATAW tray;            // the notification-area icon; balloons reuse it

// Capture-page control identifiers that only this window uses.
enum MainControlId : int {
    IdFullScreen = 169,
    IdHistoryButton = 131,
    IdHotkeysButton = 132,
    IdCheckUpdate = 143,
    IdHideForCapture = 219,
};

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);

void trayIcon(bool add);
// The tray icon's right-click menu; the caller destroys it.
HMENU trayMenu();
void captureFromButton(int mode);
void savePosition(HWND w);
// Shows a hidden or minimised window again and brings it to the front.
void bringBack(HWND w);
