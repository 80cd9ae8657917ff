/*
 * Gives the editor tests pixel readers for the screen, the editor window and a GDI+ bitmap, and
 * compares what they read. All readers yield Pixels rows of 0xAARRGGBB words, which sameArea and
 * inkRuns consume. It also starts a second process's scene and waits until it has painted, and it
 * drives the editor with sent messages or real input. GDI+ runs once for the whole program through
 * a global gtest environment. EditorTest resets the editor's globals and settings before each test
 * and destroys any leftover editor afterwards.
 */
#include "capture/capture_support.h"

#include "app/startup.h"

#include <chrono>
#include <thread>

using namespace Gdiplus;

namespace {
// GDI+ for the whole test program.
class GdiplusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        GdiplusStartupInput input;
        GdiplusStartup(&token_, &input, nullptr);
    }
    void TearDown() override { GdiplusShutdown(token_); }

  private:
    ULONG_PTR token_ = 0;
};
// Registered during static initialisation, so gtest calls SetUp before any test runs; gtest owns
// the object.
const auto *gdiplusEnvironment = ::testing::AddGlobalTestEnvironment(new GdiplusEnvironment);
} // namespace

Pixels dcPixels(HDC dc, int w, int h) {
    Pixels p;
    p.w = w;
    p.h = h;
    p.data.resize(static_cast<size_t>(w) * h);
    HDC copy = CreateCompatibleDC(dc);
    BITMAPINFO bi{};
    // The negative height gives a top-down DIB, so bits start at the top row as Pixels expects. At
    // 32 bits per pixel each pixel is one uint32_t.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
    void *bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(copy, dib);
    BitBlt(copy, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    // Ensures the BitBlt has finished writing the DIB bits before they are copied.
    GdiFlush();
    memcpy(p.data.data(), bits, p.data.size() * 4);
    SelectObject(copy, old);
    DeleteObject(dib);
    DeleteDC(copy);
    return p;
}

Pixels screenPixels() {
    HDC screen = GetDC(nullptr);
    int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    Pixels p = dcPixels(screen, w, h);
    ReleaseDC(nullptr, screen);
    return p;
}

Pixels editorPixels() {
    HDC dc = GetDC(editorWnd);
    Pixels p = dcPixels(dc, vw, vh);
    ReleaseDC(editorWnd, dc);
    return p;
}

Pixels bitmapPixels(Bitmap *b) {
    Pixels p;
    if (!b) return p;
    p.w = static_cast<int>(b->GetWidth());
    p.h = static_cast<int>(b->GetHeight());
    p.data.resize(static_cast<size_t>(p.w) * p.h);
    Rect all(0, 0, p.w, p.h);
    BitmapData data{};
    // On a failed lock the result is an empty Pixels with w and h of 0, not the sized, unfilled
    // one.
    if (b->LockBits(&all, ImageLockModeRead, PixelFormat32bppARGB, &data) != Ok) return {};
    for (int y = 0; y < p.h; ++y)
        memcpy(&p.data[static_cast<size_t>(y) * p.w], static_cast<BYTE *>(data.Scan0) + y * data.Stride, p.w * 4);
    b->UnlockBits(&data);
    return p;
}

::testing::AssertionResult sameArea(const Pixels &image, const Pixels &reference, int x0, int y0) {
    if (x0 < 0 || y0 < 0 || x0 + image.w > reference.w || y0 + image.h > reference.h)
        return ::testing::AssertionFailure() << "area outside the reference";
    for (int y = 0; y < image.h; ++y)
        for (int x = 0; x < image.w; ++x)
            if ((image.at(x, y) & 0xFFFFFF) != (reference.at(x0 + x, y0 + y) & 0xFFFFFF))
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << image.at(x, y) << " instead of "
                       << reference.at(x0 + x, y0 + y);
    return ::testing::AssertionSuccess();
}

InkRuns inkRuns(const Pixels &p, const RECT &area, const std::function<bool(COLORREF)> &inked) {
    InkRuns out;
    // left starts past every column and right before every column. If nothing is inked, right <
    // left and extent is 0.
    int left = p.w, right = -1;
    // The area is clipped to the image. An area from -5 to 20 over an image 10 wide scans x =
    // 0..9.
    for (int y = std::max<LONG>(area.top, 0); y < std::min<LONG>(area.bottom, p.h); ++y) {
        int run = 0;
        for (int x = std::max<LONG>(area.left, 0); x < std::min<LONG>(area.right, p.w); ++x) {
            // run counts consecutive inked pixels and restarts at each gap and each row. The
            // pattern 1,1,0,1 gives runs 1,2,0,1 and a longest of 2.
            run = inked(p.rgb(x, y)) ? run + 1 : 0;
            out.longest = std::max(out.longest, run);
            if (run > 0) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    out.extent = right >= left ? right - left + 1 : 0;
    return out;
}

static std::wstring sceneProgram() {
    // Builds the path from SCENE_APP_EXE with a Z: prefix, widening each char and turning '/' into
    // '\'.
    std::wstring p = L"Z:";
    for (const char *c = SCENE_APP_EXE; *c; ++c)
        p += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return p;
}

Scene::Scene(bool fullscreen) {
    program = std::make_unique<Program>(sceneProgram(), fullscreen ? L"--fullscreen" : L"");
    // If the process or either window is missing, top stays null and ready() reports false.
    if (!program->started()) return;
    HWND found = program->window(L"OrvaneSceneTop");
    popup = program->window(L"OrvaneScenePopup");
    if (fullscreen) game = program->window(L"OrvaneSceneGame");
    if (!found || !popup) return;
    panel = GetDlgItem(found, 1);
    inner = GetDlgItem(panel, 2);
    tiny = GetDlgItem(panel, 3);
    button = GetDlgItem(found, 4);
    // Wait until the other process has painted its windows.
    RECT r = rectOf(popup);
    // Polls up to 100 times at 50 ms, reading 10 px inside the popup's corner for the expected
    // colour. It then waits 300 ms more. top is set last, so ready() turns true only after the
    // wait.
    for (int i = 0; i < 100; ++i) {
        Pixels s = screenPixels();
        if (s.rgb(r.left + 10, r.top + 10) == RGB(230, 210, 40)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    top = found;
}

RECT Scene::rectOf(HWND w) const {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}

void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Unlike a bare dispatch loop, translation turns key-downs into WM_CHAR.
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

POINT editorPoint(POINT screen) { return {screen.x - vx, screen.y - vy}; }

// Casting to short keeps negative coordinates intact in each 16-bit word.
static LPARAM at(int x, int y) { return MAKELPARAM(static_cast<short>(x), static_cast<short>(y)); }
void press(int x, int y) { SendMessageW(editorWnd, WM_LBUTTONDOWN, MK_LBUTTON, at(x, y)); }
// Reports the button held only while the editor is dragging or has a press pending.
void move(int x, int y) { SendMessageW(editorWnd, WM_MOUSEMOVE, dragMode || pressPending ? MK_LBUTTON : 0, at(x, y)); }
void release(int x, int y) { SendMessageW(editorWnd, WM_LBUTTONUP, 0, at(x, y)); }

void dragMouse(POINT from, POINT to, int steps) {
    press(from.x, from.y);
    for (int i = 1; i <= steps; ++i)
        move(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    release(to.x, to.y);
}

bool realDrag(POINT from, POINT to) {
    // Wine reports the pointer where X last saw it for a while after the input moved it, so the steps wait
    // for what the editor made of the press and the release rather than for the pointer.
    mouseInput(from, 0);
    mouseInput(from, MOUSEEVENTF_LEFTDOWN);
    const bool pressed = pumpUntil([] { return dragMode != 0 || pressPending; });
    // The button goes up whatever happened, so that no later input finds it held.
    mouseInput({(from.x + to.x) / 2, (from.y + to.y) / 2}, 0);
    mouseInput(to, 0);
    mouseInput(to, MOUSEEVENTF_LEFTUP);
    const bool released = pumpUntil([] { return dragMode == 0 && !pressPending; });
    return pressed && released;
}

void typeKey(WORD vk) {
    keyInput(vk, true);
    keyInput(vk, false);
}

void key(WPARAM vk) { SendMessageW(editorWnd, WM_KEYDOWN, vk, 1); }

void setCtrl(bool down) {
    BYTE state[256] = {};
    GetKeyboardState(state);
    // 0x80 is the high bit GetKeyState reads as down. Both generic and left Ctrl are set.
    state[VK_CONTROL] = state[VK_LCONTROL] = down ? 0x80 : 0;
    SetKeyboardState(state);
}

void EditorTest::SetUp() {
    // The static flag registers window classes only on the first test in the process.
    static bool registered = false;
    inst = GetModuleHandleW(nullptr);
    uiDpi = 96;
    if (!registered) registerWindowClasses();
    registered = true;
    s = Settings{};
    s.auto_capture = false;
    storedSettings = nlohmann::json::object();
    jsonPath = dir.file(L"OrvaneShot.json");
    tool = ToolSelect;
    setCtrl(false);
    // A fatal assertion stops the test if real input is not at rest.
    ASSERT_TRUE(inputAtRest());
}

void EditorTest::TearDown() {
    if (editorWnd) DestroyWindow(editorWnd);
    setVirtualScreenArea(nullptr);
    // Handles the destroy messages before the next test.
    pump();
    setCtrl(false);
}
