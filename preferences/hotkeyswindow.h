// The hotkeys window: edits the hotkey list; every accepted change is registered and saved at once.
#pragma once
#include "core/common.h"
#include "core/settings.h"

#include <cstdint>
#include <string>
#include <vector>

enum HotkeysControlId : int {
    IdHkList = 145,
    IdHkShortcut = 146,
    IdHkAction = 147,
    IdHkLocal = 148,
    IdHkUpload = 149,
    IdHkClipboard = 150,
    IdHkAdd = 151,
    IdHkRemove = 153,
    IdHkEdit = 191,
};

constexpr wchar_t HkShortcutPrompt[] = L"Click here, then press keys";

// ---- The window's state ---------------------------------------------------------------------

extern std::vector<HotkeyAction> hkDraft; // the working copy; equals hotkeys after every accepted change
extern int hkSelected;                    // the entry the form edits; -1 for a new one
extern uint16_t hkCaptured;               // the word in the shortcut box; 0 for none
extern bool hkLoading;                    // the program is filling the form: nothing is applied
extern std::wstring hkStatus;             // the status line

void openHotkeys();
LRESULT CALLBACK hotkeysProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
void hkClearEditor(HWND w);
void hkRefresh(HWND w);
void hkAutoApply(HWND w);
void hkRemoveSelected(HWND w, int index);
LRESULT CALLBACK shortcutProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK hkListProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);

// A registered shortcut pressed while the user is entering one in the shortcut box reaches the main
// window as WM_HOTKEY, never as a key: the box takes it as typed, and true tells the caller not to
// start the entry's action.
bool hkTakeHotkey(WPARAM id);

// ---- The rules without a window -------------------------------------------------------------

// The first reason the entry cannot be applied at index selected (-1: appended) of the draft, or empty.
std::wstring hkEntryProblem(const HotkeyAction& entry, int selected, const std::vector<HotkeyAction>& draft,
                            const Settings& settings);
// The word for a pressed key and the modifiers held; 0 when no modifier is held.
uint16_t hkWordFor(unsigned vk, bool shift, bool ctrl, bool alt);
// The second line of a list item: the outputs and whether the editor opens first.
std::wstring hkOutputsText(const HotkeyAction& entry);
// The first line of a list item: the shortcut and the action.
std::wstring hkActionText(const HotkeyAction& entry);
