// The editor's decisions that need no window: selection geometry, handles, toolbar placement,
// object drags and the game hook's keys.
#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/toolbar.h"

#include <gtest/gtest.h>

// Fixture that sets the editor's shared globals before each test and resets them after, so every
// case starts from a 1920 by 1080 screen at 96 dpi with the selection 100,100 to 300,200.
class Geometry : public ::testing::Test {
  protected:
    void SetUp() override {
        uiDpi = 96;
        vw = 1920;
        vh = 1080;
        selection = {100, 100, 300, 200};
        hasSelection = true;
    }
    // Clears the selection and the drag mode so that a later test does not start with a selection
    // or in the middle of a drag.
    void TearDown() override {
        hasSelection = false;
        selection = {};
        dragMode = 0;
    }
};

// Formats a rectangle as "left,top,right,bottom", so one string comparison checks all four edges
// and prints them when it fails.
static std::string show(const RECT &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// The second case swaps the corners and comes back normalised. The fourth is normalised to
// 1900,1000,2000,1200 first and then clipped to the screen, giving 1900,1000,1920,1080.
TEST_F(Geometry, ClampSelectionKeepsTheRectangleOnTheScreenAndNormalised) {
    struct Case {
        RECT in, out;
    } cases[] = {
        {{10, 20, 30, 40}, {10, 20, 30, 40}},
        {{30, 40, 10, 20}, {10, 20, 30, 40}},
        {{-50, -5, 5000, 2000}, {0, 0, 1920, 1080}},
        {{2000, 1200, 1900, 1000}, {1900, 1000, 1920, 1080}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show(clampSelection(c.in)), show(c.out)) << show(c.in);
}

// Handles are numbered clockwise from the top-left corner: 1 to 7 odd are the corners, 2, 4, 6 and
// 8 are the edges, and 0 is none. 207 lies 7 below the bottom edge at 200, so it hits; 208 misses.
TEST_F(Geometry, HitHandlePrefersCornersAndNeedsEdgesBetweenThem) {
    // Reach is max(S(7), 4) = 7 at 96 dpi; a short selection puts the corners' reach over the edges.
    struct Case {
        POINT p;
        int handle;
    } cases[] = {
        {{100, 100}, 1}, {{107, 93}, 1},  {{300, 100}, 3}, {{300, 200}, 5}, {{100, 200}, 7},
        {{200, 100}, 2}, {{300, 150}, 4}, {{200, 200}, 6}, {{100, 150}, 8}, {{200, 150}, 0},
        {{92, 150}, 0},  {{108, 150}, 0}, {{200, 207}, 6}, {{200, 208}, 0}, {{400, 400}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hitHandle(c.p), c.handle) << c.p.x << "," << c.p.y;
    selection = {100, 100, 300, 110}; // top and bottom reaches overlap: the corners still win
    EXPECT_EQ(hitHandle({100, 105}), 1);
    // The point 300,103 is exactly 7 from both the top and the bottom, and the top-right corner
    // wins over the bottom-right one.
    EXPECT_EQ(hitHandle({300, 103}), 3);
    EXPECT_EQ(hitHandle({300, 108}), 5);
    EXPECT_EQ(hitHandle({200, 104}), 2);
    // Without a selection, even a point on a corner hits nothing.
    hasSelection = false;
    EXPECT_EQ(hitHandle({100, 100}), 0);
}

// The minimum size is 4. Dragging handle 1 to 500,500 passes the fixed corner at 300,200, so the
// rectangle stops at 296,196.
TEST_F(Geometry, ResizeNeverFlipsNorShrinksBelowTheMinimum) {
    struct Case {
        int handle;
        POINT to;
        RECT expected;
    } cases[] = {
        {1, {500, 500}, {296, 196, 300, 200}}, // dragged far past the opposite corner
        {5, {0, 0}, {100, 100, 104, 104}},     {4, {-300, 150}, {100, 100, 104, 200}},
        {2, {200, 900}, {100, 196, 300, 200}}, {5, {5000, 5000}, {100, 100, 1920, 1080}}, // stays on the screen
        {1, {-40, -40}, {0, 0, 300, 200}},     {8, {150, 150}, {150, 100, 300, 200}},
    };
    for (const Case &c : cases) {
        // Drag mode 4 resizes dragStartSel by the handle in dragHandle, starting from dragAnchor.
        dragMode = 4;
        dragHandle = c.handle;
        dragAnchor = c.handle == 5 || c.handle == 4 ? POINT{300, 200} : POINT{100, 100};
        if (c.handle == 2 || c.handle == 8) dragAnchor = {100, 100};
        dragStartSel = {100, 100, 300, 200};
        updateSelectionDrag(c.to);
        EXPECT_EQ(show(selection), show(c.expected)) << "handle " << c.handle;
    }
}

// Drag mode 3 moves the selection. The offset from 150,150 to -500,5000 is clipped so the 200 by
// 100 size fits at 0,980.
TEST_F(Geometry, MoveKeepsSizeAndStaysOnScreenNewSelectionIsNormalised) {
    dragMode = 3;
    dragAnchor = {150, 150};
    dragStartSel = {100, 100, 300, 200};
    updateSelectionDrag({-500, 5000});
    EXPECT_EQ(show(selection), show({0, 980, 200, 1080}));
    // The result is measured from dragStartSel, not from the clipped one before it: an offset of
    // 10,20 gives 110,120.
    updateSelectionDrag({160, 170});
    EXPECT_EQ(show(selection), show({110, 120, 310, 220}));
    // Drag mode 2 spans a new selection between the anchor and the point, normalised even when
    // dragged up and left.
    dragMode = 2;
    dragAnchor = {500, 400};
    updateSelectionDrag({450, 380});
    EXPECT_EQ(show(selection), show({450, 380, 500, 400}));
}

// For the second case, below needs 1000+8+96=1104, which exceeds 1040, so the toolbar goes above
// at 500-96-8=396. For the fourth, 1808+840 passes 1920, so x becomes 1920-840-8=1072.
TEST_F(Geometry, ToolbarGoesBelowThenAboveThenToTheTopOfTheWorkArea) {
    RECT work{0, 0, 1920, 1040};
    const int w = 840, h = 96, m = 8;
    struct Case {
        bool has;
        RECT sel;
        POINT expected;
    } cases[] = {
        {true, {100, 100, 500, 400}, {108, 408}},    // room below
        {true, {100, 500, 500, 1000}, {108, 396}},   // above
        {true, {100, 50, 500, 1000}, {108, 8}},      // neither: top of the work area, over the selection
        {true, {1800, 100, 1900, 200}, {1072, 208}}, // pulled back inside on the right
        {false, {}, {8, 8}},
    };
    for (const Case &c : cases) {
        POINT p = toolbarPlacement(c.has, c.sel, work, w, h, m);
        EXPECT_EQ(p.x, c.expected.x) << show(c.sel);
        EXPECT_EQ(p.y, c.expected.y) << show(c.sel);
    }
}

// Picture handles differ from selection handles: 0 moves, 1 to 4 are the corners top-left,
// top-right, bottom-right and bottom-left, and the minimum is the last argument, 16. A move keeps
// the 200 by 150 size on the screen.
TEST_F(Geometry, PictureDragsKeepTheMinimumAndTheScreenShapesMayLeaveIt) {
    RECT start{100, 100, 300, 250};
    struct Case {
        int handle, dx, dy;
        RECT expected;
    } cases[] = {
        {0, -500, -500, {0, 0, 200, 150}},       {0, 5000, 5000, {1720, 930, 1920, 1080}},
        {3, -1000, -1000, {100, 100, 116, 116}}, {1, 1000, 1000, {284, 234, 300, 250}},
        {2, 50, -20, {100, 80, 350, 250}},       {4, -200, 2000, {0, 100, 300, 1080}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show(pictureDragRect(start, c.handle, c.dx, c.dy, 16)), show(c.expected)) << c.handle;

    // movedShape does not clip, so the box may leave the screen at negative coordinates.
    ShapeObject box;
    box.rect = {10, 10, 50, 50};
    EXPECT_EQ(show(movedShape(box, -100, -100).rect), show({-90, -90, -50, -50}));
    ShapeObject arrow;
    arrow.kind = ToolArrow;
    arrow.start = {1, 2};
    arrow.bend = {3, 4};
    arrow.end = {5, 6};
    ShapeObject moved = movedShape(arrow, 10, 20);
    EXPECT_EQ(moved.bend.x, 13);
    EXPECT_EQ(moved.end.y, 26);
    // Index 2 replaces only the bend; the other points stay.
    EXPECT_EQ(arrowPointMoved(arrow, 2, {70, 80}).bend.x, 70);
    EXPECT_EQ(arrowPointMoved(arrow, 2, {70, 80}).start.x, 1);
    // For a shape that is not an arrow, the start stays 0.
    EXPECT_EQ(arrowPointMoved(box, 1, {70, 80}).start.x, 0);
}

// Escape is always passed on as a key press. Enter is swallowed in every case but forwarded only
// with a selection. Any modifier on a tool letter, and keys with no command, stay with the game.
TEST(GameOverlay, HookKeysPostTheirCommandAndKeepOtherKeysForTheGame) {
    struct Case {
        DWORD vk;
        bool ctrl, alt, shift, sel;
        UINT message;
        WPARAM wParam;
        bool swallow;
    } cases[] = {
        {VK_ESCAPE, false, false, false, false, WM_KEYDOWN, VK_ESCAPE, true},
        {VK_RETURN, false, false, false, true, WM_KEYDOWN, VK_RETURN, true},
        {VK_RETURN, false, false, false, false, 0, 0, true},
        {'Z', true, false, false, false, WM_COMMAND, IdUndo, true},
        {'Z', false, false, false, false, 0, 0, false},
        {'A', false, false, false, false, WM_COMMAND, IdToolArrow, true},
        {'B', false, false, false, false, WM_COMMAND, IdToolBlur, true},
        {'C', false, false, false, false, WM_COMMAND, IdToolCircle, true},
        {'E', false, false, false, false, WM_COMMAND, IdToolEllipse, true},
        {'H', false, false, false, false, WM_COMMAND, IdToolHighlight, true},
        {'R', false, false, false, false, WM_COMMAND, IdToolRect, true},
        {'S', false, false, false, false, WM_COMMAND, IdToolSquare, true},
        {'I', false, false, false, false, 0, 0, false},
        {'R', false, false, true, false, 0, 0, false},
        {'R', true, false, false, false, 0, 0, false},
        {'A', false, true, false, false, 0, 0, false},
        {VK_SPACE, false, false, false, false, 0, 0, false},
    };
    for (const Case &c : cases) {
        GameKey k = gameKeyAction(c.vk, c.ctrl, c.alt, c.shift, c.sel);
        EXPECT_EQ(k.message, c.message) << c.vk;
        // wParam is checked only when a message is expected, since no message leaves it
        // unspecified.
        if (c.message) {
            EXPECT_EQ(k.wParam, c.wParam) << c.vk;
        }
        EXPECT_EQ(k.swallow, c.swallow) << c.vk;
    }
}

// The first flag picks the game overlay's text; the second flag switches the hint after the
// bullet.
TEST(Toolbar, TitleFollowsModeAndSelection) {
    EXPECT_STREQ(toolbarTitle(false, false), L"OrvaneShot capture  \u2022  edit now, then drag to select the area");
    EXPECT_STREQ(toolbarTitle(false, true), L"OrvaneShot capture  \u2022  drag this bar to move");
    EXPECT_STREQ(toolbarTitle(true, false), L"OrvaneShot game overlay  \u2022  edit now, then drag to select");
    EXPECT_STREQ(toolbarTitle(true, true), L"OrvaneShot game overlay  \u2022  wheel changes width");
}
