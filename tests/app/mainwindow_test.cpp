/*
 * Tests drive the main window through its real Win32 controls. They type into the Capture and
 * Settings pages, send commands, hotkeys and tray messages, and then check the Settings value s,
 * the file at jsonPath, the status line and the message boxes collected by save or withBoxes. The
 * tests share state such as mainWnd, s, hotkeys, uploadMode and editorWnd, so some of them close
 * and reopen the window or reset a flag before they finish. A modal popup menu or folder dialog
 * blocks the thread that opens it. MenuChoice and DialogAnswer therefore run on a second thread
 * and answer it by posting keys or clicks.
 */
#include "mainwindow_fixture.h"

#include "capture/editor.h"
#include "history/database.h"

// Reads WS_VISIBLE from the control's own style instead of calling IsWindowVisible. A control can
// then count as shown while mainWnd itself is hidden, as it is when the page-switch test begins.
static bool shown(HWND c) { return GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE; }

// GetWindowRect gives screen coordinates. MapWindowPoints turns both corners, with the RECT read
// as two POINTs, into mainWnd's client coordinates, so expected positions do not depend on where
// the window sits on screen.
static RECT placeOf(HWND c) {
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, mainWnd, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

TEST_F(MainWindowTest, CreatesBothPagesAndSwitchesBetweenThem) {
    ASSERT_EQ(homeControls.size(), 6u);
    ASSERT_EQ(settingsControls.size(), 35u);
    const int homeIds[] = {100, 169, 131, 132, 143, 219};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(GetDlgCtrlID(homeControls[i]), homeIds[i]);
    // The controls with identifiers, in creation order.
    std::vector<int> ids;
    // Ids of 0 and 0xFFFF count as having no identifier, so unnumbered controls drop out. Only 24
    // of the 35 settings controls are compared, in the order they were created.
    for (HWND c : settingsControls)
        if (int id = GetDlgCtrlID(c); id > 0 && id != 0xFFFF) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<int>{103, 104, 114, 174, 175, 188, 223, 130, 116, 117, 155, 156, 107, 187, 193, 194,
                                     105, 106, 192, 164, 165, 166, 167, 101}));
    // Only the Save button's left, top and right edges are pinned; its bottom is not checked.
    RECT save = placeOf(item(IdSaveSettings));
    EXPECT_EQ(save.left, 746);
    EXPECT_EQ(save.top, 682);
    EXPECT_EQ(save.right, 876);

    EXPECT_EQ(appPage, PageCapture);
    for (HWND c : homeControls) EXPECT_TRUE(shown(c));
    for (HWND c : settingsControls) EXPECT_FALSE(shown(c));
    // Ids 170 to 173 and 102 appear in neither the six home ids nor the settings ids above. Their
    // visibility on the Capture page is therefore checked one by one.
    for (int id : {170, 171, 172, 173, 102}) EXPECT_TRUE(shown(item(id))) << id;

    command(IdNavSettings);
    EXPECT_EQ(appPage, PageSettings);
    for (HWND c : homeControls) EXPECT_FALSE(shown(c));
    for (HWND c : settingsControls) EXPECT_TRUE(shown(c));

    setText(IdQuality, L"55"); // unsaved edits survive a page switch
    command(IdNavCapture);
    EXPECT_EQ(appPage, PageCapture);
    for (HWND c : settingsControls) EXPECT_FALSE(shown(c));
    EXPECT_EQ(val(item(IdQuality)), L"55");

    // The window starts hidden. The tray's Settings command must switch the page, show the window
    // and put keyboard focus on the format box.
    EXPECT_FALSE(IsWindowVisible(mainWnd));
    command(IdTraySettings);
    EXPECT_EQ(appPage, PageSettings);
    EXPECT_TRUE(IsWindowVisible(mainWnd));
    EXPECT_EQ(GetFocus(), item(IdFormat));
}

TEST_F(MainWindowTest, ControlsShowTheSettings) {
    // The window is closed and rebuilt from a fresh Settings holding the values below, so the page
    // has to fill its controls from s when it is created.
    close();
    s = Settings{};
    s.format = FormatWebp;
    s.quality = 77;
    s.clipboard = ClipboardLink;
    // A value of 9 is outside the box's five items. The check below expects it clamped to the last
    // item, 4, not refused.
    s.upload_method = 9;
    // With dark_theme false the theme box shows item 1, so item 1 is the light choice; the theme
    // test below relies on the same mapping.
    s.dark_theme = false;
    s.upload = true;
    s.folder = L"C:\\Shots";
    s.host = L"ftp.example.test";
    s.user = L"ann";
    s.port = 2121;
    s.plain_ftp = true;
    s.startup = false;
    s.hide_button_capture = true;
    s.name_template = L"{name}-{yyyy}";
    open(96, false);
    auto sel = [](int id) { return SendMessageW(item(id), CB_GETCURSEL, 0, 0); };
    auto checked = [](int id) { return SendMessageW(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; };
    EXPECT_EQ(sel(IdFormat), 2);
    EXPECT_EQ(val(item(IdQuality)), L"77");
    EXPECT_EQ(sel(IdClipboard), 2);
    EXPECT_EQ(sel(IdUploadMethod), 4) << "limited to 0..4";
    EXPECT_EQ(sel(IdTheme), 1);
    EXPECT_TRUE(checked(IdUpload));
    EXPECT_FALSE(checked(IdStartup));
    EXPECT_TRUE(checked(IdHideForCapture));
    EXPECT_EQ(val(item(IdFolder)), L"C:\\Shots");
    // The account line joins the user, host:port and the transport. Each part is separated by two
    // spaces, a bullet (U+2022) and two spaces, and plain_ftp gives "Plain FTP".
    EXPECT_EQ(val(item(IdFtpSummary)), L"ann  \u2022  ftp.example.test:2121  \u2022  Plain FTP");
    std::wstring preview = val(item(IdNamePreview));
    // Only the prefix and the extension are checked, because the date in the middle of the preview
    // comes from the clock.
    EXPECT_EQ(preview.rfind(L"Example: Shot-20", 0), 0u) << std::string(preview.begin(), preview.end());
    EXPECT_EQ(preview.substr(preview.size() - 5), L".webp");

    // The sample follows the format box and an emptied template falls back to the default.
    select(IdFormat, 1);
    // The CBN_SELCHANGE notification is sent after the selection so the new format reaches the
    // preview, as it would after a user's pick.
    command(IdFormat, CBN_SELCHANGE);
    setText(IdNameTemplate, L"");
    preview = val(item(IdNamePreview));
    EXPECT_EQ(preview.rfind(L"Example: Shot_20", 0), 0u);
    EXPECT_EQ(preview.substr(preview.size() - 4), L".jpg");
    // Only lengths are compared, so the sample string's digits need not match today's date; the
    // default template's output must be exactly as wide as the sample.
    EXPECT_EQ(preview.size(), std::wstring(L"Example: Shot_20240101_120000_000.jpg").size());

    // Choosing an upload method leaves the account line alone.
    select(IdUploadMethod, 1);
    command(IdUploadMethod, CBN_SELCHANGE);
    EXPECT_EQ(val(item(IdFtpSummary)), L"ann  \u2022  ftp.example.test:2121  \u2022  Plain FTP");
}

// A default Settings has no host and gives the no-account text. With only a host set, the missing
// user is named, and the unset port and transport show as 21 and FTPS.
TEST(FtpSummary, DescribesTheAccount) {
    Settings a;
    EXPECT_EQ(ftpSummary(a), L"No FTP account set.");
    a.host = L"h";
    EXPECT_EQ(ftpSummary(a), L"Username missing  \u2022  h:21  \u2022  FTPS");
}

// parseQuality must accept only whole decimal numbers from 1 to 100. A leading zero passes ("050"
// gives 50), while a sign, a space, a trailing letter, empty text and a 20-digit number too big
// for int all fail. After a failure q is not checked.
TEST(Quality, AcceptsOnlyOneToAHundred) {
    struct Case {
        const wchar_t* text;
        // 0 can stand for refused because 0 itself is never a valid quality.
        int expected; // 0: refused
    } cases[] = {{L"1", 1}, {L"100", 100}, {L"050", 50}, {L"0", 0}, {L"101", 0}, {L"", 0},
                 {L"5a", 0}, {L"-5", 0}, {L" 5", 0}, {L"99999999999999999999", 0}};
    for (const Case& c : cases) {
        int q = -1;
        bool ok = parseQuality(c.text, q);
        EXPECT_EQ(ok, c.expected != 0) << std::string(c.text, c.text + wcslen(c.text));
        if (ok) {
            EXPECT_EQ(q, c.expected);
        }
    }
}

// Each case makes the page invalid in exactly one way. The save must show one box with that case's
// message, leave s equal to its snapshot, keep the typed text on the page, leave the status line
// alone and write no file.
TEST_F(MainWindowTest, EveryRefusedSaveShowsItsMessageAndLeavesTheSettings) {
    const std::wstring ftpLink = L"Copy link requires FTP upload and a public base URL.";
    struct Case {
        const wchar_t* quality;
        bool local, upload;
        const wchar_t* folder;
        int clipboard, method;
        const wchar_t *host, *user, *url;
        std::wstring message;
    } cases[] = {
        {L"0", true, false, L"C:\\x", 1, 4, L"", L"", L"", L"JPEG quality must be between 1 and 100."},
        {L"101", true, false, L"C:\\x", 1, 4, L"", L"", L"", L"JPEG quality must be between 1 and 100."},
        {L"9x", true, false, L"C:\\x", 1, 4, L"", L"", L"", L"JPEG quality must be between 1 and 100."},
        {L"", true, false, L"C:\\x", 1, 4, L"", L"", L"", L"JPEG quality must be between 1 and 100."},
        {L"90", true, false, L"", 1, 4, L"", L"", L"", L"Choose a local folder."},
        {L"90", true, false, L"C:\\x", 2, 1, L"", L"", L"", L"Copy link requires upload enabled."},
        {L"90", true, false, L"C:\\x", 2, 0, L"h", L"u", L"http://x", ftpLink},
        {L"90", false, false, L"", 0, 4, L"", L"", L"", L"Select local save, upload, or image clipboard."},
        {L"90", false, true, L"", 1, 0, L"", L"u", L"",
         L"Open FTP settings and enter a host and username, or choose a cloud provider."},
        {L"90", false, true, L"", 1, 0, L"h", L"", L"",
         L"Open FTP settings and enter a host and username, or choose a cloud provider."},
        {L"90", false, true, L"", 2, 0, L"h", L"u", L"", ftpLink},
    };
    command(IdNavSettings);
    s.quality = 42;
    std::string before;
    for (const Case& c : cases) {
        // The account fields are set on s directly, not through the page, and before the snapshot,
        // so the rollback check also covers them. With clipboard 2, the link choice, method 0
        // gives the FTP link message whether upload is off or the URL is empty. With method 1 and
        // upload off, the shorter "requires upload enabled" message is shown instead.
        s.host = c.host;
        s.user = c.user;
        s.url = c.url;
        before = snapshot();
        setText(IdQuality, c.quality);
        setCheck(IdLocal, c.local);
        setCheck(IdUpload, c.upload);
        setText(IdFolder, c.folder);
        select(IdClipboard, c.clipboard);
        select(IdUploadMethod, c.method);
        setCheck(IdSound, false);
        // save returns the text of every box shown during the save; an empty result means it
        // succeeded.
        auto boxes = save();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], c.message);
        EXPECT_EQ(snapshot(), before) << "s is rolled back";
        EXPECT_EQ(val(item(IdQuality)), c.quality) << "the page keeps what was entered";
        EXPECT_EQ(settingsStatus, L"Settings are saved beside the app.");
        EXPECT_FALSE(fileExists(jsonPath));
    }
}

// Each case is a valid combination. After it, s must hold the page's values, an emptied template
// must become DefaultNameTemplate, and the file must hold the quality, the template and
// has_position.
TEST_F(MainWindowTest, AValidSaveWritesThePageAndTheStatusLine) {
    command(IdNavSettings);
    struct Case {
        bool local, upload;
        int clipboard, method;
        const wchar_t* quality;
    } cases[] = {
        {false, false, 1, 4, L"1"},   // clipboard only
        {true, false, 0, 4, L"100"},  // local only
        {false, true, 2, 0, L"64"},   // FTP with a link and a public URL
        {false, true, 2, 3, L"7"},    // a cloud store with a link
    };
    // The comma operator sets all three account fields in one statement. They are set once, before
    // the loop, so the FTP and cloud link cases pass the account and URL checks.
    s.host = L"h", s.user = L"u", s.url = L"https://x";
    for (const Case& c : cases) {
        setCheck(IdLocal, c.local);
        setCheck(IdUpload, c.upload);
        select(IdClipboard, c.clipboard);
        select(IdUploadMethod, c.method);
        setText(IdQuality, c.quality);
        setText(IdNameTemplate, L"");
        // A marker status proves that the save below rewrote the line rather than leaving an old
        // "Settings saved.".
        settingsStatus = L"before";
        EXPECT_TRUE(save().empty());
        EXPECT_EQ(settingsStatus, L"Settings saved.");
        EXPECT_EQ(s.local, c.local);
        EXPECT_EQ(s.upload, c.upload);
        EXPECT_EQ(s.clipboard, c.clipboard);
        EXPECT_EQ(s.upload_method, c.method);
        EXPECT_EQ(std::to_wstring(s.quality), c.quality);
        EXPECT_EQ(s.name_template, DefaultNameTemplate);
        std::string file = readBytes(jsonPath);
        // The raw JSON is searched for exact key and value spellings, including the space after
        // the colon and the trailing comma. A change in the writer's spacing breaks these checks.
        EXPECT_NE(file.find("\"quality\": " + std::to_string(s.quality) + ","), std::string::npos);
        EXPECT_NE(file.find("\"name_template\": \"Shot_{yyyy}{MM}{dd}_{HH}{mm}{ss}_{fff}\""), std::string::npos);
        EXPECT_NE(file.find("\"has_position\": true"), std::string::npos) << "the position is saved with it";
    }
}

TEST_F(MainWindowTest, AFailedWriteOrRefusedHotkeysRollBack) {
    command(IdNavSettings);
    s.quality = 42;
    std::string before = snapshot();
    // jsonPath now points into a folder that does not exist, so the write fails. The quality of 80
    // typed next must not reach s.
    jsonPath = dir.file(L"missing\\OrvaneShot.json");
    setText(IdQuality, L"80");
    auto boxes = save();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Could not save OrvaneShot.json. Check that the application folder is writable; your previous "
                        L"file has been preserved.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(settingsStatus, L"Settings are saved beside the app.");

    // Another window holds the shortcut the list wants: both registrations are refused.
    jsonPath = dir.file(L"OrvaneShot.json");
    // A hidden popup in this process registers the combination first under its own id 7. The main
    // window's registration of the same shortcut is then refused.
    HWND other = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst, nullptr);
    ASSERT_TRUE(RegisterHotKey(other, 7, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 0x78));
    // One hotkey entry. The refused save shows two boxes, the first starting with the shortcut
    // message, and must leave s, the missing file and the empty registeredIds as they were.
    hotkeys = {HotkeyAction{0x0378}};
    before = snapshot();
    boxes = save();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].rfind(L"Could not register a shortcut.", 0), 0u);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fileExists(jsonPath));
    EXPECT_TRUE(registeredIds.empty());

    // Once the other window gives the key back, the same save succeeds and registers id 1 for the
    // single entry. The 80 typed before both refused saves is still on the page and is taken.
    UnregisterHotKey(other, 7);
    DestroyWindow(other);
    EXPECT_TRUE(save().empty());
    EXPECT_EQ(registeredIds, std::vector<int>{1});
    EXPECT_EQ(s.quality, 80);
}

// darkTheme is what is drawn now and s.dark_theme is the stored choice. Picking theme item 1 turns
// the preview light at once while s still says dark. A refused save keeps both as they are, and
// only a successful save copies the choice into s.
TEST_F(MainWindowTest, ThemeBoxPreviewsAtOnceAndIsSavedOnlyBySaving) {
    command(IdNavSettings);
    select(IdTheme, 1);
    command(IdTheme, CBN_SELCHANGE);
    EXPECT_FALSE(darkTheme);
    EXPECT_TRUE(s.dark_theme);
    setText(IdQuality, L"0");
    save();
    EXPECT_FALSE(darkTheme) << "a failed save keeps the preview";
    EXPECT_TRUE(s.dark_theme);
    setText(IdQuality, L"90");
    EXPECT_TRUE(save().empty());
    EXPECT_FALSE(s.dark_theme);
    EXPECT_FALSE(darkTheme);
}

// Show-result and result-buttons changes go into s as soon as they are clicked but wait for a save
// to be written. The hide-for-capture box writes the file straight away.
TEST_F(MainWindowTest, ResultOptionsActAtOnceAndTheHideBoxWritesAtOnce) {
    setCheck(IdShowResult, true);
    command(IdShowResult, BN_CLICKED);
    EXPECT_TRUE(s.show_result_popup);
    select(IdResultButtons, 2);
    command(IdResultButtons, CBN_SELCHANGE);
    EXPECT_EQ(s.result_buttons, 2);
    EXPECT_FALSE(fileExists(jsonPath)) << "written only by the next save";

    setCheck(IdHideForCapture, true);
    command(IdHideForCapture, BN_CLICKED);
    EXPECT_TRUE(s.hide_button_capture);
    EXPECT_NE(readBytes(jsonPath).find("\"hide_button_capture\": true"), std::string::npos);
}

TEST_F(MainWindowTest, HidingSavesFirstAndStaysWhenTheSaveFails) {
    struct Trigger {
        UINT msg;
        WPARAM wParam;
        const char* what;
    } triggers[] = {
        {WM_CLOSE, 0, "close box"},
        {WM_SYSCOMMAND, SC_MINIMIZE | 2, "minimise from the system menu"},
        {WM_COMMAND, IdHideToTray, "Hide to tray"},
    };
    // Each trigger is tried twice, first with an invalid quality that must block the hide, then
    // with a valid one. SC_MINIMIZE is sent with a low bit set, because Windows reserves the four
    // low bits of a WM_SYSCOMMAND wParam, so the handler must mask them off to see the minimise.
    for (const Trigger& t : triggers) {
        // The file is deleted first so the fileExists check below proves that this trigger wrote
        // it.
        DeleteFileW(jsonPath.c_str());
        ShowWindow(mainWnd, SW_SHOW);
        setText(IdQuality, L"0");
        auto boxes = withBoxes([&] { SendMessageW(mainWnd, t.msg, t.wParam, 0); });
        ASSERT_EQ(boxes.size(), 1u) << t.what;
        EXPECT_EQ(boxes[0], L"JPEG quality must be between 1 and 100.");
        EXPECT_TRUE(IsWindowVisible(mainWnd)) << t.what;
        setText(IdQuality, L"90");
        EXPECT_TRUE(withBoxes([&] { SendMessageW(mainWnd, t.msg, t.wParam, 0); }).empty());
        EXPECT_FALSE(IsWindowVisible(mainWnd)) << t.what;
        // Hiding must not destroy the window; it stays alive for the tray to bring it back.
        EXPECT_TRUE(IsWindow(mainWnd));
        EXPECT_TRUE(fileExists(jsonPath)) << t.what;
    }
    // Any other minimise hides without saving.
    DeleteFileW(jsonPath.c_str());
    ShowWindow(mainWnd, SW_SHOW);
    // A WM_SIZE minimise is none of the three triggers above. It hides the window but writes no
    // file.
    SendMessageW(mainWnd, WM_SIZE, SIZE_MINIMIZED, 0);
    EXPECT_FALSE(IsWindowVisible(mainWnd));
    EXPECT_FALSE(fileExists(jsonPath));

    // The tray icon's double-click brings it back.
    SendMessageW(mainWnd, WM_APP_TRAY, 1, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(IsWindowVisible(mainWnd));
}

TEST_F(MainWindowTest, ExitWaitsForTransfersAndSavesFirst) {
    ShowWindow(mainWnd, SW_SHOW);
    // While a transfer is counted, exit is refused with a box, the window survives and nothing is
    // written. The count is cleared before the next step.
    activeUploads = 1;
    auto boxes = withBoxes([] { command(IdTrayExit); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Please wait for the transfer or update check to finish before exiting.");
    EXPECT_TRUE(IsWindow(mainWnd));
    EXPECT_FALSE(fileExists(jsonPath));
    activeUploads = 0;

    setText(IdQuality, L"0");
    boxes = withBoxes([] { command(IdTrayExit); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"JPEG quality must be between 1 and 100.");
    // With the window shown, exit saves the page first, so an invalid quality stops the exit at
    // its box.
    EXPECT_TRUE(IsWindow(mainWnd)) << "a visible window validates its page first";

    // A hidden window saves s as it is, without reading the page.
    ShowWindow(mainWnd, SW_HIDE);
    s.quality = 33;
    // The handle is copied before exit so that IsWindow can then show this very window was
    // destroyed.
    HWND w = mainWnd;
    EXPECT_TRUE(withBoxes([] { command(IdTrayExit); }).empty());
    EXPECT_FALSE(IsWindow(w));
    EXPECT_NE(readBytes(jsonPath).find("\"quality\": 33,"), std::string::npos);
}

TEST_F(MainWindowTest, ExitInAnUploadRunWritesNothing) {
    // In an upload run, exit destroys the window without writing settings. uploadMode is cleared
    // afterwards because later tests share it.
    uploadMode = true;
    HWND w = mainWnd;
    EXPECT_TRUE(withBoxes([] { command(IdTrayExit); }).empty());
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(fileExists(jsonPath));
    uploadMode = false;
}

TEST_F(MainWindowTest, SavePositionTakesTheOuterRectangle) {
    // savePosition stores the outer rectangle's top-left, so moving by 140,90 must read back as
    // 140,90. In upload mode or with no window it leaves has_position alone.
    SetWindowPos(mainWnd, nullptr, 140, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    savePosition(mainWnd);
    EXPECT_TRUE(s.has_position);
    EXPECT_EQ(s.window_x, 140);
    EXPECT_EQ(s.window_y, 90);

    s.has_position = false;
    uploadMode = true;
    savePosition(mainWnd);
    EXPECT_FALSE(s.has_position);
    uploadMode = false;
    savePosition(nullptr);
    EXPECT_FALSE(s.has_position);
}

TEST_F(MainWindowTest, ACaptureButtonSavesFirstAndShowsTheWindowAgain) {
    ShowWindow(mainWnd, SW_SHOW);
    // An invalid page stops a capture button before anything is hidden.
    setText(IdQuality, L"0");
    auto boxes = withBoxes([] { command(IdCaptureRegion); });
    ASSERT_EQ(boxes.size(), 1u) << "no capture without a valid page";
    EXPECT_FALSE(mainHiddenForCapture);

    setText(IdQuality, L"90");
    setCheck(IdHideForCapture, true);
    // A valid page is saved first: the file appears, hide_button_capture is taken from the checked
    // box and the position is stored. The main window is then hidden while the editor is open.
    EXPECT_TRUE(withBoxes([] { command(IdFullScreen); }).empty());
    EXPECT_TRUE(fileExists(jsonPath));
    EXPECT_TRUE(s.hide_button_capture);
    EXPECT_TRUE(s.has_position);
    ASSERT_NE(editorWnd, nullptr) << "the button opens the editor";
    EXPECT_TRUE(mainHiddenForCapture);
    EXPECT_FALSE(IsWindowVisible(mainWnd)) << "hidden while the capture runs";
    // Esc in the editor clears editorWnd and mainHiddenForCapture, and its teardown shows the main
    // window again.
    SendMessageW(editorWnd, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(editorWnd, nullptr) << "Esc cancels the capture";
    EXPECT_FALSE(mainHiddenForCapture);
    EXPECT_TRUE(IsWindowVisible(mainWnd)) << "the editor's teardown shows the window again";
}

TEST_F(MainWindowTest, TrayIconAndItsMenu) {
    EXPECT_EQ(tray.hWnd, mainWnd);
    EXPECT_EQ(tray.uID, 1u);
    EXPECT_EQ(tray.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(tray.uCallbackMessage, UINT(WM_APP_TRAY));
    EXPECT_STREQ(tray.szTip, L"OrvaneShot");
    // The tray data is wiped, so only a fresh add from the taskbarCreated handler, which must
    // return 0, can refill hWnd and the callback.
    tray = NOTIFYICONDATAW{};
    EXPECT_EQ(SendMessageW(mainWnd, taskbarCreated, 0, 0), 0);
    EXPECT_EQ(tray.hWnd, mainWnd) << "added again after Explorer restarts";
    EXPECT_EQ(tray.uCallbackMessage, UINT(WM_APP_TRAY));

    HMENU menu = trayMenu();
    ASSERT_NE(menu, nullptr);
    // The menu has four commands and a separator in position 3, matched by position against the
    // table below.
    ASSERT_EQ(GetMenuItemCount(menu), 5);
    const struct {
        UINT id;
        const wchar_t* text;
    } items[] = {{127, L"Capture region"}, {131, L"History"}, {126, L"Settings"}, {0, L""}, {128, L"Exit"}};
    for (int i = 0; i < 5; ++i) {
        wchar_t text[64] = {};
        // MIIM_FTYPE brings back the separator flag, and cch gives the buffer's size in characters
        // for the item text.
        MENUITEMINFOW info{sizeof info, MIIM_ID | MIIM_FTYPE | MIIM_STRING};
        info.dwTypeData = text;
        info.cch = 64;
        ASSERT_TRUE(GetMenuItemInfoW(menu, i, TRUE, &info));
        EXPECT_EQ(info.wID, items[i].id);
        EXPECT_STREQ(text, items[i].text);
        EXPECT_EQ((info.fType & MFT_SEPARATOR) != 0, i == 3);
    }
    DestroyMenu(menu);

    // Stale or empty hotkey entries are ignored without touching anything: the empty entry would start
    // a region capture if it were taken for a hotkey.
    hotkeys = {HotkeyAction{0, ModeRegion}, HotkeyAction{0x0341, ModeHistory}};
    // The snapshot is taken before any hotkey is sent. The comparison then proves that none of ids
    // 0 to 3 or 40 changed s, and each of them must return 0.
    std::string before = snapshot();
    for (WPARAM id : {0, 1, 2, 3, 40}) EXPECT_EQ(SendMessageW(mainWnd, WM_HOTKEY, id, 0), 0);
    EXPECT_EQ(snapshot(), before);
    // Looking up the editor's window class in this process shows that no capture editor was
    // opened.
    EXPECT_EQ(findWindowOf(GetCurrentProcessId(), L"OrvaneEditor"), nullptr) << "no capture was started";
}

// Chooses the item of the popup menu that this process shows next, from another thread, with the keys a
// user presses: Down once per item up to it (separators are passed over), then Return.
class MenuChoice {
public:
    // Members are initialised in declaration order, so text_ and chosen_ exist before thread_
    // starts the thread that reads and writes them.
    explicit MenuChoice(std::wstring text) : text_(std::move(text)), thread_([this] { run(); }) {}
    ~MenuChoice() {
        // The thread is joined before the fields it uses go away. Without a menu it gives up on
        // its own after 1000 polls of 10 ms, about 10 s.
        if (thread_.joinable()) thread_.join();
    }
    MenuChoice(const MenuChoice&) = delete;
    MenuChoice& operator=(const MenuChoice&) = delete;
    // Whether the menu held the item and it was chosen; waits for the thread.
    bool chosen() {
        // The join makes the thread's write to the plain bool chosen_ visible here, so chosen_ is
        // read only after the thread has ended.
        if (thread_.joinable()) thread_.join();
        return chosen_;
    }

private:
    void run() {
        for (int i = 0; i < 1000; ++i) {
            // "#32768" is the system class of popup menus. The loop polls until one of this
            // process's popups is visible, then takes its HMENU with MN_GETHMENU.
            HWND popup = findWindowOf(GetCurrentProcessId(), L"#32768");
            HMENU menu = popup && IsWindowVisible(popup)
                             ? reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0))
                             : nullptr;
            if (!menu) {
                Sleep(10);
                continue;
            }
            int downs = 0;
            // The loop counts non-separator items up to and including the match and stops there.
            // For the tray menu's "Settings", the third item, downs is 3.
            for (int k = 0; k < GetMenuItemCount(menu) && !chosen_; ++k) {
                if (GetMenuState(menu, static_cast<UINT>(k), MF_BYPOSITION) & MF_SEPARATOR) continue;
                ++downs;
                wchar_t text[128] = {};
                GetMenuStringW(menu, static_cast<UINT>(k), text, 128, MF_BYPOSITION);
                // The comparison is on the whole text that GetMenuStringW returns, so an item with
                // an & accelerator matches only if text_ carries the & too.
                chosen_ = text_ == text;
            }
            if (chosen_) {
                for (int k = 0; k < downs; ++k) PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
            } else {
                // With no match, Escape closes the menu so the thread that opened it is not left
                // blocked, and chosen() reports false.
                PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
            }
            return;
        }
    }
    std::wstring text_;
    bool chosen_ = false;
    std::thread thread_;
};

// Every command that opens the editor opens it for editing: the tray menu's "Capture region" and the
// command it sends, the Capture page's two buttons, and a hotkey of each capture mode whose edit is on. The
// editor opens in the command's own mode (the region commands never in the pick of a whole window) and
// shows its toolbar, with nothing selected or, for the whole screen, everything; with automatic
// capture off, a region dragged out is neither saved nor recorded until the capture is committed. The tray
// menu has no full-screen item of its own.
TEST_F(MainWindowTest, TheCaptureCommandsOpenTheEditorForEditing) {
    // The window is reopened to save locally into a new empty folder, with no upload, no
    // clipboard, no sound and auto_capture off. Each commit should then add exactly one file and
    // one history row.
    close();
    const std::wstring shots = dir.file(L"shots");
    ASSERT_TRUE(CreateDirectoryW(shots.c_str(), nullptr));
    s.folder = shots;
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardNone;
    s.sound = false;
    s.auto_capture = false;
    // Saved locally only, and edited.
    hotkeys = {{0x0341, ModeRegion, true, false, ClipboardNone, true},
               {0x0342, ModeFullScreen, true, false, ClipboardNone, true},
               {0x0343, ModeWindow, true, false, ClipboardNone, true}};
    // The cases send hotkey ids 1 to 3 for these three entries, in list order.
    open(96, false);
    ASSERT_TRUE(withBoxes([] { historyReady = loadHistory(); }).empty());
    ASSERT_TRUE(historyReady);
    // This guard's destructor closes the history database and resets the shared history state on
    // every way out of the test, including a failed ASSERT.
    struct HistoryClosed {
        ~HistoryClosed() {
            closeHistoryDb();
            history.clear();
            historyReady = false;
        }
    } closed;

    // The full-screen cases expect this rectangle, sized to the virtual screen from 0,0, as the
    // editor's starting selection.
    const RECT whole{0, 0, GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    ASSERT_FALSE(IsRectEmpty(&whole));
    struct Case {
        const char* what;
        std::function<void()> send;
        int mode; // the mode it opens: a region, the whole screen selected or the pick of a window
    } cases[] = {
        {"the tray menu's Capture region",
         [] {
             // The helper must exist before the right-click, because that message runs the menu's
             // modal loop and returns only after the helper thread has chosen.
             MenuChoice choice(L"Capture region");
             SendMessageW(mainWnd, WM_APP_TRAY, 1, WM_RBUTTONUP);
             EXPECT_TRUE(choice.chosen()) << "the menu offered it";
             pump(); // the chosen item's command
         },
         ModeRegion},
        {"the tray's command 127", [] { command(IdTrayCapture); }, ModeRegion},
        {"the Capture region button", [] { command(IdCaptureRegion); }, ModeRegion},
        {"the Full screen button", [] { command(IdFullScreen); }, ModeFullScreen},
        {"a region hotkey", [] { SendMessageW(mainWnd, WM_HOTKEY, 1, 0); }, ModeRegion},
        {"a full-screen hotkey", [] { SendMessageW(mainWnd, WM_HOTKEY, 2, 0); }, ModeFullScreen},
        {"a window hotkey", [] { SendMessageW(mainWnd, WM_HOTKEY, 3, 0); }, ModeWindow},
    };
    const auto mouse = [](UINT message, int x, int y) {
        // MK_LBUTTON is held for the press and the moves but not for the release, as a real drag
        // would report it.
        SendMessageW(editorWnd, message, message == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(x, y));
    };
    // committed counts the cases that have committed so far. Files and history rows build up
    // across cases in the same folder.
    size_t committed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(withBoxes(c.send).empty());
        ASSERT_NE(editorWnd, nullptr) << "the editor opened";
        EXPECT_FALSE(captureDirect);
        EXPECT_TRUE(toolbarWnd && IsWindowVisible(toolbarWnd)) << "with its toolbar";
        EXPECT_EQ(windowPickMode, c.mode == ModeWindow) << "a press takes a whole window only in the window pick";
        const bool wholeScreen = c.mode == ModeFullScreen;
        EXPECT_EQ(hasSelection, wholeScreen);
        const RECT expected = wholeScreen ? whole : RECT{};
        EXPECT_TRUE(EqualRect(&selection, &expected))
            << selection.left << "," << selection.top << " " << selection.right << "," << selection.bottom;

        // Dragged out (the whole screen is moved, and stays where it is).
        mouse(WM_LBUTTONDOWN, 100, 100);
        mouse(WM_MOUSEMOVE, 250, 200);
        mouse(WM_MOUSEMOVE, 400, 300);
        mouse(WM_LBUTTONUP, 400, 300);
        EXPECT_TRUE(hasSelection);
        ASSERT_NE(editorWnd, nullptr) << "still open for editing";
        EXPECT_TRUE(toolbarWnd && IsWindowVisible(toolbarWnd));
        EXPECT_EQ(filesIn(shots).size(), committed) << "nothing saved before the commit";
        EXPECT_EQ(history.size(), committed) << "nothing recorded before the commit";

        // Enter commits the capture. It must close the editor and add one file and one history
        // row, with no box.
        EXPECT_TRUE(withBoxes([] { SendMessageW(editorWnd, WM_KEYDOWN, VK_RETURN, 0); }).empty());
        ASSERT_EQ(editorWnd, nullptr) << "Enter committed it";
        ++committed;
        EXPECT_EQ(filesIn(shots).size(), committed) << "saved once committed";
        EXPECT_EQ(history.size(), committed) << "recorded once committed";
    }
}

// Answers the folder dialog from another thread: types the folder (when given) and presses the button,
// again and again until the dialog is gone, so that a dialog that ignores one press cannot hang the test.
class DialogAnswer {
  public:
    DialogAnswer(int button, std::wstring folder) : button_(button), folder_(std::move(folder)) {
        // The thread starts in the body, after button_, folder_ and the atomics are set up,
        // because it reads all of them.
        thread_ = std::thread([this] { run(); });
    }
    ~DialogAnswer() {
        // The dialog is answered every 200 ms until this object is destroyed, so each test scopes
        // it to a block that ends after command(IdBrowse) returns.
        stop_ = true;
        thread_.join();
    }
    int dialogs() const { return seen_; }

  private:
    void run() {
        HWND last = nullptr;
        while (!stop_) {
            // "#32770" is the dialog class. A handle not seen before counts as one more dialog and
            // gets a 300 ms pause before the first typing and click.
            HWND box = findWindowOf(GetCurrentProcessId(), L"#32770");
            if (box && IsWindowVisible(box)) {
                if (box != last) ++seen_, last = box, Sleep(300);
                if (!folder_.empty())
                    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                        wchar_t cls[32] = {};
                        GetClassNameW(c, cls, 32);
                        // The folder is written into every top-level edit or combo box child.
                        // WM_SETTEXT is sent with a 1 s timeout so a hung dialog cannot block this
                        // thread.
                        if (!lstrcmpiW(cls, L"Edit") || !lstrcmpiW(cls, L"ComboBoxEx32") ||
                            !lstrcmpiW(cls, L"ComboBox"))
                            SendMessageTimeoutW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder_.c_str()),
                                                SMTO_ABORTIFHUNG, 1000, nullptr);
                    }
                // The click is posted, not sent, so this thread never waits on the dialog's own
                // thread.
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(button_, BN_CLICKED), 0);
            }
            Sleep(200);
        }
    }
    int button_;
    std::wstring folder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
    std::thread thread_;
};

TEST_F(MainWindowTest, BrowseCancelledChangesNothingAndAPickedFolderWaitsForTheSave) {
    command(IdNavSettings);
    ShowWindow(mainWnd, SW_SHOW);
    std::wstring before = val(item(IdFolder));
    {
        DialogAnswer answer(IDCANCEL, L"");
        command(IdBrowse);
        // The count is read after the modal dialog has closed. A count of 1 shows that no second
        // dialog opened after the cancel.
        EXPECT_EQ(answer.dialogs(), 1) << "one dialog, and no fallback browser after a cancel";
    }
    EXPECT_EQ(val(item(IdFolder)), before);
    EXPECT_EQ(settingsStatus, L"Settings are saved beside the app.");

    std::wstring picked = dir.file(L"picked");
    CreateDirectoryW(picked.c_str(), nullptr);
    std::wstring kept = s.folder;
    {
        DialogAnswer answer(IDOK, picked);
        command(IdBrowse);
    }
    // After OK the page shows the picked folder and the status asks for a save, but s.folder keeps
    // its old value until one happens.
    EXPECT_EQ(settingsStatus, L"Folder selected. Save settings to keep it.");
    EXPECT_EQ(val(item(IdFolder)), picked);
    EXPECT_EQ(s.folder, kept) << "used only after a save";
}
