// What a pressed global shortcut starts: the dispatch of WM_HOTKEY (the registration is core/hotkeys).
#pragma once
#include "core/common.h"

// mainProc's WM_HOTKEY.
void onHotkey(WPARAM id);
