// Benchmark of the Blur burn-in and of the areas the drawing tools repaint, on the screen it runs
// on (meant for 3840 x 2160). Prints one line per figure, as ratios to floors measured in the same
// run; not part of the test suite.
#include "core/gdiplus_include.h"
#include "core/helpers.h"
#include "core/settings.h"
#include "app/startup.h"
#include "capture/capture.h"
#include "capture/editor.h"
#include "capture/toolbar.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace Gdiplus;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, which wall-clock changes cannot move, and returns the elapsed time as
// fractional milliseconds.
static double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. With an even count it
// picks the upper middle value: two samples return the larger one. An empty vector would index out
// of range, so every caller gathers at least one sample.
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Dispatches every message already queued for this thread without waiting, so earlier commands and
// paints are handled before the next step.
static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

// Fills the whole bitmap with opaque random colours from a fixed seed, so every run blurs the same
// pixels. A failed lock leaves the bitmap unchanged.
static void fillNoise(Bitmap *b) {
    Rect all(0, 0, static_cast<INT>(b->GetWidth()), static_cast<INT>(b->GetHeight()));
    BitmapData data{};
    if (b->LockBits(&all, ImageLockModeWrite, PixelFormat32bppARGB, &data) != Ok) return;
    std::mt19937 random(5);
    for (UINT y = 0; y < data.Height; ++y) {
        auto *row = reinterpret_cast<uint32_t *>(static_cast<BYTE *>(data.Scan0) + y * data.Stride);
        for (UINT x = 0; x < data.Width; ++x)
            row[x] = static_cast<uint32_t>(random()) | 0xFF000000u;
    }
    b->UnlockBits(&data);
}

// The floor: lock the area, copy its rows out and back, unlock.
static void lockCopyUnlock(Bitmap *b, const RECT &area) {
    Rect r(area.left, area.top, area.right - area.left, area.bottom - area.top);
    BitmapData data{};
    if (b->LockBits(&r, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB, &data) != Ok) return;
    // Copies only Width*4 bytes per row and skips any stride padding. This round trip is the least
    // any in-place filter must pay, which is why the burn-in is divided by it.
    const size_t rowBytes = static_cast<size_t>(data.Width) * 4;
    std::vector<BYTE> copy(rowBytes * data.Height);
    for (UINT y = 0; y < data.Height; ++y)
        std::memcpy(&copy[rowBytes * y], static_cast<BYTE *>(data.Scan0) + y * data.Stride, rowBytes);
    for (UINT y = 0; y < data.Height; ++y)
        std::memcpy(static_cast<BYTE *>(data.Scan0) + y * data.Stride, &copy[rowBytes * y], rowBytes);
    b->UnlockBits(&data);
}

// The same filter without running sums: 21 reads per pixel, channel and direction.
static void plainBlur(Bitmap *b, const RECT &area) {
    Rect r(area.left, area.top, area.right - area.left, area.bottom - area.top);
    BitmapData data{};
    if (b->LockBits(&r, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB, &data) != Ok) return;
    const int w = static_cast<int>(data.Width), h = static_cast<int>(data.Height);
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    // in keeps the untouched source and across holds the horizontal pass. The vertical pass reads
    // across and writes straight into the locked bits.
    std::vector<BYTE> in(rowBytes * h), across(rowBytes * h);
    for (int y = 0; y < h; ++y)
        std::memcpy(&in[rowBytes * y], static_cast<BYTE *>(data.Scan0) + y * data.Stride, rowBytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                // k runs from -10 to 10, and clamp repeats the edge pixel: at x = 0 the ten left
                // taps all read pixel 0. sum/21 truncates, and the largest sum, 21*255 = 5355,
                // fits an int.
                for (int k = -10; k <= 10; ++k)
                    sum += in[rowBytes * y + 4 * std::clamp(x + k, 0, w - 1) + c];
                across[rowBytes * y + 4 * x + c] = static_cast<BYTE>(sum / 21);
            }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int k = -10; k <= 10; ++k)
                    sum += across[rowBytes * std::clamp(y + k, 0, h - 1) + 4 * x + c];
                // The destination offset follows the bitmap's Stride, while the scratch buffers
                // use the packed rowBytes.
                static_cast<BYTE *>(data.Scan0)[static_cast<ptrdiff_t>(data.Stride) * y + 4 * x + c] =
                    static_cast<BYTE>(sum / 21);
            }
    b->UnlockBits(&data);
}

// Hashes every pixel in row order by xor and then multiply, so a single changed pixel changes the
// result. A failed lock returns 0.
static uint64_t checksum(Bitmap *b) {
    Rect all(0, 0, static_cast<INT>(b->GetWidth()), static_cast<INT>(b->GetHeight()));
    BitmapData data{};
    if (b->LockBits(&all, ImageLockModeRead, PixelFormat32bppARGB, &data) != Ok) return 0;
    uint64_t sum = 1469598103934665603ull;
    for (UINT y = 0; y < data.Height; ++y) {
        const auto *row = reinterpret_cast<const uint32_t *>(static_cast<BYTE *>(data.Scan0) + y * data.Stride);
        for (UINT x = 0; x < data.Width; ++x)
            sum = (sum ^ row[x]) * 1099511628211ull;
    }
    b->UnlockBits(&data);
    return sum;
}

// Pixels waiting to be repainted in the editor now.
static double updateArea() {
    // An empty region that GetUpdateRgn fills in. It is deleted on every path.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    double area = 0;
    // Only SIMPLEREGION and COMPLEXREGION are counted; ERROR and NULLREGION give 0. FALSE asks for
    // no background erase.
    if (GetUpdateRgn(editorWnd, region, FALSE) > NULLREGION) {
        // The first call, with no buffer, returns the size needed, and the second fills it. The
        // rectangles are summed as width × height, so one 100 × 50 rectangle gives 5000.
        DWORD size = GetRegionData(region, 0, nullptr);
        std::vector<BYTE> buffer(size);
        auto *data = reinterpret_cast<RGNDATA *>(buffer.data());
        if (GetRegionData(region, size, data)) {
            const RECT *rects = reinterpret_cast<const RECT *>(data->Buffer);
            for (DWORD i = 0; i < data->rdh.nCount; ++i)
                area += double(rects[i].right - rects[i].left) * (rects[i].bottom - rects[i].top);
        }
    }
    DeleteObject(region);
    return area;
}

static void send(UINT msg, int x, int y) {
    // The message is sent synchronously and handled before this returns. Down and move report the
    // button held with MK_LBUTTON, while button-up reports no keys.
    SendMessageW(editorWnd, msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(x, y));
}

int main() {
    // Sets the editor globals before any window exists. The settings file path points into the
    // temp folder, and the file is deleted at the end.
    inst = GetModuleHandleW(nullptr);
    uiDpi = 96;
    GdiplusStartupInput input;
    ULONG_PTR token = 0;
    GdiplusStartup(&token, &input, nullptr);
    registerWindowClasses();
    s.auto_capture = false;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    jsonPath = std::wstring(temp) + L"orvane-shapes-bench.json";

    // ---- The burn-in against its floor and against the plain filter, over a 4K area.
    {
        const int W = 3840, H = 2160;
        Bitmap subject(W, H, PixelFormat32bppRGB);
        fillNoise(&subject);
        // image, tool and hasSelection are globals that drawShape reads. image is cleared after
        // the block because subject is local to it.
        image = &subject;
        tool = ToolBlur;
        hasSelection = false;
        // The floor and the plain filter use the same rectangle blurArea gives for this drag, so
        // all three figures cover the same pixels.
        const RECT area = blurArea({0, 0}, {W, H}, W, H);
        std::vector<double> burn, floor, plain;
        // Floor and burn-in alternate within each round, so both run under similar cache
        // conditions.
        for (int i = 0; i < 5; ++i) {
            Clock::time_point start = Clock::now();
            lockCopyUnlock(&subject, area);
            floor.push_back(msSince(start));
            start = Clock::now();
            {
                // The Graphics object is scoped so that it is destroyed before the clock is read.
                Graphics g(&subject);
                drawShape(g, {0, 0}, {W, H}, false);
            }
            burn.push_back(msSince(start));
        }
        // Only two runs of the slow filter; median of two is the slower one.
        for (int i = 0; i < 2; ++i) {
            Clock::time_point start = Clock::now();
            plainBlur(&subject, area);
            plain.push_back(msSince(start));
        }
        image = nullptr;
        // For example, a 40 ms burn-in over a 10 ms floor prints 4.00, and an 800 ms plain filter
        // prints 20.0 times faster.
        const double b = median(burn), f = median(floor), p = median(plain);
        std::printf("blur burn-in over %ld x %ld: median %.1f ms\n", area.right - area.left, area.bottom - area.top, b);
        std::printf("  plain lock-copy-unlock of the area: %.1f ms; burn-in = %.2f times that floor\n", f, b / f);
        std::printf("  plain 21-tap filter of the area: %.1f ms; running sums are %.1f times faster\n", p, p / b);
    }

    // ---- The areas each drawing tool repaints per move, on the editor.
    capture(ModeRegion, nullptr, false);
    // Without an editor window there is nothing to measure.
    if (!editorWnd) {
        std::printf("the editor did not open\n");
        return 1;
    }
    pump();
    // Shares are fractions of the editor's vw × vh area.
    const double screen = double(vw) * vh;
    std::printf("screen %d x %d\n", vw, vh);
    struct Tool {
        const char *name;
        int id;
    } tools[] = {{"Rect", IdToolRect}, {"Arrow", IdToolArrow}, {"Highlight", IdToolHighlight}, {"Blur", IdToolBlur}};
    for (const Tool &t : tools) {
        // Painting right after the tool change leaves only the drag's own invalidation in later
        // reads.
        SendMessageW(editorWnd, WM_COMMAND, t.id, 0);
        UpdateWindow(editorWnd);
        const uint64_t before = checksum(image);
        send(WM_LBUTTONDOWN, 800, 600);
        UpdateWindow(editorWnd);
        std::vector<double> shares, times;
        // Each move steps 30 right and 15 down from (800, 600), ending 1800 × 900 away. Each
        // update region is read before UpdateWindow validates it, so every share is that single
        // move's invalidation. The timing covers the move and its paint.
        for (int i = 1; i <= 60; ++i) {
            Clock::time_point start = Clock::now();
            send(WM_MOUSEMOVE, 800 + 30 * i, 600 + 15 * i);
            shares.push_back(updateArea() / screen);
            UpdateWindow(editorWnd);
            times.push_back(msSince(start));
        }
        // Taken before release, so it shows whether the tool wrote into the working image during
        // the drag.
        const bool untouched = checksum(image) == before;
        send(WM_LBUTTONUP, 800 + 30 * 60, 600 + 15 * 60);
        UpdateWindow(editorWnd);
        std::printf("%s drag to 1800 x 900: invalidated per move median %.2f%% of the screen (last %.2f%%); "
                    "move + paint median %.2f ms; working image unchanged before release: %s\n",
                    t.name, 100 * median(shares), 100 * shares.back(), median(times), untouched ? "yes" : "NO");
        // Undo and the select tool return the image and tool to the same state before the next
        // tool.
        SendMessageW(editorWnd, WM_COMMAND, IdUndo, 0);
        SendMessageW(editorWnd, WM_COMMAND, IdToolSelect, 0);
        pump();
    }
    DestroyWindow(editorWnd);
    pump();
    freeCaptureImages();
    DeleteFileW(jsonPath.c_str());
    GdiplusShutdown(token);
    return 0;
}
