/*
 * Keeps the tray icon record, brings the main window back, and stores its position in the settings
 * record.
 */
#include "window.h"

#include "settings.h"

NOTIFYICONDATAW tray;

void bringBack(HWND w) {
    ShowWindow(w, SW_RESTORE);
    SetForegroundWindow(w);
}

void savePosition(HWND w) {
    if (uploadMode || !w || IsIconic(w)) return;
    RECT r{};
    if (!GetWindowRect(w, &r)) return;
    s.has_position = true;
    s.window_x = r.left;
    s.window_y = r.top;
}
