// Object drags, the colour command and the direct capture's hint line, driven through the editor.
#include "capture/capture_support.h"

using namespace Gdiplus;

// The bend sits at the integer midpoint of a and b, so (300,300) to (500,400) bends at (400,350);
// width 3 is what the handle reach in the next test is worked out from.
static ShapeObject arrowFrom(POINT a, POINT b) {
    ShapeObject arrow;
    arrow.kind = ToolArrow;
    arrow.start = a;
    arrow.bend = {(a.x + b.x) / 2, (a.y + b.y) / 2};
    arrow.end = b;
    arrow.width = 3;
    return arrow;
}

// Pressing near the selected arrow's tip starts a point drag (mode 11, handle 3). Moves below the
// threshold change nothing and push no undo step. The whole drag then pushes exactly one step. The
// dragged point is held inside the image. A single undo restores the point and clears the
// selection.
TEST_F(EditorTest, PressOnAnArrowPointDragsItWithOneUndoStepKeptOnTheImage) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    shapeObjects.push_back(arrowFrom({300, 300}, {500, 400}));
    selectedShape = 0;
    // The press lies about 11.2 pixels from the end (500,400), since sqrt(10*10 + 5*5) is about
    // 11.2, which is inside the reach of 19.
    press(510, 405); // within max(S(4 * 3 + 7), S(9)) = 19 of the end
    ASSERT_EQ(dragMode, 11);
    EXPECT_EQ(dragShapeHandle, 3);
    // This move is 5 pixels from the press, which is still under the drag threshold.
    move(515, 405);
    EXPECT_EQ(shapeObjects[0].end.x, 500) << "nothing moves before max(S(6), 8)";
    EXPECT_TRUE(undoStack.empty());
    // Several moves are made on purpose, to show that the undo stack does not grow with each one.
    for (int x = 600; x <= 900; x += 100)
        move(x, 500);
    // The pointer goes far past the left and bottom edges; the end is expected to be clamped to x
    // 0 and y height-1, not to follow the pointer.
    move(-200, 5000);
    EXPECT_EQ(undoStack.size(), 1u) << "one step for the whole drag";
    EXPECT_EQ(shapeObjects[0].end.x, 0);
    EXPECT_EQ(shapeObjects[0].end.y, static_cast<LONG>(image->GetHeight()) - 1);
    EXPECT_EQ(shapeObjects[0].start.x, 300) << "the other points stay";
    // The release is expected to end the drag and drop the prepared drag base.
    release(0, 0);
    EXPECT_EQ(dragMode, 0);
    EXPECT_FALSE(dragBaseReady);
    undoCapture();
    EXPECT_EQ(shapeObjects[0].end.x, 500);
    EXPECT_EQ(selectedShape, -1);
}

// With the tail dragged onto the tip, start and end coincide. A press far away must then start a
// new selection (mode 2). A press inside that selection must move it (mode 3). Only a press on the
// arrow itself picks the arrow up (mode 10).
TEST_F(EditorTest, AnArrowWhoseTailIsDraggedOntoItsTipTakesOnlyPressesNearIt) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    shapeObjects.push_back(arrowFrom({300, 300}, {500, 400}));
    selectedShape = 0;
    press(300, 300); // the tail's handle
    ASSERT_EQ(dragMode, 11);
    ASSERT_EQ(dragShapeHandle, 1);
    // Passing through the midpoint and releasing on the tip leaves a zero-length arrow at
    // (500,400).
    move(400, 350);
    move(500, 400);
    release(500, 400);
    ASSERT_EQ(shapeObjects[0].start.x, 500);
    ASSERT_EQ(shapeObjects[0].start.y, 400);
    press(1200, 800); // far from the arrow: a new selection, not the arrow
    EXPECT_EQ(dragMode, 2);
    EXPECT_EQ(selectedShape, -1);
    // Dragging from (1200,800) to (1400,900) makes the selection that the next press lands inside.
    release(1400, 900);
    ASSERT_TRUE(hasSelection);
    press(1300, 850); // inside the selection: the arrow is nowhere near, so the selection moves
    EXPECT_EQ(dragMode, 3);
    release(1300, 850);
    press(500, 400); // on the arrow itself it is still picked up
    EXPECT_EQ(dragMode, 10);
    EXPECT_EQ(selectedShape, 0);
    release(500, 400);
}

// The box is moved by (60,50), so its left edge goes from x 400 to 460 and its bottom from y 500
// to 550. The final move to (0,0) is an offset of (-500,-450) from the press. That gives left
// 400-500 = -100 and top 400-450 = -50, so shapes, unlike pictures, are not held on the screen.
TEST_F(EditorTest, AMovingShapeIsDrawnInItsColourAtItsNewPlaceAndMayLeaveTheScreen) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    ShapeObject box;
    box.rect = {400, 400, 600, 500};
    box.color = RGB(250, 0, 250);
    box.width = 6;
    shapeObjects.push_back(box);
    key('R'); // a shape tool prepares a drag base, which holds the shape at its old place
    ASSERT_TRUE(dragBaseReady);
    // The command switches to the select tool; the drag base prepared by the shape tool is still
    // expected to be ready during the move.
    SendMessageW(editorWnd, WM_COMMAND, IdToolSelect, 0);
    // The press falls inside the box's rectangle, so the shape is picked up for a move (mode 10).
    press(500, 450);
    ASSERT_EQ(dragMode, 10);
    EXPECT_EQ(selectedShape, 0);
    EXPECT_EQ(shapeWidth, 6) << "the shape's width becomes the current one";
    move(560, 500);
    UpdateWindow(editorWnd);
    EXPECT_TRUE(dragBaseReady);
    Pixels shown = screenPixels();
    EXPECT_EQ(shown.rgb(460, 500), RGB(250, 0, 250)) << "left edge at its new place";
    // The bottom edge is checked at its middle after the move: x 460+100 = 560, y 550.
    EXPECT_EQ(shown.rgb(460 + 100, 550), RGB(250, 0, 250)) << "bottom edge";
    // x 400 was the left edge before the move.
    EXPECT_NE(shown.rgb(400, 450), RGB(250, 0, 250)) << "not at its old place";
    move(0, 0);
    release(0, 0);
    EXPECT_EQ(shapeObjects[0].rect.left, -100);
    EXPECT_EQ(shapeObjects[0].rect.top, -50);
    EXPECT_EQ(undoStack.size(), 1u);
}

// The 40x30 bitmap is shown at 80x60. A move by (200,100) places it at 300,200..380,260, which
// covers (340,240). A move to (-500,-500) is clamped so the picture stays on the screen at
// 0,0..80,60. A press on (80,60), its bottom-right corner, then resizes it. The move and the
// resize are two undo steps.
TEST_F(EditorTest, PictureDragsUseTheCacheAndKeepTheirLimits) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    auto bitmap = std::make_shared<Bitmap>(40, 30, PixelFormat32bppARGB);
    {
        // The Graphics object lives only inside this block, so it is destroyed before the bitmap
        // is placed.
        Graphics g(bitmap.get());
        g.Clear(Color(255, 0, 200, 100));
    }
    pictures.push_back({bitmap, {100, 100, 180, 160}, 0});
    press(120, 120);
    ASSERT_EQ(dragMode, 8);
    EXPECT_EQ(selectedPicture, 0);
    move(320, 220);
    UpdateWindow(editorWnd);
    EXPECT_TRUE(dragPictureHDC) << "the picture is blended from its GDI copy";
    EXPECT_EQ(screenPixels().rgb(340, 240), RGB(0, 200, 100));
    move(-500, -500);
    release(-500, -500);
    EXPECT_EQ(pictures[0].rect.left, 0);
    EXPECT_EQ(pictures[0].rect.right, 80);
    // The GDI copy used while moving is expected to be gone once the drag ends.
    EXPECT_FALSE(dragPictureHDC);

    press(80, 60);
    ASSERT_EQ(dragMode, 9);
    EXPECT_EQ(dragPictureHandle, 3);
    move(0, 0);
    release(0, 0);
    EXPECT_EQ(pictures[0].rect.right - pictures[0].rect.left, 16) << "max(S(16), 8)";
    EXPECT_EQ(pictures[0].rect.bottom - pictures[0].rect.top, 16);
    EXPECT_EQ(undoStack.size(), 2u);
}

// The colour command acts on the selected shape even when the confirmed colour equals the old one.
// It still pushes one undo step, and the current ink takes the shape's colour.
TEST_F(EditorTest, ColourOfTheSelectedShapeIsOneUndoStepEvenWhenUnchanged) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(toolbarWnd);
    ShapeObject box;
    box.rect = {10, 10, 50, 50};
    box.color = RGB(1, 2, 3);
    shapeObjects.push_back(box);
    selectedShape = 0;
    // withBoxes runs the command and returns one entry for each message box or dialog that
    // appeared while it ran.
    std::vector<std::wstring> shown = withBoxes([] { SendMessageW(toolbarWnd, WM_COMMAND, IdColor, 0); });
    ASSERT_EQ(shown.size(), 1u) << "the colour dialog, confirmed";
    EXPECT_EQ(undoStack.size(), 1u);
    EXPECT_EQ(ink, RGB(1, 2, 3));
    EXPECT_EQ(shapeObjects[0].color, RGB(1, 2, 3));
}

// Pure white pixels in the hint line's area at the top-left corner.
static int whiteInHint() {
    // Only exact white is counted in a band S(24) tall and 500 pixels wide, starting at (S(24),
    // S(20)).
    Pixels p = screenPixels();
    int count = 0;
    for (int y = S(20); y < S(20) + S(24); ++y)
        for (int x = S(24); x < S(24) + 500; ++x)
            count += p.rgb(x, y) == RGB(255, 255, 255);
    return count;
}

// A direct capture (third argument true) must add more than 50 white pixels over the baseline in
// the hint area. Clearing captureDirect and repainting must remove them. An editing capture must
// never show them.
TEST_F(EditorTest, TheHintLineShowsOnlyInDirectCapturesWithoutSelection) {
    // The baseline is taken before any editor opens, because the screen itself may already have
    // white pixels in that area.
    int before = whiteInHint();
    capture(ModeRegion, nullptr, true);
    ASSERT_TRUE(editorWnd);
    UpdateWindow(editorWnd);
    EXPECT_GT(whiteInHint(), before + 50);
    captureDirect = false; // the commit would follow; the hint goes with the direct flag
    // The whole window is invalidated without erasing, so the hint area is repainted from the
    // editor's own paint.
    InvalidateRect(editorWnd, nullptr, FALSE);
    UpdateWindow(editorWnd);
    EXPECT_LE(whiteInHint(), before);
    // The first editor is destroyed before the second capture opens its own.
    DestroyWindow(editorWnd);

    capture(ModeRegion, nullptr, false);
    UpdateWindow(editorWnd);
    EXPECT_LE(whiteInHint(), before) << "never in an editing capture";
}
