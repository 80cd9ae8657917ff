// The program-wide globals of the UI thread and those shared with workers.
#include "common.h"
#include "steptimes.h"

HINSTANCE inst;
std::wstring exePath;

HWND mainWnd, editorWnd, toolbarWnd, historyWnd, hotkeysWnd, ftpWnd, resultWnd, textWnd, imagePickerWnd;
bool uploadMode;         // a --upload run: hidden main window, one upload, then exit
UINT taskbarCreated;     // "TaskbarCreated": the shell restarted and the tray icon must be added again
AppPage appPage = PageCapture;
int tool = ToolSelect;
bool historyReady;
bool exitBegun; // from the save of Exit or of a taken update offer until its end

std::atomic<int> activeUploads{0};
std::atomic<bool> cancelUpdate{false};
std::thread updateThread;
std::mutex cloudMutex;

std::wstring appFolder() {
    size_t cut = exePath.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : exePath.substr(0, cut + 1);
}

double stepMs[StepCount];
double stepStartedMs[StepCount];

double stepClockMs() {
    static const double tickMs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1000.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * tickMs;
}
