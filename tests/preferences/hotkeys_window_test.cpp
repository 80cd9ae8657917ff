// The hotkeys window on the real main window: key input from the keyboard driver (SendInput), the
// checks of an automatic apply, what Windows has registered and what the settings file holds.
#include "preferences/hotkeyswindow.h"

#include "preferences_fixture.h"

#include <functional>

namespace {

HotkeyAction entry(uint16_t key, int mode = ModeRegion, bool local = true, bool upload = false,
                   int clipboard = ClipboardImage, bool edit = true) {
    return HotkeyAction{key, mode, local, upload, clipboard, edit};
}

bool same(const std::vector<HotkeyAction>& a, const std::vector<HotkeyAction>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].mode != b[i].mode || a[i].local != b[i].local ||
            a[i].upload != b[i].upload || a[i].clipboard != b[i].clipboard || a[i].edit != b[i].edit)
            return false;
    return true;
}

std::string describe(const std::vector<HotkeyAction>& list) {
    std::string text;
    for (const HotkeyAction& h : list)
        text += utf8(hkDescribe(h.key)) + " m" + std::to_string(h.mode) + (h.local ? " L" : "") +
                (h.upload ? " U" : "") + " c" + std::to_string(h.clipboard) + (h.edit ? " E" : "") + "; ";
    return text;
}

} // namespace

class HotkeysWindow : public PreferencesTest {
protected:
    void TearDown() override {
        if (hotkeysWnd) DestroyWindow(hotkeysWnd);
        PreferencesTest::TearDown();
    }

    // The list registered and saved before the window opens, as a start-up would leave it.
    void start(const std::vector<HotkeyAction>& list) {
        ASSERT_TRUE(registerHotkey(list));
        ASSERT_TRUE(persist());
    }
    void openWindow() {
        command(IdHotkeysButton);
        ASSERT_TRUE(hotkeysWnd);
        focus(hk(IdHkShortcut));
    }
    static HWND hk(int id) { return GetDlgItem(hotkeysWnd, id); }
    static void hkCommand(int id, int code) {
        SendMessageW(hotkeysWnd, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(hk(id)));
    }
    static void selectEntry(int index) {
        SendMessageW(hk(IdHkList), LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        hkCommand(IdHkList, LBN_SELCHANGE);
    }
    static void toggle(int id) {
        bool on = SendMessageW(hk(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
        SendMessageW(hk(id), BM_SETCHECK, on ? BST_UNCHECKED : BST_CHECKED, 0);
        hkCommand(id, BN_CLICKED);
    }
    static void choose(int id, int index) {
        SendMessageW(hk(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        hkCommand(id, CBN_SELCHANGE);
    }
    // A key press reaching the shortcut box with the modifiers of the word held in the key state.
    static void typeWord(uint16_t word) {
        BYTE state[256] = {};
        if (word & 0x100) state[VK_SHIFT] = 0x80;
        if (word & 0x200) state[VK_CONTROL] = 0x80;
        if (word & 0x400) state[VK_MENU] = 0x80;
        SetKeyboardState(state);
        SendMessageW(hk(IdHkShortcut), WM_KEYDOWN, word & 0xFF, 0);
        BYTE none[256] = {};
        SetKeyboardState(none);
    }
    std::vector<HotkeyAction> savedList() {
        nlohmann::json document;
        if (!parseSettingsText(readBytes(jsonPath), document) || !document.contains("hotkeys")) return {};
        return hotkeysFromJson(document["hotkeys"]);
    }
    // The live list, what Windows holds for it and the settings file all agree with the expected list.
    void expectApplied(const std::vector<HotkeyAction>& expected, const std::string& where) {
        EXPECT_TRUE(same(hotkeys, expected)) << where << ": live " << describe(hotkeys);
        EXPECT_TRUE(same(hkDraft, expected)) << where << ": draft " << describe(hkDraft);
        EXPECT_TRUE(same(savedList(), expected)) << where << ": file " << describe(savedList());
        for (const HotkeyAction& h : expected)
            if (h.key) {
                EXPECT_FALSE(free(h.key)) << where << ": " << utf8(hkDescribe(h.key)) << " is registered";
            }
    }
};

TEST(HotkeyItems, TwoLinesPerEntry) {
    const std::wstring dot = L"   \u2022   ";
    struct Case {
        HotkeyAction h;
        std::wstring first, second;
    } cases[] = {
        {entry(0x0341), L"Ctrl+Shift+A" + dot + L"Capture region", L"Save + Copy image" + dot + L"Edit before saving"},
        {entry(0x0441, ModeFullScreen, true, true, ClipboardLink, false), L"Alt+A" + dot + L"Capture full screen",
         L"Save + Upload + Copy link" + dot + L"Save immediately"},
        {entry(0x0642, ModeWindow, false, false, ClipboardNone), L"Ctrl+Alt+B" + dot + L"Capture window (click it)",
         L"No output" + dot + L"Edit before saving"},
        {entry(0x0248, ModeHistory, true, true, ClipboardLink), L"Ctrl+H" + dot + L"Open history",
         L"Opens the screenshot history window"},
        {entry(0x0248, 7), L"Ctrl+H" + dot + L"Open history", L"Save + Copy image" + dot + L"Edit before saving"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hkActionText(c.h), c.first);
        EXPECT_EQ(hkOutputsText(c.h), c.second);
    }
}

TEST_F(HotkeysWindow, OpensWithTheListAndAnEmptyForm) {
    start({entry(0x0341), entry(0x0348, ModeHistory)});
    openWindow();
    wchar_t title[64] = {};
    GetWindowTextW(hotkeysWnd, title, 64);
    EXPECT_STREQ(title, L"OrvaneShot - Hotkeys");
    EXPECT_EQ(GetWindow(hotkeysWnd, GW_OWNER), mainWnd);
    EXPECT_TRUE(IsWindowEnabled(mainWnd)) << "not modal";
    EXPECT_EQ(SendMessageW(hk(IdHkList), LB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(hk(IdHkList), LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(textOf(hk(IdHkShortcut)), HkShortcutPrompt);
    EXPECT_EQ(hkStatus, L"Select a hotkey to edit it, or add a new one. Changes save automatically.");
    EXPECT_EQ(GetFocus(), hk(IdHkShortcut));

    selectEntry(1);
    EXPECT_EQ(hkSelected, 1);
    EXPECT_EQ(textOf(hk(IdHkShortcut)), L"Ctrl+Shift+H");
    EXPECT_EQ(SendMessageW(hk(IdHkAction), CB_GETCURSEL, 0, 0), ModeHistory);
    EXPECT_FALSE(IsWindowEnabled(hk(IdHkEdit))) << "an open-history entry has no editor";
    EXPECT_EQ(hkStatus, L"Editing Ctrl+Shift+H. Changes save automatically.");
    std::string file = readBytes(jsonPath);

    HWND first = hotkeysWnd;
    command(IdNavHotkeys);
    EXPECT_EQ(hotkeysWnd, first) << "a second open brings the same window forward";
    EXPECT_EQ(readBytes(jsonPath), file) << "selecting applies nothing";
    SendMessageW(hotkeysWnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(hotkeysWnd, nullptr);
}

TEST_F(HotkeysWindow, ShortcutsFromTheKeyboard) {
    start({});
    openWindow();
    struct Case {
        const char* what;
        std::vector<WORD> keys;
        uint16_t word;            // 0: refused with the modifier box
        bool takenOnRelease;
    } cases[] = {
        {"Ctrl+Shift+S", {VK_CONTROL, VK_SHIFT, 'S'}, 0x0353, false},
        {"Alt+K", {VK_MENU, 'K'}, 0x044B, false},
        {"Ctrl+Alt+J", {VK_CONTROL, VK_MENU, 'J'}, 0x064A, false},
        // Only plain Alt+F4 is left to Windows to close the window; with Ctrl or Shift it is a shortcut.
        {"Ctrl+Alt+F4", {VK_CONTROL, VK_MENU, VK_F4}, 0x0673, false},
        {"Alt+Shift+F4", {VK_MENU, VK_SHIFT, VK_F4}, 0x0573, false},
        {"Q alone", {'Q'}, 0, false},
        {"Print Screen alone", {VK_SNAPSHOT}, 0, true},
        {"Ctrl+Print Screen", {VK_CONTROL, VK_SNAPSHOT}, 0x022C, true},
    };
    std::vector<HotkeyAction> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hkCommand(IdHkAdd, BN_CLICKED);
        ASSERT_EQ(hkStatus, L"New hotkey: press a shortcut and it saves itself.");
        focus(hk(IdHkShortcut));
        BoxWatcher boxes;
        keys(c.keys, true);
        uint16_t beforeRelease = hkCaptured;
        keys(c.keys, false);
        if (c.word == 0) {
            ASSERT_TRUE(boxes.waitFor(1));
            EXPECT_EQ(boxes.seen()[0].text, L"Add Ctrl, Shift or Alt to the shortcut.");
            EXPECT_EQ(boxes.seen()[0].owner, hotkeysWnd) << "the box of the shortcut box, over its window";
            EXPECT_EQ(hkCaptured, 0);
            EXPECT_EQ(textOf(hk(IdHkShortcut)), HkShortcutPrompt);
        } else {
            EXPECT_TRUE(boxes.texts().empty());
            EXPECT_EQ(beforeRelease, c.takenOnRelease ? 0 : c.word);
            EXPECT_EQ(hkCaptured, c.word);
            EXPECT_EQ(textOf(hk(IdHkShortcut)), hkDescribe(c.word));
            EXPECT_EQ(hkStatus, L"Saved automatically.");
            expected.push_back(entry(c.word));
            EXPECT_EQ(hkSelected, static_cast<int>(expected.size()) - 1);
        }
        expectApplied(expected, c.what);
    }

    // Backspace empties the box; the stored entry stays.
    std::string file = readBytes(jsonPath);
    focus(hk(IdHkShortcut));
    keys({VK_BACK}, true);
    keys({VK_BACK}, false);
    EXPECT_EQ(hkCaptured, 0);
    EXPECT_EQ(textOf(hk(IdHkShortcut)), HkShortcutPrompt);
    EXPECT_EQ(hkStatus, L"Press a shortcut for this entry.");
    EXPECT_EQ(readBytes(jsonPath), file);
    expectApplied(expected, "after Backspace");
}

TEST_F(HotkeysWindow, EveryChangeIsCheckedThenRegisteredAndSaved) {
    const std::wstring output = L"A capture hotkey needs at least one output: save locally, upload, or copy the image.";
    const std::wstring needsUrl = L"Copy link needs upload enabled and a public base URL in settings.";
    const std::wstring saved = L"Saved automatically.";
    const HotkeyAction a = entry(0x0341), b = entry(0x0342);
    std::vector<HotkeyAction> full;
    for (int i = 0; i < 26; ++i) full.push_back(entry(static_cast<uint16_t>(0x0341 + i)));
    for (int i = 0; i < 6; ++i) full.push_back(entry(static_cast<uint16_t>(0x0330 + i)));
    std::vector<HotkeyAction> fullEdited = full;
    fullEdited[5].key = 0x065A;

    using Step = std::function<void()>;
    struct Case {
        const char* what;
        std::vector<HotkeyAction> before;
        int method;
        const wchar_t* url;
        int select; // -1: Add new
        Step change;
        std::wstring status;
        std::vector<HotkeyAction> after;
    } cases[] = {
        {"capture copying the image without local save", {a}, ProviderFtp, L"", 0, [] { toggle(IdHkLocal); }, saved,
         {entry(0x0341, ModeRegion, false)}},
        {"then no output at all", {entry(0x0341, ModeRegion, false)}, ProviderFtp, L"", 0,
         [] { choose(IdHkClipboard, ClipboardNone); }, output, {entry(0x0341, ModeRegion, false)}},
        {"upload copying the link by FTP without a public URL", {entry(0x0341, ModeRegion, false, true)}, ProviderFtp,
         L"", 0, [] { choose(IdHkClipboard, ClipboardLink); }, needsUrl, {entry(0x0341, ModeRegion, false, true)}},
        {"the same with a cloud method", {entry(0x0341, ModeRegion, false, true)}, ProviderCloudinary, L"", 0,
         [] { choose(IdHkClipboard, ClipboardLink); }, saved,
         {entry(0x0341, ModeRegion, false, true, ClipboardLink)}},
        {"the same by FTP with a public URL", {entry(0x0341, ModeRegion, false, true)}, ProviderFtp,
         L"https://img.example.test/", 0, [] { choose(IdHkClipboard, ClipboardLink); }, saved,
         {entry(0x0341, ModeRegion, false, true, ClipboardLink)}},
        {"saving with the link but no upload, FTP", {a}, ProviderFtp, L"https://img.example.test/", 0,
         [] { choose(IdHkClipboard, ClipboardLink); }, needsUrl, {a}},
        {"history copying the link without upload, cloud", {entry(0x0348, ModeHistory)}, ProviderRotate, L"", 0,
         [] { choose(IdHkClipboard, ClipboardLink); }, L"Copy link needs upload enabled.",
         {entry(0x0348, ModeHistory)}},
        {"history with upload copying the link by FTP", {entry(0x0348, ModeHistory, true, true)}, ProviderFtp, L"", 0,
         [] { choose(IdHkClipboard, ClipboardLink); }, needsUrl, {entry(0x0348, ModeHistory, true, true)}},
        {"changing the action", {a}, ProviderFtp, L"", 0, [] { choose(IdHkAction, ModeWindow); }, saved,
         {entry(0x0341, ModeWindow)}},
        {"capturing without the editor", {a}, ProviderFtp, L"", 0, [] { toggle(IdHkEdit); }, saved,
         {entry(0x0341, ModeRegion, true, false, ClipboardImage, false)}},
        {"another entry's shortcut", {a, b}, ProviderFtp, L"", 1, [] { typeWord(0x0341); },
         L"That shortcut is already used by another entry.", {a, b}},
        {"the entry's own shortcut", {a, b}, ProviderFtp, L"", 1, [] { typeWord(0x0342); }, saved, {a, b}},
        {"a new shortcut for an entry", {a, b}, ProviderFtp, L"", 1, [] { typeWord(0x0343); }, saved,
         {a, entry(0x0343)}},
        {"a new entry", {a}, ProviderFtp, L"", -1, [] { typeWord(0x0345); }, saved, {a, entry(0x0345)}},
        {"a new entry before a shortcut", {a}, ProviderFtp, L"", -1, [] { toggle(IdHkUpload); },
         L"Press a shortcut in the box above first.", {a}},
        {"a 33rd entry", full, ProviderFtp, L"", -1, [] { typeWord(0x065A); }, L"Use at most 32 hotkeys.", full},
        {"editing one of 32", full, ProviderFtp, L"", 5, [] { typeWord(0x065A); }, saved, fullEdited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (hotkeysWnd) DestroyWindow(hotkeysWnd);
        s.upload_method = c.method;
        s.url = c.url;
        start(c.before);
        std::string file = readBytes(jsonPath);
        openWindow();
        if (c.select >= 0)
            selectEntry(c.select);
        else
            hkCommand(IdHkAdd, BN_CLICKED);
        auto boxes = withBoxes(c.change);
        EXPECT_TRUE(boxes.empty()) << utf8(boxes.empty() ? L"" : boxes[0]);
        EXPECT_EQ(hkStatus, c.status);
        expectApplied(c.after, c.what);
        if (c.status != saved) {
            EXPECT_EQ(readBytes(jsonPath), file) << "a refused change writes nothing";
        }
        for (const HotkeyAction& h : c.before) {
            bool kept = false;
            for (const HotkeyAction& k : c.after) kept = kept || k.key == h.key;
            if (!kept) {
                EXPECT_TRUE(free(h.key)) << utf8(hkDescribe(h.key)) << " was released";
            }
        }
    }
}

// The default shortcut is held by another program when start-up registers the list, so nothing is
// registered; every change in the window is then refused until the held shortcut is replaced, while the
// main window still saves the unchanged list without a word.
TEST_F(HotkeysWindow, AShortcutThatAnotherProgramHolds) {
    const std::wstring refused = L"Windows would not register that shortcut. Try another combination.";
    Program holder(windowsPath(HOLDER_EXE), L"341");
    ASSERT_TRUE(holder.started());
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, holder.pid());
    ASSERT_NE(process, nullptr);
    WaitForInputIdle(process, 15000); // it waits for messages once it holds the shortcut
    CloseHandle(process);
    ASSERT_FALSE(free(0x0341)) << "the other program holds Ctrl+Shift+A";
    const std::vector<HotkeyAction> loaded = {entry(0x0341), entry(0x0348, ModeHistory)};
    hotkeys = loaded;
    ASSERT_TRUE(persist());
    auto startup = withBoxes([] { EXPECT_FALSE(registerStartupHotkeys(hotkeys)); });
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0].rfind(L"Could not register a shortcut.", 0), 0u);
    EXPECT_TRUE(registeredIds.empty());

    openWindow();
    std::string file = readBytes(jsonPath);
    // Changes to the free entry that keep every shortcut, and its own shortcut pressed again: Windows
    // would take none of the list.
    using Step = std::function<void()>;
    struct Case {
        const char* what;
        Step change;
        size_t boxes;
    } cases[] = {
        {"an output of the free entry", [] { toggle(IdHkUpload); }, 1},
        {"the action of the free entry", [] { choose(IdHkAction, ModeFullScreen); }, 1},
        {"the free entry's own shortcut again, from the keyboard",
         [this] {
             keys({VK_CONTROL, VK_SHIFT, 'H'}, true);
             keys({VK_CONTROL, VK_SHIFT, 'H'}, false);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        selectEntry(1);
        focus(hk(IdHkShortcut));
        auto boxes = withBoxes(c.change);
        EXPECT_EQ(boxes.size(), c.boxes);
        if (c.boxes && !boxes.empty()) {
            EXPECT_EQ(boxes[0].rfind(L"Could not register a shortcut.", 0), 0u);
        }
        EXPECT_EQ(hkStatus, refused);
        EXPECT_EQ(readBytes(jsonPath), file);
        EXPECT_TRUE(same(hotkeys, loaded)) << describe(hotkeys);
        EXPECT_TRUE(same(hkDraft, loaded)) << describe(hkDraft);
        EXPECT_TRUE(registeredIds.empty());
        EXPECT_TRUE(free(0x0348)) << "nothing is registered";
    }

    // Saving the main window keeps the unchanged list without a box.
    EXPECT_TRUE(save().empty());
    EXPECT_EQ(settingsStatus, L"Settings saved.");
    EXPECT_TRUE(same(savedList(), loaded)) << describe(savedList());

    // A new shortcut for the held entry applies the whole list.
    selectEntry(0);
    auto boxes = withBoxes([] { typeWord(0x0353); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(hkStatus, L"Saved automatically.");
    expectApplied({entry(0x0353), entry(0x0348, ModeHistory)}, "the held shortcut replaced");

    // From now on the list held at start-up is a change like any other: taking it back is refused.
    file = readBytes(jsonPath);
    boxes = withBoxes([] { typeWord(0x0341); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(hkStatus, refused);
    EXPECT_EQ(readBytes(jsonPath), file);
    expectApplied({entry(0x0353), entry(0x0348, ModeHistory)}, "the earlier list registered again");

    // A new entry on a combination another window holds is refused the same way.
    ASSERT_TRUE(RegisterHotKey(other, 2, hkModifiers(0x0349), 'I'));
    hkCommand(IdHkAdd, BN_CLICKED);
    boxes = withBoxes([] { typeWord(0x0349); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(hkStatus, refused);
    EXPECT_EQ(readBytes(jsonPath), file);
    expectApplied({entry(0x0353), entry(0x0348, ModeHistory)}, "a held new entry");
}

// Alt+F4 in the shortcut box closes the window, as everywhere else, and takes nothing.
TEST_F(HotkeysWindow, AltF4ClosesTheWindowAndTakesNothing) {
    start({entry(0x0341)});
    std::string file = readBytes(jsonPath);
    openWindow();
    ASSERT_EQ(GetFocus(), hk(IdHkShortcut));
    auto boxes = withBoxes([this] {
        keys({VK_MENU, VK_F4}, true);
        keys({VK_MENU, VK_F4}, false);
    });
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(pumpUntil([] { return hotkeysWnd == nullptr; }, 5000)) << "the window is closed";
    EXPECT_EQ(readBytes(jsonPath), file);
    EXPECT_TRUE(same(hotkeys, {entry(0x0341)})) << describe(hotkeys);
    EXPECT_EQ(registeredIds, std::vector<int>{1});
    EXPECT_FALSE(free(0x0341));
    EXPECT_TRUE(free(0x0473)) << "Alt+F4 is left to Windows";
}

// Modifier keys alone make no shortcut, the Windows keys among them.
TEST_F(HotkeysWindow, ModifierKeysAloneAreNoShortcut) {
    start({entry(0x0341)});
    std::string file = readBytes(jsonPath);
    openWindow();
    struct Case {
        const char* what;
        std::vector<WORD> keys;
    } cases[] = {
        {"Ctrl then the left Windows key", {VK_CONTROL, VK_LWIN}},
        {"Ctrl then the right Windows key", {VK_CONTROL, VK_RWIN}},
        {"Shift then the left Windows key", {VK_SHIFT, VK_LWIN}},
        {"the right Windows key alone", {VK_RWIN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hkCommand(IdHkAdd, BN_CLICKED);
        focus(hk(IdHkShortcut));
        auto boxes = withBoxes([&] {
            keys(c.keys, true);
            keys(c.keys, false);
        });
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(hkCaptured, 0);
        EXPECT_EQ(textOf(hk(IdHkShortcut)), HkShortcutPrompt);
        EXPECT_EQ(readBytes(jsonPath), file);
        expectApplied({entry(0x0341)}, c.what);
    }
}

TEST_F(HotkeysWindow, RemovingByButtonAndByDelete) {
    start({entry(0x0341), entry(0x0342), entry(0x0343)});
    openWindow();
    hkCommand(IdHkRemove, BN_CLICKED);
    EXPECT_EQ(hkStatus, L"Select a hotkey to remove.");
    expectApplied({entry(0x0341), entry(0x0342), entry(0x0343)}, "nothing selected");

    selectEntry(1);
    hkCommand(IdHkRemove, BN_CLICKED);
    EXPECT_EQ(hkStatus, L"Hotkey removed. Changes save automatically.");
    EXPECT_EQ(hkSelected, -1);
    EXPECT_EQ(textOf(hk(IdHkShortcut)), HkShortcutPrompt);
    EXPECT_EQ(SendMessageW(hk(IdHkList), LB_GETCOUNT, 0, 0), 2);
    expectApplied({entry(0x0341), entry(0x0343)}, "by the button");
    EXPECT_TRUE(free(0x0342));

    // Delete in the list, from the keyboard, without confirmation.
    selectEntry(0);
    focus(hk(IdHkList));
    auto boxes = withBoxes([this] {
        keys({VK_DELETE}, true);
        keys({VK_DELETE}, false);
    });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(hkStatus, L"Hotkey removed. Changes save automatically.");
    expectApplied({entry(0x0343)}, "by Delete");
    EXPECT_TRUE(free(0x0341));
}

TEST_F(HotkeysWindow, AnUnwritableSettingsFile) {
    const std::wstring failure = L"Could not save OrvaneShot.json. Check that the application folder is writable; your "
                                 L"previous file has been preserved.";
    start({entry(0x0341), entry(0x0342)});
    std::string file = readBytes(jsonPath);
    openWindow();
    // The file is replaced through a temporary file beside it, which another program holds open.
    HANDLE held = CreateFileW((jsonPath + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    hkCommand(IdHkAdd, BN_CLICKED);
    auto boxes = withBoxes([] { typeWord(0x0345); });
    EXPECT_EQ(boxes, std::vector<std::wstring>{failure});
    EXPECT_EQ(hkStatus, L"Applied, but OrvaneShot.json could not be saved.");
    EXPECT_TRUE(same(hotkeys, {entry(0x0341), entry(0x0342), entry(0x0345)}));
    EXPECT_FALSE(free(0x0345)) << "the shortcut works although the file was not written";
    EXPECT_EQ(SendMessageW(hk(IdHkList), LB_GETCOUNT, 0, 0), 3) << "and the list shows it";
    EXPECT_EQ(SendMessageW(hk(IdHkList), LB_GETCURSEL, 0, 0), 2);

    selectEntry(0);
    boxes = withBoxes([] { hkCommand(IdHkRemove, BN_CLICKED); });
    EXPECT_EQ(boxes, std::vector<std::wstring>{failure});
    EXPECT_EQ(hkStatus, L"Removed, but OrvaneShot.json could not be saved.");
    EXPECT_TRUE(same(hotkeys, {entry(0x0342), entry(0x0345)}));
    EXPECT_TRUE(free(0x0341));
    EXPECT_EQ(readBytes(jsonPath), file);

    CloseHandle(held);
    selectEntry(0);
    toggle(IdHkEdit);
    EXPECT_EQ(hkStatus, L"Saved automatically.");
    expectApplied({entry(0x0342, ModeRegion, true, false, ClipboardImage, false), entry(0x0345)}, "written again");
}

TEST_F(HotkeysWindow, ARegisteredShortcutPressedInTheBoxIsTakenAsTyped) {
    start({entry(0x0341), entry(0x0342)});
    openWindow();
    // Windows hands a registered combination to the main window as WM_HOTKEY, never to the box.
    hkCommand(IdHkAdd, BN_CLICKED);
    focus(hk(IdHkShortcut));
    keys({VK_CONTROL, VK_SHIFT, 'A'}, true);
    keys({VK_CONTROL, VK_SHIFT, 'A'}, false);
    EXPECT_EQ(hkCaptured, 0x0341);
    EXPECT_EQ(hkStatus, L"That shortcut is already used by another entry.");
    EXPECT_EQ(editorWnd, nullptr) << "no capture started";
    expectApplied({entry(0x0341), entry(0x0342)}, "refused as a duplicate");

    selectEntry(1);
    focus(hk(IdHkShortcut));
    keys({VK_CONTROL, VK_SHIFT, 'B'}, true);
    keys({VK_CONTROL, VK_SHIFT, 'B'}, false);
    EXPECT_EQ(hkStatus, L"Saved automatically.") << "the entry's own shortcut again";
    EXPECT_EQ(editorWnd, nullptr);
    expectApplied({entry(0x0341), entry(0x0342)}, "own shortcut");
}
