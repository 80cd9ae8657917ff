// A second process for the capture tests: windows of known colours with child controls, so that
// the frozen screen and the window suggestions have real content from another program.
// --fullscreen adds a borderless window over the whole monitor in the foreground, like a game.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <cwchar>

static HBRUSH brush(COLORREF c) { return CreateSolidBrush(c); }

// Windows of these classes use DefWindowProcW, so each one only paints its class's solid
// background.
static void registerClass(const wchar_t *name, COLORREF colour) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = brush(colour);
    wc.lpszClassName = name;
    RegisterClassW(&wc);
}

// Only destroying the top window ends the message loop. Closing the popup or the game window
// leaves the process running.
static LRESULT CALLBACK topProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(w, msg, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR args, int) {
    // Each class gets its own colour, so tests can recognise every window by its pixels.
    registerClass(L"OrvaneScenePanel", RGB(30, 160, 60));
    registerClass(L"OrvaneSceneInner", RGB(40, 60, 200));
    registerClass(L"OrvaneSceneTiny", RGB(255, 255, 255));
    registerClass(L"OrvaneScenePopup", RGB(230, 210, 40));
    registerClass(L"OrvaneSceneGame", RGB(20, 20, 20));
    WNDCLASSW top{};
    top.lpfnWndProc = topProc;
    top.hInstance = inst;
    top.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    top.hbrBackground = brush(RGB(200, 30, 30));
    top.lpszClassName = L"OrvaneSceneTop";
    RegisterClassW(&top);

    // The main window is created hidden and shown only after its children exist.
    HWND main = CreateWindowExW(0, L"OrvaneSceneTop", L"Scene", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 100, 600,
                                400, nullptr, nullptr, inst, nullptr);
    // The panel holds an inner child and an 8 x 8 child. This gives nested windows and a very
    // small one. IDs 1 to 4 tell the children apart.
    HWND panel = CreateWindowExW(0, L"OrvaneScenePanel", L"", WS_CHILD | WS_VISIBLE, 40, 40, 240, 160, main,
                                 reinterpret_cast<HMENU>(1), inst, nullptr);
    CreateWindowExW(0, L"OrvaneSceneInner", L"", WS_CHILD | WS_VISIBLE, 20, 20, 120, 80, panel,
                    reinterpret_cast<HMENU>(2), inst, nullptr);
    CreateWindowExW(0, L"OrvaneSceneTiny", L"", WS_CHILD | WS_VISIBLE, 200, 20, 8, 8, panel, reinterpret_cast<HMENU>(3),
                    inst, nullptr);
    // A stock push button provides a real system control inside the scene.
    CreateWindowExW(0, L"BUTTON", L"Press", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 340, 300, 160, 40, main,
                    reinterpret_cast<HMENU>(4), inst, nullptr);
    // An unowned popup is a second top-level window of its own, away from the main window.
    HWND popup =
        CreateWindowExW(0, L"OrvaneScenePopup", L"", WS_POPUP, 900, 200, 400, 300, nullptr, nullptr, inst, nullptr);
    ShowWindow(main, SW_SHOW);
    ShowWindow(popup, SW_SHOW);
    // The flag is found anywhere in the command line.
    if (wcsstr(args, L"--fullscreen")) {
        // The game window covers the primary screen's full size and is made the foreground window.
        HWND game = CreateWindowExW(0, L"OrvaneSceneGame", L"", WS_POPUP, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                                    GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, inst, nullptr);
        ShowWindow(game, SW_SHOW);
        SetForegroundWindow(game);
    }
    UpdateWindow(main);
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error, so testing for > 0 stops the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
