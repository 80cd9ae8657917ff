// Start-up, the single-instance hand-over, the message loop and shut-down.
#pragma once
#include "core/common.h"

#include <optional>
#include <string>

constexpr wchar_t SingleInstanceMutex[] = L"Local\\OrvaneShot.SingleInstance.7C4A2E91";
constexpr wchar_t SingleInstanceProperty[] = L"OrvaneShot.SingleInstanceWindow";

// What the first command-line argument asks for.
struct StartSwitches {
    bool applyUpdate = false;        // exactly "--apply-update" and a handle
    unsigned long long updateHandle = 0;
    bool upload = false;             // "--upload" and a path
    std::wstring uploadPath;
    bool tray = false;               // start hidden (also for --upload)
    bool updated = false;            // first start after a self-update
    std::wstring updaterPath;
};
StartSwitches readSwitches(const std::vector<std::wstring>& args); // args without the program name

bool positionOnScreen(int x, int y);

// EnumWindows callbacks; each stores the first match into the HWND its parameter points to
// (findWindowByPidProc into a WindowByPid record) and stops the enumeration.
BOOL CALLBACK findAnyInstanceWindowProc(HWND w, LPARAM param);
BOOL CALLBACK findInstanceWindowProc(HWND w, LPARAM param);
struct WindowByPid {
    DWORD pid = 0;
    const wchar_t* className = L"";
    HWND found = nullptr;
};
BOOL CALLBACK findWindowByPidProc(HWND w, LPARAM param);

// The path a WM_COPYDATA hand-over carries, or nothing when the message is not a valid hand-over.
std::optional<std::wstring> handOverPath(const COPYDATASTRUCT* data);
// mainProc's WM_COPYDATA: 1 when an upload was started, else 0.
LRESULT receiveHandOver(LPARAM lParam);

// The nine window classes and the "TaskbarCreated" message.
void registerWindowClasses();
HWND createMainWindow();
int runMessageLoop();

int startProgram(HINSTANCE instance);
