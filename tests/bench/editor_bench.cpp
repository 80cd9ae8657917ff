// Benchmark of the capture editor on the screen it runs on (meant for 3840 x 2160): the time from
// capture to the shown editor, a full scene paint against the paint of one drag move, and the
// memory an open editor holds. Prints one line per figure; not part of the test suite.
#include "core/gdiplus_include.h"

#include <curl/curl.h>
#include <winsock2.h>

#include "core/helpers.h"
#include "core/settings.h"
#include "app/startup.h"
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
// one full paint of the copy into it; the time in ms.
static double floorOpenMs() {
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    Clock::time_point start = Clock::now();
    HDC screen = GetDC(nullptr);
    HBITMAP shot = CreateCompatibleBitmap(screen, w, h);
    floorSource = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(floorSource, shot);
    BitBlt(floorSource, 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT);
    ReleaseDC(nullptr, screen);
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"OrvaneBenchFloor", L"", WS_POPUP, x, y, w, h,
                                  nullptr, nullptr, inst, nullptr);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    double ms = msSince(start);
    DestroyWindow(window);
    SelectObject(floorSource, old);
    DeleteDC(floorSource);
    DeleteObject(shot);
    pump();
    return ms;
}

// The steps capture() takes before its editor window, each timed on its own with the same calls.
struct CaptureSteps {
    double copy = 0, working = 0;
};

static CaptureSteps captureStepsMs() {
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    CaptureSteps steps;
    Clock::time_point start = Clock::now();
    HDC screen = GetDC(nullptr);
    HBITMAP shot = CreateCompatibleBitmap(screen, w, h);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(memory, shot);
    BitBlt(memory, 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT);
    SelectObject(memory, old);
    DeleteDC(memory);
    steps.copy = msSince(start);
    start = Clock::now();
    {
        Gdiplus::Bitmap working(w, h, PixelFormat32bppRGB);
        Gdiplus::Rect whole(0, 0, w, h);
        Gdiplus::BitmapData data{};
        working.LockBits(&whole, Gdiplus::ImageLockModeWrite, PixelFormat32bppRGB, &data);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof info.bmiHeader, w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        GetDIBits(screen, shot, 0, static_cast<UINT>(h), data.Scan0, &info, DIB_RGB_COLORS);
        working.UnlockBits(&data);
    }
    steps.working = msSince(start);
    ReleaseDC(nullptr, screen);
    DeleteObject(shot);
    return steps;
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
            connected_ = taken != INVALID_SOCKET;
            if (taken != INVALID_SOCKET) closesocket(taken);
        });
    }
    ~UploadStartWatch() {
        closesocket(listener_);
        if (waiter_.joinable()) waiter_.join();
    }
    int port() const { return port_; }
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
};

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

    // Time to the shown editor, and memory once it is open.
    std::vector<double> opens;
    double memoryBefore = 0, memoryOpen = 0, memoryBase = 0, residentBase = 0, residentOpen = 0;
    for (int i = 0; i < 5; ++i) {
        memoryBefore = privateMb();
        if (i == 0) residentBase = residentMb();
        Clock::time_point start = Clock::now();
        capture(ModeRegion, nullptr, false);
        opens.push_back(msSince(start));
        pump();
        // The first open only: later ones reuse the heap the previous editor gave back.
        if (i == 0) memoryOpen = privateMb(), residentOpen = residentMb();
        if (i == 0) memoryBase = memoryBefore;
        if (i < 4) DestroyWindow(editorWnd);
        pump();
    }
    if (!editorWnd) {
        std::printf("the editor did not open\n");
        return 1;
    }
    std::printf("capture to shown editor: median %.1f ms (min %.1f)\n", median(opens),
                *std::min_element(opens.begin(), opens.end()));
    {
        std::vector<double> floors, copies, workings;
        for (int i = 0; i < 5; ++i) {
            floors.push_back(floorOpenMs());
            CaptureSteps steps = captureStepsMs();
            copies.push_back(steps.copy);
            workings.push_back(steps.working);
        }
        const double open = median(opens), floor = median(floors);
        const double copy = median(copies), working = median(workings);
        std::printf("floor (BitBlt of the screen, topmost window shown, one full paint): median %.1f ms\n", floor);
        std::printf("capture to shown editor / floor: %.2f times\n", open / std::max(floor, 1e-6));
        std::printf("  capture steps: screen copy %.1f ms, working image read from it %.1f ms, "
                    "editor window (create, show, layered, paints) and the rest %.1f ms\n",
                    copy, working, std::max(open - copy - working, 0.0));
    }
    std::printf("open editor, Windows-side committed memory: %.1f MB = %.2f full-screen bitmaps\n",
                memoryOpen - memoryBase, (memoryOpen - memoryBase) / bitmapMb);
    std::printf("resident before %.1f MB, open %.1f MB\n", residentBase, residentOpen);
    std::printf("open editor, whole process resident (GDI bitmaps included): %.1f MB = %.2f full-screen bitmaps\n",
                residentOpen - residentBase, (residentOpen - residentBase) / bitmapMb);
    double before4 = residentMb();
    SendMessageW(editorWnd, WM_KEYDOWN, 'R', 1); // a shape tool prepares the drag base
    std::printf("drag base prepared by a shape tool: %.1f MB more resident\n", residentMb() - before4);
    SendMessageW(editorWnd, WM_COMMAND, IdToolSelect, 0);

    // A selection, then the full scene repainted against one move of a highlight drag.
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

    // The commit of a whole-screen capture: the UI thread from Enter until the upload is started and the
    // editor closed, against one encode of the same image in the chosen format (PNG).
    {
        wchar_t folder[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        std::wstring benchFolder = std::wstring(folder) + L"orvane-commit-bench";
        CreateDirectoryW(benchFolder.c_str(), nullptr);
        exePath = benchFolder + L"\\OrvaneShot.exe";
        historyReady = loadHistory();
        s.local = true;
        s.folder = benchFolder;
        s.format = FormatPng;
        s.name_template = L"commit {fff}";
        s.upload = true;
        s.upload_method = ProviderFtp;
        s.host = L"127.0.0.1";
        s.plain_ftp = true;
        s.url = L"https://img.example.test/i/";
        s.clipboard = ClipboardLink;
        WSADATA winsock;
        WSAStartup(MAKEWORD(2, 2), &winsock);
        curl_global_init(CURL_GLOBAL_ALL); // as the program does at start-up
        std::vector<double> commits, encodes, flattens, records, starts;
        for (int i = 0; i < 3 && historyReady; ++i) {
            capture(ModeFullScreen, nullptr, false);
            pump();
            if (!editorWnd || !image) break;
            // The commit's own steps, each on its own: the flattened crop, one encode, the history record.
            Clock::time_point start = Clock::now();
            std::unique_ptr<Gdiplus::Bitmap> copy = flattenSelection();
            flattens.push_back(msSince(start));
            std::wstring encoded = benchFolder + L"\\encode.png";
            start = Clock::now();
            saveImage(copy.get(), encoded, FormatPng, 100);
            encodes.push_back(msSince(start));
            start = Clock::now();
            addHistory(copy.get(), encoded, L"", s, L"", encoded);
            records.push_back(msSince(start));
            DeleteFileW(encoded.c_str());
            UploadStartWatch watch;
            s.port = watch.port();
            start = Clock::now();
            SendMessageW(editorWnd, WM_KEYDOWN, VK_RETURN, 1);
            commits.push_back(msSince(start));
            double started = watch.msAfter(start);
            if (started >= 0) starts.push_back(started);
            if (editorWnd) DestroyWindow(editorWnd);
            pump();
        }
        if (commits.empty()) {
            std::printf("the commit could not be measured (history %s)\n", historyReady ? "ready" : "not ready");
        } else {
            const double commit = median(commits), encode = median(encodes);
            const double started = starts.empty() ? -1 : median(starts);
            std::printf("commit: Enter to the upload's connection median %.1f ms, Enter to the editor closed median "
                        "%.1f ms (UI thread); one PNG encode: median %.1f ms\n",
                        started, commit, encode);
            std::printf("commit (Enter to upload start) / one encode: %.2f times\n", started / std::max(encode, 1e-6));
            const double flatten = median(flattens), record = median(records);
            std::printf("  commit steps: flattened crop %.1f ms, encode %.1f ms, history record (preview copied, "
                        "thumbnail, row) %.1f ms, the rest to the upload's start %.1f ms, then the editor's "
                        "teardown %.1f ms\n",
                        flatten, encode, record, std::max(started - flatten - encode - record, 0.0),
                        std::max(commit - started, 0.0));
        }
        while (activeUploads.load() != 0) Sleep(20);
        curl_global_cleanup();
        WSACleanup();
        closeHistoryDb();
        history.clear();
    }

    freeCaptureImages();
    DeleteFileW(jsonPath.c_str());
    Gdiplus::GdiplusShutdown(token);
    return 0;
}
