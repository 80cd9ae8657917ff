#include "startup.h"

#include "core/environment.h"
#include "core/guards.h"
#include "history/database.h"
#include "history/entries.h"
#include "output/pipeline.h"
#include "output/result.h"
#include "core/helpers.h"
#include "core/hotkeys.h"
#include "mainwindow.h"
#include "capture/capture.h"
#include "capture/editor.h"
#include "capture/imagepicker.h"
#include "capture/textwindow.h"
#include "capture/toolbar.h"
#include "core/settings.h"
#include "preferences/ftpwindow.h"
#include "preferences/hotkeyswindow.h"
#include "history/historywindow.h"
#include "history/remotedelete.h"
#include "preferences/integration.h"
#include "preferences/update.h"

#include <commctrl.h>
#include <curl/curl.h>
#include <shellapi.h>

#include "core/gdiplus_include.h"

#include <cwchar>
#include <vector>

// ---- Command line ---------------------------------------------------------------------------

StartSwitches readSwitches(const std::vector<std::wstring>& args) {
    StartSwitches sw;
    if (args.empty()) return sw;
    const std::wstring& first = args[0];
    if (args.size() == 2 && first == L"--apply-update") {
        sw.applyUpdate = true;
        sw.updateHandle = wcstoull(args[1].c_str(), nullptr, 10);
        return sw;
    }
    if (args.size() >= 2 && first == L"--upload") {
        sw.upload = true;
        sw.uploadPath = args[1];
    }
    sw.tray = sw.upload || first == L"--tray";
    sw.updated = first == L"--updated";
    if (sw.updated && args.size() >= 2) sw.updaterPath = args[1];
    return sw;
}

// The path from the working folder of this start; the path itself when it cannot be resolved.
static std::wstring absolutePath(const std::wstring& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    return full;
}

static std::vector<std::wstring> commandLineArgs() {
    std::vector<std::wstring> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
    return args;
}

// ---- Finding the running copy ---------------------------------------------------------------

static bool hasClass(HWND w, const wchar_t* name) {
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    return wcscmp(cls, name) == 0;
}

BOOL CALLBACK findAnyInstanceWindowProc(HWND w, LPARAM param) {
    if (!hasClass(w, L"OrvaneMain")) return TRUE;
    *reinterpret_cast<HWND*>(param) = w;
    return FALSE;
}

BOOL CALLBACK findInstanceWindowProc(HWND w, LPARAM param) {
    if (!hasClass(w, L"OrvaneMain") || !GetPropW(w, SingleInstanceProperty)) return TRUE;
    *reinterpret_cast<HWND*>(param) = w;
    return FALSE;
}

BOOL CALLBACK findWindowByPidProc(HWND w, LPARAM param) {
    auto* find = reinterpret_cast<WindowByPid*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != find->pid || !hasClass(w, find->className)) return TRUE;
    find->found = w;
    return FALSE;
}

static HWND findInstanceWindow() {
    HWND found = nullptr;
    EnumWindows(findInstanceWindowProc, reinterpret_cast<LPARAM>(&found));
    return found;
}

static void infoBox(const wchar_t* text) { MessageBoxW(nullptr, text, L"OrvaneShot", MB_OK | MB_ICONINFORMATION); }

// Hands the path to the running copy, or brings that copy (its editor first) to the front.
static int runSecondInstance(const StartSwitches& sw) {
    if (sw.upload) {
        bool handed = false;
        if (!sw.uploadPath.empty()) {
            for (int attempt = 0; attempt < 20; ++attempt) {
                HWND running = findInstanceWindow();
                if (!running) {
                    Sleep(50);
                    continue;
                }
                COPYDATASTRUCT data{COPYDATA_UPLOAD_TAG, static_cast<DWORD>((sw.uploadPath.size() + 1) * sizeof(wchar_t)),
                                    const_cast<wchar_t*>(sw.uploadPath.c_str())};
                DWORD_PTR answer = 0;
                LRESULT sent = SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                                   SMTO_BLOCK | SMTO_ABORTIFHUNG, 5000, &answer);
                handed = sent != 0 && answer == 1;
                break;
            }
        }
        if (!handed)
            infoBox(L"OrvaneShot is already running, but the image could not be handed to it. Close the running copy "
                    L"and try again.");
        return 0;
    }
    for (int attempt = 0; attempt < 40; ++attempt) {
        HWND running = findInstanceWindow();
        if (!running) {
            Sleep(50);
            continue;
        }
        HWND target = running;
        DWORD pid = 0;
        GetWindowThreadProcessId(running, &pid);
        if (pid != 0) {
            WindowByPid find{pid, L"OrvaneEditor", nullptr};
            EnumWindows(findWindowByPidProc, reinterpret_cast<LPARAM>(&find));
            if (find.found) target = find.found;
        }
        ShowWindow(target, IsIconic(target) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(target);
        return 0;
    }
    infoBox(L"OrvaneShot is already running.");
    return 0;
}

// ---- Receiving a hand-over ------------------------------------------------------------------

std::optional<std::wstring> handOverPath(const COPYDATASTRUCT* data) {
    if (!data || data->dwData != COPYDATA_UPLOAD_TAG || !data->lpData) return std::nullopt;
    if (data->cbData % 2 || data->cbData < 2 || data->cbData > 65536) return std::nullopt;
    std::wstring path(static_cast<const wchar_t*>(data->lpData), data->cbData / 2);
    if (path.back() == L'\0') path.pop_back();
    if (path.empty()) return std::nullopt;
    return path;
}

// The main window can take a hand-over before start-up has loaded the history: a call that waits on
// another thread (adding the tray icon is one) lets a sent WM_COPYDATA in. Such paths wait here until
// start-up is done, so that they are uploaded with their history record like any other.
static bool startingUp = false;
static std::vector<std::wstring> earlyHandOvers;

LRESULT receiveHandOver(LPARAM lParam) {
    auto path = handOverPath(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    if (!path) return 0;
    if (startingUp)
        earlyHandOvers.push_back(std::move(*path));
    else
        startExternalUpload(*path);
    return 1;
}

// An upload run that cannot send its own file ends at once, unless files were handed to it meanwhile:
// their senders were told they were taken, so the run carries them out and ends after their transfers.
static void endUploadRunUnlessHandedFiles() {
    if (earlyHandOvers.empty()) DestroyWindow(mainWnd);
}

// Ends the start-up phase and uploads what was handed over during it (not when the run already ended).
static void finishStartingUp() {
    startingUp = false;
    std::vector<std::wstring> waiting = std::move(earlyHandOvers);
    earlyHandOvers.clear();
    if (!mainWnd || !IsWindow(mainWnd)) return;
    for (const std::wstring& path : waiting) startExternalUpload(path);
}

// ---- Windows --------------------------------------------------------------------------------

bool positionOnScreen(int x, int y) {
    if (x < -100000 || x > 100000 || y < -100000 || y > 100000) return false;
    RECT strip{x + S(10), y + S(10), x + S(840), y + S(80)};
    return MonitorFromRect(&strip, MONITOR_DEFAULTTONULL) != nullptr;
}

void registerWindowClasses() {
    struct ClassSpec {
        const wchar_t* name;
        WNDPROC proc;
        LPCWSTR cursor;
    };
    const ClassSpec classes[] = {
        {L"OrvaneMain", mainProc, IDC_ARROW},       {L"OrvaneEditor", editorProc, IDC_CROSS},
        {L"OrvaneHistory", historyProc, IDC_ARROW}, {L"OrvaneHotkeys", hotkeysProc, IDC_ARROW},
        {L"OrvaneFtp", ftpProc, IDC_ARROW},         {L"OrvaneToolbar", toolbarProc, IDC_ARROW},
        {L"OrvaneResult", resultProc, IDC_ARROW},   {L"OrvaneText", textProc, IDC_ARROW},
        {L"OrvaneImages", imagePickerProc, IDC_ARROW},
    };
    HICON icon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    for (const ClassSpec& c : classes) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = c.proc;
        wc.hInstance = inst;
        wc.hIcon = icon;
        wc.hCursor = LoadCursorW(nullptr, c.cursor);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = c.name;
        RegisterClassW(&wc);
    }
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
}

HWND createMainWindow() {
    const DWORD style = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT r{0, 0, S(900), S(740)};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (s.has_position && positionOnScreen(s.window_x, s.window_y)) x = s.window_x, y = s.window_y;
    return CreateWindowExW(0, L"OrvaneMain", L"OrvaneShot", style, x, y, r.right - r.left, r.bottom - r.top, nullptr,
                           nullptr, inst, nullptr);
}

int runMessageLoop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        bool taken = false;
        for (HWND dialog : {ftpWnd, imagePickerWnd, textWnd, hotkeysWnd, historyWnd, resultWnd}) {
            if (dialog && IsDialogMessageW(dialog, &msg)) {
                taken = true;
                break;
            }
        }
        if (!taken && mainWnd && IsWindowVisible(mainWnd)) taken = IsDialogMessageW(mainWnd, &msg);
        if (taken) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        // A --upload run may have been handed further files: it ends with the last transfer, not the first,
        // or a transfer still running would be cut off without a word. The last result may have been handled
        // inside another loop (a box, the tray menu), so this is checked after every message.
        if (uploadMode && uploadResultHandled && mainWnd && activeUploads.load() == 0) DestroyWindow(mainWnd);
    }
    return 0;
}

// ---- Start-up and shut-down -----------------------------------------------------------------

static void shutDown(ULONG_PTR gdiplusToken) {
    for (HWND* w : {&ftpWnd, &textWnd, &editorWnd, &toolbarWnd, &resultWnd}) {
        if (*w && IsWindow(*w)) DestroyWindow(*w);
        *w = nullptr;
    }
    freeCaptureImages();
    deleteThemeResources();
    stopHistoryThumbWorker();
    stopCloudSync();
    closeHistoryDb();
    curl_global_cleanup();
    Gdiplus::GdiplusShutdown(gdiplusToken);
}

static void releaseLibraries(ULONG_PTR gdiplusToken) {
    curl_global_cleanup();
    Gdiplus::GdiplusShutdown(gdiplusToken);
}

int startProgram(HINSTANCE instance) {
    inst = instance;
    std::vector<std::wstring> args = commandLineArgs();
    StartSwitches sw = readSwitches(args);
    // A running copy resolves a handed path against its own working folder, not this start's.
    if (sw.upload && !sw.uploadPath.empty()) sw.uploadPath = absolutePath(sw.uploadPath);

    if (sw.applyUpdate) return applyUpdate(sw.updateHandle);

    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, SingleInstanceMutex);
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        int code = runSecondInstance(sw);
        CloseHandle(mutex);
        return code;
    }
    HWND older = nullptr;
    EnumWindows(findAnyInstanceWindowProc, reinterpret_cast<LPARAM>(&older));
    if (older) {
        infoBox(L"An older OrvaneShot is already running. Close it from the notification area, then start this "
                L"version.");
        if (mutex) CloseHandle(mutex);
        return 0;
    }
    // The mutex stays held until the process ends.

    measureUiDpi();
    INITCOMMONCONTROLSEX icc{sizeof icc, 0xFF};
    InitCommonControlsEx(&icc);

    ULONG_PTR gdiplusToken = 0;
    Gdiplus::GdiplusStartupInput gdiplusInput;
    if (Gdiplus::GdiplusStartup(&gdiplusToken, &gdiplusInput, nullptr) != Gdiplus::Ok) return 1;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        Gdiplus::GdiplusShutdown(gdiplusToken);
        MessageBoxW(nullptr, L"Could not initialize FTP networking.", L"OrvaneShot", MB_OK | MB_ICONERROR);
        return 1;
    }

    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    exePath = path;
    iniPath = appFolder() + L"OrvaneShot.ini";
    jsonPath = appFolder() + L"OrvaneShot.json";
    readAppConfig();

    if (!readSettingsFile()) {
        releaseLibraries(gdiplusToken);
        return 1;
    }
    try {
        loadSettings();
        textStyle = textStyleOf(s);
    } catch (const std::exception&) {
        MessageBoxW(nullptr,
                    L"OrvaneShot.json contains invalid settings. Fix or rename it before starting; it has not been "
                    L"overwritten.",
                    L"OrvaneShot", MB_OK | MB_ICONERROR);
        releaseLibraries(gdiplusToken);
        return 1;
    }

    darkTheme = s.dark_theme;
    startupIntegration(s.startup, false);
    applyThemeBrushes();
    createFonts();

    uploadMode = sw.upload;
    registerWindowClasses();
    startingUp = true;
    if (!createMainWindow()) {
        releaseLibraries(gdiplusToken);
        return 1;
    }

    historyReady = loadHistory();
    if (historyReady) {
        pruneOrphanedHistory();
        syncCloudHistory();
    }

    if (uploadMode) {
        if (s.upload_method == ProviderFtp && (s.host.empty() || s.user.empty() || s.url.empty())) {
            error(L"Configure FTP host, username, and public base URL in OrvaneShot settings first, or choose a cloud "
                  L"provider.");
            endUploadRunUnlessHandedFiles();
        } else if (GetFileAttributesW(sw.uploadPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
            error(L"The selected image could not be found.");
            endUploadRunUnlessHandedFiles();
        } else {
            startExternalUpload(sw.uploadPath);
        }
    } else {
        registerStartupHotkeys(hotkeys);
        if (s.context) contextIntegration(true);
        checkUpdate(false);
        if (!sw.tray) ShowWindow(mainWnd, SW_SHOW);
        if (sw.updated) cleanupAfterUpdate(args);
    }
    finishStartingUp();

    int code = runMessageLoop();
    shutDown(gdiplusToken);
    return code;
}
