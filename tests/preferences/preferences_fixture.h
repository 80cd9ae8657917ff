// The real main window, shown, with keyboard input through the keyboard driver and the main loop's
// dialog navigation for the preference windows.
#pragma once
#include "app/mainwindow_fixture.h"

#include <vector>

class PreferencesTest : public ShortcutTest {
protected:
    void SetUp() override {
        ShortcutTest::SetUp();
        ShowWindow(mainWnd, SW_SHOW);
        SetForegroundWindow(mainWnd);
    }
    void TearDown() override {
        BYTE none[256] = {};
        SetKeyboardState(none);
        ShortcutTest::TearDown();
    }

    // Handles what arrives for a while, as the program's message loop does.
    static void pumpFor(int ms) {
        ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
        do {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (m.message == WM_QUIT) continue;
                bool taken = false;
                for (HWND dialog : {ftpWnd, hotkeysWnd})
                    if (!taken && dialog && IsDialogMessageW(dialog, &m)) taken = true;
                if (taken) continue;
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            Sleep(5);
        } while (GetTickCount64() < end);
    }
    // Pumps until the condition holds or the time runs out.
    template <class F> static bool pumpUntil(F done, int ms = 20000) {
        ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
        while (!done()) {
            if (GetTickCount64() > end) return false;
            pumpFor(20);
        }
        return true;
    }

    static void focus(HWND control) {
        SetForegroundWindow(GetAncestor(control, GA_ROOT));
        SetFocus(control);
        pumpFor(50);
    }
    // Presses the keys in order, or releases them in reverse order, as a keyboard does.
    static void keys(const std::vector<WORD>& list, bool down) {
        std::vector<INPUT> input(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            INPUT& in = input[down ? i : list.size() - 1 - i];
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = list[i];
            in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        }
        SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT));
        pumpFor(150);
    }
    static std::wstring textOf(HWND w) {
        wchar_t buffer[512] = {};
        GetWindowTextW(w, buffer, 512);
        return buffer;
    }
};
