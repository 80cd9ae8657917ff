#include "hotkeyactions.h"

#include "core/settings.h"
#include "capture/capture.h"
#include "history/historywindow.h"

// ---- Dispatch -------------------------------------------------------------------------------

void onHotkey(WPARAM id) {
    if (ftpWnd) {
        SetForegroundWindow(ftpWnd);
        return;
    }
    size_t index = id == 0 ? 0 : static_cast<size_t>(id) - 1;
    if (index >= hotkeys.size() || hotkeys[index].key == 0) return;
    const HotkeyAction& action = hotkeys[index];
    if (action.mode == ModeHistory) {
        openHistory();
        return;
    }
    Settings profile = s;
    profile.local = action.local;
    profile.upload = action.upload;
    profile.clipboard = action.clipboard;
    capture(action.mode, &profile, !action.edit);
}
