// The capture editor driven with real mouse and key messages over the windows of a second process.
#include "capture/capture_support.h"

#include "app/startup.h"
#include "capture/pictures.h"
#include "capture/richtext.h"
#include "capture/textwindow.h"

#include <cstdio>

using namespace Gdiplus;

static RECT toEditor(RECT r) {
    OffsetRect(&r, -vx, -vy);
    return r;
}

static POINT centre(const RECT &r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

static std::string show(const RECT &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Moves the idle mouse to the screen point and returns the suggestion shown, or an empty rectangle.
static RECT suggestionAtPoint(POINT screen) {
    POINT p = editorPoint(screen);
    move(p.x, p.y);
    return suggestionValid ? suggestionRect : RECT{};
}

// Captures go to the folder as "crop.png", with nothing on the clipboard and no sound.
static void saveCapturesTo(Settings &v, const TempDir &dir) {
    v.local = true;
    v.upload = false;
    v.folder = dir.path();
    v.name_template = L"crop";
    v.format = FormatPng;
    v.clipboard = ClipboardNone;
    v.sound = false;
}

static Pixels savedCapture(const TempDir &dir) {
    Bitmap file(dir.file(L"crop.png").c_str());
    EXPECT_EQ(file.GetLastStatus(), Ok) << "no saved capture";
    return file.GetLastStatus() == Ok ? bitmapPixels(&file) : Pixels{};
}

// A window of this process over the whole screen in which every pixel has a colour of its own: a picture
// taken from any other place of the screen differs from it.
class PatternWindow {
  public:
    PatternWindow() {
        const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN),
                  w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        BITMAPINFO bi{};
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
        void *bits = nullptr;
        bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap) return;
        for (int row = 0; row < h; ++row)
            for (int column = 0; column < w; ++column) {
                const COLORREF c = colour(column, row);
                static_cast<uint32_t *>(bits)[static_cast<size_t>(row) * w + column] =
                    static_cast<uint32_t>(GetRValue(c)) << 16 | GetGValue(c) << 8 | GetBValue(c);
            }
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = inst;
        wc.lpszClassName = L"OrvanePatternTest";
        RegisterClassW(&wc);
        window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"OrvanePatternTest", L"", WS_POPUP | WS_VISIBLE, x,
                                 y, w, h, nullptr, nullptr, inst, nullptr);
        if (!window) return;
        UpdateWindow(window);
        shown = whole();
    }
    ~PatternWindow() {
        if (window) DestroyWindow(window);
        if (bitmap) DeleteObject(bitmap);
        bitmap = nullptr;
        pump();
    }
    PatternWindow(const PatternWindow &) = delete;
    PatternWindow &operator=(const PatternWindow &) = delete;
    // Red and green the low bits of the screen point, blue the high ones.
    static COLORREF colour(int x, int y) {
        return RGB(x & 255, y & 255, (x >> 8 & 15) << 4 | (y >> 8 & 15));
    }
    // Handles messages until the whole screen shows the pattern again, as it does once the windows of a
    // capture that were over it are gone and it has painted there; whether it does.
    static bool whole() {
        return pumpUntil([] {
            const Pixels p = screenPixels();
            for (int row = 0; row < p.h; ++row)
                for (int column = 0; column < p.w; ++column)
                    if (p.rgb(column, row) != colour(column, row)) return false;
            return true;
        });
    }
    bool shown = false; // the whole screen showed the pattern

  private:
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg != WM_PAINT) return DefWindowProcW(w, msg, wParam, lParam);
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, bitmap);
        BitBlt(dc, 0, 0, GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN), source, 0, 0,
               SRCCOPY);
        SelectObject(source, old);
        DeleteDC(source);
        EndPaint(w, &ps);
        return 0;
    }
    static inline HBITMAP bitmap = nullptr;
    HWND window = nullptr;
};

// The capture saved as "crop.png" is the screen's area (in screen coordinates) in size and pixels; it is
// removed for the next one.
static void expectSavedArea(const TempDir &dir, const Pixels &screen, const RECT &area) {
    const Pixels saved = savedCapture(dir);
    EXPECT_EQ(saved.w, area.right - area.left);
    EXPECT_EQ(saved.h, area.bottom - area.top);
    EXPECT_TRUE(sameArea(saved, screen, area.left, area.top));
    EXPECT_TRUE(DeleteFileW(dir.file(L"crop.png").c_str()));
}

static bool ownWindowOfClass(const wchar_t *cls) { return findWindowOf(GetCurrentProcessId(), cls) != nullptr; }

TEST_F(EditorTest, FrozenScreenSuggestionsAndSuggestionClickCropExactly) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    Pixels reference = screenPixels();
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    ASSERT_TRUE(toolbarWnd);
    EXPECT_TRUE(IsWindowVisible(toolbarWnd));
    EXPECT_FALSE(hasSelection);
    EXPECT_TRUE(sameArea(dcPixels(captureBitmapDC, vw, vh), reference, 0, 0)) << "frozen screen";
    EXPECT_TRUE(sameArea(bitmapPixels(image), reference, 0, 0)) << "working image";

    // The deepest child of at least 12 x 12 under the mouse; the 8 x 8 one is too small.
    struct Case {
        HWND over;
        POINT offset; // from the window's top-left corner
        HWND expected;
    } cases[] = {
        {scene.inner, {30, 30}, scene.inner},   {scene.tiny, {3, 3}, scene.panel},
        {scene.panel, {220, 140}, scene.panel}, {scene.button, {20, 20}, scene.button},
        {scene.popup, {50, 50}, scene.popup},   {scene.top, {560, 60}, scene.top},
    };
    for (const Case &c : cases) {
        RECT over = scene.rectOf(c.over);
        EXPECT_EQ(show(suggestionAtPoint({over.left + c.offset.x, over.top + c.offset.y})),
                  show(toEditor(scene.rectOf(c.expected))));
    }

    // A click (no movement) takes the suggested window.
    POINT at = editorPoint(centre(scene.rectOf(scene.inner)));
    move(at.x, at.y);
    press(at.x, at.y);
    EXPECT_TRUE(pressPending);
    release(at.x, at.y);
    ASSERT_TRUE(hasSelection);
    RECT inner = toEditor(scene.rectOf(scene.inner));
    EXPECT_EQ(show(selection), show(inner));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(toolbarWnd, IdToolbarCapture)));
    std::unique_ptr<Bitmap> crop = flattenSelection();
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->GetPixelFormat(), PixelFormat32bppARGB);
    Pixels cropped = bitmapPixels(crop.get());
    EXPECT_EQ(cropped.w, inner.right - inner.left);
    EXPECT_TRUE(sameArea(cropped, reference, inner.left + vx, inner.top + vy));
    EXPECT_EQ(cropped.rgb(cropped.w / 2, cropped.h / 2), RGB(40, 60, 200));
    EXPECT_EQ(cropped.at(0, 0) >> 24, 255u) << "opaque";
}

TEST_F(EditorTest, OwnWindowsAreNeverSuggested) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    HWND mine = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 1000, 250, 200, 200, nullptr,
                                nullptr, inst, nullptr);
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    RECT found = suggestionAtPoint({1100, 350}); // over the scene's popup, under our own window
    EXPECT_EQ(show(found), show(toEditor(scene.rectOf(scene.popup))));
    DestroyWindow(mine);
}

TEST_F(EditorTest, WindowCaptureTakesTheTopLevelWindowAndNeverDragsFromIt) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    Pixels reference = screenPixels();
    saveCapturesTo(s, dir);
    capture(ModeWindow, nullptr, true);
    ASSERT_TRUE(editorWnd);
    EXPECT_FALSE(toolbarWnd) << "a direct capture shows no toolbar before a region exists";
    // Wine has no extended frame bounds, so the window rectangle stands for them.
    POINT at = editorPoint(centre(scene.rectOf(scene.inner)));
    EXPECT_EQ(show(suggestionAtPoint(centre(scene.rectOf(scene.inner)))), show(toEditor(scene.rectOf(scene.top))));
    press(at.x, at.y);
    move(at.x + 40, at.y + 30);
    EXPECT_EQ(dragMode, 0);
    EXPECT_TRUE(pressPending);
    EXPECT_FALSE(hasSelection);
    RECT top = toEditor(scene.rectOf(scene.top));
    // The direct capture commits at once: the window's picture goes out and the editor closes.
    EXPECT_TRUE(withBoxes([&] { release(at.x + 40, at.y + 30); }).empty());
    EXPECT_FALSE(editorWnd);
    EXPECT_FALSE(captureDirect);
    Pixels saved = savedCapture(dir);
    EXPECT_EQ(saved.w, top.right - top.left);
    EXPECT_TRUE(sameArea(saved, reference, top.left + vx, top.top + vy));
}

TEST_F(EditorTest, PressOnSuggestionBecomesADragOnlyPastFourPixels) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    POINT p = editorPoint(centre(scene.rectOf(scene.popup)));
    move(p.x, p.y);
    ASSERT_TRUE(suggestionValid);
    press(p.x, p.y);
    move(p.x + 4, p.y);
    EXPECT_TRUE(pressPending) << "|dx| + |dy| = 4 is not past S(4)";
    EXPECT_EQ(dragMode, 0);
    move(p.x + 3, p.y + 2);
    EXPECT_FALSE(pressPending);
    EXPECT_EQ(dragMode, 2);
    move(p.x + 100, p.y + 50);
    release(p.x + 100, p.y + 50);
    EXPECT_EQ(show(selection), show({p.x, p.y, p.x + 100, p.y + 50}));
    EXPECT_FALSE(suggestionValid);
}

// On a desk with a monitor left of or above the primary one the virtual screen starts away from (0, 0). The
// capture takes the screen's pixels where the virtual screen lies: the editor covers it and shows them, and
// a region dragged there with the real mouse and the whole screen are saved with them. The one monitor here
// stands for such a desk through a virtual screen of 640 x 400 at (100, 60).
TEST_F(EditorTest, AVirtualScreenAwayFromTheOriginIsCapturedWhereItLies) {
    PatternWindow pattern;
    ASSERT_TRUE(pattern.shown);
    const Pixels screen = screenPixels();
    const RECT area{100, 60, 740, 460};
    setVirtualScreenArea(&area);
    Settings v = s;
    saveCapturesTo(v, dir);

    capture(ModeRegion, &v, false);
    ASSERT_TRUE(editorWnd);
    RECT placed{};
    GetWindowRect(editorWnd, &placed);
    EXPECT_EQ(show(placed), show(area));
    EXPECT_TRUE(sameArea(dcPixels(captureBitmapDC, vw, vh), screen, area.left, area.top)) << "the frozen screen";
    EXPECT_TRUE(sameArea(editorPixels(), screen, area.left, area.top)) << "what the editor shows";
    const POINT from{area.left + 60, area.top + 90}, to{area.left + 560, area.top + 350};
    RECT bar{};
    ASSERT_TRUE(toolbarWnd && GetWindowRect(toolbarWnd, &bar));
    ASSERT_FALSE(PtInRect(&bar, from)) << "the press lands on the editor";
    ASSERT_TRUE(realDrag(from, to));
    EXPECT_EQ(show(selection), "60,90,560,350");
    EXPECT_TRUE(withBoxes([] { key(VK_RETURN); }).empty());
    EXPECT_FALSE(editorWnd);
    expectSavedArea(dir, screen, {from.x, from.y, to.x, to.y});

    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "the whole screen directly" : "the whole screen in the editor");
        ASSERT_TRUE(PatternWindow::whole());
        capture(ModeFullScreen, &v, direct);
        if (!direct) {
            ASSERT_TRUE(editorWnd);
            EXPECT_EQ(show(selection), "0,0,640,400");
            EXPECT_TRUE(withBoxes([] { key(VK_RETURN); }).empty());
        }
        EXPECT_FALSE(editorWnd);
        expectSavedArea(dir, screen, area);
    }
}

// On such a desk the editor's points meet the screen's where the virtual screen lies: the suggestion is the
// window under the real pointer and a click takes it, the toolbar goes beside a selection dragged with the
// real mouse, and the text window opens at a click of the Text tool, or beside the selection for a click in
// it. Around the scene's button lies its top window's plain client area: a point that dropped either part of
// the origin would find the top window instead.
TEST_F(EditorTest, AVirtualScreenAwayFromTheOriginKeepsThePointerAndTheWindowsTogether) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const RECT area{100, 60, 740, 460};
    setVirtualScreenArea(&area);
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);

    const RECT button = scene.rectOf(scene.button);
    RECT shown{};
    ASSERT_TRUE(IntersectRect(&shown, &button, &area));
    const POINT over = centre(shown);
    mouseInput(over, 0);
    ASSERT_TRUE(pumpUntil([] { return suggestionValid; })) << "the pointer over the button";
    EXPECT_EQ(show(suggestionRect), show(toEditor(shown))) << "the frame lies on the button";
    ASSERT_TRUE(realDrag(over, over)) << "a click";
    EXPECT_EQ(show(selection), show(toEditor(shown))) << "the click took the button";

    const POINT from{area.left + 30, area.top + 40}, to{area.left + 300, area.top + 200};
    ASSERT_TRUE(realDrag(from, to));
    ASSERT_EQ(show(selection), "30,40,300,200");
    RECT bar{};
    ASSERT_TRUE(toolbarWnd && GetWindowRect(toolbarWnd, &bar));
    EXPECT_EQ(bar.left, from.x + S(8)) << "beside the selection on the screen";
    EXPECT_EQ(bar.top, to.y + S(8));

    tool = ToolText;
    const struct {
        POINT click;
        POINT window; // its top-left corner on the screen
        const char *what;
    } clicks[] = {
        {{area.left + 420, area.top + 100},
         {area.left + 420 + S(14), area.top + 100 + S(18)},
         "below-right of the click"},
        {{area.left + 100, area.top + 100}, {to.x + S(12), from.y}, "beside the selection clicked in"},
    };
    for (const auto &c : clicks) {
        SCOPED_TRACE(c.what);
        mouseInput(c.click, 0);
        mouseInput(c.click, MOUSEEVENTF_LEFTDOWN);
        mouseInput(c.click, MOUSEEVENTF_LEFTUP);
        ASSERT_TRUE(pumpUntil([] { return textWnd != nullptr; })) << "the text window opened";
        RECT window{};
        GetWindowRect(textWnd, &window);
        EXPECT_EQ(window.left, c.window.x);
        EXPECT_EQ(window.top, c.window.y);
        dismissTextEditor();
        pump();
    }
}

// Each of the eight handles, dragged with the real mouse, moves exactly its own edges, a corner's two and a
// side's one, whichever way the mouse also goes; the committed capture has the new size and the screen's
// pixels there.
TEST_F(EditorTest, EachHandleMovesExactlyItsOwnEdges) {
    PatternWindow pattern;
    ASSERT_TRUE(pattern.shown);
    const Pixels screen = screenPixels();
    Settings v = s;
    saveCapturesTo(v, dir);
    const RECT start{400, 300, 1000, 700};
    const POINT by{41, -27}; // every handle is dragged right and up
    const struct {
        int handle;
        POINT at;
        RECT moved;
    } rows[] = {
        {1, {400, 300}, {441, 273, 1000, 700}},  // top-left: the left and the top edge
        {2, {700, 300}, {400, 273, 1000, 700}},  // top
        {3, {1000, 300}, {400, 273, 1041, 700}}, // top-right: the top and the right edge
        {4, {1000, 500}, {400, 300, 1041, 700}}, // right
        {5, {1000, 700}, {400, 300, 1041, 673}}, // bottom-right: the right and the bottom edge
        {6, {700, 700}, {400, 300, 1000, 673}},  // bottom
        {7, {400, 700}, {441, 300, 1000, 673}},  // bottom-left: the left and the bottom edge
        {8, {400, 500}, {441, 300, 1000, 700}},  // left
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("handle " + std::to_string(row.handle));
        ASSERT_TRUE(PatternWindow::whole());
        capture(ModeRegion, &v, false);
        ASSERT_TRUE(editorWnd);
        ASSERT_TRUE(realDrag({vx + start.left, vy + start.top}, {vx + start.right, vy + start.bottom}));
        ASSERT_EQ(show(selection), show(start));
        ASSERT_EQ(hitHandle(row.at), row.handle);
        ASSERT_TRUE(realDrag({vx + row.at.x, vy + row.at.y}, {vx + row.at.x + by.x, vy + row.at.y + by.y}));
        EXPECT_EQ(show(selection), show(row.moved));
        EXPECT_TRUE(withBoxes([] { key(VK_RETURN); }).empty());
        EXPECT_FALSE(editorWnd);
        RECT moved = row.moved;
        OffsetRect(&moved, vx, vy);
        expectSavedArea(dir, screen, moved);
    }
}

TEST_F(EditorTest, DraggedOutSelectionsBelowFourPixelsAreDropped) {
    capture(ModeRegion, nullptr, true);
    ASSERT_TRUE(editorWnd);
    dragMouse({1500, 900}, {1503, 960});
    EXPECT_FALSE(hasSelection);
    EXPECT_EQ(show(selection), show({0, 0, 0, 0}));
    EXPECT_FALSE(toolbarWnd && IsWindowVisible(toolbarWnd)) << "a direct capture keeps its toolbar hidden";
    captureDirect = false;
    dragMouse({1500, 900}, {1504, 904});
    EXPECT_TRUE(hasSelection);
    EXPECT_EQ(show(selection), show({1500, 900, 1504, 904}));
    EXPECT_TRUE(toolbarWnd && IsWindowVisible(toolbarWnd));
    // Moved far off the screen, the selection keeps its size and stays on it.
    dragMouse({1300, 700}, {1400, 760});
    EXPECT_EQ(show(selection), show({1300, 700, 1400, 760}));
    dragMouse({1350, 730}, {-3000, 5000});
    EXPECT_EQ(show(selection), show({0, vh - 60, 100, vh}));
}

TEST_F(EditorTest, KeysCancelCommitUndoAndChooseToolsOnlyWhileIdle) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    std::vector<std::wstring> boxes = withBoxes([] { key(VK_RETURN); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Select a region first, then capture.");
    EXPECT_TRUE(editorWnd);

    key('R');
    EXPECT_EQ(tool, ToolRect);
    EXPECT_TRUE(dragBaseReady) << "a shape tool prepares the drag base in advance";
    key(VK_ESCAPE);
    ASSERT_FALSE(editorWnd);

    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    EXPECT_EQ(tool, ToolSelect) << "every capture starts with Select";
    press(200, 200);
    move(300, 300);
    ASSERT_EQ(dragMode, 2);
    key('H');
    EXPECT_EQ(tool, ToolSelect) << "letters are ignored during a drag";
    release(300, 300);
    key('H');
    EXPECT_EQ(tool, ToolHighlight);
    setCtrl(true);
    key('H');
    EXPECT_EQ(tool, ToolHighlight);
    key('R');
    EXPECT_EQ(tool, ToolHighlight) << "letters with Ctrl are not tools";
    setCtrl(false);
    key(VK_ESCAPE);
    EXPECT_FALSE(editorWnd);
    EXPECT_FALSE(toolbarWnd);
    EXPECT_FALSE(image);
    EXPECT_FALSE(captureBitmap);
    EXPECT_FALSE(ownWindowOfClass(L"OrvaneEditor"));
}

TEST_F(EditorTest, ThirteenFullUndoStepsLeaveTwelveAndUndoRestoresImageAndBackground) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    key('H');
    ASSERT_EQ(tool, ToolHighlight);
    for (int i = 0; i < 13; ++i) {
        image->SetPixel(0, 0, Color(255, static_cast<BYTE>(10 * i), 0, 0));
        dragMouse({500, 500}, {600, 560});
    }
    EXPECT_EQ(undoStack.size(), 12u);
    for (const EditorSnapshot &step : undoStack)
        EXPECT_TRUE(step.image);
    dragMouse({500, 500}, {501, 501}); // two pixels: nothing is burnt, no step
    EXPECT_EQ(undoStack.size(), 12u);
    setCtrl(true);
    for (int i = 0; i < 12; ++i)
        key('Z');
    setCtrl(false);
    EXPECT_TRUE(undoStack.empty());
    Color c;
    image->GetPixel(0, 0, &c);
    EXPECT_EQ(c.GetR(), 10) << "the state after the first burn-in, not the frozen screen";
    EXPECT_EQ(GetRValue(GetPixel(captureBitmapDC, 0, 0)), 10) << "the display follows the working image";
    SendMessageW(editorWnd, WM_COMMAND, IdUndo, 0);
    EXPECT_TRUE(editorWnd);
}

TEST_F(EditorTest, ObjectStepsKeepTheImageAndShareThePictures) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    auto bitmap = std::make_shared<Bitmap>(4, 4, PixelFormat32bppARGB);
    pictures.push_back({bitmap, {10, 10, 50, 50}, 0});
    pushObjectSnapshot();
    EXPECT_EQ(undoStack.back().pictures[0].bitmap, bitmap);
    pushUndoSnapshot();
    EXPECT_NE(undoStack.back().pictures[0].bitmap, bitmap);
    EXPECT_TRUE(undoStack.back().pictures[0].bitmap);
    Bitmap *before = image;
    pictures.clear();
    undoCapture();
    EXPECT_NE(image, before) << "a full step brings its own image";
    ASSERT_EQ(pictures.size(), 1u);
    before = image;
    pictures.clear();
    undoCapture();
    EXPECT_EQ(image, before) << "an objects-only step leaves the image";
    EXPECT_EQ(pictures.size(), 1u);
}

TEST_F(EditorTest, FullScreenCapturesSelectAllOrCommitWithoutAnyWindow) {
    Scene scene;
    ASSERT_TRUE(scene.ready());
    Pixels reference = screenPixels();
    capture(ModeFullScreen, nullptr, false);
    ASSERT_TRUE(editorWnd);
    EXPECT_EQ(show(selection), show({0, 0, vw, vh}));
    EXPECT_TRUE(toolbarWnd && IsWindowVisible(toolbarWnd));
    std::unique_ptr<Bitmap> crop = flattenSelection();
    ASSERT_TRUE(crop);
    EXPECT_TRUE(sameArea(bitmapPixels(crop.get()), reference, 0, 0));
    key(VK_ESCAPE);
    ASSERT_FALSE(editorWnd);

    Settings profile = s;
    saveCapturesTo(profile, dir);
    std::vector<std::wstring> boxes = withBoxes([&] { capture(ModeFullScreen, &profile, true); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(editorWnd);
    EXPECT_FALSE(ownWindowOfClass(L"OrvaneEditor"));
    EXPECT_FALSE(ownWindowOfClass(L"OrvaneToolbar"));
    EXPECT_FALSE(image);
    EXPECT_FALSE(captureBitmap);
    EXPECT_FALSE(captureDirect);
    EXPECT_FALSE(captureUsesProfile) << "cleared once the capture went out";
    EXPECT_TRUE(sameArea(savedCapture(dir), reference, 0, 0)) << "the hotkey's own folder got the whole screen";
}

TEST_F(EditorTest, CaptureWhileOpenChangesNothing) {
    Settings first = s, second = s;
    first.folder = L"first";
    second.folder = L"second";
    capture(ModeRegion, &first, false);
    ASSERT_TRUE(editorWnd);
    HWND open = editorWnd;
    capture(ModeWindow, &second, true);
    EXPECT_EQ(editorWnd, open);
    EXPECT_EQ(captureOutput.folder, L"first");
    EXPECT_FALSE(windowPickMode);
    EXPECT_FALSE(captureDirect);
}

TEST_F(EditorTest, ToolbarWidthFieldCaptureButtonDraggingAndStoredPlace) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(toolbarWnd);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(toolbarWnd, IdToolbarCapture)));
    HWND field = GetDlgItem(toolbarWnd, IdShapeWidth);
    SetWindowTextW(field, L"0");
    EXPECT_EQ(shapeWidth, 1);
    SetWindowTextW(field, L"99");
    EXPECT_EQ(shapeWidth, 40);
    EXPECT_EQ(s.shape_width, 40);
    SendMessageW(toolbarWnd, WM_COMMAND, MAKEWPARAM(IdShapeWidth, EN_KILLFOCUS), reinterpret_cast<LPARAM>(field));
    EXPECT_EQ(val(field), L"40");
    EXPECT_NE(readBytes(jsonPath).find("\"shape_width\": 40"), std::string::npos);

    RECT bar{};
    GetWindowRect(toolbarWnd, &bar);
    RECT button{};
    GetWindowRect(GetDlgItem(toolbarWnd, IdToolArrow), &button);
    LRESULT onBackground = SendMessageW(toolbarWnd, WM_NCHITTEST, 0, MAKELPARAM(bar.left + S(300), bar.top + S(70)));
    LRESULT onButton = SendMessageW(toolbarWnd, WM_NCHITTEST, 0, MAKELPARAM(button.left + 5, button.top + 5));
    EXPECT_EQ(onBackground, HTCAPTION);
    EXPECT_EQ(onButton, HTCLIENT);

    SendMessageW(GetDlgItem(toolbarWnd, IdToolArrow), BM_CLICK, 0, 0);
    EXPECT_EQ(tool, ToolArrow);
    EXPECT_EQ(GetFocus(), editorWnd);

    SendMessageW(toolbarWnd, WM_COMMAND, IdToolSelect, 0);
    // A stored place half off the monitor is pulled back inside its work area.
    s.has_toolbar_position = true;
    s.toolbar_x = vw - 300;
    s.toolbar_y = 40;
    dragMouse({100, 100}, {400, 300});
    ASSERT_TRUE(hasSelection);
    GetWindowRect(toolbarWnd, &bar);
    RECT work{};
    ASSERT_TRUE(monitorWorkArea(MonitorFromWindow(toolbarWnd, MONITOR_DEFAULTTONEAREST), work));
    EXPECT_EQ(bar.left, work.right - S(8) - S(840));
    EXPECT_EQ(bar.top, 40);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(toolbarWnd, IdToolbarCapture)));
    // Entirely off every monitor: next to the selection instead.
    s.toolbar_x = 50000;
    dragMouse({600, 500}, {900, 700});
    GetWindowRect(toolbarWnd, &bar);
    EXPECT_EQ(bar.left, 600 + S(8));
    EXPECT_EQ(bar.top, 700 + S(8));

    // Where the toolbar is left is stored for the next captures.
    SetWindowPos(toolbarWnd, nullptr, 222, 333, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    s.has_toolbar_position = false;
    SendMessageW(toolbarWnd, WM_EXITSIZEMOVE, 0, 0);
    EXPECT_TRUE(s.has_toolbar_position);
    EXPECT_EQ(s.toolbar_x, 222);
    EXPECT_EQ(s.toolbar_y, 333);
    EXPECT_NE(readBytes(jsonPath).find("\"toolbar_x\": 222"), std::string::npos);

    SendMessageW(toolbarWnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(editorWnd);
    EXPECT_FALSE(toolbarWnd);
}

TEST_F(EditorTest, FullScreenBorderlessForegroundIsAGameOverlay) {
    Scene scene(true);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(scene.game);
    EXPECT_TRUE(isGameForeground(scene.game));
    EXPECT_FALSE(isGameForeground(scene.top)) << "a caption is not a game";
    EXPECT_FALSE(isGameForeground(scene.popup)) << "does not cover its monitor";
    EXPECT_FALSE(isGameForeground(nullptr));
    EXPECT_FALSE(isGameForeground(GetDesktopWindow())) << "the desktop, in front when nothing else is";
    HWND mine = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                                GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, inst, nullptr);
    EXPECT_FALSE(isGameForeground(mine)) << "our own windows never are";
    DestroyWindow(mine);

    SetForegroundWindow(scene.game);
    pump();
    ASSERT_EQ(GetForegroundWindow(), scene.game) << "the game window must hold the foreground";
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    EXPECT_TRUE(gameOverlayMode);
    EXPECT_EQ(gameOverlayForegroundWnd, scene.game);
    EXPECT_TRUE(GetWindowLongW(editorWnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE);
    EXPECT_TRUE(gameKeyboardHook);
    EXPECT_TRUE(gameMouseHook);
    ASSERT_TRUE(toolbarWnd);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(toolbarWnd, IdToolText)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(toolbarWnd, IdShapeWidth)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(toolbarWnd, IdToolArrow)));
    EXPECT_EQ(SendMessageW(editorWnd, WM_MOUSEACTIVATE, 0, 0), MA_NOACTIVATE);
    // The hooks as the system calls them: tool letters and Esc reach the editor, other keys the game.
    auto hookKey = [](DWORD vk) {
        KBDLLHOOKSTRUCT k{vk, 0, 0, 0, 0};
        LRESULT r = gameKeyboardProc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
        pump();
        return r;
    };
    EXPECT_EQ(hookKey('C'), 1);
    EXPECT_EQ(tool, ToolCircle);
    EXPECT_EQ(hookKey('I'), 0) << "I is not a game shortcut";
    EXPECT_EQ(tool, ToolCircle);
    EXPECT_EQ(hookKey(VK_RETURN), 1) << "swallowed without a selection";
    EXPECT_TRUE(editorWnd);
    RECT editorRect{};
    GetWindowRect(editorWnd, &editorRect);
    MSLLHOOKSTRUCT wheel{{editorRect.left + 5, editorRect.top + 5}, static_cast<DWORD>(WHEEL_DELTA) << 16, 0, 0, 0};
    const int width = shapeWidth; // 3 at start
    EXPECT_EQ(gameMouseProc(HC_ACTION, WM_MOUSEWHEEL, reinterpret_cast<LPARAM>(&wheel)), 1) << "the game never sees it";
    EXPECT_EQ(shapeWidth, width + 1) << "one step per wheel message";
    const WPARAM down = MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA));
    SendMessageW(editorWnd, WM_MOUSEWHEEL, down, 0);
    SendMessageW(toolbarWnd, WM_MOUSEWHEEL, down, 0);
    EXPECT_EQ(shapeWidth, width - 1);
    EXPECT_EQ(s.shape_width, width - 1);
    EXPECT_EQ(GetDlgItemInt(toolbarWnd, IdShapeWidth, nullptr, FALSE), static_cast<UINT>(width - 1));
    // The timer brings a hidden editor back on top.
    ShowWindow(editorWnd, SW_HIDE);
    SendMessageW(editorWnd, WM_TIMER, 1, 0);
    EXPECT_TRUE(IsWindowVisible(editorWnd));
    EXPECT_EQ(hookKey(VK_ESCAPE), 1);
    EXPECT_FALSE(editorWnd) << "Esc through the hook cancels";
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(gameOverlayMode);
    DestroyWindow(editorWnd);
    EXPECT_FALSE(gameKeyboardHook);
    EXPECT_FALSE(gameMouseHook);
    EXPECT_FALSE(gameOverlayMode);
}

// A box shown during a press takes the mouse away from the editor: the press ends there, nothing is
// committed by it, and the mouse moving afterwards with no button held changes nothing.
TEST_F(EditorTest, ABoxShownDuringAPressEndsTheDrag) {
    Settings v = s;
    saveCapturesTo(v, dir);
    capture(ModeRegion, &v, false);
    ASSERT_TRUE(editorWnd);
    struct Case {
        int tool;
        int mode;
        const char *what;
    } cases[] = {{ToolSelect, 2, "a new selection"}, {ToolSelect, 3, "moving the selection"}, {ToolRect, 1, "a drawing"}};
    for (const Case &c : cases) {
        tool = c.tool;
        if (c.mode == 2) {
            press(100, 100);
            move(300, 250);
        } else {
            press(200, 180);
            move(220, 200);
        }
        ASSERT_EQ(dragMode, c.mode) << c.what;
        std::vector<std::wstring> boxes = withBoxes([] { MessageBoxW(editorWnd, L"inside a press", L"OrvaneShot", MB_OK); });
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(dragMode, 0) << c.what;
        EXPECT_NE(GetCapture(), editorWnd) << c.what;
        RECT kept = selection;
        SendMessageW(editorWnd, WM_MOUSEMOVE, 0, MAKELPARAM(500, 400));
        EXPECT_EQ(show(selection), show(kept)) << c.what << ": the selection stays where it was";
        EXPECT_TRUE(hasSelection) << c.what;
    }
    EXPECT_FALSE(fileExists(dir.file(L"crop.png"))) << "nothing was committed";
}

// The toolbar takes the editor's keys while it has the focus: letters choose tools (not with Ctrl),
// Ctrl+Z undoes, Enter commits the selection and Esc cancels; its Cancel button ends the capture
// without saving anything.
TEST_F(EditorTest, ToolbarKeysAndItsCancelButton) {
    s.auto_capture = false; // a selection waits for its key
    Settings v = s;
    saveCapturesTo(v, dir);
    auto toolbarKey = [](WPARAM vk) { SendMessageW(toolbarWnd, WM_KEYDOWN, vk, 1); };
    capture(ModeRegion, &v, false);
    ASSERT_TRUE(toolbarWnd);
    const struct {
        WPARAM key;
        int tool;
    } letters[] = {{'A', ToolArrow}, {'B', ToolBlur},      {'C', ToolCircle}, {'E', ToolEllipse},
                   {'H', ToolHighlight}, {'R', ToolRect}, {'S', ToolSquare}};
    for (const auto &l : letters) {
        SendMessageW(toolbarWnd, WM_COMMAND, IdToolSelect, 0);
        toolbarKey(l.key);
        EXPECT_EQ(tool, l.tool) << char(l.key);
    }
    SendMessageW(toolbarWnd, WM_COMMAND, IdToolSelect, 0);
    setCtrl(true);
    toolbarKey('R');
    EXPECT_EQ(tool, ToolSelect) << "Ctrl+R is no tool";
    pushObjectSnapshot();
    ASSERT_EQ(undoStack.size(), 1u);
    toolbarKey('Z');
    setCtrl(false);
    EXPECT_TRUE(undoStack.empty()) << "Ctrl+Z undid the step";

    dragMouse({100, 100}, {300, 200});
    ASSERT_TRUE(hasSelection);
    toolbarKey(VK_RETURN);
    EXPECT_FALSE(editorWnd) << "Enter committed";
    Pixels saved = savedCapture(dir);
    EXPECT_EQ(saved.w, 200);
    EXPECT_EQ(saved.h, 100);

    DeleteFileW(dir.file(L"crop.png").c_str());
    capture(ModeRegion, &v, false);
    ASSERT_TRUE(toolbarWnd);
    toolbarKey(VK_ESCAPE);
    EXPECT_FALSE(editorWnd) << "Esc cancelled";

    capture(ModeRegion, &v, false);
    ASSERT_TRUE(toolbarWnd);
    dragMouse({100, 100}, {300, 200});
    SendMessageW(GetDlgItem(toolbarWnd, IdToolbarCancel), BM_CLICK, 0, 0);
    EXPECT_FALSE(editorWnd) << "Cancel ended the capture";
    EXPECT_FALSE(toolbarWnd);
    EXPECT_FALSE(fileExists(dir.file(L"crop.png"))) << "nothing was saved";
}

// Where a press lands decides what it does, with a drawing tool and with Select.
TEST_F(EditorTest, PressRulesFollowTheSelectionAndTheTool) {
    s.auto_capture = false;
    Settings v = s;
    saveCapturesTo(v, dir);
    capture(ModeRegion, &v, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({100, 100}, {400, 300});
    ASSERT_EQ(show(selection), "100,100,400,300");
    const struct {
        int tool;
        POINT at;
        int dragMode;
        const char *what;
    } cases[] = {
        {ToolRect, {250, 200}, 1, "a drawing tool draws inside the selection"},
        {ToolRect, {404, 304}, 4, "a drawing tool still resizes by a handle just outside"},
        {ToolRect, {700, 600}, 2, "a drawing tool outside the selection starts a new one"},
        {ToolSelect, {250, 200}, 3, "Select inside moves the selection"},
        {ToolSelect, {96, 200}, 4, "Select on an edge resizes"},
        {ToolSelect, {700, 600}, 2, "Select outside starts a new one"},
    };
    for (const auto &c : cases) {
        tool = c.tool;
        press(c.at.x, c.at.y);
        EXPECT_EQ(dragMode, c.dragMode) << c.what;
        // Ends the press where it began: a new selection of no size is dropped, so it is drawn again.
        release(c.at.x, c.at.y);
        if (!hasSelection || show(selection) != "100,100,400,300") {
            tool = ToolSelect;
            selection = {};
            hasSelection = false;
            dragMouse({100, 100}, {400, 300});
        }
        ASSERT_EQ(show(selection), "100,100,400,300") << c.what;
    }
    // Without a selection a drawing tool draws anywhere.
    key(VK_ESCAPE);
    capture(ModeRegion, &v, false);
    ASSERT_TRUE(editorWnd);
    tool = ToolRect;
    press(700, 600);
    EXPECT_EQ(dragMode, 1);
    release(700, 600);
}

// An editor that cannot be created leaves nothing of the capture behind: the frozen screen and the
// working image are freed with the box, and the next capture starts afresh.
TEST_F(EditorTest, AnEditorThatCannotOpenFreesTheCapture) {
    ASSERT_TRUE(UnregisterClassW(L"OrvaneEditor", inst)) << "without its class the window cannot be created";
    std::vector<std::wstring> boxes = withBoxes([] { capture(ModeRegion, nullptr, false); });
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not open the capture editor."});
    EXPECT_FALSE(editorWnd);
    EXPECT_FALSE(image) << "the working image is freed";
    EXPECT_FALSE(captureBitmap) << "the frozen screen is freed";
    EXPECT_FALSE(captureBitmapDC);
    registerWindowClasses();
    capture(ModeRegion, nullptr, false);
    EXPECT_TRUE(editorWnd) << "the next capture opens";
}

// ---- The committed crop -----------------------------------------------------------------------

// The flatten as drawing every object onto a copy of the whole working image and cutting the selection
// out of that gives it.
static std::unique_ptr<Bitmap> flattenOfTheWholeImage() {
    std::unique_ptr<Bitmap> composed(cloneImage(image));
    if (!composed) return nullptr;
    {
        Graphics g(composed.get());
        for (const ShapeObject &shape : shapeObjects)
            drawShapeObject(g, shape);
        for (const PictureObject &picture : pictures)
            drawPictureObject(g, picture);
        drawTextObjects(g, textEditingIndex);
    }
    const Rect area(selection.left, selection.top, selection.right - selection.left, selection.bottom - selection.top);
    return std::unique_ptr<Bitmap>(composed->Clone(area, PixelFormat32bppARGB));
}

// Noise over the working image, so that any pixel taken from the wrong place shows.
static void fillWithNoise(Bitmap *target) {
    Rect all(0, 0, static_cast<INT>(target->GetWidth()), static_cast<INT>(target->GetHeight()));
    BitmapData data{};
    ASSERT_EQ(target->LockBits(&all, ImageLockModeWrite, PixelFormat32bppRGB, &data), Ok);
    uint32_t state = 2463534242u;
    for (int y = 0; y < all.Height; ++y) {
        auto *row =
            reinterpret_cast<uint32_t *>(static_cast<BYTE *>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride);
        for (int x = 0; x < all.Width; ++x) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            row[x] = state & 0xFFFFFF;
        }
    }
    target->UnlockBits(&data);
}

static ShapeObject shapeOf(int kind, RECT box, COLORREF colour, int width) {
    ShapeObject shape;
    shape.kind = kind;
    shape.rect = box;
    shape.start = {box.left, box.bottom};
    shape.bend = {box.left + (box.right - box.left) / 3, box.top};
    shape.end = {box.right, box.top + (box.bottom - box.top) / 2};
    shape.color = colour;
    shape.width = width;
    return shape;
}

static TextObject textOf(const wchar_t *text, int effect, int align, int size, POINT anchor) {
    TextObject t;
    t.text = text;
    t.style.effect = effect;
    t.style.align = align;
    t.style.size = size;
    t.style.italic = effect % 2 == 1;
    t.style.color = RGB(20 + 30 * effect, 200 - 20 * effect, 90);
    t.anchor = anchor;
    return t;
}

TEST_F(EditorTest, TheCommittedCropHasThePixelsOfTheWholeImageFlattened) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    fillWithNoise(image);
    // Objects across the edges of the inner selection (137, 91) .. (1133, 677) and inside it.
    shapeObjects = {shapeOf(ToolArrow, {100, 60, 420, 300}, RGB(230, 45, 45), 5),
                    shapeOf(ToolRect, {1100, 640, 1180, 720}, RGB(20, 200, 60), 7),
                    shapeOf(ToolEllipse, {120, 500, 333, 701}, RGB(40, 40, 250), 1),
                    shapeOf(ToolCircle, {600, 300, 777, 477}, RGB(250, 200, 0), 12),
                    shapeOf(ToolSquare, {800, 70, 870, 140}, RGB(0, 0, 0), 3)};
    auto picture = std::make_shared<Bitmap>(37, 23, PixelFormat32bppARGB);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            picture->SetPixel(x, y, Color(static_cast<BYTE>(40 + 5 * x), static_cast<BYTE>(7 * x), static_cast<BYTE>(11 * y),
                                          200));
    // Scaled up, scaled down and across the selection's edges: a scaled picture samples by its place.
    pictures = {{picture, {110, 400, 211, 467}, 0},
                {picture, {1100, 200, 1150, 230}, 0},
                {picture, {500, 500, 519, 511}, 0},
                {picture, {300, 650, 371, 700}, 0}};
    textObjects = {textOf(L"Glow across the top", EffectGlow, AlignCenter, 31, {300, 80}),
                   textOf(L"WordArt\r\nright", EffectWordArt, AlignRight, 45, {1160, 600}),
                   textOf(L"3D", Effect3D, AlignLeft, 60, {700, 560}),
                   textOf(L"outline", EffectOutline, AlignLeft, 50, {120, 200}),
                   textOf(L"gradient", EffectGradient, AlignCenter, 27, {640, 100}),
                   textOf(L"shadow", EffectShadow, AlignRight, 19, {900, 400}),
                   textOf(L"open in the text editor", EffectSolid, AlignLeft, 24, {400, 400})};
    textEditingIndex = 6;

    // At the screen's origin, inside, at the far corner, one pixel, and with only one edge at the origin:
    // dragged from the left edge below the top, or from the top edge right of the left edge.
    const RECT selections[] = {{0, 0, vw, vh},       {137, 91, 1133, 677}, {vw - 613, vh - 411, vw, vh},
                               {640, 300, 641, 301}, {0, 0, 700, 500},     {0, 150, 700, 500},
                               {150, 0, 700, 500}};
    for (bool argb : {false, true}) {
        if (argb) { // after an undo the working image is a 32-bit ARGB copy
            Bitmap *copy = cloneImage(image);
            ASSERT_TRUE(copy);
            delete image;
            image = copy;
        }
        for (const RECT &r : selections) {
            selection = r;
            hasSelection = true;
            std::unique_ptr<Bitmap> got = flattenSelection(), want = flattenOfTheWholeImage();
            ASSERT_TRUE(got && want);
            EXPECT_EQ(got->GetPixelFormat(), PixelFormat32bppARGB);
            EXPECT_EQ(got->GetWidth(), static_cast<UINT>(r.right - r.left)) << r.left << "," << r.top;
            EXPECT_EQ(got->GetHeight(), static_cast<UINT>(r.bottom - r.top)) << r.left << "," << r.top;
            const Pixels gotPixels = bitmapPixels(got.get()), wantPixels = bitmapPixels(want.get());
            EXPECT_EQ(gotPixels.w, wantPixels.w);
            EXPECT_TRUE(gotPixels.data == wantPixels.data)
                << (argb ? "ARGB" : "RGB") << " image, selection " << r.left << "," << r.top << " .. " << r.right
                << "," << r.bottom;
        }
    }
}
