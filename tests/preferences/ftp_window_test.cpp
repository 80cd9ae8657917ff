// The FTP settings window on the real main window: opening it modal, saving the account, and the
// read-only test with its result box, against the listing servers that scripts/test.sh starts and a
// server of the test's own that answers only when the test lets it.
#include "preferences/ftpwindow.h"

#include "preferences_fixture.h"
#include "support/servers.h"

#include <curl/curl.h>

using nlohmann::json;

class FtpWindow : public PreferencesTest {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        PreferencesTest::SetUp();
        // Only the read-only tests need it; the window's other tests run without the suite's servers.
        static_cast<void>(trustTestCa());
        s.host = L"ftp.example.test";
        s.port = 2121;
        s.user = L"shooter";
        s.password = L"pa55-secret";
        s.remote = L"/shots";
        s.url = L"https://img.example.test/i/";
        s.plain_ftp = true;
        ASSERT_TRUE(persist());
    }
    void TearDown() override {
        if (ftpWnd) DestroyWindow(ftpWnd);
        // A test still running posts its result to this window: wait for it, so no result outlives the test.
        pumpUntil([] { return activeUploads.load() == 0; }, 30000);
        PreferencesTest::TearDown();
    }

    // Loads the settings file as a start does while the stored password cannot be opened for a reason
    // that may pass.
    static void loadWithThePasswordUnopened() {
        MachineKeysHidden hidden;
        ASSERT_TRUE(hidden.ok());
        ASSERT_TRUE(readSettingsFile());
        loadSettings();
        EXPECT_FALSE(s.password_unopened.empty());
    }
    static HWND ftp(int id) { return GetDlgItem(ftpWnd, id); }
    static void ftpCommand(int id) {
        SendMessageW(ftpWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(ftp(id)));
    }
    static void type(int id, const std::wstring& text) { SetWindowTextW(ftp(id), text.c_str()); }
    void openWindow() {
        command(IdNavSettings);
        command(IdFtpSettings);
        ASSERT_TRUE(ftpWnd);
    }
    // The typed account of the listing server.
    void typeListingAccount(const wchar_t* remote) {
        Settings listing;
        useFtpServer(listing, L"LISTING");
        type(IdFtpHost, listing.host);
        type(IdFtpPort, std::to_wstring(listing.port));
        type(IdFtpUser, listing.user);
        type(IdFtpPassword, listing.password);
        type(IdFtpRemote, remote);
        SendMessageW(ftp(IdFtpSecurity), CB_SETCURSEL, 1, 0);
    }
};

TEST_F(FtpWindow, OpensModalOverTheMainWindowWithTheSavedAccount) {
    openWindow();
    wchar_t title[64] = {};
    GetWindowTextW(ftpWnd, title, 64);
    EXPECT_STREQ(title, L"OrvaneShot - FTP settings");
    EXPECT_EQ(GetWindow(ftpWnd, GW_OWNER), mainWnd);
    EXPECT_FALSE(IsWindowEnabled(mainWnd)) << "the main window waits for the FTP window";
    EXPECT_EQ(GetFocus(), ftp(IdFtpHost));
    EXPECT_EQ(textOf(ftp(IdFtpHost)), L"ftp.example.test");
    EXPECT_EQ(textOf(ftp(IdFtpPort)), L"2121");
    EXPECT_EQ(textOf(ftp(IdFtpUser)), L"shooter");
    EXPECT_EQ(textOf(ftp(IdFtpPassword)), L"pa55-secret");
    EXPECT_TRUE(GetWindowLongW(ftp(IdFtpPassword), GWL_STYLE) & ES_PASSWORD);
    EXPECT_EQ(textOf(ftp(IdFtpRemote)), L"/shots");
    EXPECT_EQ(textOf(ftp(IdFtpUrl)), L"https://img.example.test/i/");
    EXPECT_EQ(SendMessageW(ftp(IdFtpSecurity), CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(textOf(ftp(IdFtpTest)), FtpTestLabel);

    RECT owner, work, placed;
    GetWindowRect(mainWnd, &owner);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(ftpWnd, &placed);
    POINT expected = ftpWindowOrigin(owner, &work, S(660), S(580));
    EXPECT_EQ(placed.left, expected.x);
    EXPECT_EQ(placed.top, expected.y);
    EXPECT_EQ(placed.right - placed.left, S(660));

    HWND first = ftpWnd;
    command(IdFtpSettings);
    EXPECT_EQ(ftpWnd, first) << "a second open brings the same window forward";

    // A hotkey while it is open only brings it forward.
    hotkeys = {HotkeyAction{0x0341}};
    SendMessageW(mainWnd, WM_HOTKEY, 1, 0);
    EXPECT_EQ(editorWnd, nullptr);
    EXPECT_EQ(GetForegroundWindow(), ftpWnd);

    // Escape, through the main loop's dialog navigation, closes it without saving.
    std::string file = readBytes(jsonPath);
    type(IdFtpHost, L"changed.example.test");
    focus(ftp(IdFtpHost));
    keys({VK_ESCAPE}, true);
    keys({VK_ESCAPE}, false);
    EXPECT_EQ(ftpWnd, nullptr);
    EXPECT_TRUE(IsWindowEnabled(mainWnd));
    EXPECT_EQ(s.host, L"ftp.example.test");
    EXPECT_EQ(readBytes(jsonPath), file);

    openWindow();
    ftpCommand(IdFtpCancel);
    EXPECT_EQ(ftpWnd, nullptr);
    EXPECT_TRUE(IsWindowEnabled(mainWnd));
}

TEST_F(FtpWindow, SaveChecksTheFormThenStoresTheAccount) {
    const std::wstring port = L"FTP port must be between 1 and 65535.";
    const std::wstring scheme = L"Enter a host name or IP address without ftp://.";
    const std::wstring missing = L"Enter an FTP host and username, or choose a cloud provider.";
    struct Case {
        const wchar_t *host, *port, *user;
        bool upload;
        int method;
        std::wstring box; // empty: saved
    } cases[] = {
        {L"ftp.example.test", L"", L"me", true, ProviderFtp, port},
        {L"ftp.example.test", L"0", L"me", true, ProviderFtp, port},
        {L"ftp.example.test", L"70000", L"me", true, ProviderFtp, port},
        {L"ftp://example", L"21", L"me", true, ProviderFtp, scheme},
        {L"ftp example", L"21", L"me", false, ProviderFtp, scheme},
        {L"", L"21", L"me", true, ProviderFtp, missing},
        {L"ftp.example.test", L"21", L"", true, ProviderFtp, missing},
        {L"", L"21", L"", true, ProviderCloudinary, L""},
        {L"", L"21", L"", false, ProviderFtp, L""},
        {L"upload.example.test", L"65535", L"me", true, ProviderFtp, L""},
        {L"upload.example.test", L"1", L"me", true, ProviderFtp, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(std::wstring(c.host) + L" / " + c.port + L" / " + c.user));
        s.upload = c.upload;
        s.upload_method = c.method;
        ASSERT_TRUE(persist());
        std::string before = snapshot(), file = readBytes(jsonPath);
        settingsStatus = L"Settings are saved beside the app.";
        openWindow();
        type(IdFtpHost, c.host);
        type(IdFtpPort, c.port);
        type(IdFtpUser, c.user);
        type(IdFtpPassword, L"new-secret-42");
        type(IdFtpRemote, L"/pub/shots");
        SendMessageW(ftp(IdFtpSecurity), CB_SETCURSEL, 0, 0);
        BoxWatcher boxes;
        ftpCommand(IdSaveFtp);
        if (!c.box.empty()) {
            ASSERT_TRUE(boxes.waitFor(1));
            EXPECT_EQ(boxes.seen()[0].text, c.box);
            EXPECT_EQ(boxes.seen()[0].owner, ftpWnd);
            EXPECT_TRUE(ftpWnd) << "the window stays open";
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(readBytes(jsonPath), file);
            DestroyWindow(ftpWnd);
            continue;
        }
        EXPECT_TRUE(boxes.texts().empty());
        EXPECT_EQ(ftpWnd, nullptr);
        EXPECT_TRUE(IsWindowEnabled(mainWnd));
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, _wtoi(c.port));
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, L"new-secret-42");
        EXPECT_EQ(s.remote, L"/pub/shots");
        EXPECT_FALSE(s.plain_ftp);
        EXPECT_EQ(s.url, L"https://img.example.test/i/");
        EXPECT_EQ(settingsStatus, L"FTP settings saved.");
        EXPECT_EQ(textOf(item(IdFtpSummary)), ftpSummary(s));
        std::string saved = readBytes(jsonPath);
        EXPECT_NE(saved.find("\"remote\": \"/pub/shots\""), std::string::npos);
        EXPECT_EQ(saved.find("new-secret-42"), std::string::npos) << "the password is not stored in clear";
        EXPECT_NE(saved.find("\"plain_ftp\": false"), std::string::npos);
    }
}

// A line break would end the USER or PASS command early; the form says which field holds it, for
// saving and for the test alike, and nothing is saved or started.
TEST_F(FtpWindow, ALineBreakInTheAccountIsNamedWhenSavedOrTested) {
    const std::wstring user = L"The FTP username cannot contain a line break.";
    const std::wstring password = L"The FTP password cannot contain a line break.";
    struct Case {
        const wchar_t *user, *password;
        const std::wstring& box;
    } cases[] = {
        {L"shooter", L"pa55\r\nSITE CHMOD 777 x", password},
        {L"shooter", L"pa55\n", password},
        {L"shooter", L"\rpa55", password},
        {L"shooter\r\nDELE a.png", L"pa55", user},
        {L"\nshooter", L"pa55\n", user},
    };
    const std::string before = snapshot(), file = readBytes(jsonPath);
    openWindow();
    for (const Case& c : cases) {
        for (int button : {int{IdSaveFtp}, int{IdFtpTest}}) {
            SCOPED_TRACE(utf8(std::wstring(c.user) + L" / " + c.password + L" / " + std::to_wstring(button)));
            type(IdFtpHost, L"localhost");
            type(IdFtpPort, L"21");
            type(IdFtpUser, c.user);
            type(IdFtpPassword, c.password);
            BoxWatcher boxes;
            ftpCommand(button);
            ASSERT_TRUE(boxes.waitFor(1));
            EXPECT_EQ(boxes.seen()[0].text, c.box);
            EXPECT_EQ(boxes.seen()[0].caption, L"OrvaneShot");
            EXPECT_EQ(boxes.seen()[0].owner, ftpWnd);
            EXPECT_EQ(activeUploads.load(), 0) << "no test started";
            ASSERT_TRUE(ftpWnd) << "the window stays open";
        }
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(readBytes(jsonPath), file);
}

// The stored password could not be opened at the start for a reason that may pass, and the field shows
// empty. Saves of the form whose password field is left empty, even after something was typed there and
// taken back, keep the stored password as it was; a password typed into the field replaces it.
TEST_F(FtpWindow, APasswordThatCouldNotBeOpenedIsKeptUntilANewOneIsTyped) {
    const json sealed = storedSettings["password"];
    loadWithThePasswordUnopened();
    ASSERT_TRUE(s.password.empty());
    auto storedPassword = [] { return json::parse(readBytes(jsonPath))["password"]; };

    openWindow();
    EXPECT_EQ(textOf(ftp(IdFtpPassword)), L"");
    type(IdFtpRemote, L"/elsewhere");
    EXPECT_EQ(withBoxes([] { ftpCommand(IdSaveFtp); }), std::vector<std::wstring>{});
    EXPECT_EQ(ftpWnd, nullptr);
    EXPECT_EQ(s.remote, L"/elsewhere");
    EXPECT_EQ(storedPassword(), sealed) << "a field left empty keeps the stored password";

    openWindow();
    focus(ftp(IdFtpPassword));
    keys({'X'}, true);
    keys({'X'}, false);
    EXPECT_EQ(textOf(ftp(IdFtpPassword)), L"x");
    keys({VK_BACK}, true);
    keys({VK_BACK}, false);
    EXPECT_EQ(withBoxes([] { ftpCommand(IdSaveFtp); }), std::vector<std::wstring>{});
    EXPECT_EQ(storedPassword(), sealed) << "a field typed into and emptied again keeps it too";

    openWindow();
    focus(ftp(IdFtpPassword));
    for (WORD key : {'K', 'Q', '7'}) {
        keys({key}, true);
        keys({key}, false);
    }
    EXPECT_EQ(withBoxes([] { ftpCommand(IdSaveFtp); }), std::vector<std::wstring>{});
    EXPECT_EQ(s.password, L"kq7");
    const json typed = storedPassword();
    EXPECT_NE(typed, sealed);
    EXPECT_EQ(unprotectPassword(fromUtf8(typed.get<std::string>())), L"kq7") << "the typed password replaces it";

    openWindow();
    EXPECT_EQ(textOf(ftp(IdFtpPassword)), L"kq7");
    SetWindowTextW(ftp(IdFtpPassword), L"");
    EXPECT_EQ(withBoxes([] { ftpCommand(IdSaveFtp); }), std::vector<std::wstring>{});
    EXPECT_EQ(storedPassword(), "") << "a password the field showed can be cleared as before";
}

// The password kept unopened belongs to the account it was stored with. A save that changes the host,
// the port, the user or the security drops it, so that once it opens again it is never sent to another
// server or user, or over plain FTP when it was stored for FTPS: the account gets the empty password the
// field showed. A field changed and changed back, or one outside the account, keeps it.
TEST_F(FtpWindow, APasswordThatCouldNotBeOpenedIsNotKeptForAnotherAccount) {
    const struct {
        const char* what;
        int control;
        std::vector<WORD> typed; // pressed one after another with the control focused
        bool kept;
        bool storedPlain = true; // the account was stored for plain FTP, or for FTPS
    } rows[] = {
        {"nothing changed", IdFtpHost, {}, true},
        {"host", IdFtpHost, {VK_END, 'X'}, false},
        {"host typed into and taken back", IdFtpHost, {VK_END, 'X', VK_BACK}, true},
        {"port", IdFtpPort, {VK_END, '2'}, false},
        {"user", IdFtpUser, {VK_END, 'X'}, false},
        {"security: FTPS instead of plain FTP", IdFtpSecurity, {VK_UP}, false},
        {"nothing changed on an FTPS account", IdFtpHost, {}, true, false},
        {"security: plain FTP instead of FTPS", IdFtpSecurity, {VK_DOWN}, false, false},
        {"remote folder", IdFtpRemote, {VK_END, 'X'}, true},
        {"public URL", IdFtpUrl, {VK_END, 'X'}, true},
    };
    const Settings fixture = s;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Settings account = fixture;
        account.plain_ftp = row.storedPlain;
        s = account;
        ASSERT_TRUE(persist());
        loadWithThePasswordUnopened();
        ASSERT_TRUE(s.password.empty());

        openWindow();
        focus(ftp(row.control));
        for (WORD key : row.typed) {
            keys({key}, true);
            keys({key}, false);
        }
        EXPECT_EQ(withBoxes([] { ftpCommand(IdSaveFtp); }), std::vector<std::wstring>{});
        ASSERT_EQ(ftpWnd, nullptr) << "saved";
        const bool changed = s.host != account.host || s.port != account.port || s.user != account.user ||
                             s.plain_ftp != account.plain_ftp;
        EXPECT_EQ(changed, !row.kept) << "the keys changed the account as the row says";

        // The next start, with the password's keys back.
        ASSERT_TRUE(readSettingsFile());
        loadSettings();
        EXPECT_EQ(s.password, row.kept ? account.password : L"");
        EXPECT_TRUE(s.password_unopened.empty());
    }
}

TEST_F(FtpWindow, AFailedWriteKeepsTheOldAccountAndTheWindow) {
    std::string before = snapshot(), file = readBytes(jsonPath);
    openWindow();
    type(IdFtpHost, L"other.example.test");
    HANDLE held = CreateFileW((jsonPath + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto boxes = withBoxes([] { ftpCommand(IdSaveFtp); });
    CloseHandle(held);
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not save OrvaneShot.json. Check that the application folder is "
                                               L"writable; your previous file has been preserved."});
    EXPECT_TRUE(ftpWnd);
    EXPECT_FALSE(IsWindowEnabled(mainWnd));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(readBytes(jsonPath), file);
    EXPECT_NE(settingsStatus, L"FTP settings saved.");
}

TEST_F(FtpWindow, TestReportsTheListingInABoxOverTheWindow) {
    std::string tree = treeOf(ftpServerRoot(L"LISTING"));
    std::string before = snapshot();
    openWindow();
    typeListingAccount(L"/pub");
    BoxWatcher boxes;
    ftpCommand(IdFtpTest);
    EXPECT_EQ(textOf(ftp(IdFtpTest)), L"Testing...");
    EXPECT_FALSE(IsWindowEnabled(ftp(IdFtpTest)));
    EXPECT_EQ(activeUploads.load(), 1);
    ASSERT_TRUE(pumpUntil([&] { return !boxes.seen().empty(); }));
    SeenBox shown = boxes.seen()[0];
    EXPECT_EQ(shown.caption, L"FTP test succeeded");
    EXPECT_EQ(shown.owner, ftpWnd);
    EXPECT_EQ(shown.text, L"Login succeeded using plain FTP (unencrypted).\r\n\r\nFolder: /pub\r\n3 entries found."
                          L"\r\n\r\n  a\r\n  b\r\n  c\r\n\r\nThis was a read-only check; nothing was uploaded, changed "
                          L"or deleted.");
    pumpUntil([] { return activeUploads.load() == 0; });
    EXPECT_EQ(activeUploads.load(), 0);
    EXPECT_EQ(textOf(ftp(IdFtpTest)), FtpTestLabel);
    EXPECT_TRUE(IsWindowEnabled(ftp(IdFtpTest)));
    EXPECT_EQ(snapshot(), before) << "the test uses the typed values and saves nothing";
    EXPECT_EQ(treeOf(ftpServerRoot(L"LISTING")), tree);
}

TEST_F(FtpWindow, TestRefusesAFormItCannotTest) {
    struct Case {
        const wchar_t *port, *user;
        std::wstring password;
        std::wstring box, caption;
        bool started;
    } cases[] = {
        {L"70000", L"me", L"", L"FTP port must be between 1 and 65535.", L"OrvaneShot", false},
        {L"21", L"", L"", L"Enter an FTP host and username to test.", L"OrvaneShot", false},
        {L"21", L"me", std::wstring(1, wchar_t(0xD800)),
         L"Enter a valid FTP host name or IP address (without ftp://) and a username.", L"FTP test failed", true},
    };
    openWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        typeListingAccount(L"/pub");
        type(IdFtpPort, c.port);
        type(IdFtpUser, c.user);
        type(IdFtpPassword, c.password);
        BoxWatcher boxes;
        ftpCommand(IdFtpTest);
        EXPECT_EQ(activeUploads.load(), c.started ? 1 : 0);
        ASSERT_TRUE(pumpUntil([&] { return !boxes.seen().empty(); }));
        EXPECT_EQ(boxes.seen()[0].text, c.box);
        EXPECT_EQ(boxes.seen()[0].caption, c.caption);
        EXPECT_EQ(boxes.seen()[0].owner, ftpWnd);
        pumpUntil([] { return activeUploads.load() == 0; });
        EXPECT_EQ(textOf(ftp(IdFtpTest)), FtpTestLabel);
    }
}

TEST_F(FtpWindow, ARunningTestOutlivesItsWindow) {
    SilentServer server;
    openWindow();
    typeListingAccount(L"/pub");
    type(IdFtpPort, std::to_wstring(server.port()));
    BoxWatcher boxes;
    ftpCommand(IdFtpTest);
    ASSERT_EQ(activeUploads.load(), 1);
    pumpFor(200);
    ftpCommand(IdFtpTest);
    EXPECT_EQ(activeUploads.load(), 1) << "a second click while it runs starts nothing";
    EXPECT_EQ(textOf(ftp(IdFtpTest)), L"Testing...");

    ftpCommand(IdFtpCancel);
    EXPECT_EQ(ftpWnd, nullptr);
    EXPECT_TRUE(IsWindowEnabled(mainWnd));
    command(IdTrayExit);
    ASSERT_TRUE(boxes.waitFor(1));
    EXPECT_EQ(boxes.seen()[0].text, L"Please wait for the transfer or update check to finish before exiting.");
    EXPECT_TRUE(IsWindow(mainWnd)) << "Exit is refused while the test runs";

    // A reopened window can start a second test beside the first.
    openWindow();
    EXPECT_TRUE(IsWindowEnabled(ftp(IdFtpTest)));
    DestroyWindow(ftpWnd);

    server.refuse();
    ASSERT_TRUE(pumpUntil([&] { return boxes.seen().size() >= 2; }));
    SeenBox shown = boxes.seen()[1];
    EXPECT_EQ(shown.caption, L"FTP test failed");
    EXPECT_EQ(shown.owner, mainWnd) << "the window is gone, so the main window owns the box";
    EXPECT_EQ(shown.text.rfind(L"Login failed. ", 0), 0u) << utf8(shown.text);
    pumpUntil([] { return activeUploads.load() == 0; });
    EXPECT_EQ(activeUploads.load(), 0);
}

// A test whose result cannot be posted (the window it was meant for is gone) still ends its count:
// exit and updates wait for zero and would otherwise wait for the rest of the run.
TEST_F(FtpWindow, AResultThatCannotBePostedStillEndsItsCount) {
    openWindow();
    typeListingAccount(L"/pub");
    HWND gone = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    const HWND keep = mainWnd;
    mainWnd = gone;
    ftpCommand(IdFtpTest);
    mainWnd = keep;
    EXPECT_TRUE(pumpUntil([] { return activeUploads.load() == 0; }, 30000)) << activeUploads.load();
    activeUploads = 0;
}
