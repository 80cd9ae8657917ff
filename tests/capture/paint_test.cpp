// What the editor shows: the frozen screen undimmed, the selection frame with its handles, the
// toolbar; and a drag that repaints only the moving part over the prepared base.
#include "capture/capture_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>

using namespace Gdiplus;

static bool savePng(HDC dc, int w, int h, const std::wstring &path) {
    HDC copy = CreateCompatibleDC(dc);
    HBITMAP shot = CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ old = SelectObject(copy, shot);
    BitBlt(copy, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    SelectObject(copy, old);
    DeleteDC(copy);
    bool saved = false;
    {
        Bitmap b(shot, nullptr);
        UINT count = 0, size = 0;
        GetImageEncodersSize(&count, &size);
        std::vector<BYTE> buffer(size);
        auto *codecs = reinterpret_cast<ImageCodecInfo *>(buffer.data());
        GetImageEncoders(count, size, codecs);
        for (UINT i = 0; i < count; ++i)
            if (wcscmp(codecs[i].MimeType, L"image/png") == 0)
                saved = b.Save(path.c_str(), &codecs[i].Clsid, nullptr) == Ok;
    }
    DeleteObject(shot);
    return saved;
}

// The screen once ready says so, or after five seconds: Wine hands a window's new pixels to the display
// from its message loop.
static Pixels screenOnce(const std::function<bool(const Pixels &)> &ready) {
    Pixels shown = screenPixels();
    for (ULONGLONG limit = GetTickCount64() + 5000; !ready(shown) && GetTickCount64() < limit; shown = screenPixels()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        pump();
    }
    return shown;
}

TEST_F(EditorTest, SelectionFrameAndHandlesOverAnUndimmedScreenWithTheToolbar) {
    darkTheme = true;
    applyThemeBrushes();
    createFonts();
    Scene scene;
    ASSERT_TRUE(scene.ready());
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    // What the editor froze, against which it shows undimmed: the scene may still paint after it.
    const Pixels frozen = dcPixels(captureBitmapDC, vw, vh);
    dragMouse({300, 200}, {820, 560});
    ASSERT_TRUE(hasSelection);
    ASSERT_TRUE(toolbarWnd && IsWindowVisible(toolbarWnd));
    RedrawWindow(editorWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    RedrawWindow(toolbarWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT bar{};
    GetWindowRect(toolbarWnd, &bar);
    EXPECT_EQ(bar.left, 308);
    EXPECT_EQ(bar.top, 568);
    const struct {
        POINT at;
        COLORREF colour;
        const char *what;
    } drawn[] = {
        {{300, 300}, RGB(25, 170, 255), "frame on the left edge"},
        {{560, 560}, RGB(255, 255, 255), "bottom handle's face"},
        {{820, 200}, RGB(255, 255, 255), "top-right handle's face"},
        {{bar.left + 300, bar.top + 4}, RGB(22, 24, 29), "title strip"},
        {{bar.left + 400, bar.top + 70}, palette().background, "toolbar background"},
    };
    const Pixels shown = screenOnce([&](const Pixels &p) {
        return std::all_of(std::begin(drawn), std::end(drawn),
                           [&](const auto &d) { return p.rgb(d.at.x, d.at.y) == d.colour; });
    });
    HDC screen = GetDC(nullptr);
    savePng(screen, vw, vh, dir.file(L"editor.png"));
    // Kept beside the test program for a person to look at.
    CopyFileW(dir.file(L"editor.png").c_str(), L"capture-editor.png", FALSE);
    ReleaseDC(nullptr, screen);

    for (const auto &d : drawn)
        EXPECT_EQ(shown.rgb(d.at.x, d.at.y), d.colour) << d.what;
    for (POINT p : {POINT{400, 300}, POINT{700, 450}, POINT{1500, 150}, POINT{150, 900}})
        EXPECT_EQ(shown.at(p.x, p.y) & 0xFFFFFF, frozen.at(p.x, p.y) & 0xFFFFFF) << "not dimmed at " << p.x;
    DestroyWindow(editorWnd);
    deleteThemeResources();
}

TEST_F(EditorTest, ADragRepaintsOnlyOverThePreparedBase) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({200, 200}, {900, 700});
    key('H');
    UpdateWindow(editorWnd);
    PaintCounts before = paintCounts;
    press(300, 300);
    EXPECT_TRUE(dragBaseReady);
    for (int i = 1; i <= 20; ++i) {
        move(300 + 10 * i, 300 + 5 * i);
        UpdateWindow(editorWnd);
    }
    EXPECT_EQ(paintCounts.scene, before.scene) << "no full scene during the drag";
    EXPECT_GE(paintCounts.drag - before.drag, 20);
    release(500, 400);
    EXPECT_FALSE(dragBaseReady);
    UpdateWindow(editorWnd);
    EXPECT_EQ(paintCounts.scene, before.scene + 1) << "the release paints the scene once";
}

// Until something is drawn over it, the editor is the frozen screen copied straight to the window; the
// paint buffer, a full screen of memory, is made by the first paint that draws over the screen.
// The screen once the pixel at (x, y) has the colour, or after five seconds.
static Pixels screenOnceShowing(int x, int y, uint32_t rgb) {
    return screenOnce([=](const Pixels &shown) { return (shown.at(x, y) & 0xFFFFFF) == rgb; });
}

TEST_F(EditorTest, UndecoratedPaintsCopyTheFrozenScreenWithoutABuffer) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    Pixels reference = screenPixels();
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    hideToolbar();
    pump();
    UpdateWindow(editorWnd);
    EXPECT_TRUE(sameArea(screenPixels(), reference, 0, 0)) << "the first frames";
    EXPECT_EQ(paintBufferDC, nullptr) << "no buffer while nothing is drawn over the screen";

    // A paint of part of the window copies exactly that part of the frozen screen: noise drawn into the
    // frozen screen shows inside the part, the screen as it was outside.
    std::vector<uint32_t> noise(static_cast<size_t>(vw) * vh);
    uint32_t state = 2463534242u;
    for (uint32_t &pixel : noise) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        pixel = state & 0xFFFFFF;
    }
    BITMAPINFO info{};
    info.bmiHeader = {sizeof info.bmiHeader, vw, -vh, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_EQ(SetDIBitsToDevice(captureBitmapDC, 0, 0, vw, vh, 0, 0, 0, vh, noise.data(), &info, DIB_RGB_COLORS), vh);
    const RECT part{301, 203, 777, 555};
    InvalidateRect(editorWnd, &part, FALSE);
    UpdateWindow(editorWnd);
    const int cx = (part.left + part.right) / 2, cy = (part.top + part.bottom) / 2;
    Pixels shown = screenOnceShowing(cx + vx, cy + vy, noise[static_cast<size_t>(cy) * vw + cx]);
    size_t wrong = 0;
    for (int y = 0; y < shown.h; ++y)
        for (int x = 0; x < shown.w; ++x) {
            const int ex = x - vx, ey = y - vy;
            const bool inside = ex >= part.left && ex < part.right && ey >= part.top && ey < part.bottom;
            const uint32_t expected = inside ? noise[static_cast<size_t>(ey) * vw + ex] : reference.at(x, y) & 0xFFFFFF;
            wrong += (shown.at(x, y) & 0xFFFFFF) != expected;
        }
    EXPECT_EQ(wrong, 0u) << "the noise inside the painted part, the screen as it was outside it";
    EXPECT_EQ(paintBufferDC, nullptr);

    dragMouse({200, 150}, {640, 480});
    ASSERT_TRUE(hasSelection);
    UpdateWindow(editorWnd);
    EXPECT_NE(paintBufferDC, nullptr) << "the selection frame is drawn through the buffer";
    EXPECT_EQ(screenOnceShowing(200 + vx, 300 + vy, 0x19AAFF).rgb(200 + vx, 300 + vy), RGB(25, 170, 255))
        << "frame on the left edge";
    DestroyWindow(editorWnd);
    pump();

    // The whole-screen selection of a full-screen capture is drawn from its first paint on.
    capture(ModeFullScreen, nullptr, false);
    ASSERT_TRUE(editorWnd);
    EXPECT_NE(paintBufferDC, nullptr);
}

// How many places along one edge of r (in editor coordinates) show the suggestion's blue in the pen's two
// pixels across the line, over what the frozen screen has there.
static int framePixelsAlong(const Pixels &shown, const Pixels &frozen, const RECT &r, bool vertical, LONG line) {
    int found = 0;
    const LONG from = (vertical ? r.top : r.left) + 8, to = (vertical ? r.bottom : r.right) - 8;
    for (LONG along = from; along < to; ++along) {
        bool framed = false;
        for (LONG across = line - 1; across <= line && !framed; ++across) {
            const int x = vertical ? across : along, y = vertical ? along : across;
            const COLORREF under = frozen.rgb(x, y), now = shown.rgb(x + vx, y + vy);
            // The frame's blue at an alpha of 0xEB over the frozen screen.
            auto blend = [](int blue, int screen) { return (blue * 0xEB + screen * (255 - 0xEB) + 127) / 255; };
            framed = std::abs(GetRValue(now) - blend(25, GetRValue(under))) <= 4 &&
                     std::abs(GetGValue(now) - blend(170, GetGValue(under))) <= 4 &&
                     std::abs(GetBValue(now) - blend(255, GetBValue(under))) <= 4;
        }
        found += framed;
    }
    return found;
}

static POINT centreOf(const RECT &r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Whether the editor suggests the rectangle (in editor coordinates) within five seconds.
static bool suggests(const RECT &r) {
    return pumpUntil([&r] { return suggestionValid && EqualRect(&suggestionRect, &r); });
}

// While nothing else is drawn over the frozen screen, the paint goes straight to the window; the
// frame that shows which window a click takes must still be drawn while the pointer is over one.
TEST_F(EditorTest, ThePointerOverAWindowShowsItsSuggestionFrame) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const RECT popup = scene.rectOf(scene.popup);
    const RECT r{popup.left - vx, popup.top - vy, popup.right - vx, popup.bottom - vy};
    // The pointer is on the window when the editor opens, as a hotkey finds it. (Moved there while the
    // editor is open, Wine now and then hands the editor one more move at the pointer's old place.)
    ASSERT_TRUE(pointerTo(centreOf(popup)));
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    ASSERT_TRUE(suggests(r)) << "the window under the pointer suggested";
    RECT bar{}, overlap{};
    ASSERT_TRUE(toolbarWnd && GetWindowRect(toolbarWnd, &bar));
    ASSERT_FALSE(IntersectRect(&overlap, &bar, &popup)) << "the toolbar leaves the frame free";
    const Pixels frozen = dcPixels(captureBitmapDC, vw, vh);
    const int tall = (r.bottom - r.top - 16) / 2, wide = (r.right - r.left - 16) / 2; // dashes of 3 on, 1 off
    auto framed = [&](const Pixels &shown) {
        return framePixelsAlong(shown, frozen, r, true, r.left) > tall &&
               framePixelsAlong(shown, frozen, r, true, r.right) > tall &&
               framePixelsAlong(shown, frozen, r, false, r.top) > wide &&
               framePixelsAlong(shown, frozen, r, false, r.bottom) > wide;
    };
    const Pixels shown = screenOnce(framed);
    EXPECT_GT(framePixelsAlong(shown, frozen, r, true, r.left), tall) << "left edge";
    EXPECT_GT(framePixelsAlong(shown, frozen, r, true, r.right), tall) << "right edge";
    EXPECT_GT(framePixelsAlong(shown, frozen, r, false, r.top), wide) << "top edge";
    EXPECT_GT(framePixelsAlong(shown, frozen, r, false, r.bottom), wide) << "bottom edge";
    // Inside and around the frame the frozen screen shows as it was, undimmed.
    for (POINT p : {POINT{r.left + 20, r.top + 20}, centreOf(r), POINT{r.left - 20, r.top + 40},
                    POINT{r.right + 20, r.bottom - 40}})
        EXPECT_EQ(shown.rgb(p.x + vx, p.y + vy), frozen.rgb(p.x, p.y)) << p.x << "," << p.y;
}
