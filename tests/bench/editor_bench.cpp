// Benchmark of the capture editor on the screen it runs on (meant for 3840 x 2160): the time from
// capture to the shown editor against a bare floor, a full scene paint against the paint of one drag
// move, the memory an open editor holds, and the commit of a whole-screen capture from Enter to the
// saved capture (default outputs) and to the start of its FTP upload, against one PNG encode. The
// steps come from the program's own step times. Prints one line per figure; not part of the test suite.
#include "core/gdiplus_include.h"

#include <curl/curl.h>
#include <winsock2.h>

#include "core/helpers.h"
#include "core/settings.h"
#include "app/startup.h"
#include "core/steptimes.h"
#include "capture/capture.h"
#include "capture/editor.h"
#include "history/database.h"
#include "history/entries.h"
#include "output/images.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <vector>

using Clock = std::chrono::steady_clock;

static double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Committed private memory of the process, summed over its address space: Wine leaves the
// process memory counters at zero.
static double privateMb() {
    double bytes = 0;
    MEMORY_BASIC_INFORMATION mbi{};
    for (char *p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;
         p = static_cast<char *>(mbi.BaseAddress) + mbi.RegionSize) {
        if (mbi.State == MEM_COMMIT && (mbi.Type == MEM_PRIVATE || mbi.Type == MEM_MAPPED))
            bytes += double(mbi.RegionSize);
        if (static_cast<char *>(mbi.BaseAddress) + mbi.RegionSize < p) break;
    }
    return bytes / 1048576.0;
}

// Under Wine the bits of GDI bitmaps live on the Unix side of the process, outside the Windows
// address space, so the process's anonymous resident memory is read from its Unix status file,
// found by the program name in its command line (Z: is the Unix root).
static std::wstring unixStatusPath() {
    static std::wstring found;
    if (!found.empty()) return found;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &data);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        if (!iswdigit(data.cFileName[0])) continue;
        std::wstring folder = std::wstring(L"Z:\\proc\\") + data.cFileName;
        FILE *f = _wfopen((folder + L"\\cmdline").c_str(), L"rb");
        if (!f) continue;
        char buffer[4096] = {};
        size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        for (size_t i = 0; i < n; ++i)
            if (!buffer[i]) buffer[i] = ' ';
        if (std::strstr(buffer, "editor_bench.exe") && !std::strstr(buffer, "wine cmd")) found = folder + L"\\status";
    } while (found.empty() && FindNextFileW(search, &data));
    FindClose(search);
    return found;
}

static double residentMb() {
    FILE *f = _wfopen(unixStatusPath().c_str(), L"r");
    if (!f) return -1;
    char line[256];
    double kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssAnon: %lf", &kb) == 1) break;
    std::fclose(f);
    return kb < 0 ? -1 : kb / 1024.0;
}

static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

static void send(UINT msg, int x, int y) {
    SendMessageW(editorWnd, msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(x, y));
}

// ---- The floor of a capture: what any full-screen editor has to do -------------------------

static HDC floorSource; // the bare screen copy the floor window paints

static LRESULT CALLBACK floorProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_ERASEBKGND) return 1;
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT r;
        GetClientRect(w, &r);
        BitBlt(dc, 0, 0, r.right, r.bottom, floorSource, 0, 0, SRCCOPY);
        EndPaint(w, &ps);
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

// One BitBlt of the virtual screen into a bitmap, a topmost window of that size created and shown, and
// one full paint of the copy into it; the time in ms, and of each of the three.
struct FloorTimes {
    double whole = 0, copy = 0, window = 0, paint = 0;
    double displayed = 0; // after whole: until the display has taken the paint
};

// Reads one pixel of the screen: under Wine a request to the X server that is answered only after every
// drawing request sent before it, so it returns once the display shows what was painted.
static void displayRoundTrip() {
    HDC screen = GetDC(nullptr);
    GetPixel(screen, 0, 0);
    ReleaseDC(nullptr, screen);
}

static FloorTimes floorOpenMs() {
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    FloorTimes times;
    Clock::time_point start = Clock::now();
    HDC screen = GetDC(nullptr);
    HBITMAP shot = CreateCompatibleBitmap(screen, w, h);
    floorSource = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(floorSource, shot);
    BitBlt(floorSource, 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT);
    ReleaseDC(nullptr, screen);
    times.copy = msSince(start);
    Clock::time_point step = Clock::now();
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"OrvaneBenchFloor", L"", WS_POPUP, x, y, w, h,
                                  nullptr, nullptr, inst, nullptr);
    ShowWindow(window, SW_SHOW);
    times.window = msSince(step);
    step = Clock::now();
    UpdateWindow(window);
    times.paint = msSince(step);
    times.whole = msSince(start);
    step = Clock::now();
    displayRoundTrip();
    times.displayed = msSince(step);
    DestroyWindow(window);
    SelectObject(floorSource, old);
    DeleteDC(floorSource);
    DeleteObject(shot);
    pump();
    return times;
}

// The moment an upload starts: a listener on 127.0.0.1 takes the upload's connection, notes the time
// and closes it again, so the upload ends at once.
class UploadStartWatch {
  public:
    UploadStartWatch() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        waiter_ = std::thread([this] {
            SOCKET taken = accept(listener_, nullptr, nullptr);
            at_ = Clock::now();
            atStep_ = stepClockMs();
            connected_ = taken != INVALID_SOCKET;
            if (taken != INVALID_SOCKET) closesocket(taken);
        });
    }
    ~UploadStartWatch() {
        closesocket(listener_);
        if (waiter_.joinable()) waiter_.join();
    }
    int port() const { return port_; }
    // The moment of the connection on stepClockMs, once msAfter has seen it.
    double stepClockAt() const { return atStep_; }
    // Waits for the connection; the time from start to it in ms, or -1.
    double msAfter(Clock::time_point start) {
        for (int i = 0; i < 500 && !connected_; ++i) Sleep(10);
        return connected_ ? std::chrono::duration<double, std::milli>(at_ - start).count() : -1;
    }

  private:
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread waiter_;
    std::atomic<bool> connected_{false};
    Clock::time_point at_;
    double atStep_ = 0;
};

// The median of each step over the runs, with its share of the median whole.
struct StepRow {
    const char *name;
    WaitStep step;
    bool within = false; // spent inside the step before it, at the same time as that step's own work
};

static void printSteps(const char *title, const std::vector<std::vector<double>> &runs,
                       const std::vector<double> &wholes, const StepRow *rows, size_t count) {
    const double whole = median(wholes);
    std::printf("  %s (median ms, share of %.1f ms):\n", title, whole);
    std::vector<double> rest(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        rest[r] = wholes[r];
        for (size_t i = 0; i < count; ++i)
            if (!rows[i].within) rest[r] -= runs[r][rows[i].step];
    }
    for (size_t i = 0; i < count; ++i) {
        std::vector<double> values;
        for (const std::vector<double> &run : runs)
            values.push_back(run[rows[i].step]);
        const double ms = median(values);
        std::printf("    %s%-*s %7.1f ms  %5.1f%%\n", rows[i].within ? "  " : "", rows[i].within ? 42 : 44,
                    rows[i].name, ms, 100 * ms / std::max(whole, 1e-6));
    }
    const double other = median(rest);
    std::printf("    %-44s %7.1f ms  %5.1f%%\n", "not in a step (each run's whole minus its steps)", other,
                100 * other / std::max(whole, 1e-6));
}

static std::vector<double> stepSnapshot() { return std::vector<double>(stepMs, stepMs + StepCount); }

static void clearSteps() { std::fill(stepMs, stepMs + StepCount, 0.0); }

// Lets the display settle before a timed run: the window destroyed last is repainted over by the Wine
// desktop in its own process, a full-screen paint that would otherwise land in the next run's time.
static void settle() {
    pump();
    Sleep(300);
    pump();
    displayRoundTrip();
}

// Capture to shown editor against the floor, run alternately so that both see the same load.
static void measureOpening() {
    std::vector<double> opens, floors, floorCopies, floorWindows, floorPaints, floorShown, openShown;
    std::vector<std::vector<double>> steps;
    for (int i = 0; i < 9; ++i) {
        settle();
        const FloorTimes bare = floorOpenMs();
        floors.push_back(bare.whole);
        floorCopies.push_back(bare.copy);
        floorWindows.push_back(bare.window);
        floorPaints.push_back(bare.paint);
        floorShown.push_back(bare.whole + bare.displayed);
        settle();
        clearSteps();
        Clock::time_point start = Clock::now();
        capture(ModeRegion, nullptr, false);
        opens.push_back(msSince(start));
        displayRoundTrip();
        openShown.push_back(msSince(start));
        steps.push_back(stepSnapshot());
        pump();
        if (editorWnd) DestroyWindow(editorWnd);
        pump();
    }
    // Under Wine a paint reaches the X server after the call that made it has returned; the editor's
    // toolbar waits for the server, the bare floor does not. Both are therefore timed to the moment the
    // display has taken every paint, and also, as before, to the return of their last call.
    const double open = median(openShown), floor = median(floorShown);
    std::printf("capture to shown editor (until the display has taken every paint): median %.1f ms (min %.1f)\n",
                open, *std::min_element(openShown.begin(), openShown.end()));
    std::printf("floor (BitBlt of the screen, topmost window shown, one full paint, the same): median %.1f ms (min "
                "%.1f): screen copy %.1f, window created and shown %.1f, paint %.1f, display %.1f\n",
                floor, *std::min_element(floorShown.begin(), floorShown.end()), median(floorCopies),
                median(floorWindows), median(floorPaints), floor - median(floors));
    std::printf("capture to shown editor / floor: %.2f times (of the minima %.2f)\n", open / std::max(floor, 1e-6),
                *std::min_element(openShown.begin(), openShown.end()) /
                    std::max(*std::min_element(floorShown.begin(), floorShown.end()), 1e-6));
    std::printf("  to the return of the last call: capture %.1f ms, floor %.1f ms: %.2f times\n", median(opens),
                median(floors), median(opens) / std::max(median(floors), 1e-6));
    static const StepRow rows[] = {
        {"screen copy", StepScreenCopy},
        {"working image", StepWorkingImage},
        {"window creation", StepEditorCreate},
        {"show, foreground, focus", StepEditorShow},
        {"first paint", StepFirstPaint},
        {"switch to layered", StepLayered},
        {"second paint (after the switch)", StepSecondPaint},
        {"toolbar", StepToolbar},
    };
    printSteps("capture steps", steps, openShown, rows, std::size(rows));
}

// The memory an open editor holds, on the first open of the process.
static void measureMemory(double bitmapMb) {
    const double memoryBase = privateMb(), residentBase = residentMb();
    capture(ModeRegion, nullptr, false);
    pump();
    const double memoryOpen = privateMb(), residentOpen = residentMb();
    std::printf("open editor, Windows-side committed memory: %.1f MB = %.2f full-screen bitmaps\n",
                memoryOpen - memoryBase, (memoryOpen - memoryBase) / bitmapMb);
    std::printf("resident before %.1f MB, open %.1f MB\n", residentBase, residentOpen);
    std::printf("open editor, whole process resident (GDI bitmaps included): %.1f MB = %.2f full-screen bitmaps\n",
                residentOpen - residentBase, (residentOpen - residentBase) / bitmapMb);
    // A selection and a decorated paint: the paint buffer exists from then on.
    send(WM_LBUTTONDOWN, 400, 300);
    send(WM_MOUSEMOVE, 2400, 1500);
    send(WM_LBUTTONUP, 2400, 1500);
    UpdateWindow(editorWnd);
    const double residentSelected = residentMb();
    std::printf("with a selection painted: %.1f MB = %.2f full-screen bitmaps\n", residentSelected - residentBase,
                (residentSelected - residentBase) / bitmapMb);
    SendMessageW(editorWnd, WM_KEYDOWN, 'R', 1); // a shape tool prepares the drag base
    const double residentBase4 = residentMb();
    std::printf("drag base prepared by a shape tool: %.1f MB = %.2f full-screen bitmaps\n",
                residentBase4 - residentBase, (residentBase4 - residentBase) / bitmapMb);
    DestroyWindow(editorWnd);
    pump();
}

// A full scene paint against one move of a highlight drag, over a selection.
static void measurePaints() {
    capture(ModeRegion, nullptr, false);
    pump();
    send(WM_LBUTTONDOWN, 400, 300);
    send(WM_MOUSEMOVE, 2400, 1500);
    send(WM_LBUTTONUP, 2400, 1500);
    SendMessageW(editorWnd, WM_KEYDOWN, 'H', 1);
    pump();
    std::vector<double> full;
    for (int i = 0; i < 15; ++i) {
        Clock::time_point start = Clock::now();
        InvalidateRect(editorWnd, nullptr, FALSE);
        UpdateWindow(editorWnd);
        full.push_back(msSince(start));
    }
    send(WM_LBUTTONDOWN, 800, 600);
    UpdateWindow(editorWnd);
    PaintCounts before = paintCounts;
    std::vector<double> moves;
    for (int i = 1; i <= 60; ++i) {
        Clock::time_point start = Clock::now();
        send(WM_MOUSEMOVE, 800 + 12 * i, 600 + 6 * i);
        UpdateWindow(editorWnd);
        moves.push_back(msSince(start));
    }
    long scenes = paintCounts.scene - before.scene, drags = paintCounts.drag - before.drag;
    std::vector<double> dragFull;
    for (int i = 0; i < 15; ++i) {
        Clock::time_point start = Clock::now();
        InvalidateRect(editorWnd, nullptr, FALSE);
        UpdateWindow(editorWnd);
        dragFull.push_back(msSince(start));
    }
    send(WM_LBUTTONUP, 1520, 960);
    double fullMs = median(full), moveMs = median(moves);
    std::printf("full scene paint: median %.2f ms\n", fullMs);
    std::printf("drag move (move handling + drag-path paint): median %.3f ms; %ld drag paints, %ld scene paints\n",
                moveMs, drags, scenes);
    std::printf("drag path painting the whole window: median %.2f ms\n", median(dragFull));
    std::printf("full scene / drag move: %.1f times\n", fullMs / std::max(moveMs, 1e-6));
    DestroyWindow(editorWnd);
    pump();
}

// The commit of a whole-screen capture on the UI thread: Enter until the commit returned (the file,
// the clipboard and the history row done, the editor closed) and, with an upload, until the upload's
// connection; against one PNG encode of the same image, measured in the same round.
static void measureCommit(const wchar_t *what, bool upload, const std::wstring &benchFolder) {
    s.local = true;
    s.folder = benchFolder;
    s.format = FormatPng;
    s.name_template = L"commit {fff}";
    s.upload = upload;
    s.upload_method = ProviderFtp;
    s.host = L"127.0.0.1";
    s.plain_ftp = true;
    s.url = L"https://img.example.test/i/";
    s.clipboard = upload ? ClipboardLink : ClipboardImage;
    std::vector<double> commits, saves, encodes, starts, connects;
    std::vector<std::vector<double>> steps;
    for (int i = 0; i < 7; ++i) {
        capture(ModeFullScreen, nullptr, false);
        settle();
        if (!editorWnd || !image) break;
        {
            std::unique_ptr<Gdiplus::Bitmap> copy = flattenSelection();
            std::wstring encoded = benchFolder + L"\\encode.png";
            Clock::time_point start = Clock::now();
            saveImage(copy.get(), encoded, FormatPng, 100);
            encodes.push_back(msSince(start));
            DeleteFileW(encoded.c_str());
        }
        UploadStartWatch watch;
        s.port = watch.port();
        settle();
        clearSteps();
        Clock::time_point start = Clock::now();
        const double enter = stepClockMs();
        SendMessageW(editorWnd, WM_KEYDOWN, VK_RETURN, 1);
        commits.push_back(msSince(start));
        steps.push_back(stepSnapshot());
        if (stepMs[StepEditorClose] > 0) saves.push_back(stepStartedMs[StepEditorClose] - enter);
        if (upload) {
            double started = watch.msAfter(start);
            if (started >= 0) {
                starts.push_back(started);
                if (stepMs[StepUploadStart] > 0) connects.push_back(watch.stepClockAt() - stepStartedMs[StepUploadStart]);
            }
        }
        if (editorWnd) DestroyWindow(editorWnd);
        pump();
        if (!history.empty()) { // the files of a benchmark's capture are not kept
            DeleteFileW(history[0].local_path.c_str());
            DeleteFileW(previewPath(history[0]).c_str());
        }
        while (activeUploads.load() != 0) {
            Sleep(5);
            pump();
        }
    }
    if (commits.empty() || saves.empty() || (upload && starts.empty())) {
        std::printf("%ls: the commit could not be measured\n", what);
        return;
    }
    const double commit = median(commits), encode = median(encodes);
    std::printf("%ls: Enter to the commit's return (editor closed) median %.1f ms; one PNG encode median %.1f ms\n",
                what, commit, encode);
    if (upload) {
        const double started = median(starts);
        std::printf("%ls: Enter to the upload's connection median %.1f ms, of which from the upload's start on the UI "
                    "thread to the connection on its worker %.1f ms\n",
                    what, started, connects.empty() ? -1.0 : median(connects));
        std::printf("%ls: Enter to upload start / one encode: %.2f times\n", what, started / std::max(encode, 1e-6));
    } else {
        const double saved = median(saves);
        std::printf("%ls: Enter to saved (file, clipboard, history row) median %.1f ms\n", what, saved);
        std::printf("%ls: Enter to saved / one encode: %.2f times; to the editor closed / one encode: %.2f times\n",
                    what, saved / std::max(encode, 1e-6), commit / std::max(encode, 1e-6));
    }
    static const StepRow rows[] = {
        {"flatten and crop", StepFlatten},
        {"file encode and write", StepFileWrite},
        {"meanwhile here: first thumbnail drawn", StepThumbBesideFile, true},
        {"meanwhile here: DIB laid out", StepDibBesideFile, true},
        {"clipboard", StepClipboard},
        {"history preview", StepHistoryPreview},
        {"history first thumbnail (written)", StepHistoryThumb},
        {"history row and list", StepHistoryRow},
        {"upload start", StepUploadStart},
        {"editor closed", StepEditorClose},
    };
    printSteps("commit steps on the UI thread", steps, commits, rows, std::size(rows));
}

int main() {
    inst = GetModuleHandleW(nullptr);
    uiDpi = 96;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
    registerWindowClasses();
    WNDCLASSW floorClass{};
    floorClass.lpfnWndProc = floorProc;
    floorClass.hInstance = inst;
    floorClass.lpszClassName = L"OrvaneBenchFloor";
    RegisterClassW(&floorClass);
    s.auto_capture = false;
    s.sound = false;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    jsonPath = std::wstring(temp) + L"orvane-bench.json";

    const int screenW = GetSystemMetrics(SM_CXVIRTUALSCREEN), screenH = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    const double bitmapMb = double(screenW) * screenH * 4 / 1048576.0;
    std::printf("screen %d x %d (one 32-bit full-screen bitmap = %.1f MB)\n", screenW, screenH, bitmapMb);

    measureMemory(bitmapMb);
    measureOpening();
    measurePaints();

    std::wstring benchFolder = std::wstring(temp) + L"orvane-commit-bench";
    CreateDirectoryW(benchFolder.c_str(), nullptr);
    exePath = benchFolder + L"\\OrvaneShot.exe";
    historyReady = loadHistory();
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
    curl_global_init(CURL_GLOBAL_ALL); // as the program does at start-up
    if (historyReady) {
        measureCommit(L"commit, default outputs (save, copy image)", false, benchFolder);
        measureCommit(L"commit, copy link + FTP upload", true, benchFolder);
    } else {
        std::printf("the commit could not be measured: the history is not ready\n");
    }
    curl_global_cleanup();
    WSACleanup();
    closeHistoryDb();
    history.clear();

    freeCaptureImages();
    DeleteFileW(jsonPath.c_str());
    Gdiplus::GdiplusShutdown(token);
    return 0;
}
