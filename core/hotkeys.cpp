#include "hotkeys.h"

#include "helpers.h"

#include <string>

// ---- Registration state ---------------------------------------------------------------------

std::vector<int> registeredIds;
// How start-up refused the loaded list, while no registration has succeeded since. As long as the live
// list stays exactly as it was, registering it again (saving and hiding do) succeeds quietly: the refusal
// was reported once, at start-up, and the main window must not be locked by a list the user did not
// change. Any change is checked and registered all or nothing as usual.
enum class StartRefusal {
    None,
    // Windows refused a shortcut: nothing is registered, and each quiet pass tries the list again.
    ByWindows,
    // The list failed the checks (a hand-edited file, the older INI): nothing of it is ever registered.
    // Which of two entries on one shortcut was meant, or whether a key without Ctrl, Shift or Alt should be
    // taken from every other program, is for the user to settle in the hotkeys window.
    Invalid,
};
static StartRefusal startRefused = StartRefusal::None;

// ---- Display text ---------------------------------------------------------------------------

static std::wstring keyName(unsigned code) {
    switch (code) {
    case 0x09: return L"Tab";
    case 0x13: return L"Pause";
    case 0x20: return L"Space";
    case 0x21: return L"PageUp";
    case 0x22: return L"PageDown";
    case 0x23: return L"End";
    case 0x24: return L"Home";
    case 0x25: return L"Left";
    case 0x26: return L"Up";
    case 0x27: return L"Right";
    case 0x28: return L"Down";
    case 0x2C: return L"PrintScreen";
    case 0x2D: return L"Insert";
    case 0x2E: return L"Delete";
    case 0x6A: return L"Num *";
    case 0x6B: return L"Num +";
    case 0x6D: return L"Num -";
    case 0x6E: return L"Num .";
    case 0x6F: return L"Num /";
    case 0x90: return L"NumLock";
    case 0x91: return L"ScrollLock";
    case 0xBA: return L";";
    case 0xBB: return L"=";
    case 0xBC: return L",";
    case 0xBD: return L"-";
    case 0xBE: return L".";
    case 0xBF: return L"/";
    case 0xC0: return L"`";
    case 0xDB: return L"[";
    case 0xDC: return L"\\";
    case 0xDD: return L"]";
    case 0xDE: return L"'";
    }
    if ((code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x5A)) return std::wstring(1, wchar_t(code));
    if (code >= 0x70 && code <= 0x87) return L"F" + std::to_wstring(code - 0x6F);
    return L"Key" + std::to_wstring(code);
}

std::wstring hkDescribe(uint16_t word) {
    if (word == 0) return L"None";
    std::wstring text;
    if (word & 0x200) text += L"Ctrl+";
    if (word & 0x400) text += L"Alt+";
    if (word & 0x100) text += L"Shift+";
    return text + keyName(word & 0xFF);
}

UINT hkModifiers(uint16_t word) {
    UINT flags = MOD_NOREPEAT;
    if (word & 0x400) flags |= MOD_ALT;
    if (word & 0x200) flags |= MOD_CONTROL;
    if (word & 0x100) flags |= MOD_SHIFT;
    return flags;
}

// ---- Registration ---------------------------------------------------------------------------

bool hkTryRegister(const std::vector<HotkeyAction>& list, std::vector<int>& ids) {
    for (size_t i = 0; i < list.size(); ++i) {
        uint16_t word = list[i].key;
        if (word == 0) continue;
        int id = static_cast<int>(i) + 1;
        if (!RegisterHotKey(mainWnd, id, hkModifiers(word), word & 0xFF)) {
            for (int held : ids) UnregisterHotKey(mainWnd, held);
            ids.clear();
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

// The first problem of the list as the text of its box, or empty when the list can be registered.
static std::wstring listProblem(const std::vector<HotkeyAction>& list) {
    if (list.size() > MaxHotkeys) return L"Use at most 32 hotkeys.";
    for (size_t i = 0; i < list.size(); ++i) {
        uint16_t word = list[i].key;
        if (word == 0) continue;
        if ((word & 0xFF) == 0 || !(word & 0x700))
            return L"Every hotkey needs a key plus Ctrl, Shift or Alt: " + hkDescribe(word);
        for (size_t j = 0; j < i; ++j)
            if (list[j].key == word) return L"Two actions use the same shortcut: " + hkDescribe(word);
    }
    return {};
}

void releaseHotkeys() {
    for (int id : registeredIds) UnregisterHotKey(mainWnd, id);
    registeredIds.clear();
}

bool registerHotkey(const std::vector<HotkeyAction>& list) {
    if (startRefused == StartRefusal::Invalid && list == hotkeys) return true;
    std::wstring problem = listProblem(list);
    if (!problem.empty()) {
        error(problem);
        return false;
    }
    // The list may be hotkeys itself, so both lists are copied before anything changes.
    std::vector<HotkeyAction> wanted = list;
    std::vector<HotkeyAction> previous = hotkeys;
    releaseHotkeys();
    if (startRefused == StartRefusal::ByWindows && wanted == previous) {
        // The other program may have let go by now; if not, nothing is registered, as since start-up.
        if (hkTryRegister(wanted, registeredIds)) startRefused = StartRefusal::None;
        return true;
    }
    if (hkTryRegister(wanted, registeredIds)) {
        hotkeys = std::move(wanted);
        startRefused = StartRefusal::None;
        return true;
    }
    // A list that failed the checks at start-up was never registered, and is not put in place now either.
    std::vector<int> restored;
    if (startRefused != StartRefusal::Invalid) hkTryRegister(previous, restored);
    registeredIds = std::move(restored);
    error(L"Could not register a shortcut. Another program may already be using it, or Windows reserves that key (for "
          L"example Print Screen opens Snipping Tool on Windows 11). Turn that Windows setting off or choose another "
          L"combination.");
    return false;
}

bool registerStartupHotkeys(const std::vector<HotkeyAction>& list) {
    startRefused = StartRefusal::None;
    bool valid = listProblem(list).empty();
    bool ok = registerHotkey(list);
    if (!ok && !valid)
        startRefused = StartRefusal::Invalid;
    else if (!ok && registeredIds.empty())
        startRefused = StartRefusal::ByWindows;
    return ok;
}
