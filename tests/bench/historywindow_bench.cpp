// Benchmark figures for the README: the history window over 10,000 recorded captures. Every figure is
// set against a bare floor measured in the same run, so that it means the same under Wine and Windows.
//   historywindow_bench [entries]   (10,000 when not given)
#include "core/gdiplus_include.h"
#include "core/helpers.h"
#include "app/startup.h"
#include "history/database.h"
#include "history/entries.h"
#include "history/historywindow.h"
#include "output/images.h"
#include "support/testing.h"

#include <commctrl.h>
#include <objbase.h>
#include <psapi.h>
#include <sqlite3.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// One call of work, timed on the steady clock, in fractional milliseconds.
static double milliseconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

static double median(std::vector<double> values) {
    // An empty sample set gives 0, so a run with no refreshes or no probes still prints a figure;
    // otherwise the middle value, or the mean of the two middle ones.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static bool failed = false;
// Prints the failed check's name and records it; main's exit code reports it after all figures are
// printed.
static void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        failed = true;
    }
}

// Dispatches everything already queued for this thread and returns once the queue is empty,
// without waiting for more.
static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// ---- Capture-like previews ------------------------------------------------------------------

// A desktop: flat backgrounds, window frames, lines of real text and a photo-like gradient.
static std::unique_ptr<Gdiplus::Bitmap> captureLike(int width, int height, int variant) {
    BITMAPINFO info{};
    // A negative height gives a top-down DIB, so pixels[y * width + x] is row y counted from the
    // top.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ oldBitmap = SelectObject(dc, dib);
    auto fill = [&](int l, int t, int r, int b, COLORREF c) {
        RECT rc{l, t, r, b};
        HBRUSH brush = CreateSolidBrush(c);
        FillRect(dc, &rc, brush);
        DeleteObject(brush);
    };
    // The background's red rises by 30 per variant, 32, 62, 92 and 122 for variants 0 to 3, so the
    // previews differ.
    fill(0, 0, width, height, RGB(32 + variant * 30, 70, 120));
    // A dark bar along the bottom, height / 36 tall: 30 pixels at 1080, 60 at 2160.
    fill(0, height - height / 36, width, height, RGB(22, 24, 30));
    // A negative height asks for that character height, at least 9: 9 pixels at 1080 and 18 at
    // 2160.
    HFONT font = CreateFontW(-std::max(9, height / 120), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    for (int win = 0; win < 3; ++win) {
        // Three half-size windows, each shifted right by a quarter of the width and down by a
        // tenth of the height; at 1920 x 1080 the first spans 96,90 to 1056,630.
        const int l = width / 20 + win * width / 4, t = height / 12 + win * height / 10;
        const int r = l + width / 2, b = t + height / 2;
        fill(l, t, r, b, RGB(250, 250, 250));
        // A title strip height / 40 tall whose green changes per window.
        fill(l, t, r, t + height / 40, RGB(40, 90 + win * 40, 200));
        for (int line = 0; line < 24; ++line) {
            std::wstring text = L"Line " + std::to_wstring(line) + L" of window " + std::to_wstring(win) +
                                L": the quick brown fox jumps over the lazy dog 0123456789";
            // Lines are height / 100 + 2 pixels apart, 12 at 1080, with 24 lines per window.
            TextOutW(dc, l + 8, t + height / 30 + line * (height / 100 + 2), text.c_str(),
                     static_cast<int>(text.size()));
        }
    }
    auto* pixels = static_cast<uint32_t*>(bits);
    // The gradient fills x from 2/3 to 19/20 of the width and y from 2/3 to 9/10 of the height; at
    // 1920 x 1080 that is x 1280 to 1823 and y 720 to 971, and its red shifts by 40 per variant.
    for (int y = height * 2 / 3; y < height * 9 / 10; ++y)
        for (int x = width * 2 / 3; x < width * 19 / 20; ++x)
            pixels[static_cast<size_t>(y) * width + x] =
                0xFF000000u | ((x * 7 + variant * 40) & 255) << 16 | ((y * 3) & 255) << 8 | ((x + y) & 255);
    // Every pixel is made opaque, so the ARGB bitmap below takes none of the alpha the GDI drawing
    // left.
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
        pixels[i] |= 0xFF000000u;
    auto image = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppARGB);
    Gdiplus::Rect whole(0, 0, width, height);
    Gdiplus::BitmapData data{};
    image->LockBits(&whole, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data);
    // Row by row, since the GDI+ stride need not equal width * 4.
    for (int y = 0; y < height; ++y)
        memcpy(static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
               pixels + static_cast<size_t>(y) * width, static_cast<size_t>(width) * 4);
    image->UnlockBits(&data);
    // Font and DIB are released after the copy; only the GDI+ bitmap survives.
    SelectObject(dc, oldFont);
    DeleteObject(font);
    SelectObject(dc, oldBitmap);
    DeleteObject(dib);
    DeleteDC(dc);
    return image;
}

// ---- The history ----------------------------------------------------------------------------

static std::wstring guid() {
    GUID g;
    // A fresh GUID per call, written in braces into 40 characters with room for its null.
    CoCreateGuid(&g);
    wchar_t text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

// count rows, each with one of the previews hard-linked as its own preview file; the newest entry
// gets the 3840 x 2160 preview.
static void fillHistory(int count, const std::vector<std::wstring>& previews, const std::wstring& big) {
    // The database must open before rows are written through historyDb.
    check(loadHistory(), "new database");
    // The folder the hard links go into; if it already exists this call just fails, which is not
    // checked.
    CreateDirectoryW(historyFolder().c_str(), nullptr);
    // One transaction for all count rows, committed once.
    sqlite3_exec(historyDb, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        HistoryEntry e;
        e.id = guid();
        wchar_t date[32];
        // Timestamps are built from i so rows differ; the day field advances every 3,600 entries.
        swprintf(date, 32, L"2026-03-%02d %02d:%02d:%02d", 1 + i / 3600 % 28, i / 60 % 60, i % 60, i % 60);
        e.date = date;
        e.path = e.id + L".png";
        // Every third row, starting with the first, is marked uploaded with a URL and remote path;
        // the rest are local only.
        if (i % 3 == 0) {
            e.url = L"https://img.example.com/shots/Shot_" + std::to_wstring(i) + L".png";
            e.remote_path = L"/public_html/shots/Shot_" + std::to_wstring(i) + L".png";
            e.uploaded = true;
        }
        // The last row written gets the big preview; every other row cycles through the four
        // previews, e.g. row 5 uses previews[1].
        const std::wstring& source = i == count - 1 ? big : previews[static_cast<size_t>(i) % previews.size()];
        // A hard link gives each entry its own preview path without copying the image, so all rows
        // share the bytes of five files.
        check(CreateHardLinkW(previewPath(e).c_str(), source.c_str(), nullptr) != 0, "hard link");
        check(dbWrite(e), "row");
    }
    sqlite3_exec(historyDb, "COMMIT", nullptr, nullptr, nullptr);
    closeHistoryDb();
    // Reopens and requires exactly count rows; historyReady is then set for the window.
    check(loadHistory() && history.size() == static_cast<size_t>(count), "loadHistory");
    historyReady = true;
}

// ---- Floors ---------------------------------------------------------------------------------

// A bare list view of the same size and style, filled with count items of the same kind of text.
static double bareListFill(int count) {
    // A visible top-level parent, so the paint at the end of the timing is a real one.
    HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, S(980), S(660), nullptr,
                                  nullptr, nullptr, nullptr);
    // Icon view, so each item lays out as an icon with its text under it.
    HWND list = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                                WS_CHILD | WS_VISIBLE | LVS_ICON | LVS_SHOWSELALWAYS | WS_BORDER | WS_VSCROLL, S(16),
                                S(68), S(588), S(456), parent, nullptr, nullptr, nullptr);
    const double ms = milliseconds([&] {
        // Redraw is off during the inserts so the list does not repaint per item; turning it back
        // on and UpdateWindow then paint once inside the timing.
        SendMessageW(list, WM_SETREDRAW, FALSE, 0);
        for (int i = 0; i < count; ++i) {
            // Two lines of text per item, built anew for each insert.
            std::wstring text = L"2026-03-07 09:05:04\n104.2 KB  \u2022  Uploaded";
            LVITEMW it{};
            it.mask = LVIF_TEXT | LVIF_PARAM;
            it.iItem = i;
            it.pszText = text.data();
            it.lParam = i;
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
        }
        SendMessageW(list, WM_SETREDRAW, TRUE, 0);
        UpdateWindow(parent);
    });
    // Destroying the parent destroys the list too; pump then handles what the destruction queued.
    DestroyWindow(parent);
    pump();
    return ms;
}

// What one thumbnail costs at least: decode the source, scale it into W x H, encode the PNG.
static double bareThumbnail(const std::wstring& source, const std::wstring& out) {
    CLSID png;
    // The PNG encoder is looked up once, outside the timing.
    encoder(L"image/png", &png);
    std::vector<double> times;
    // Nine runs; the median is the fifth-fastest.
    for (int i = 0; i < 9; ++i) {
        times.push_back(milliseconds([&] {
            // The source is decoded from disk in every run, so the decode is part of the floor.
            Gdiplus::Bitmap image(source.c_str());
            Gdiplus::Bitmap thumb(historyThumbWidth(), historyThumbHeight(), PixelFormat32bppARGB);
            {
                Gdiplus::Graphics g(&thumb);
                g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
                // Scales the whole image to historyThumbWidth() x historyThumbHeight() with no
                // letterboxing.
                g.DrawImage(&image, 0, 0, historyThumbWidth(), historyThumbHeight());
            }
            check(thumb.Save(out.c_str(), &png, nullptr) == Gdiplus::Ok, "bare thumbnail");
        }));
    }
    return median(times);
}

// What putting a thumbnail file into the list costs at least: decode it, make a GDI bitmap of it and
// add that to an image list; per file, over up to 500 of the files the worker wrote.
static double bareThumbLoad() {
    std::vector<std::wstring> files;
    // Up to the first 500 entries of history, in its order; their files were written by the worker
    // during renderAll.
    for (const HistoryEntry& e : history) {
        if (files.size() == 500) break;
        files.push_back(historyThumbPath(e));
    }
    HIMAGELIST list =
        ImageList_Create(historyThumbWidth(), historyThumbHeight(), ILC_COLOR32, static_cast<int>(files.size()), 16);
    // Only the per-file work is timed; creating and destroying the image list are not.
    const double ms = milliseconds([&] {
        for (const std::wstring& path : files) {
            Gdiplus::Bitmap image(path.c_str());
            HBITMAP bitmap = nullptr;
            // Pixels with alpha are blended onto this colour in the GDI bitmap.
            image.GetHBITMAP(Gdiplus::Color(255, 39, 43, 51), &bitmap);
            check(bitmap && ImageList_Add(list, bitmap, nullptr) >= 0, "bare thumbnail load");
            // ImageList_Add copies the bitmap into the list, so the GDI bitmap is freed at once.
            DeleteObject(bitmap);
        }
    });
    ImageList_Destroy(list);
    // Cost per file, e.g. 500 files in 250 ms gives 0.5 ms; with no files it returns 0 rather than
    // dividing by zero.
    return files.empty() ? 0 : ms / static_cast<double>(files.size());
}

// The detail card's preview alone: decode and draw it fitted into the box.
static double barePreviewDraw(const std::wstring& source) {
    // Draws on the screen's DC, so no window is involved.
    HDC screen = GetDC(nullptr);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        times.push_back(milliseconds([&] {
            // Decoded afresh in each of the five runs; the median is the third-fastest.
            Gdiplus::Bitmap image(source.c_str());
            Gdiplus::Graphics g(screen);
            g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
            // Draws into a box S(292) by S(164) at the screen's top-left corner.
            g.DrawImage(&image, 0, 0, S(292), S(164));
        }));
    }
    ReleaseDC(nullptr, screen);
    return median(times);
}

// ---- While the worker renders ---------------------------------------------------------------

constexpr UINT ProbeMessage = WM_APP + 60;

// total is the worker's run in ms without the final quiet wait; the delays are how late probes
// arrived; refreshTime is the median refresh and refreshUi their sum; the counts say how many of
// each were seen.
struct WorkerRun {
    double total = 0, longestDelay = 0, typicalDelay = 0, refreshTime = 0, refreshUi = 0;
    int refreshes = 0, probes = 0;
};

// Pumps the UI thread until the worker has rendered every thumbnail, while another thread posts a
// probe every 4 ms carrying its posting time.
static WorkerRun renderAll(HWND probe) {
    WorkerRun run;
    // Set once the worker is done, telling the prober thread to stop.
    std::atomic<bool> stop{false};
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // The prober stamps each message with the performance counter at posting, so the UI thread can
    // tell how long it sat in the queue.
    std::thread prober([&] {
        while (!stop.load()) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            PostMessageW(probe, ProbeMessage, 0, static_cast<LPARAM>(now.QuadPart));
            Sleep(4);
        }
    });
    std::vector<double> delays, refreshes;
    const auto start = Clock::now();
    // quietSince is reset by each refresh; the loop ends only when the queue is empty, the worker
    // has stopped and no refresh has come for 300 ms.
    auto quietSince = Clock::now();
    for (;;) {
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!historyThumbRunning.load() && Clock::now() - quietSince > std::chrono::milliseconds(300)) break;
            // Sleeps 1 ms when idle so the wait does not spin the CPU.
            Sleep(1);
            continue;
        }
        if (msg.message == ProbeMessage) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            // Queue delay in ms: counter ticks since posting times 1000 over the frequency, e.g.
            // 25,000 ticks at 10,000,000 per second is 2.5 ms.
            delays.push_back(static_cast<double>(now.QuadPart - msg.lParam) * 1000.0 / frequency.QuadPart);
            // Probe messages are only measured, never dispatched.
            continue;
        }
        if (msg.message == WM_APP_THUMBS_READY) {
            // The refresh for newly ready thumbnails is dispatched under the timer, so its UI cost
            // is recorded message by message.
            refreshes.push_back(milliseconds([&] { DispatchMessageW(&msg); }));
            quietSince = Clock::now();
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Takes off the 300 ms quiet wait that ended the loop.
    run.total = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 300;
    stop = true;
    // The prober is joined before the probe window is destroyed, and pump then drains the last
    // probes it posted.
    prober.join();
    pump();
    run.refreshes = static_cast<int>(refreshes.size());
    for (double r : refreshes)
        run.refreshUi += r;
    // Median refresh; with no refreshes it is 0.
    run.refreshTime = median(refreshes);
    run.probes = static_cast<int>(delays.size());
    run.typicalDelay = median(delays);
    // The longest single delay is the worst stall the UI thread showed while the worker ran.
    run.longestDelay = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    return run;
}

// The priority of this process's threads that run below normal, as Windows reports it.
static int belowNormalThreads() {
    int found = 0;
    // The snapshot lists every thread on the system, so threads of other processes are skipped.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL ok = Thread32First(snapshot, &t); ok; ok = Thread32Next(snapshot, &t)) {
        if (t.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, t.th32ThreadID);
        // A thread that cannot be opened is not counted.
        if (h && GetThreadPriority(h) == THREAD_PRIORITY_BELOW_NORMAL) ++found;
        if (h) CloseHandle(h);
    }
    CloseHandle(snapshot);
    return found;
}

// Private bytes where Windows reports them; Wine leaves them 0, so the commit charge is shown too.
static std::pair<double, double> memoryMb() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    // The EX structure is passed with its own size so PrivateUsage is filled; both values go from
    // bytes to MB by dividing by 1,048,576.
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return {counters.PrivateUsage / 1048576.0, counters.PagefileUsage / 1048576.0};
}

static int placeholders() {
    int n = 0;
    // Reads the history window's list control.
    HWND list = GetDlgItem(historyWnd, IdHistoryList);
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        LVITEMW it{};
        it.mask = LVIF_IMAGE;
        it.iItem = i;
        // Only the image index is asked for; an item still showing historyPlaceholderIndex counts
        // as a placeholder.
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
        n += it.iImage == historyPlaceholderIndex;
    }
    return n;
}

int main(int argc, char** argv) {
    // The entry count from the command line, never below 16: a non-numeric argument reads as 0 and
    // becomes 16, while 2000 stays 2000.
    const int count = argc > 1 ? std::max(16, std::atoi(argv[1])) : 10000;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    // GDI+ must be running before any Bitmap is made; if it cannot start, exit 1.
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return 1;
    // Registers the list view and standard control classes before any of them is created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    {
        TempDir dir; // the benchmark's files, removed at the end
        // Globals the window and history code read are set before any window exists, followed by
        // the dark theme's brushes, the fonts and the window classes.
        inst = GetModuleHandleW(nullptr);
        exePath = dir.file(L"OrvaneShot.exe");
        uiDpi = 96;
        darkTheme = true;
        applyThemeBrushes();
        createFonts();
        registerWindowClasses();

        std::vector<std::wstring> previews;
        // Four 1920 x 1080 previews, variants 0 to 3, each saved as PNG; the temporary bitmap is
        // freed once saved.
        for (int v = 0; v < 4; ++v) {
            previews.push_back(dir.file(L"preview" + std::to_wstring(v) + L".png"));
            check(saveImage(captureLike(1920, 1080, v).get(), previews.back(), FormatPng, 100), "preview");
        }
        const std::wstring big = dir.file(L"preview-4k.png");
        // The single 3840 x 2160 preview, for the newest entry's detail card.
        check(saveImage(captureLike(3840, 2160, 1).get(), big, FormatPng, 100), "4K preview");
        fillHistory(count, previews, big);
        // Memory after the history is loaded but before the window opens.
        const auto bytesBefore = memoryMb();

        // First opening: every item a placeholder, the worker just started.
        const double bareFill = bareListFill(count);
        // Opening plus its first full paint; the worker is expected to be running once openHistory
        // returns.
        const double firstOpen = milliseconds([] {
            openHistory();
            UpdateWindow(historyWnd);
        });
        check(historyWnd != nullptr, "the window");
        // No thumbnail exists yet, so every one of the count items must show the placeholder.
        check(placeholders() == count, "placeholders only at first");
        check(historyThumbRunning.load(), "the worker runs");
        // Counted while the worker runs, so its thread is among those seen.
        const int belowNormal = belowNormalThreads();

        // A message-only window made by this thread, so the prober's posts arrive in the queue
        // renderAll reads.
        HWND probe = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        const WorkerRun run = renderAll(probe);
        DestroyWindow(probe);
        check(placeholders() == 0, "every thumbnail shown");
        // Whole worker time shared over all entries, e.g. 60 s over 10,000 gives 6 ms each.
        const double perThumb = run.total / count;
        // Measured after the worker has finished, on a 1920 x 1080 preview, so the two do not
        // compete for the CPU.
        const double bare = bareThumbnail(previews[0], dir.file(L"bare-thumb.png"));

        // GDI objects this process holds with every thumbnail shown.
        const int gdiFull = static_cast<int>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS));
        const auto bytesFull = memoryMb();
        const size_t cachedFull = historyThumbCache.size();

        // Second opening: every thumbnail is on disk and loaded on the UI thread.
        SendMessageW(historyWnd, WM_CLOSE, 0, 0);
        // Lets the close finish before the second opening is timed.
        pump();
        const double secondOpen = milliseconds([] {
            openHistory();
            UpdateWindow(historyWnd);
        });
        // Every thumbnail is already on disk, so the second opening must not start the worker.
        check(!historyThumbRunning.load(), "no worker at the second opening");
        // Per-file floor, read from the thumbnails the worker wrote.
        const double bareLoad = bareThumbLoad();
        const int gdiSecond = static_cast<int>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS));
        const auto bytesSecond = memoryMb();
        const size_t cachedSecond = historyThumbCache.size();

        // The detail card of the 3840 x 2160 preview (the newest entry, selected at opening).
        // The first paint decodes the preview; later ones (every refresh, every selection change) reuse it.
        std::vector<double> paints;
        // Six paints of the detail area; the first is kept apart and the median of the other five
        // is reported.
        for (int i = 0; i < 6; ++i) {
            if (i == 0) {
                // Write-attributes access is all SetFileTime needs; only the first round bumps the
                // file's last-write time to now.
                HANDLE h = CreateFileW(big.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                FILETIME now;
                GetSystemTimeAsFileTime(&now);
                // The third time is the last-write time; the others stay unchanged.
                SetFileTime(h, nullptr, nullptr, &now);
                CloseHandle(h);
            }
            RECT detail = historyDetailRect();
            // Invalidating only the detail rectangle, with erase, makes UpdateWindow paint just
            // the card, synchronously, under the timer.
            InvalidateRect(historyWnd, &detail, TRUE);
            paints.push_back(milliseconds([] { UpdateWindow(historyWnd); }));
        }
        const double firstPaint = paints[0];
        paints.erase(paints.begin());
        // The bare floor is the same decode and draw into a box of the card's size.
        const double paint = median(paints), barePaint = barePreviewDraw(big);
        SendMessageW(historyWnd, WM_CLOSE, 0, 0);
        pump();

        std::printf("history window over %d entries (ratios against bare floors measured in this run)\n", count);
        std::printf("  first opening, %d placeholders   %8.1fms   bare list fill %7.1fms   ratio %.2f\n", count,
                    firstOpen, bareFill, firstOpen / bareFill);
        std::printf("  worker: %d thumbnails in %.1fs, %.1fms each; bare decode+scale+encode %.1fms   ratio %.2f\n",
                    count, run.total / 1000, perThumb, bare, perThumb / bare);
        std::printf("  worker threads below normal priority: %d\n", belowNormal);
        // UI time in refreshes as a share of the worker's time, e.g. 3 s of refreshes in 60 s
        // prints 0.05.
        std::printf("  refreshes %d, typical %.1fms (ratio to bare list fill %.2f); UI time in refreshes %.1fs = "
                    "%.2f of the worker's time\n",
                    run.refreshes, run.refreshTime, run.refreshTime / bareFill, run.refreshUi / 1000,
                    run.refreshUi / run.total);
        // The longest delay in units of a typical refresh; max keeps the divisor above zero when
        // no refresh was timed.
        std::printf("  probe every 4ms (%d): typical delay %.1fms, longest %.1fms (%.2f refreshes)\n", run.probes,
                    run.typicalDelay, run.longestDelay, run.longestDelay / std::max(0.001, run.refreshTime));
        std::printf("  second opening, thumbnails on disk %8.1fms   ratio to first %.2f, to bare list fill %.2f\n",
                    secondOpen, secondOpen / firstOpen, secondOpen / bareFill);
        // The second opening divided by count gives a per-thumbnail time, set against the bare
        // per-file load.
        std::printf("    per thumbnail %.2fms; bare decode + GDI bitmap + image-list add %.2fms   ratio %.2f\n",
                    secondOpen / count, bareLoad, secondOpen / count / bareLoad);
        std::printf("  detail card, 3840x2160 preview: first paint %.1fms, later %.1fms; bare decode+draw %.1fms   "
                    "ratios %.2f and %.3f\n",
                    firstPaint, paint, barePaint, firstPaint / barePaint, paint / barePaint);
        std::printf(
            "  GDI objects with the list full: %d after rendering, %d after the second opening (Wine reports 0); "
            "cached thumbnail bitmaps %zu and %zu\n",
            gdiFull, gdiSecond, cachedFull, cachedSecond);
        std::printf("  private / committed MB: %.1f / %.1f before opening, %.1f / %.1f full, %.1f / %.1f after the "
                    "second opening\n",
                    bytesBefore.first, bytesBefore.second, bytesFull.first, bytesFull.second, bytesSecond.first,
                    bytesSecond.second);
        // Database, history and theme resources are released before TempDir removes the folder at
        // the end of the block.
        closeHistoryDb();
        history.clear();
        deleteThemeResources();
    }
    Gdiplus::GdiplusShutdown(token);
    // Exit code 1 if any check failed, 0 otherwise.
    return failed ? 1 : 0;
}
