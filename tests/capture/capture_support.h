// Shared by the capture editor's tests: GDI+, the second-process scene, screen pixels and the
// mouse and key messages that drive the editor.
#pragma once
#include "core/gdiplus_include.h"
#include "core/helpers.h"
#include "core/settings.h"
#include "capture/capture.h"
#include "capture/editor.h"
#include "capture/toolbar.h"
#include "support/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Pixels of a 32-bit image, row by row, 0xAARRGGBB.
struct Pixels {
    int w = 0, h = 0;
    std::vector<uint32_t> data;
    uint32_t at(int x, int y) const { return data[static_cast<size_t>(y) * w + x]; }
    // The colour without alpha, as COLORREF.
    COLORREF rgb(int x, int y) const {
        uint32_t p = at(x, y);
        return RGB((p >> 16) & 255, (p >> 8) & 255, p & 255);
    }
};

Pixels screenPixels();                   // the whole virtual screen now
Pixels bitmapPixels(Gdiplus::Bitmap *b); // as 32-bit ARGB
Pixels dcPixels(HDC dc, int w, int h);   // a memory DC's bitmap
// What the editor window holds now, in editor coordinates. Wine hands a window's drawing to the screen
// only once the program waits for messages or has not for a while; the window's own pixels show a
// paint at once.
Pixels editorPixels();
// Whether the image equals the reference's area at (x, y), ignoring alpha; the first difference is reported.
::testing::AssertionResult sameArea(const Pixels &image, const Pixels &reference, int x, int y);
// Along the rows of the area, the pixels the test calls ink: the longest unbroken run in one row, and the
// width from the leftmost to the rightmost of them. A line under a text runs across the whole text; a
// letter's stroke spans only that letter.
struct InkRuns {
    int longest = 0, extent = 0;
};
InkRuns inkRuns(const Pixels &p, const RECT &area, const std::function<bool(COLORREF)> &inked);

// The other process's windows: their rectangles on the screen.
struct Scene {
    explicit Scene(bool fullscreen = false);
    bool ready() const { return top != nullptr; }
    RECT rectOf(HWND w) const;
    std::unique_ptr<Program> program;
    HWND top{}, panel{}, inner{}, tiny{}, button{}, popup{}, game{};
};

void pump();                     // handles the messages waiting for this thread
POINT editorPoint(POINT screen); // a screen point in editor coordinates
void press(int x, int y);
void move(int x, int y);
void release(int x, int y);
void dragMouse(POINT from, POINT to, int steps = 4);
// A drag with the real mouse between two screen points, as a hand makes it: the pointer moved to the start,
// pressed, moved halfway and to the end, released. This thread's messages are handled until the editor has
// taken the press (a drag or a press on a suggestion began) and then the release (it ended); whether both
// happened.
bool realDrag(POINT from, POINT to);
// Real keyboard input to the window with the focus: a key pressed and released.
void typeKey(WORD vk);
void key(WPARAM vk);
void setCtrl(bool down); // this thread's keyboard state, as GetKeyState reads it

// A fresh editor state for each test: classes registered, default settings written to a temporary
// file, the real input at rest, and any editor left open destroyed at the end.
class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    TempDir dir;
};
