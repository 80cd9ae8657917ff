// A second process that holds what another program may hold: one global shortcut (the argument is its
// key word in hexadecimal, 341 for Ctrl+Shift+A), or with "clipboard" the clipboard, kept open.
// Runs until it is ended.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR args, int) {
    unsigned word = static_cast<unsigned>(wcstoul(args, nullptr, 16));
    UINT modifiers = 0;
    if (word & 0x100) modifiers |= MOD_SHIFT;
    if (word & 0x200) modifiers |= MOD_CONTROL;
    if (word & 0x400) modifiers |= MOD_ALT;
    HWND w = CreateWindowExW(0, L"STATIC", L"holder", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst, nullptr);
    if (!w) return 2;
    if (wcscmp(args, L"clipboard") == 0) {
        if (!OpenClipboard(w)) return 2;
    } else if (!RegisterHotKey(w, 1, modifiers, word & 0xFF)) {
        return 2;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
