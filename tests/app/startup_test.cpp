#include "core/helpers.h"
#include "core/hotkeys.h"
#include "core/settings.h"
#include "app/startup.h"
#include "support/testing.h"

#include <gtest/gtest.h>

TEST(Switches, OnlyTheFirstArgumentIsASwitch) {
    struct Case {
        std::vector<std::wstring> args;
        bool applyUpdate, upload, tray, updated;
        const wchar_t* path;
    } cases[] = {
        {{}, false, false, false, false, L""},
        {{L"--apply-update", L"1234"}, true, false, false, false, L""},
        {{L"--apply-update"}, false, false, false, false, L""},
        {{L"--apply-update", L"1", L"2"}, false, false, false, false, L""},
        {{L"--upload", L"C:\\a.png"}, false, true, true, false, L"C:\\a.png"},
        {{L"--upload", L"C:\\a.png", L"more"}, false, true, true, false, L"C:\\a.png"},
        {{L"--upload"}, false, false, false, false, L""},
        {{L"--tray"}, false, false, true, false, L""},
        {{L"--tray", L"--upload", L"C:\\a.png"}, false, false, true, false, L""},
        {{L"--updated", L"C:\\x\\OrvaneShot-update-1.exe"}, false, false, false, true, L""},
        {{L"C:\\a.png", L"--tray"}, false, false, false, false, L""},
    };
    for (const Case& c : cases) {
        StartSwitches sw = readSwitches(c.args);
        std::wstring joined;
        for (auto& a : c.args) joined += a + L" ";
        EXPECT_EQ(sw.applyUpdate, c.applyUpdate) << joined;
        EXPECT_EQ(sw.upload, c.upload) << joined;
        EXPECT_EQ(sw.tray, c.tray) << joined;
        EXPECT_EQ(sw.updated, c.updated) << joined;
        EXPECT_EQ(sw.uploadPath, c.path) << joined;
    }
    EXPECT_EQ(readSwitches({L"--apply-update", L"18446744073709551615"}).updateHandle, 18446744073709551615ull);
}

TEST(HandOver, AcceptsOnlyTheTaggedEvenSizedPath) {
    const wchar_t path[] = L"C:\\Shots\\a.png";
    const wchar_t zero[] = L"";
    std::vector<wchar_t> huge(32769, L'a');
    struct Case {
        ULONG_PTR tag;
        DWORD bytes;
        const void* data;
        const wchar_t* expected; // nullptr: refused
        const char* what;
    } cases[] = {
        {COPYDATA_UPLOAD_TAG, sizeof path, path, L"C:\\Shots\\a.png", "path with its zero"},
        {COPYDATA_UPLOAD_TAG, sizeof path - 2, path, L"C:\\Shots\\a.png", "path without a zero is taken whole"},
        {COPYDATA_UPLOAD_TAG, 4, path, L"C:", "only the counted units"},
        {0x4F525659, sizeof path, path, nullptr, "another tag"},
        {COPYDATA_UPLOAD_TAG, sizeof path, nullptr, nullptr, "no data"},
        {COPYDATA_UPLOAD_TAG, sizeof path - 1, path, nullptr, "odd count"},
        {COPYDATA_UPLOAD_TAG, 0, path, nullptr, "empty"},
        {COPYDATA_UPLOAD_TAG, 2, zero, nullptr, "only a zero"},
        {COPYDATA_UPLOAD_TAG, 65538, huge.data(), nullptr, "too long"},
    };
    for (const Case& c : cases) {
        COPYDATASTRUCT data{c.tag, c.bytes, const_cast<void*>(c.data)};
        auto got = handOverPath(&data);
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(receiveHandOver(reinterpret_cast<LPARAM>(&data)), 0) << c.what;
        } else {
            ASSERT_TRUE(got.has_value()) << c.what;
            EXPECT_EQ(*got, c.expected) << c.what;
        }
    }
    COPYDATASTRUCT longest{COPYDATA_UPLOAD_TAG, 65536, huge.data()};
    ASSERT_TRUE(handOverPath(&longest).has_value());
    EXPECT_EQ(handOverPath(&longest)->size(), 32768u);
    EXPECT_FALSE(handOverPath(nullptr).has_value());
}

TEST(PositionOnScreen, NeedsTheTopStripOnAMonitor) {
    uiDpi = 96;
    RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    EXPECT_TRUE(positionOnScreen(100, 100));
    EXPECT_TRUE(positionOnScreen(-830, -70)) << "the strip still touches the screen";
    EXPECT_FALSE(positionOnScreen(-841, 100)) << "the strip ends left of the screen";
    EXPECT_FALSE(positionOnScreen(screen.right - 10, 100));
    EXPECT_FALSE(positionOnScreen(100, screen.bottom - 10));
    EXPECT_FALSE(positionOnScreen(100001, 0));
    EXPECT_FALSE(positionOnScreen(0, -100001));
    EXPECT_FALSE(positionOnScreen(-100000, -100000)) << "no monitor covers that strip here";
}

// The real program, started as its own process in a folder of its own.
class Startup : public ::testing::Test {
protected:
    std::wstring settingsPath() const { return dir.file(L"OrvaneShot.json"); }
    TempDir dir;
    std::wstring exe = installProgram(dir);
};

TEST_F(Startup, InvalidSettingsFileStopsTheStartAndIsNeverOverwritten) {
    const std::wstring unreadable = L"OrvaneShot.json is invalid or unreadable. Fix or rename it before starting; it "
                                    L"has not been overwritten.";
    const std::wstring invalid = L"OrvaneShot.json contains invalid settings. Fix or rename it before starting; it has "
                                 L"not been overwritten.";
    std::string oversized(MaxSettingsBytes + 1, ' ');
    oversized.replace(0, 2, "{}");
    struct Case {
        std::string text;
        std::wstring box;
    } cases[] = {
        {"", unreadable},
        {"[1, 2]", unreadable},
        {"{ /* comment */ }", unreadable},
        {oversized, unreadable},
        {"{\"deep\":" + std::string(16000, '[') + std::string(16000, ']') + "}", unreadable},
        {R"({"quality": "90"})", invalid},
        {R"({"port": 4294967296})", invalid},
        {R"({"hotkeys": [{"key": 833, "local": 1}]})", invalid},
    };
    for (const Case& c : cases) {
        writeBytes(settingsPath(), c.text);
        ProgramEnd end = runProgram(exe, L"");
        ASSERT_TRUE(end.ended) << c.text.substr(0, 40);
        EXPECT_EQ(end.exitCode, 1u) << c.text.substr(0, 40);
        ASSERT_EQ(end.boxes.size(), 1u) << c.text.substr(0, 40);
        EXPECT_EQ(end.boxes[0], c.box);
        EXPECT_EQ(readBytes(settingsPath()), c.text) << "left byte for byte";
        EXPECT_FALSE(fileExists(settingsPath() + L".tmp"));
        EXPECT_EQ(findWindowOf(0, L"OrvaneMain"), nullptr) << "no window is left behind";
    }
}

TEST_F(Startup, TrayStartShowsNoWindowAndExitSavesTheSettings) {
    std::string exactly(MaxSettingsBytes, ' ');
    exactly.replace(0, 16, R"({"quality": 42})");
    writeBytes(settingsPath(), exactly);
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr) << "a 1 MiB settings file loads";
    EXPECT_FALSE(IsWindowVisible(main));
    EXPECT_EQ(readBytes(settingsPath()), exactly) << "start-up writes nothing";

    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ProgramEnd end = program.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty());
    std::string saved = readBytes(settingsPath());
    EXPECT_NE(saved.find("\"quality\": 42,"), std::string::npos) << "a hidden window saves before it exits";
}

TEST_F(Startup, NormalStartShowsTheMainWindowAtItsSize) {
    Program program(exe, L"");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    for (int i = 0; i < 100 && !IsWindowVisible(main); ++i) Sleep(20);
    EXPECT_TRUE(IsWindowVisible(main));
    wchar_t title[64] = {};
    GetWindowTextW(main, title, 64);
    EXPECT_STREQ(title, L"OrvaneShot");
    LONG style = GetWindowLongW(main, GWL_STYLE);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_NE(GetPropW(main, L"OrvaneShot.SingleInstanceWindow"), nullptr);
    RECT client;
    GetClientRect(main, &client);
    HDC screen = GetDC(nullptr);
    int dpi = uiDpiFor(GetDeviceCaps(screen, LOGPIXELSX), [] {
        RECT work;
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        return static_cast<int>(work.bottom - work.top);
    }());
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(client.right, MulDiv(900, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(740, dpi, 96));

    PostMessageW(main, WM_CLOSE, 0, 0);
    for (int i = 0; i < 100 && IsWindowVisible(main); ++i) Sleep(20);
    EXPECT_FALSE(IsWindowVisible(main)) << "closing hides to the notification area";
    EXPECT_EQ(WaitForSingleObject(OpenProcess(SYNCHRONIZE, FALSE, program.pid()), 200), WAIT_TIMEOUT);

    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ProgramEnd end = program.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
}

TEST_F(Startup, SavedPositionIsUsedOnlyWhenItIsOnScreen) {
    writeBytes(settingsPath(), R"({"has_position": true, "window_x": 123, "window_y": 77})");
    {
        Program program(exe, L"");
        HWND main = program.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr);
        RECT r;
        GetWindowRect(main, &r);
        EXPECT_EQ(r.left, 123);
        EXPECT_EQ(r.top, 77);
        PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
        EXPECT_EQ(program.wait().exitCode, 0u);
    }
    writeBytes(settingsPath(), R"({"has_position": true, "window_x": 100001, "window_y": 77})");
    {
        Program program(exe, L"");
        HWND main = program.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr);
        RECT r;
        GetWindowRect(main, &r);
        EXPECT_NE(r.left, 100001);
        EXPECT_TRUE(MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr);
        PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
        EXPECT_EQ(program.wait().exitCode, 0u);
    }
}

TEST_F(Startup, ApplyUpdateNeedsExactlyTwoArguments) {
    ProgramEnd install = runProgram(exe, L"--apply-update 1234");
    ASSERT_TRUE(install.ended);
    EXPECT_EQ(install.exitCode, 1u) << "no new program was started";
    EXPECT_TRUE(install.boxes.empty());
    EXPECT_FALSE(fileExists(settingsPath()));

    for (const wchar_t* args : {L"--apply-update", L"--apply-update 1 2"}) {
        Program program(exe, args);
        HWND main = program.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr) << "a normal start: " << args;
        PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
        EXPECT_EQ(program.wait().exitCode, 0u);
    }
}

TEST_F(Startup, UploadRunChecksItsConfigurationAndFile) {
    writeBytes(settingsPath(), R"({"upload_method": 0, "host": "ftp.example.test", "user": "u"})");
    ProgramEnd end = runProgram(exe, L"--upload \"" + dir.file(L"a.png") + L"\"");
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_EQ(end.boxes[0], L"Configure FTP host, username, and public base URL in OrvaneShot settings first, or "
                            L"choose a cloud provider.");

    writeBytes(settingsPath(), R"({"upload_method": 2})");
    end = runProgram(exe, L"--upload \"" + dir.file(L"missing.png") + L"\"");
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_EQ(end.boxes[0], L"The selected image could not be found.");
    EXPECT_EQ(readBytes(settingsPath()), R"({"upload_method": 2})") << "an upload run writes no settings";
}

// ---- A shortcut another program holds -------------------------------------------------------

static std::wstring holderProgram() {
    std::wstring p = L"Z:";
    for (const char* c = HOLDER_EXE; *c; ++c) p += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return p;
}

// Whether another process holds the shortcut (this process cannot take it).
static bool shortcutTaken(UINT modifiers, UINT key) {
    if (!RegisterHotKey(nullptr, 0xB00, modifiers, key)) return true;
    UnregisterHotKey(nullptr, 0xB00);
    return false;
}

// Closing, minimising and "Hide to tray" each save and hide the shown window, and "Save settings" saves
// it, without a box after the one of start-up: a list refused at start-up must not lock the window.
static void expectHidingAndSavingWork(HWND main, const Program &program, const std::wstring &settings) {
    struct Step {
        UINT msg;
        WPARAM wParam;
        const char *what;
    } steps[] = {
        {WM_CLOSE, 0, "close box"},
        {WM_SYSCOMMAND, SC_MINIMIZE, "minimise"},
        {WM_COMMAND, IdHideToTray, "Hide to tray"},
    };
    for (const Step &step : steps) {
        DeleteFileW(settings.c_str());
        ShowWindow(main, SW_SHOW);
        DWORD_PTR answer = 0;
        ASSERT_NE(SendMessageTimeoutW(main, step.msg, step.wParam, 0, SMTO_BLOCK, 20000, &answer), 0) << step.what;
        EXPECT_FALSE(IsWindowVisible(main)) << step.what;
        EXPECT_TRUE(fileExists(settings)) << step.what << " saved first";
    }
    ShowWindow(main, SW_SHOW);
    DeleteFileW(settings.c_str());
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(main, WM_COMMAND, IdSaveSettings, 0, SMTO_BLOCK, 20000, &answer);
    EXPECT_TRUE(fileExists(settings)) << "Save settings";
    Sleep(300); // a box would have been found by now
    EXPECT_EQ(program.boxes().size(), 1u) << "the refusal is reported once: " << utf8(program.boxes().back());
}

// The default Ctrl+Shift+A is refused at start-up with one box; hiding and saving with that list still
// work (the window could otherwise never be hidden again) and report nothing more.
TEST_F(Startup, AShortcutHeldByAnotherProgramIsReportedOnceAndDoesNotLockTheWindow) {
    const std::wstring refused = L"Could not register a shortcut. Another program may already be using it, or Windows "
                                 L"reserves that key (for example Print Screen opens Snipping Tool on Windows 11). Turn "
                                 L"that Windows setting off or choose another combination.";
    Program holder(holderProgram(), L"341");
    ASSERT_TRUE(holder.started());
    ULONGLONG limit = GetTickCount64() + 10000;
    while (!shortcutTaken(MOD_CONTROL | MOD_SHIFT, 'A') && GetTickCount64() < limit) Sleep(20);
    ASSERT_TRUE(shortcutTaken(MOD_CONTROL | MOD_SHIFT, 'A')) << "the other program holds Ctrl+Shift+A";

    Program program(exe, L"");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(program.waitForBoxes(1));
    EXPECT_EQ(program.boxes(), std::vector<std::wstring>{refused});
    limit = GetTickCount64() + 10000;
    while (!IsWindowVisible(main) && GetTickCount64() < limit) Sleep(20);
    ASSERT_TRUE(IsWindowVisible(main));

    ASSERT_NO_FATAL_FAILURE(expectHidingAndSavingWork(main, program, settingsPath()));
    EXPECT_TRUE(shortcutTaken(MOD_CONTROL | MOD_SHIFT, 'A')) << "the other program keeps its shortcut";

    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ProgramEnd end = program.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_EQ(end.boxes.size(), 1u);
}

// ---- A hotkey list that fails its checks when loaded ----------------------------------------

// The hotkeys of the settings file as the next start would load them.
static std::vector<uint16_t> savedWords(const std::wstring &path) {
    nlohmann::json document;
    std::vector<uint16_t> words;
    if (!parseSettingsText(readBytes(path), document) || !document.contains("hotkeys")) return words;
    for (const HotkeyAction &h : hotkeysFromJson(document["hotkeys"]))
        words.push_back(h.key);
    return words;
}

// A hand-edited file, or the older INI, may hold two entries on one shortcut or a key without Ctrl, Shift
// or Alt. The list is reported once at start-up and nothing of it is registered: which of two entries was
// meant, or whether a plain key should be taken from every program, is the user's to say in the hotkeys
// window. Until then the unchanged list is kept and saved as it is, and the window hides, saves and exits.
TEST_F(Startup, AHotkeyListInvalidWhenLoadedIsReportedOnceAndDoesNotLockTheWindow) {
    struct Case {
        const char *what;
        const wchar_t *file; // beside the program
        std::string text;
        std::wstring box;
        std::vector<uint16_t> words; // the list as loaded, kept in OrvaneShot.json
    } cases[] = {
        {"two entries on one shortcut",
         L"OrvaneShot.json",
         R"({"startup": false, "hotkeys": [{"key": 834}, {"key": 833}, {"key": 834, "mode": 1}]})",
         L"Two actions use the same shortcut: Ctrl+Shift+B",
         {0x0342, 0x0341, 0x0342}},
        {"a key without Ctrl, Shift or Alt",
         L"OrvaneShot.json",
         R"({"startup": false, "hotkeys": [{"key": 833}, {"key": 65, "mode": 1}]})",
         L"Every hotkey needs a key plus Ctrl, Shift or Alt: A",
         {0x0341, 0x0041}},
        {"the older INI's shortcuts",
         L"OrvaneShot.ini",
         "[Settings]\r\nstartup=0\r\nhotkey=833\r\nhotkey_screen=65\r\n",
         L"Every hotkey needs a key plus Ctrl, Shift or Alt: A",
         {0x0341, 0x0041}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(settingsPath().c_str());
        DeleteFileW(dir.file(L"OrvaneShot.ini").c_str());
        writeBytes(dir.file(c.file), c.text);

        Program program(exe, L"");
        HWND main = program.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(program.waitForBoxes(1));
        EXPECT_EQ(program.boxes(), std::vector<std::wstring>{c.box});
        ULONGLONG limit = GetTickCount64() + 10000;
        while (!IsWindowVisible(main) && GetTickCount64() < limit)
            Sleep(20);
        ASSERT_TRUE(IsWindowVisible(main));
        for (uint16_t word : c.words)
            EXPECT_FALSE(shortcutTaken(hkModifiers(word), word & 0xFF))
                << utf8(hkDescribe(word)) << " is not registered";

        ASSERT_NO_FATAL_FAILURE(expectHidingAndSavingWork(main, program, settingsPath()));
        EXPECT_EQ(savedWords(settingsPath()), c.words) << "the list is kept as it was loaded";

        ShowWindow(main, SW_SHOW);
        PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
        ProgramEnd end = program.wait();
        ASSERT_TRUE(end.ended) << "Exit from the shown window";
        EXPECT_EQ(end.exitCode, 0u);
        EXPECT_EQ(end.boxes.size(), 1u);
    }
}
