// The real main window, created in the test process with its settings file in a folder of its own.
#pragma once
#include "core/helpers.h"
#include "core/hotkeys.h"
#include "app/mainwindow.h"
#include "core/settings.h"
#include "core/window.h"
#include "app/startup.h"
#include "capture/capture.h"
#include "preferences/settingspage.h"
#include "support/testing.h"

#include <gtest/gtest.h>

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inputAtRest());
        open(96);
    }
    void TearDown() override { close(); }

    // Creates the window at the scale with the current s (which starts as the defaults with a folder).
    void open(int dpi, bool resetSettings = true) {
        inst = GetModuleHandleW(nullptr);
        uiDpi = dpi;
        // A program path that does not exist, so a start-up entry left by a failed run starts nothing.
        exePath = dir.file(L"OrvaneShot.exe");
        jsonPath = dir.file(L"OrvaneShot.json");
        if (resetSettings) {
            storedSettings = nlohmann::json::object();
            s = Settings{};
            s.folder = dir.path();
            s.startup = false;
            hotkeys.clear();
        }
        settingsStatus = L"Settings are saved beside the app.";
        uploadMode = false;
        darkTheme = s.dark_theme;
        applyThemeBrushes();
        deleteFonts();
        createFonts();
        registerWindowClasses();
        ASSERT_NE(createMainWindow(), nullptr);
        ASSERT_EQ(mainWnd, findWindowOf(GetCurrentProcessId(), L"OrvaneMain"));
    }
    void close() {
        if (mainWnd && IsWindow(mainWnd)) DestroyWindow(mainWnd);
        mainWnd = nullptr;
        pump();
        activeUploads = 0;
        cancelUpdate = false;
        ftpWnd = nullptr;
    }
    static void deleteFonts() {
        for (HFONT* f : {&uiFont, &titleFont, &sectionFont, &smallFont, &creditFont, &logoFont}) {
            if (*f) DeleteObject(*f);
            *f = nullptr;
        }
    }
    // Handles what is queued, the quit message of a destroyed window included.
    static void pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    static HWND item(int id) { return GetDlgItem(mainWnd, id); }
    static void command(int id, int code = 0) {
        SendMessageW(mainWnd, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(item(id)));
    }
    static void setText(int id, const std::wstring& text) { SetWindowTextW(item(id), text.c_str()); }
    static void setCheck(int id, bool on) { SendMessageW(item(id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0); }
    static void select(int id, int index) { SendMessageW(item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0); }
    // The whole record as the settings file would hold it, for comparing two states of s.
    static std::string snapshot() {
        return serializeSettings(settingsDocument(nlohmann::json::object(), s, hotkeys, ""));
    }
    // Presses "Save settings" and returns the boxes it showed.
    static std::vector<std::wstring> save() {
        return withBoxes([] { command(IdSaveSettings); });
    }

    TempDir dir;
};

// The main window beside a window of the test's own, which stands for another program that holds
// shortcuts and tells whether one is free.
class ShortcutTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        other = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst, nullptr);
    }
    void TearDown() override {
        for (int id = 1; id < 10; ++id) UnregisterHotKey(other, id);
        DestroyWindow(other);
        MainWindowTest::TearDown();
    }

    // Whether another window can take the shortcut (it is released at once again).
    bool free(uint16_t word) {
        if (!RegisterHotKey(other, 9, hkModifiers(word), word & 0xFF)) return false;
        UnregisterHotKey(other, 9);
        return true;
    }

    HWND other = nullptr;
};
