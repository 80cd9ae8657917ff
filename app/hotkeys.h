// Global hotkeys' dispatch: what a pressed shortcut starts.
#pragma once
#include "core/common.h"

// mainProc's WM_HOTKEY.
void onHotkey(WPARAM id);
