// The whole road of a capture through the real program: a hotkey or an Explorer upload in a started
// OrvaneShot.exe, the saved file, the suite's FTP and FTPS servers (started by scripts/test.sh), the
// history database beside the program and the program's clean end.
#include "core/helpers.h"
#include "core/settings.h"
#include "app/startup.h"
#include "output/images.h"
#include "output/result.h"
#include "output/upload.h"
#include "support/servers.h"
#include "support/testing.h"

#include "core/gdiplus_include.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <sqlite3.h>

#include <memory>
#include <algorithm>
#include <optional>
#include <atomic>
#include <thread>

namespace {

constexpr uint16_t CtrlAltF9 = 0x0200 | 0x0400 | VK_F9;
const std::wstring PublicBase = L"https://img.example.test/i/";

// Polls until the condition holds or the time runs out; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        Sleep(100);
    }
    return condition();
}

struct ImageSize {
    UINT width = 0, height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The size of a PNG file, or nothing when GDI+ cannot read it as one.
std::optional<ImageSize> pngSize(const std::wstring& path) {
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromFile(path.c_str()));
    if (!image || image->GetLastStatus() != Gdiplus::Ok) return std::nullopt;
    GUID format{};
    image->GetRawFormat(&format);
    if (format != Gdiplus::ImageFormatPNG) return std::nullopt;
    return ImageSize{image->GetWidth(), image->GetHeight()};
}

// Waits until the process reads its messages: its hotkeys are registered before its message loop runs.
bool waitForMessageLoop(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) return false;
    DWORD idle = WaitForInputIdle(process, 15000);
    CloseHandle(process);
    return idle == 0;
}

// Presses Ctrl+Alt+F9 the way a keyboard does, for whichever program registered it.
void pressCtrlAltF9() {
    INPUT keys[6] = {};
    const WORD order[3] = {VK_CONTROL, VK_MENU, VK_F9};
    for (int i = 0; i < 3; ++i) {
        keys[i].type = INPUT_KEYBOARD;
        keys[i].ki.wVk = order[i];
        keys[5 - i].type = INPUT_KEYBOARD;
        keys[5 - i].ki.wVk = order[i];
        keys[5 - i].ki.dwFlags = KEYEVENTF_KEYUP;
    }
    SendInput(6, keys, sizeof(INPUT));
}

// One history row as the program stored it.
struct Row {
    std::string url, remotePath, remoteHost, remoteUser, localPath, id;
    int remotePort = 0, uploaded = 0, plain = 0;
};

std::string text(sqlite3_stmt* st, int column) {
    const unsigned char* t = sqlite3_column_text(st, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The rows of the program's history database (read-only, so a running program is not disturbed).
std::vector<Row> historyRows(const std::wstring& dbPath) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(utf8(dbPath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT url,remote_path,remote_host,remote_user,local_path,id,remote_port,uploaded,"
                           "remote_plain FROM history",
                           -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back({text(st, 0), text(st, 1), text(st, 2), text(st, 3), text(st, 4), text(st, 5),
                            sqlite3_column_int(st, 6), sqlite3_column_int(st, 7), sqlite3_column_int(st, 8)});
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The text on the clipboard, which the program shares with this test on the desktop.
std::wstring clipboardText() {
    std::wstring textOut;
    for (int attempt = 0; attempt < 20 && !OpenClipboard(nullptr); ++attempt) Sleep(50);
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            textOut = chars;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return textOut;
}

void clearClipboard() {
    for (int attempt = 0; attempt < 20 && !OpenClipboard(nullptr); ++attempt) Sleep(50);
    EmptyClipboard();
    CloseClipboard();
}

bool isGuidName(const std::wstring& name, const std::wstring& ext) {
    if (name.size() != 38 + ext.size() || name.substr(38) != ext || name[0] != L'{' || name[37] != L'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? name[i] != L'-' : !iswxdigit(name[i])) return false;
    }
    return true;
}

// ---- The installed program and its servers --------------------------------------------------

class Road : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&gdiplusToken, &input, nullptr);
    }
    static void TearDownTestSuite() { Gdiplus::GdiplusShutdown(gdiplusToken); }

    void SetUp() override {
        ASSERT_TRUE(ftpServersRunning());
        ASSERT_TRUE(inputAtRest());
        user = env(L"ORVANESHOT_TEST_FTP_USER");
        // Started programs trust the test CA for their FTPS transfers. Every start runs the silent update
        // check, and Exit waits for it. Against the real update host that wait lasts as long as the
        // machine's name lookup, so the check gets a port where nothing listens and fails at once,
        // without a word.
        useWebService(environment, L"127.0.0.1:1");
        tag = uniqueTag();
    }

    // The FTPS server's account, files into the server's root, the public link under PublicBase.
    Settings account(const wchar_t* server = L"FTPS") {
        Settings v;
        v.startup = false;
        useFtpServer(v, server);
        v.url = PublicBase;
        v.folder = shots.path();
        v.name_template = L"Road " + tag;
        v.show_result_popup = false;
        v.sound = false; // the chime is a shared file in the temporary folder that other tests check
        return v;
    }

    static std::wstring serverFile(const std::wstring& name, const wchar_t* server = L"FTPS") {
        return ftpServerRoot(server) + L"\\" + name;
    }
    // The servers hold the data of an upload whose name starts with "held " until a file of its name with
    // ".go" added lies beside it (see ftp_server.py): the transfer runs for as long as the test needs.
    static void letThrough(const std::wstring& name) { writeBytes(serverFile(name) + L".go", ""); }
    static void removeFromServer(const std::wstring& name) {
        DeleteFileW(serverFile(name).c_str());
        DeleteFileW((serverFile(name) + L".go").c_str());
    }

    void writeSettings(const Settings& v, const std::vector<HotkeyAction>& list = {}) {
        writeProgramSettings(dir, v, list);
    }

    // A hotkey that captures and sends the capture to the file, the server and the link clipboard.
    static HotkeyAction uploadingHotkey(int mode, bool edit) {
        HotkeyAction a;
        a.key = CtrlAltF9;
        a.mode = mode;
        a.edit = edit;
        a.local = true;
        a.upload = true;
        a.clipboard = ClipboardLink;
        return a;
    }

    // Waits until the server holds exactly the bytes of the local file.
    bool serverMatches(const std::wstring& remote, const std::wstring& local) {
        return waitUntil([&] {
            if (!fileExists(remote) || !fileExists(local)) return false;
            std::string a = readBytes(remote);
            return !a.empty() && a == readBytes(local);
        });
    }

    // Waits until the history row of the remote name says uploaded (written when the main window
    // has taken the worker's result), then returns it.
    std::optional<Row> uploadedRow(const std::wstring& remoteName) {
        std::optional<Row> row;
        waitUntil([&] {
            for (const Row& r : historyRows(dir.file(L"OrvaneShot.db")))
                if (r.remotePath == utf8(remoteName) && r.uploaded == 1) row = r;
            return row.has_value();
        });
        return row;
    }

    // Ends a running copy through its tray menu's Exit and expects a clean end after that many boxes.
    void exitProgram(Program& program, HWND main, size_t boxes = 0) {
        ASSERT_TRUE(PostMessageW(main, WM_COMMAND, IdTrayExit, 0));
        ProgramEnd end = program.wait();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exitCode, 0u);
        EXPECT_EQ(end.boxes.size(), boxes) << (end.boxes.empty() ? "" : utf8(end.boxes.back()));
    }

    void expectHistoryRow(const Row& row, const Settings& v, const std::wstring& remoteName) {
        EXPECT_EQ(row.url, utf8(PublicBase + urlEncode(remoteName)));
        EXPECT_EQ(row.remoteHost, "localhost");
        EXPECT_EQ(row.remoteUser, utf8(user));
        EXPECT_EQ(row.remotePort, v.port);
        EXPECT_EQ(row.plain, v.plain_ftp ? 1 : 0);
        EXPECT_EQ(row.uploaded, 1);
        EXPECT_TRUE(fileExists(dir.file(L"OrvaneShot-history\\" + fromUtf8(row.id) + L".png"))) << "its preview";
    }

    static ULONG_PTR gdiplusToken;
    TempDir dir;
    TempDir shots;
    std::wstring exe = installProgram(dir);
    std::wstring user, tag;
    EnvironmentForScope environment;
};

ULONG_PTR Road::gdiplusToken = 0;

// ---- Captures by hotkey ---------------------------------------------------------------------

TEST_F(Road, FullScreenHotkeySavesUploadsOverFtpsAndRecordsTheLink) {
    Settings v = account();
    writeSettings(v, {uploadingHotkey(ModeFullScreen, false)});
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitForMessageLoop(program.pid()));

    // The second capture under the same fixed name gets a name of its own, here and on the server.
    const std::wstring names[] = {L"Road " + tag + L".png", L"Road " + tag + L" (2).png"};
    for (const std::wstring& name : names) {
        SCOPED_TRACE(utf8(name));
        clearClipboard();
        pressCtrlAltF9();
        ASSERT_TRUE(serverMatches(serverFile(name), shots.file(name))) << "the hotkey's capture reaches the server";
        std::optional<ImageSize> size = pngSize(shots.file(name));
        ASSERT_TRUE(size.has_value()) << "the saved file is a PNG";
        EXPECT_EQ(*size, (ImageSize{UINT(GetSystemMetrics(SM_CXSCREEN)), UINT(GetSystemMetrics(SM_CYSCREEN))}));
        ASSERT_TRUE(uploadedRow(name).has_value()) << "the upload is recorded";
        EXPECT_TRUE(waitUntil([&] { return clipboardText() == PublicBase + urlEncode(name); }, std::chrono::seconds(5)))
            << "the link is on the clipboard: " << utf8(clipboardText());
    }
    EXPECT_TRUE(program.boxes().empty());

    exitProgram(program, main);
    std::vector<Row> rows = historyRows(dir.file(L"OrvaneShot.db"));
    ASSERT_EQ(rows.size(), 2u);
    for (const std::wstring& name : names) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.remotePath == utf8(name); });
        ASSERT_NE(row, rows.end()) << "in the server's root: " << utf8(name);
        EXPECT_EQ(row->localPath, utf8(shots.file(name)));
        expectHistoryRow(*row, v, name);
    }
}

TEST_F(Road, UploadOnlyCaptureGoesThroughATemporaryFileThatIsRemoved) {
    Settings v = account();
    HotkeyAction action = uploadingHotkey(ModeFullScreen, false);
    action.local = false;
    writeSettings(v, {action});
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitForMessageLoop(program.pid()));

    const std::wstring name = L"Road " + tag + L".png";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The temporary copy's name starts with the capture's name.
    const std::wstring tempFiles = join(temp, L"Road " + tag + L"*", L'\\');
    pressCtrlAltF9();
    std::optional<Row> row = uploadedRow(name);
    ASSERT_TRUE(row.has_value()) << "the capture is uploaded and recorded";
    EXPECT_EQ(row->localPath, "") << "a temporary file is never recorded";
    expectHistoryRow(*row, v, name);
    EXPECT_EQ(pngSize(serverFile(name)),
              (ImageSize{UINT(GetSystemMetrics(SM_CXSCREEN)), UINT(GetSystemMetrics(SM_CYSCREEN))}));
    WIN32_FIND_DATAW found;
    HANDLE left = FindFirstFileW(tempFiles.c_str(), &found);
    EXPECT_EQ(left, INVALID_HANDLE_VALUE) << "the temporary copy is gone once the upload is done";
    if (left != INVALID_HANDLE_VALUE) FindClose(left);
    EXPECT_TRUE(filesIn(shots.path()).empty()) << "nothing is saved in the local folder";
    exitProgram(program, main);
}

// Without auto capture the dragged region waits for Enter; with it the release commits at once.
TEST_F(Road, RegionHotkeyOpensTheEditorAndSendsTheDraggedRegion) {
    for (bool autoCapture : {false, true}) {
        SCOPED_TRACE(autoCapture ? "auto capture" : "Enter");
        tag = uniqueTag();
        Settings v = account();
        v.auto_capture = autoCapture;
        writeSettings(v, {uploadingHotkey(ModeRegion, true)});
        Program program(exe, L"--tray");
        HWND main = program.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(waitForMessageLoop(program.pid()));

        pressCtrlAltF9();
        HWND editor = program.window(L"OrvaneEditor");
        ASSERT_NE(editor, nullptr) << "the hotkey opens the editor";
        POINT from{300, 200}, to{620, 440};
        PostMessageW(editor, WM_MOUSEMOVE, 0, MAKELPARAM(from.x, from.y));
        PostMessageW(editor, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(from.x, from.y));
        for (int step = 1; step <= 4; ++step) {
            LONG x = from.x + (to.x - from.x) * step / 4, y = from.y + (to.y - from.y) * step / 4;
            PostMessageW(editor, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y));
        }
        PostMessageW(editor, WM_LBUTTONUP, 0, MAKELPARAM(to.x, to.y));
        const std::wstring name = L"Road " + tag + L".png";
        if (!autoCapture) {
            // The release has been handled once the toolbar is back with its Capture button enabled.
            EXPECT_TRUE(waitUntil(
                [&] {
                    HWND bar = findWindowOf(program.pid(), L"OrvaneToolbar");
                    return bar && IsWindowVisible(bar) && IsWindowEnabled(GetDlgItem(bar, IdToolbarCapture));
                },
                std::chrono::seconds(15)))
                << "the dragged region is taken";
            EXPECT_FALSE(fileExists(shots.file(name))) << "the region waits for Enter";
            EXPECT_TRUE(IsWindow(editor));
            PostMessageW(editor, WM_KEYDOWN, VK_RETURN, 0);
        }

        ASSERT_TRUE(serverMatches(serverFile(name), shots.file(name)));
        EXPECT_EQ(pngSize(shots.file(name)), (ImageSize{UINT(to.x - from.x), UINT(to.y - from.y)}));
        ASSERT_TRUE(uploadedRow(name).has_value());
        EXPECT_TRUE(waitUntil([&] { return findWindowOf(program.pid(), L"OrvaneEditor") == nullptr; },
                              std::chrono::seconds(5)))
            << "the editor closes once the capture went out";
        exitProgram(program, main);
    }
}

// A missing save folder stops the capture with its box and nothing sent; once the folder exists the
// same hotkey (or Enter in the editor that stayed open) goes all the way.
TEST_F(Road, MissingSaveFolderStopsTheCaptureUntilItExists) {
    for (bool editor : {false, true}) {
        SCOPED_TRACE(editor ? "editor" : "full screen");
        tag = uniqueTag();
        Settings v = account();
        v.auto_capture = false;
        v.folder = shots.file(L"later " + tag);
        writeSettings(v, {uploadingHotkey(editor ? ModeRegion : ModeFullScreen, editor)});
        Program program(exe, L"--tray");
        HWND main = program.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(waitForMessageLoop(program.pid()));

        HWND editorWnd = nullptr;
        pressCtrlAltF9();
        if (editor) {
            editorWnd = program.window(L"OrvaneEditor");
            ASSERT_NE(editorWnd, nullptr);
            PostMessageW(editorWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 100));
            PostMessageW(editorWnd, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(300, 250));
            PostMessageW(editorWnd, WM_LBUTTONUP, 0, MAKELPARAM(300, 250));
            PostMessageW(editorWnd, WM_KEYDOWN, VK_RETURN, 0);
        }
        ASSERT_TRUE(program.waitForBoxes(1));
        EXPECT_EQ(program.boxes()[0], L"The local save folder does not exist.");
        EXPECT_TRUE(historyRows(dir.file(L"OrvaneShot.db")).empty()) << "nothing is recorded";
        if (editor) {
            EXPECT_TRUE(IsWindow(editorWnd)) << "the editor stays open for another try";
        }

        ASSERT_TRUE(CreateDirectoryW(v.folder.c_str(), nullptr));
        if (editor)
            PostMessageW(editorWnd, WM_KEYDOWN, VK_RETURN, 0);
        else
            pressCtrlAltF9();
        const std::wstring name = L"Road " + tag + L".png";
        ASSERT_TRUE(serverMatches(serverFile(name), join(v.folder, name, L'\\')));
        ASSERT_TRUE(uploadedRow(name).has_value());
        ImageSize expected{UINT(GetSystemMetrics(SM_CXSCREEN)), UINT(GetSystemMetrics(SM_CYSCREEN))};
        if (editor) expected = {200, 150};
        EXPECT_EQ(pngSize(serverFile(name)), expected);
        exitProgram(program, main, 1);
        DeleteFileW(dir.file(L"OrvaneShot.db").c_str());
    }
}

// The result window over the desktop; with ORVANESHOT_TEST_SHOT_DIR set, the screen is kept as a PNG there.
TEST_F(Road, ResultWindowShowsTheUploadedLink) {
    Settings v = account();
    v.show_result_popup = true;
    v.result_autoclose = false;
    writeSettings(v, {uploadingHotkey(ModeFullScreen, false)});
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitForMessageLoop(program.pid()));

    pressCtrlAltF9();
    HWND result = program.window(L"OrvaneResult", std::chrono::seconds(60));
    ASSERT_NE(result, nullptr) << "the finished upload opens the result window";
    EXPECT_TRUE(waitUntil([&] { return IsWindowVisible(result) != FALSE; }, std::chrono::seconds(5)));
    wchar_t link[512] = {};
    GetDlgItemTextW(result, IdResultLink, link, 512);
    EXPECT_EQ(std::wstring(link), PublicBase + urlEncode(L"Road " + tag + L".png"));
    EXPECT_NE(GetDlgItem(result, IdResultCopyImage), nullptr);
    EXPECT_NE(GetDlgItem(result, IdResultCopyLink), nullptr);

    std::wstring shotDir = env(L"ORVANESHOT_TEST_SHOT_DIR");
    if (!shotDir.empty()) {
        Sleep(500); // let the window paint
        int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        HDC screen = GetDC(nullptr);
        Gdiplus::Bitmap image(w, h, PixelFormat32bppRGB);
        {
            Gdiplus::Graphics g(&image);
            HDC target = g.GetHDC();
            BitBlt(target, 0, 0, w, h, screen, 0, 0, SRCCOPY);
            g.ReleaseHDC(target);
        }
        ReleaseDC(nullptr, screen);
        EXPECT_TRUE(saveImage(&image, shotDir + L"\\road-result-window.png", FormatPng, 100));
    }

    PostMessageW(result, WM_COMMAND, IdResultClose, 0);
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(result); }, std::chrono::seconds(5)));
    exitProgram(program, main);
}

// ---- Uploads from Explorer ------------------------------------------------------------------

// A small real image in a folder of the user's, apart from the program.
std::wstring userImage(const TempDir& folder, const std::wstring& name) {
    Gdiplus::Bitmap image(96, 64, PixelFormat32bppARGB);
    for (UINT y = 0; y < 64; ++y)
        for (UINT x = 0; x < 96; ++x) image.SetPixel(x, y, Gdiplus::Color(255, BYTE(x * 2), BYTE(y * 3), BYTE(x ^ y)));
    std::wstring path = folder.file(name);
    EXPECT_TRUE(saveImage(&image, path, FormatPng, 100));
    return path;
}

TEST_F(Road, UploadRunSendsTheFileKeepsAHistoryCopyAndEnds) {
    struct Case {
        const wchar_t* what;
        const wchar_t* server;
        bool plain;
        bool wrongPassword;
        const wchar_t* remote;
        const wchar_t* stem;
        bool originalName;
    } cases[] = {
        {L"FTPS", L"FTPS", false, false, L"", L"photo ", true},
        {L"plain FTP", L"FTP", true, false, L"", L"photo ", true},
        {L"a remote folder and a name beyond ASCII", L"FTPS", false, false, L"/shots", L"fot\u00f3 \u0444\u043e\u0442\u043e ",
         true},
        {L"the name template", L"FTPS", false, false, L"/shots", L"photo ", false},
        {L"a wrong password", L"FTPS", false, true, L"", L"photo ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.what));
        TempDir mine;
        tag = uniqueTag();
        const std::wstring fileName = c.stem + tag + L".png";
        std::wstring path = userImage(mine, fileName);
        const std::string original = readBytes(path);
        Settings v = account(c.server);
        v.plain_ftp = c.plain;
        v.keep_uploads = true;
        v.name_original = c.originalName;
        v.remote = c.remote;
        if (c.wrongPassword) v.password += L"x";
        writeSettings(v);
        const std::wstring name = c.originalName ? fileName : L"Road " + tag + L".png";
        const std::wstring onServer = serverFile(v.remote.empty() ? name : v.remote.substr(1) + L"\\" + name, c.server);

        ProgramEnd end = runProgram(exe, L"--upload \"" + path + L"\"", std::chrono::seconds(90));
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exitCode, 0u);
        EXPECT_EQ(readBytes(path), original) << "the user's file is left as it was";
        std::vector<std::wstring> kept = filesIn(dir.file(L"OrvaneShot-history"));
        if (c.wrongPassword) {
            ASSERT_EQ(end.boxes.size(), 1u);
            EXPECT_EQ(end.boxes[0].rfind(L"Encrypted FTPS upload failed (no plaintext fallback): ", 0), 0u)
                << utf8(end.boxes[0]);
            EXPECT_FALSE(fileExists(onServer));
            std::vector<Row> rows = historyRows(dir.file(L"OrvaneShot.db"));
            ASSERT_EQ(rows.size(), 1u) << "the attempt stays in the history";
            EXPECT_EQ(rows[0].uploaded, 0);
            continue;
        }
        EXPECT_TRUE(end.boxes.empty()) << (end.boxes.empty() ? "" : utf8(end.boxes[0]));
        ASSERT_TRUE(fileExists(onServer));
        EXPECT_EQ(readBytes(onServer), original) << "byte for byte on the server";

        std::vector<Row> rows = historyRows(dir.file(L"OrvaneShot.db"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].remotePath, utf8(join(v.remote, name, L'/')));
        expectHistoryRow(rows[0], v, name);
        std::wstring copy = fromUtf8(rows[0].localPath);
        EXPECT_EQ(copy.rfind(dir.file(L"OrvaneShot-history\\"), 0), 0u) << "the local copy lives in the history";
        std::wstring copyName = copy.substr(copy.find_last_of(L'\\') + 1);
        EXPECT_TRUE(isGuidName(copyName, L".png")) << utf8(copyName);
        EXPECT_EQ(readBytes(copy), original);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), copyName), 1);
        DeleteFileW(dir.file(L"OrvaneShot.db").c_str());
    }
}

TEST_F(Road, SecondStartHandsItsUploadToTheRunningCopy) {
    Settings v = account();
    v.keep_uploads = true;
    v.name_original = true;
    writeSettings(v);
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);

    TempDir mine;
    const std::wstring name = L"handed " + tag + L".png";
    std::wstring path = userImage(mine, name);
    clearClipboard();
    ProgramEnd second = runProgram(exe, L"--upload \"" + path + L"\"", std::chrono::seconds(10));
    ASSERT_TRUE(second.ended) << "the second start ends at once";
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.boxes.empty()) << (second.boxes.empty() ? "" : utf8(second.boxes[0]));

    ASSERT_TRUE(serverMatches(serverFile(name), path)) << "the running copy uploads the handed file";
    std::optional<Row> row = uploadedRow(name);
    ASSERT_TRUE(row.has_value());
    expectHistoryRow(*row, v, name);
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == PublicBase + urlEncode(name); }, std::chrono::seconds(5)))
        << "an Explorer upload always copies its link";
    EXPECT_EQ(findWindowOf(program.pid(), L"OrvaneMain"), main) << "the running copy keeps running";
    EXPECT_TRUE(program.boxes().empty());
    exitProgram(program, main);
}

// An Explorer upload handed to a running --upload run is carried out too: the run ends after the
// last of its uploads, not the first.
TEST_F(Road, UploadRunEndsAfterTheUploadHandedToIt) {
    Settings v = account();
    v.keep_uploads = true;
    writeSettings(v);
    TempDir mine;
    const std::wstring big = L"held big " + tag + L".png", small = L"small " + tag + L".png";
    std::string bytes(48 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeBytes(mine.file(big), bytes);
    userImage(mine, small);

    Program first(exe, L"--upload \"" + mine.file(big) + L"\"");
    ASSERT_NE(first.window(L"OrvaneMain"), nullptr);
    ProgramEnd second = runProgram(exe, L"--upload \"" + mine.file(small) + L"\"", std::chrono::seconds(10));
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.boxes.empty()) << (second.boxes.empty() ? "" : utf8(second.boxes[0]));

    letThrough(big);
    ProgramEnd end = first.wait(std::chrono::seconds(120));
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty()) << (end.boxes.empty() ? "" : utf8(end.boxes[0]));
    EXPECT_EQ(readBytes(serverFile(small)), readBytes(mine.file(small))) << "the handed upload is complete";
    EXPECT_TRUE(readBytes(serverFile(big)) == bytes) << "the run's own upload is complete";
    removeFromServer(big);
}

// Exit waits for a running transfer: the first Exit shows its box and the program runs on; once the
// upload is done, Exit ends it.
TEST_F(Road, ExitWaitsForARunningUpload) {
    Settings v = account();
    writeSettings(v);
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    TempDir mine;
    const std::wstring big = L"held big " + tag + L".png";
    std::string bytes(48 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2246822519u) >> 11);
    writeBytes(mine.file(big), bytes);

    ProgramEnd second = runProgram(exe, L"--upload \"" + mine.file(big) + L"\"", std::chrono::seconds(10));
    ASSERT_TRUE(second.ended);
    ASSERT_FALSE(readBytes(serverFile(big)) == bytes) << "the server holds the transfer while Exit is tried";
    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ASSERT_TRUE(program.waitForBoxes(1));
    EXPECT_EQ(program.boxes()[0], L"Please wait for the transfer or update check to finish before exiting.");
    EXPECT_FALSE(program.wait(std::chrono::milliseconds(200)).ended) << "the program runs on";

    letThrough(big);
    ASSERT_TRUE(waitUntil([&] { return readBytes(serverFile(big)) == bytes; }, std::chrono::seconds(90)));
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == PublicBase + urlEncode(big); }, std::chrono::seconds(10)))
        << "the upload's result has arrived";
    exitProgram(program, main, 1);
    removeFromServer(big);
}

// A hand-over that arrives while the running copy is still starting (here while it adds its tray icon,
// before its history is loaded) waits for the history and is uploaded with its record.
TEST_F(Road, HandOverDuringStartIsRecorded) {
    Settings v = account();
    v.keep_uploads = true;
    writeSettings(v);
    TempDir mine;
    const std::wstring name = L"early " + tag + L".png";
    std::wstring path = userImage(mine, name);

    std::optional<HandOverOnIcon> tray(std::in_place, path, NIM_ADD);
    Program program(exe, L"--tray");
    ASSERT_NE(program.window(L"OrvaneMain"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return tray->handed(); }, std::chrono::seconds(15))) << "the icon was added";
    EXPECT_EQ(tray->answer(), 1u) << "taken while starting";

    ASSERT_TRUE(serverMatches(serverFile(name), path));
    std::optional<Row> row = uploadedRow(name);
    ASSERT_TRUE(row.has_value()) << "the upload has its history record";
    expectHistoryRow(*row, v, name);
    exitProgram(program, program.window(L"OrvaneMain"));
    tray.reset();
}

// A relative path is resolved where the second start runs, not in the running copy's own folder.
TEST_F(Road, RelativeUploadPathIsHandedOverFromTheSendersFolder) {
    Settings v = account();
    v.keep_uploads = true;
    writeSettings(v);
    Program program(exe, L"--tray");
    HWND main = program.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitForMessageLoop(program.pid()));

    TempDir elsewhere; // the second start runs from here
    std::wstring second = installProgram(elsewhere);
    const std::wstring name = L"relative " + tag + L".png";
    std::wstring path = userImage(elsewhere, name);
    ProgramEnd end = runProgram(second, L"--upload \"" + name + L"\"", std::chrono::seconds(10));
    ASSERT_TRUE(end.ended);
    EXPECT_TRUE(end.boxes.empty()) << (end.boxes.empty() ? "" : utf8(end.boxes[0]));
    ASSERT_TRUE(serverMatches(serverFile(name), path)) << "the file beside the second start is uploaded";
    ASSERT_TRUE(uploadedRow(name).has_value());
    EXPECT_TRUE(program.boxes().empty()) << (program.boxes().empty() ? "" : utf8(program.boxes()[0]));
    exitProgram(program, main);
}

// An upload run whose own file is missing still carries out a file handed to it while it started: the
// sender was told the file was taken. The hand-over is sent as soon as the window exists; it arrives
// while the window adds its tray icon or, at the latest, inside the box about the history database,
// which another program holds open.
TEST_F(Road, UploadRunEndingAtItsBoxCarriesOutWhatWasHandedToIt) {
    Settings v = account();
    writeSettings(v);
    TempDir mine;
    const std::wstring name = L"queued " + tag + L".png";
    std::wstring path = userImage(mine, name);
    HANDLE holder = CreateFileW(dir.file(L"OrvaneShot.db").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    Program run(exe, L"--upload \"" + mine.file(L"missing.png") + L"\"");
    HWND main = nullptr;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!main && std::chrono::steady_clock::now() < limit) {
        HWND found = findWindowOf(run.pid(), L"OrvaneMain");
        if (found && GetPropW(found, SingleInstanceProperty)) main = found;
    }
    ASSERT_NE(main, nullptr);
    COPYDATASTRUCT data{COPYDATA_UPLOAD_TAG, DWORD((path.size() + 1) * sizeof(wchar_t)), path.data()};
    DWORD_PTR answer = 0;
    LRESULT sent = SendMessageTimeoutW(main, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK, 30000, &answer);
    ProgramEnd end = run.wait(std::chrono::seconds(60));
    CloseHandle(holder);
    ASSERT_NE(sent, 0);
    ASSERT_EQ(answer, 1u) << "taken";
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(readBytes(serverFile(name)) == readBytes(path)) << "the handed file was uploaded before the run ended";
    std::wstring shown;
    for (const std::wstring& box : end.boxes) shown += box + L" | ";
    ASSERT_EQ(end.boxes.size(), 2u) << utf8(shown);
    // SQLite refuses the held file when it opens it or, at the latest, when it first reads it.
    EXPECT_TRUE(end.boxes[0] == L"Could not open the screenshot database." ||
                end.boxes[0] == L"Could not initialize the screenshot database.")
        << utf8(end.boxes[0]);
    EXPECT_EQ(end.boxes[1], L"The selected image could not be found.");
}

// The last result of an upload run can be handled inside another loop, here the tray icon's menu: the
// run still ends once that menu is closed.
TEST_F(Road, UploadRunEndsWhenItsLastResultArrivedInTheTrayMenu) {
    Settings v = account();
    writeSettings(v);
    TempDir mine;
    const std::wstring big = L"held menu " + tag + L".png";
    std::string bytes(48 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 17);
    writeBytes(mine.file(big), bytes);

    Program run(exe, L"--upload \"" + mine.file(big) + L"\"");
    HWND main = run.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitForMessageLoop(run.pid()));
    PostMessageW(main, WM_APP_TRAY, 1, WM_RBUTTONUP);
    ASSERT_TRUE(waitUntil([&] { return findWindowOf(run.pid(), L"#32768") != nullptr; }, std::chrono::seconds(10)))
        << "the tray menu is open";
    ASSERT_FALSE(readBytes(serverFile(big)) == bytes) << "the menu opened while the transfer ran";
    letThrough(big);
    // An Explorer upload copies its link: then its result has been handled, inside the menu's loop.
    ASSERT_TRUE(waitUntil([&] { return clipboardText() == PublicBase + urlEncode(big); }, std::chrono::seconds(90)));
    EXPECT_NE(findWindowOf(run.pid(), L"#32768"), nullptr) << "the menu is still open";

    DWORD_PTR answer = 0;
    SendMessageTimeoutW(main, WM_CANCELMODE, 0, 0, SMTO_BLOCK, 5000, &answer); // closes the menu
    ProgramEnd end = run.wait(std::chrono::seconds(20));
    ASSERT_TRUE(end.ended) << "the run ends after the menu";
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty()) << (end.boxes.empty() ? "" : utf8(end.boxes[0]));
    removeFromServer(big);
}

} // namespace
