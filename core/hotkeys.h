// Global hotkeys: registration with Windows and their display text.
#pragma once
#include "common.h"
#include "settings.h"

#include <string>
#include <vector>

// The ids registered for the main window, in registration order (entry i has id i + 1).
extern std::vector<int> registeredIds;

// Validates the list, then registers it in place of the current one, all or nothing.
// On success hotkeys becomes the list; on refusal a box explains why and the previous list stays registered.
bool registerHotkey(const std::vector<HotkeyAction>& list);
// registerHotkey at start-up, with the loaded list (hotkeys itself). When the list is refused there, its
// box is the only one: registering that same list again succeeds without a box, so that saving and hiding
// are not refused for a list the user did not change. When Windows refused it (a shortcut another program
// holds), nothing of it is registered unless Windows now allows it; when it failed the checks (two entries
// on one shortcut, a key without Ctrl, Shift or Alt), nothing of it is registered at all. A changed list is
// checked and registered all or nothing, and once a registration succeeds the list refused at start-up is
// forgotten.
bool registerStartupHotkeys(const std::vector<HotkeyAction>& list);
// One registration pass; on the first refusal everything it registered is released again.
bool hkTryRegister(const std::vector<HotkeyAction>& list, std::vector<int>& ids);
// "Ctrl+Alt+Shift+Key" text of a hotkey word; "None" for 0.
std::wstring hkDescribe(uint16_t word);
// The modifier flags RegisterHotKey takes for a word (always with MOD_NOREPEAT).
UINT hkModifiers(uint16_t word);
// Releases every registration (the main window's destruction).
void releaseHotkeys();
