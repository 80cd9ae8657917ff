#include "app/mainwindow_fixture.h"

TEST(HotkeyText, NamesEveryKeyWord) {
    struct Case {
        uint16_t word;
        const wchar_t* text;
    } cases[] = {
        {0x0000, L"None"},
        {0x0341, L"Ctrl+Shift+A"},
        {0x0770, L"Ctrl+Alt+Shift+F1"},
        {0x0187, L"Shift+F24"},
        {0x020D, L"Ctrl+Key13"},
        {0x0460, L"Alt+Key96"},
        {0x062C, L"Ctrl+Alt+PrintScreen"},
        {0x0200, L"Ctrl+Key0"},
        {0x0041, L"A"},
        {0x025A, L"Ctrl+Z"},
        {0x0230, L"Ctrl+0"},
        {0x0239, L"Ctrl+9"},
        {0x0209, L"Ctrl+Tab"},
        {0x0213, L"Ctrl+Pause"},
        {0x0220, L"Ctrl+Space"},
        {0x0221, L"Ctrl+PageUp"},
        {0x0222, L"Ctrl+PageDown"},
        {0x0223, L"Ctrl+End"},
        {0x0224, L"Ctrl+Home"},
        {0x0225, L"Ctrl+Left"},
        {0x0226, L"Ctrl+Up"},
        {0x0227, L"Ctrl+Right"},
        {0x0228, L"Ctrl+Down"},
        {0x022D, L"Ctrl+Insert"},
        {0x022E, L"Ctrl+Delete"},
        {0x026A, L"Ctrl+Num *"},
        {0x026B, L"Ctrl+Num +"},
        {0x026C, L"Ctrl+Key108"},
        {0x026D, L"Ctrl+Num -"},
        {0x026E, L"Ctrl+Num ."},
        {0x026F, L"Ctrl+Num /"},
        {0x0279, L"Ctrl+F10"},
        {0x0290, L"Ctrl+NumLock"},
        {0x0291, L"Ctrl+ScrollLock"},
        {0x02BA, L"Ctrl+;"},
        {0x02BB, L"Ctrl+="},
        {0x02BC, L"Ctrl+,"},
        {0x02BD, L"Ctrl+-"},
        {0x02BE, L"Ctrl+."},
        {0x02BF, L"Ctrl+/"},
        {0x02C0, L"Ctrl+`"},
        {0x02DB, L"Ctrl+["},
        {0x02DC, L"Ctrl+\\"},
        {0x02DD, L"Ctrl+]"},
        {0x02DE, L"Ctrl+'"},
        {0x02FF, L"Ctrl+Key255"},
        {0x0300, L"Ctrl+Shift+Key0"},
        {0x0488, L"Alt+Key136"},
        {0x042F, L"Alt+Key47"},
    };
    for (const Case& c : cases) EXPECT_EQ(hkDescribe(c.word), c.text) << std::hex << c.word;
}

TEST(HotkeyText, ModifierFlags) {
    EXPECT_EQ(hkModifiers(0x0041), UINT(MOD_NOREPEAT));
    EXPECT_EQ(hkModifiers(0x0741), UINT(MOD_NOREPEAT | MOD_ALT | MOD_CONTROL | MOD_SHIFT));
    EXPECT_EQ(hkModifiers(0x0441), UINT(MOD_NOREPEAT | MOD_ALT));
}

class Hotkeys : public ShortcutTest {
protected:
    static std::vector<HotkeyAction> list(std::initializer_list<uint16_t> words) {
        std::vector<HotkeyAction> l;
        for (uint16_t w : words) l.push_back(HotkeyAction{w});
        return l;
    }
    static std::vector<uint16_t> words() {
        std::vector<uint16_t> w;
        for (auto& h : hotkeys) w.push_back(h.key);
        return w;
    }
};

TEST_F(Hotkeys, ZeroWordsKeepTheirIds) {
    std::vector<std::wstring> boxes;
    bool ok = false;
    boxes = withBoxes([&] { ok = registerHotkey(list({0, 0x0231})); });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(registeredIds, std::vector<int>{2});
    EXPECT_EQ(words(), (std::vector<uint16_t>{0, 0x0231}));
    EXPECT_FALSE(free(0x0231));
    // Registering again replaces, it does not add.
    EXPECT_TRUE(registerHotkey(list({0x0341, 0, 0x0231})));
    EXPECT_EQ(registeredIds, (std::vector<int>{1, 3}));
    EXPECT_TRUE(registerHotkey({}));
    EXPECT_TRUE(registeredIds.empty());
    EXPECT_TRUE(free(0x0231));
    EXPECT_TRUE(free(0x0341));
}

TEST_F(Hotkeys, InvalidListsAreRefusedBeforeAnythingIsReleased) {
    ASSERT_TRUE(registerHotkey(list({0x0341})));
    std::vector<uint16_t> thirtyThree(33, 0);
    thirtyThree[0] = 0x0342;
    std::vector<HotkeyAction> big;
    for (uint16_t w : thirtyThree) big.push_back(HotkeyAction{w});
    struct Case {
        std::vector<HotkeyAction> list;
        std::wstring message;
    } cases[] = {
        {big, L"Use at most 32 hotkeys."},
        {list({0x0342, 0x0041}), L"Every hotkey needs a key plus Ctrl, Shift or Alt: A"},
        {list({0x0300}), L"Every hotkey needs a key plus Ctrl, Shift or Alt: Ctrl+Shift+Key0"},
        {list({0x0341, 0, 0x0341}), L"Two actions use the same shortcut: Ctrl+Shift+A"},
    };
    for (const Case& c : cases) {
        bool ok = true;
        auto boxes = withBoxes([&] { ok = registerHotkey(c.list); });
        EXPECT_FALSE(ok);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], c.message);
        EXPECT_EQ(words(), std::vector<uint16_t>{0x0341});
        EXPECT_EQ(registeredIds, std::vector<int>{1});
        EXPECT_FALSE(free(0x0341));
    }
    big.pop_back();
    EXPECT_TRUE(registerHotkey(big)) << "32 entries, two zero words are no duplicates";
    EXPECT_EQ(registeredIds, std::vector<int>{1});
}

TEST_F(Hotkeys, ARefusalByWindowsRestoresThePreviousList) {
    ASSERT_TRUE(registerHotkey(list({0x0341, 0x0342})));
    ASSERT_TRUE(RegisterHotKey(other, 1, hkModifiers(0x0676), 0x76)); // Ctrl+Alt+F7 held elsewhere
    bool ok = true;
    auto boxes = withBoxes([&] { ok = registerHotkey(list({0x0374, 0x0375, 0x0676})); });
    EXPECT_FALSE(ok);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Could not register a shortcut. Another program may already be using it, or Windows reserves "
                        L"that key (for example Print Screen opens Snipping Tool on Windows 11). Turn that Windows "
                        L"setting off or choose another combination.");
    EXPECT_EQ(words(), (std::vector<uint16_t>{0x0341, 0x0342}));
    EXPECT_EQ(registeredIds, (std::vector<int>{1, 2}));
    EXPECT_FALSE(free(0x0341)) << "the old shortcuts work again";
    EXPECT_FALSE(free(0x0342));
    EXPECT_TRUE(free(0x0374)) << "what the refused pass took is released";
    EXPECT_TRUE(free(0x0375));

    // When the previous list is refused too (as at start-up), nothing stays registered.
    releaseHotkeys();
    hotkeys = list({0x0676});
    boxes = withBoxes([&] { ok = registerHotkey(hotkeys); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(registeredIds.empty());
    EXPECT_TRUE(free(0x0341));
}

// A list refused at start-up is accepted again without a box while it stays exactly as it was (saving and
// hiding the main window register it again); any change is registered all or nothing, and the unchanged
// list registers once the other holder lets go.
TEST_F(Hotkeys, AListRefusedAtStartUpIsKeptQuietlyWhileItIsUnchanged) {
    ASSERT_TRUE(RegisterHotKey(other, 1, hkModifiers(0x0341), 0x41)); // Ctrl+Shift+A held elsewhere
    hotkeys = list({0x0341});
    auto boxes = withBoxes([&] { EXPECT_FALSE(registerStartupHotkeys(hotkeys)); });
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(registeredIds.empty());

    boxes = withBoxes([&] { EXPECT_TRUE(registerHotkey(list({0x0341}))); });
    EXPECT_TRUE(boxes.empty()) << "the unchanged list";
    EXPECT_TRUE(registeredIds.empty());

    std::vector<HotkeyAction> otherAction = list({0x0341});
    otherAction[0].mode = ModeFullScreen;
    struct Case {
        const char* what;
        std::vector<HotkeyAction> list;
    } changes[] = {
        {"another action on the same keys", otherAction},
        {"another shortcut added", list({0x0341, 0x0342})},
    };
    for (const Case& c : changes) {
        SCOPED_TRACE(c.what);
        bool ok = true;
        boxes = withBoxes([&] { ok = registerHotkey(c.list); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(boxes.size(), 1u) << "a changed list is all or nothing";
        EXPECT_TRUE(hotkeys == list({0x0341})) << "mode " << hotkeys[0].mode;
        EXPECT_TRUE(registeredIds.empty());
        EXPECT_TRUE(free(0x0342));
    }

    UnregisterHotKey(other, 1);
    boxes = withBoxes([&] { EXPECT_TRUE(registerHotkey(hotkeys)); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(registeredIds, std::vector<int>{1}) << "registered once the shortcut is free";
    EXPECT_FALSE(free(0x0341));
}

// A list that fails the checks when loaded (a hand-edited file, the older INI) is reported once at
// start-up and nothing of it is registered. While it stays unchanged, registering it again (saving and
// hiding do) succeeds without a box and still registers nothing; a changed list is checked and registered
// as usual, and a refused change never puts the loaded list's shortcuts in place.
TEST_F(Hotkeys, AListInvalidAtStartUpIsKeptQuietlyAndNeverRegistered) {
    const std::vector<uint16_t> loaded{0x0342, 0x0041}; // Ctrl+Shift+B, and A without a modifier
    hotkeys = list({0x0342, 0x0041});
    auto boxes = withBoxes([&] { EXPECT_FALSE(registerStartupHotkeys(hotkeys)); });
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Every hotkey needs a key plus Ctrl, Shift or Alt: A"});
    EXPECT_TRUE(registeredIds.empty());

    boxes = withBoxes([&] { EXPECT_TRUE(registerHotkey(list({0x0342, 0x0041}))); });
    EXPECT_TRUE(boxes.empty()) << "the unchanged list";
    EXPECT_TRUE(registeredIds.empty());
    EXPECT_EQ(words(), loaded);

    ASSERT_TRUE(RegisterHotKey(other, 1, hkModifiers(0x0676), 0x76)); // Ctrl+Alt+F7 held elsewhere
    struct Case {
        const char *what;
        std::vector<HotkeyAction> list;
    } refusedChanges[] = {
        {"a change that is still invalid", list({0x0343, 0x0041})},
        {"a valid change that Windows refuses", list({0x0342, 0x0676})},
    };
    for (const Case &c : refusedChanges) {
        SCOPED_TRACE(c.what);
        bool ok = true;
        boxes = withBoxes([&] { ok = registerHotkey(c.list); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(boxes.size(), 1u);
        EXPECT_EQ(words(), loaded);
        EXPECT_TRUE(registeredIds.empty());
        EXPECT_TRUE(free(0x0342)) << "nothing of the loaded list is registered";
        EXPECT_TRUE(free(0x0041));
        boxes = withBoxes([&] { EXPECT_TRUE(registerHotkey(hotkeys)); });
        EXPECT_TRUE(boxes.empty()) << "the unchanged list is still kept quietly";
    }

    // A valid change is registered; from then on the loaded list is a change like any other.
    boxes = withBoxes([&] { EXPECT_TRUE(registerHotkey(list({0x0342, 0x0343}))); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(registeredIds, (std::vector<int>{1, 2}));
    boxes = withBoxes([&] { EXPECT_FALSE(registerHotkey(list({0x0342, 0x0041}))); });
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(words(), (std::vector<uint16_t>{0x0342, 0x0343}));
    EXPECT_EQ(registeredIds, (std::vector<int>{1, 2}));
}

TEST_F(Hotkeys, DestroyingTheWindowReleasesThem) {
    ASSERT_TRUE(registerHotkey(list({0x0341, 0x0233})));
    EXPECT_FALSE(free(0x0233));
    close();
    EXPECT_TRUE(registeredIds.empty());
    EXPECT_TRUE(free(0x0341));
    EXPECT_TRUE(free(0x0233));
}

TEST_F(Hotkeys, AHotkeyWhileTheFtpWindowIsOpenOnlyBringsItForward) {
    ShowWindow(mainWnd, SW_SHOW);
    SetForegroundWindow(mainWnd);
    HWND ftp = CreateWindowExW(0, L"STATIC", L"FTP", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                               nullptr, inst, nullptr);
    SetForegroundWindow(mainWnd);
    ASSERT_EQ(GetForegroundWindow(), mainWnd);
    ftpWnd = ftp;
    HotkeyAction region{0x0341, ModeRegion};
    hotkeys = {region}; // would open the capture editor without the FTP window
    SendMessageW(mainWnd, WM_HOTKEY, 1, 0);
    EXPECT_EQ(GetForegroundWindow(), ftp);
    EXPECT_EQ(findWindowOf(GetCurrentProcessId(), L"OrvaneEditor"), nullptr) << "no capture was started";
    ftpWnd = nullptr;
    DestroyWindow(ftp);
}
