// Shapes, Highlight and Blur through the editor: real presses, moves and releases, the pixels they
// leave on the screen and in the working image, and the blur against a plain 21-tap filter.
#include "capture/capture_support.h"

#include <random>

using namespace Gdiplus;

namespace {

// Random pixels, alpha included, in a new 32-bit ARGB bitmap.
std::unique_ptr<Bitmap> noise(int w, int h, unsigned seed) {
    // Each 32-bit value from the generator fills one whole pixel, so the alpha byte is as random
    // as the colour bytes; if the lock fails the result is null instead of a bitmap.
    auto b = std::make_unique<Bitmap>(w, h, PixelFormat32bppARGB);
    // The seeded generator gives the same pixels on every run for the same seed, so a failing case
    // shows the same bytes again.
    std::mt19937 random(seed);
    Rect all(0, 0, w, h);
    BitmapData data{};
    if (b->LockBits(&all, ImageLockModeWrite, PixelFormat32bppARGB, &data) != Ok) return nullptr;
    for (int y = 0; y < h; ++y) {
        // Rows are found through Stride, not w * 4: the byte offset is taken before the cast to
        // 32-bit pixels.
        auto *row = reinterpret_cast<uint32_t *>(static_cast<BYTE *>(data.Scan0) + y * data.Stride);
        for (int x = 0; x < w; ++x)
            row[x] = static_cast<uint32_t>(random());
    }
    b->UnlockBits(&data);
    return b;
}

// Random opaque pixels written into an area of the working image, shown on the screen too.
void noiseIntoImage(const RECT &area, unsigned seed) {
    std::unique_ptr<Bitmap> n = noise(area.right - area.left, area.bottom - area.top, seed);
    Graphics g(image);
    // SourceCopy puts the noise's bytes in place as they are, instead of blending them over the
    // image by their random alpha.
    g.SetCompositingMode(CompositingModeSourceCopy);
    g.DrawImage(n.get(), static_cast<INT>(area.left), area.top);
    // The image was changed behind the editor's back, so the capture background is refreshed and
    // the window invalidated; nothing is painted here, which is left to a later paintNow or
    // UpdateWindow.
    refreshCaptureBackground();
    InvalidateRect(editorWnd, nullptr, FALSE);
}

// The box filter written out plainly: 21 taps per pixel and direction, indices clamped into the area.
Pixels referenceBlur(const Pixels &in, const RECT &a) {
    // The output starts as a copy, so every pixel outside the area stays byte for byte as it was,
    // and an empty area (the flat drag case) returns the input unchanged.
    Pixels out = in;
    const int w = a.right - a.left, h = a.bottom - a.top;
    if (w <= 0 || h <= 0) return out;
    auto channel = [](uint32_t p, int c) { return static_cast<int>((p >> (8 * c)) & 255); };
    // A separable box filter: a horizontal pass into across, then a vertical pass over across.
    // Taps are clamped into the area, not the image, so pixels outside never contribute. At x = 0
    // the taps k = -10..0 all read column 0 (eleven times), then k = 1..10 read columns 1 to 10.
    std::vector<uint32_t> across(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v = 0;
            // Each of the four bytes, alpha included, is filtered on its own. A sum is at most 21
            // * 255 = 5355, well within int.
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int k = -10; k <= 10; ++k)
                    sum += channel(in.at(a.left + std::clamp(x + k, 0, w - 1), a.top + y), c);
                // Integer division truncates, once per pass: 21 taps summing to 230 give 10, not
                // 10.95. The blur under test must round the same way to match byte for byte.
                v |= static_cast<uint32_t>(sum / 21) << (8 * c);
            }
            across[static_cast<size_t>(y) * w + x] = v;
        }
    // In an area one pixel high every vertical tap clamps to row 0, so the result is just the
    // horizontal pass; a one-pixel column likewise gets only the vertical pass.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v = 0;
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int k = -10; k <= 10; ++k)
                    sum += channel(across[static_cast<size_t>(std::clamp(y + k, 0, h - 1)) * w + x], c);
                v |= static_cast<uint32_t>(sum / 21) << (8 * c);
            }
            // Written back at the area's place in the full image, so out keeps the input's size
            // and indexing of y * w + x.
            out.data[static_cast<size_t>(a.top + y) * out.w + a.left + x] = v;
        }
    return out;
}

// The first pixel where the two differ in any byte, or success.
::testing::AssertionResult sameBytes(const Pixels &actual, const Pixels &expected) {
    // Two images of different size never match. Otherwise the first differing pixel in row order
    // is reported with both values in hex.
    if (actual.w != expected.w || actual.h != expected.h) return ::testing::AssertionFailure() << "size differs";
    for (int y = 0; y < actual.h; ++y)
        for (int x = 0; x < actual.w; ++x)
            if (actual.at(x, y) != expected.at(x, y))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex
                                                     << actual.at(x, y) << " instead of " << expected.at(x, y);
    return ::testing::AssertionSuccess();
}

// The largest absolute difference of the three colour channels, alpha ignored: (60, 140, 250)
// against (45, 145, 255) gives 15. The channel bytes are promoted to int, so the differences can
// go negative before abs.
int channelDistance(COLORREF a, COLORREF b) {
    return std::max({std::abs(GetRValue(a) - GetRValue(b)), std::abs(GetGValue(a) - GetGValue(b)),
                     std::abs(GetBValue(a) - GetBValue(b))});
}

// Nearly white pixels (smoothed text keeps few pure white ones) in an area of the screen.
int whiteIn(const Pixels &p, const RECT &r) {
    int count = 0;
    // The rectangle is clamped to the pixels, so a label area lying partly off the screen counts
    // only the part that is on it.
    for (int y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, p.h); ++y)
        for (int x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, p.w); ++x) {
            COLORREF c = p.rgb(x, y);
            // All three channels at 220 or more count, so grey edges of smoothed letters near
            // white still count.
            count += GetRValue(c) >= 220 && GetGValue(c) >= 220 && GetBValue(c) >= 220;
        }
    return count;
}

// The screen as a PNG beside the test program, for a person to look at.
void keepScreenshot(const wchar_t *name) {
    // The screen DC's area from 0,0 with the size vw by vh is copied into a compatible bitmap.
    HDC screen = GetDC(nullptr);
    HDC copy = CreateCompatibleDC(screen);
    HBITMAP shot = CreateCompatibleBitmap(screen, vw, vh);
    HGDIOBJ old = SelectObject(copy, shot);
    BitBlt(copy, 0, 0, vw, vh, screen, 0, 0, SRCCOPY);
    // The bitmap is deselected and its DC deleted before GDI+ wraps it, so GDI+ reads a bitmap
    // that no DC holds.
    SelectObject(copy, old);
    DeleteDC(copy);
    ReleaseDC(nullptr, screen);
    {
        Bitmap b(shot, nullptr);
        UINT count = 0, size = 0;
        // The encoder list is asked for twice: first its count and byte size, then the list itself
        // into a buffer of that size.
        GetImageEncodersSize(&count, &size);
        std::vector<BYTE> buffer(size);
        auto *codecs = reinterpret_cast<ImageCodecInfo *>(buffer.data());
        GetImageEncoders(count, size, codecs);
        // Every encoder whose MIME type is PNG saves the file; the result of Save is not checked,
        // since the file is only for a person to look at.
        for (UINT i = 0; i < count; ++i)
            if (wcscmp(codecs[i].MimeType, L"image/png") == 0) b.Save(name, &codecs[i].Clsid, nullptr);
    }
    // The block above ends first, so the GDI+ Bitmap that wraps the handle is gone before the
    // handle is deleted.
    DeleteObject(shot);
}

// The area of the pixels as pixels of their own.
Pixels areaOf(const Pixels &p, const RECT &r) {
    Pixels out;
    out.w = r.right - r.left;
    out.h = r.bottom - r.top;
    // Rows top to bottom and left to right: the same row-major order, data[y * w + x], that
    // referenceBlur writes. The area must lie inside p.
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            out.data.push_back(p.at(x, y));
    return out;
}

// Paints what is invalid without taking queued messages: a queued move from the real cursor
// would land in the middle of a drag.
void paintNow() {
    // UpdateWindow paints the invalid region at once, without going through the queue, so no
    // pending mouse message gets handled in between.
    UpdateWindow(editorWnd);
    if (toolbarWnd) RedrawWindow(toolbarWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

// The working image, and the editor with it, in one plain colour.
void plainImage(COLORREF colour) {
    {
        // The Graphics lives in its own block, so its drawing is finished and released before the
        // background is refreshed from the image.
        Graphics g(image);
        SolidBrush fill(Color(255, GetRValue(colour), GetGValue(colour), GetBValue(colour)));
        g.FillRectangle(&fill, 0, 0, static_cast<INT>(image->GetWidth()), static_cast<INT>(image->GetHeight()));
    }
    refreshCaptureBackground();
    InvalidateRect(editorWnd, nullptr, FALSE);
    paintNow();
}

// The colour the blueColumns checks measure against, with a tolerance of 40 per channel.
const COLORREF FrameColour = RGB(45, 145, 255);

// Columns of the row y from x0 to x1 (inclusive) that show the frame's blue within a pixel above or below.
int blueColumns(const Pixels &p, int y, int x0, int x1) {
    // Each column counts once if any of the rows y - 1, y or y + 1 is near the frame colour, so a
    // frame drawn one pixel off still counts. The rows y - 1 and y + 1 are read, so y must not be
    // the first or last row of p.
    int count = 0;
    for (int x = x0; x <= x1; ++x) {
        bool blue = false;
        for (int dy = -1; dy <= 1; ++dy)
            blue = blue || channelDistance(p.rgb(x, y + dy), FrameColour) <= 40;
        count += blue;
    }
    return count;
}

} // namespace

// drawShape is called straight on a noise bitmap with the Blur tool, and the result is compared to
// the reference filter. Worked areas: a drag from (60, 40) back to (-50, -50) is turned around and
// cut at the image, giving {0, 0, 60, 40}. A drag from (250, 190) to (400, 300) is expected to
// blur only up to column W - 1 = 319 and row H - 1 = 239. The selection case blurs only where the
// drag {150, 120, 300, 220} and the selection {100, 80, 200, 160} overlap, which is {150, 120,
// 200, 160}.
TEST_F(EditorTest, BlurBurnInMatchesAPlainTwentyOneTapFilter) {
    const int W = 320, H = 240;
    struct Case {
        const char *name;
        bool selected;
        RECT sel;
        POINT a, b;
        RECT area; // what must change; everything else stays byte for byte
    } cases[] = {
        {"a full area", false, {}, {20, 30}, {220, 150}, {20, 30, 220, 150}},
        {"dragged backwards past the image's top-left corner", false, {}, {60, 40}, {-50, -50}, {0, 0, 60, 40}},
        {"dragged past the bottom-right corner", false, {}, {250, 190}, {400, 300}, {250, 190, W - 1, H - 1}},
        {"a strip 1 pixel high", false, {}, {10, 100}, {300, 101}, {10, 100, 300, 101}},
        {"a column 1 pixel wide", false, {}, {50, 10}, {51, 200}, {50, 10, 51, 200}},
        {"clipped by the selection", true, {100, 80, 200, 160}, {150, 120}, {300, 220}, {150, 120, 200, 160}},
        {"a flat drag covers nothing", false, {}, {10, 50}, {200, 50}, {}},
    };
    tool = ToolBlur;
    unsigned seed = 1;
    // A new seed for each case, so every case has its own noise.
    for (const Case &c : cases) {
        std::unique_ptr<Bitmap> subject = noise(W, H, seed++);
        ASSERT_TRUE(subject);
        const Pixels before = bitmapPixels(subject.get());
        // The global image points at the case's bitmap only while drawShape runs. It is set back
        // to nullptr before the unique_ptr frees the bitmap at the end of the pass.
        image = subject.get();
        hasSelection = c.selected;
        selection = c.sel;
        {
            // The Graphics is destroyed at the end of the block, so its drawing is finished before
            // the pixels are read.
            Graphics g(image);
            drawShape(g, c.a, c.b, false);
        }
        image = nullptr;
        // The reference is built from the bytes as they were before the draw, within the case's
        // area.
        EXPECT_TRUE(sameBytes(bitmapPixels(subject.get()), referenceBlur(before, c.area))) << c.name;
    }
    // The selection globals are set back so that later tests do not start with this test's last
    // selection.
    hasSelection = false;
    selection = {};
}

// Blur through the editor: noise in the image, the B key, a drag in six steps from (300, 250) to
// (600, 490) (step i = 6 gives 300 + 300 and 250 + 240). While dragging, the image stays untouched
// and no undo step exists; the release burns in exactly the reference blur over {300, 250, 600,
// 490}, and Ctrl+Z brings back every byte.
TEST_F(EditorTest, BlurBurnsInOnlyAtReleaseAndUndoRestoresThePixels) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    // The area covers the whole drag and 50 pixels more on every side, so the blur reads only
    // noise.
    noiseIntoImage({200, 200, 700, 600}, 7);
    paintNow();
    const Pixels before = bitmapPixels(image);
    key('B');
    ASSERT_EQ(tool, ToolBlur);
    press(300, 250);
    // A paint after each move, so the screen shows the preview at its last size when it is read.
    for (int i = 1; i <= 6; ++i) {
        move(300 + 50 * i, 250 + 40 * i);
        paintNow();
    }
    EXPECT_TRUE(sameBytes(bitmapPixels(image), before)) << "nothing is blurred while dragging";
    EXPECT_TRUE(undoStack.empty());
    Pixels preview = screenPixels();
    keepScreenshot(L"capture-blur-preview.png");
    // The preview's left edge lies at x = 300. Three columns over 220 rows give 660 candidate
    // pixels, of which more than 150 must have the exact dash colour.
    int dashes = 0;
    for (int y = 260; y < 480; ++y)
        for (int x = 299; x <= 301; ++x)
            dashes += preview.rgb(x, y) == RGB(25, 170, 255);
    EXPECT_GT(dashes, 150) << "the preview's dashed left edge";
    release(600, 490);
    paintNow();
    // Exactly one step is pushed, at the release and not during the drag.
    ASSERT_EQ(undoStack.size(), 1u);
    EXPECT_TRUE(undoStack[0].image) << "a full step before the burn-in";
    EXPECT_TRUE(sameBytes(bitmapPixels(image), referenceBlur(before, {300, 250, 600, 490})));
    // The checked area reaches 50 to 60 pixels beyond the blurred box on each side, so leftovers
    // of the preview's outline around it would also show.
    const RECT around{250, 200, 650, 540};
    keepScreenshot(L"capture-blur.png");
    EXPECT_TRUE(sameArea(areaOf(bitmapPixels(image), around), screenPixels(), around.left, around.top))
        << "the screen shows the burnt-in blur";
    // Ctrl is held only around the Z, so later keys arrive without it.
    setCtrl(true);
    key('Z');
    setCtrl(false);
    EXPECT_TRUE(sameBytes(bitmapPixels(image), before)) << "undo brings every pixel back";
    paintNow();
    EXPECT_TRUE(sameArea(areaOf(before, around), screenPixels(), around.left, around.top));
}

// Highlight at 100 of 255 over grey 128 with yellow ink: red becomes 128 + 127 * 100 / 255 = 128 +
// 49 = 177, and blue becomes 128 - 12800 / 255 = 128 - 50 = 78, each within 2. A second highlight
// over the first blends again: 78 falls to about 47, more than 20 lower.
TEST_F(EditorTest, HighlightLaysTranslucentInkThatStacks) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    {
        Graphics g(image);
        SolidBrush grey(Color(255, 128, 128, 128));
        g.FillRectangle(&grey, 0, 0, 800, 600);
    }
    // The grey was painted straight into the image, so the editor's background is refreshed and
    // repainted from it.
    refreshCaptureBackground();
    InvalidateRect(editorWnd, nullptr, FALSE);
    ink = RGB(255, 255, 0);
    key('H');
    dragMouse({100, 100}, {400, 300});
    Color once;
    image->GetPixel(200, 200, &once);
    // 100 of 255 of the ink over the grey.
    EXPECT_NEAR(once.GetR(), 128 + (255 - 128) * 100 / 255, 2);
    EXPECT_NEAR(once.GetB(), 128 - 128 * 100 / 255, 2);
    Color corner, outside, before;
    // The drag from (100, 100) to (400, 300) covers columns 100 to 399 and rows 100 to 299: (399,
    // 299) is inside, (400, 300) is not, and column 99 is left out as well.
    image->GetPixel(399, 299, &corner);
    image->GetPixel(400, 300, &outside);
    image->GetPixel(99, 150, &before);
    EXPECT_EQ(corner.GetB(), once.GetB()) << "the box's last covered pixel is fully covered";
    EXPECT_EQ(outside.GetB(), 128) << "the last column and row of the box stay out";
    EXPECT_EQ(before.GetB(), 128);
    key('H');
    // The second box overlaps the first at (200, 200), so that pixel gets ink twice.
    dragMouse({150, 150}, {500, 400});
    Color twice;
    image->GetPixel(200, 200, &twice);
    EXPECT_LT(twice.GetB(), once.GetB() - 20) << "the second burn-in lies on the first";
    EXPECT_EQ(undoStack.size(), 2u);
    paintNow();
    keepScreenshot(L"capture-highlight.png");
    // The screen may differ from the image by at most 1 per channel at the doubly covered pixel.
    EXPECT_LE(channelDistance(screenPixels().rgb(200, 200), RGB(twice.GetR(), twice.GetG(), twice.GetB())), 1);
}

// Each case is a press and release too small to make a shape: no movement, a move of one or two
// pixels, or a long drag with no height. None may leave a shape or an undo step, every drag must
// end with dragMode at 0, and the noise must keep every byte.
TEST_F(EditorTest, ClicksWithoutADragCreateNothingAndPushNoStep) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    noiseIntoImage({0, 0, 400, 400}, 3);
    const Pixels before = bitmapPixels(image);
    struct Case {
        WPARAM letter;
        POINT from, to;
    } cases[] = {
        {'R', {200, 200}, {200, 200}}, {'A', {200, 200}, {201, 201}}, {'C', {200, 200}, {202, 200}},
        {'H', {100, 100}, {101, 101}}, {'B', {100, 100}, {100, 102}}, {'B', {50, 100}, {350, 100}}, // flat
    };
    // The cases run in turn without any reset, so a leftover from one case would fail the ones
    // after it.
    for (const Case &c : cases) {
        key(c.letter);
        dragMouse(c.from, c.to);
        EXPECT_TRUE(shapeObjects.empty()) << char(c.letter);
        EXPECT_TRUE(undoStack.empty()) << char(c.letter) << " pushed an empty undo step";
        EXPECT_EQ(dragMode, 0);
    }
    EXPECT_TRUE(sameBytes(bitmapPixels(image), before));
}

// Each shape tool drawn with a real press, four moves and a release. While dragging, a size label
// must appear in a band above the shape's box; afterwards the shape must match what shapeInImage
// computes, carry the ink, be selected, add one undo step, and show its stroke on the screen, with
// the label gone.
TEST_F(EditorTest, EveryShapeToolDrawsThroughTheMouseWithALiveSizeLabel) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    ink = RGB(250, 0, 250);
    // shapeInImage takes the image size, so the expected shapes are limited by the same bounds as
    // the ones the editor makes.
    const int W = static_cast<int>(image->GetWidth()), H = static_cast<int>(image->GetHeight());
    struct Case {
        WPARAM letter;
        int kind;
        POINT from, to;
        POINT onOutline; // a point its stroke covers
    } cases[] = {
        {'R', ToolRect, {100, 150}, {340, 285}, {100, 200}},
        {'S', ToolSquare, {700, 400}, {500, 300}, {500, 350}}, // side 200, up and to the left
        {'E', ToolEllipse, {900, 150}, {1200, 350}, {900, 250}},
        {'C', ToolCircle, {400, 500}, {520, 700}, {400, 600}},
        {'A', ToolArrow, {700, 700}, {1100, 900}, {800, 750}}, // its middle carries the bend's handle
    };
    // count tracks how many shapes exist so far; the shape count, the undo stack and the index of
    // the selected shape are all checked against it.
    size_t count = 0;
    for (const Case &c : cases) {
        key(c.letter);
        ASSERT_EQ(tool, c.kind);
        const ShapeObject expected = shapeInImage(c.kind, c.from, c.to, W, H);
        // The label area is taken from the expected shape's label box, measured before the press,
        // so whiteBefore counts what the screen already shows there.
        const RECT box = sizeLabelBox(expected);
        // Right of an arrow's white tail handle, which lies at its start.
        const RECT labelArea{box.left + S(8), box.top - S(40), box.left + S(120), box.top};
        const int whiteBefore = whiteIn(screenPixels(), labelArea);
        press(c.from.x, c.from.y);
        // Each move goes a quarter of the way: for R from (100, 150) to (340, 285), step 1 is
        // (160, 183), since 135 / 4 truncates to 33, and step 4 lands on (340, 285).
        for (int i = 1; i <= 4; ++i)
            move(c.from.x + (c.to.x - c.from.x) * i / 4, c.from.y + (c.to.y - c.from.y) * i / 4);
        paintNow();
        // More than 20 new near-white pixels must appear in the band while the drag lasts.
        EXPECT_GT(whiteIn(screenPixels(), labelArea), whiteBefore + 20) << "the size label above the shape";
        if (c.letter == 'R') keepScreenshot(L"capture-shape-label.png");
        release(c.to.x, c.to.y);
        paintNow();
        ++count;
        ASSERT_EQ(shapeObjects.size(), count);
        const ShapeObject &made = shapeObjects.back();
        EXPECT_EQ(made.kind, c.kind);
        EXPECT_TRUE(EqualRect(&made.rect, &expected.rect)) << char(c.letter);
        EXPECT_EQ(made.end.x, expected.end.x);
        EXPECT_EQ(made.color, RGB(250, 0, 250));
        // After each shape the tool returns to Select, and the next pass sets its own tool again
        // with its key.
        EXPECT_EQ(tool, ToolSelect) << "back to Select";
        EXPECT_EQ(selectedShape, static_cast<int>(count) - 1);
        EXPECT_EQ(undoStack.size(), count);
        // dragBaseReady must be false after each release.
        EXPECT_FALSE(dragBaseReady);
        // The screen at a point on the outline is within 8 per channel of the ink.
        EXPECT_LE(channelDistance(screenPixels().rgb(c.onOutline.x, c.onOutline.y), RGB(250, 0, 250)), 8)
            << char(c.letter);
        // The white count must return exactly to its value before the press.
        EXPECT_EQ(whiteIn(screenPixels(), labelArea), whiteBefore) << "no label after the release";
    }
    // The last shape made is the arrow, so it holds the selection and is skipped below; the four
    // other shapes must show no frame colour along their top rows.
    keepScreenshot(L"capture-shapes.png");
    const Pixels shown = screenPixels();
    for (const Case &c : cases) {
        if (c.kind == ToolArrow) continue;
        const RECT frame = shapeBounds(shapeInImage(c.kind, c.from, c.to, W, H));
        int blue = 0;
        for (int x = frame.left; x <= frame.right; ++x)
            blue += channelDistance(shown.rgb(x, frame.top), RGB(45, 145, 255)) <= 40;
        EXPECT_EQ(blue, 0) << char(c.letter) << ": the frame went with the selection";
    }
    // Ctrl+Z takes away only the arrow, which was the last shape made.
    setCtrl(true);
    key('Z');
    setCtrl(false);
    EXPECT_EQ(shapeObjects.size(), count - 1) << "one undo step per shape";
}

// Selecting, bending and rewidthing shapes with presses, then flattening a selection. A press on a
// shape copies its colour and width into ink and shapeWidth and into the toolbar's field. Width
// changes in a row make one undo step until the field loses the focus. The flattened crop must
// still show both shapes.
TEST_F(EditorTest, PressesSelectMoveAndRewidthShapesAndTheCommitCarriesThem) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd && toolbarWnd);
    ink = RGB(0, 200, 0);
    shapeWidth = 2;
    key('R');
    // Green, width 2, from (300, 300) to (500, 400); the blue arrow, width 9, then runs across it
    // at y = 350.
    dragMouse({300, 300}, {500, 400});
    ink = RGB(0, 0, 250);
    shapeWidth = 9;
    key('A');
    dragMouse({250, 350}, {550, 350}); // across the rectangle
    ASSERT_EQ(shapeObjects.size(), 2u);
    ASSERT_EQ(undoStack.size(), 2u);

    // (320, 320) lies inside the rectangle and 30 pixels above the arrow's line.
    press(320, 320); // inside the rectangle, away from the arrow
    EXPECT_EQ(dragMode, 10);
    EXPECT_EQ(selectedShape, 0);
    EXPECT_EQ(ink, RGB(0, 200, 0)) << "the shape's colour becomes the ink";
    EXPECT_EQ(shapeWidth, 2);
    EXPECT_EQ(GetDlgItemInt(toolbarWnd, IdShapeWidth, nullptr, FALSE), 2u);
    // A release on the spot of the press pushes no undo step.
    release(320, 320);
    EXPECT_EQ(undoStack.size(), 2u) << "a click pushes nothing";
    // (400, 352) is inside the rectangle as well, but the arrow, made later, is the one selected.
    press(400, 352); // on the arrow, which lies on top
    EXPECT_EQ(selectedShape, 1);
    release(400, 352);

    // The arrow's middle handle bends it.
    press(400, 350);
    // The arrow runs from x = 250 to x = 550, so (400, 350) is its middle, where the handle with
    // index 2 is grabbed.
    ASSERT_EQ(dragMode, 11);
    EXPECT_EQ(dragShapeHandle, 2);
    move(400, 420);
    move(400, 450);
    release(400, 450);
    // The bend follows the release point to y = 450, while the start stays at 350; the bend adds
    // the third step.
    EXPECT_EQ(shapeObjects[1].bend.y, 450);
    EXPECT_EQ(shapeObjects[1].start.y, 350);
    EXPECT_EQ(undoStack.size(), 3u);

    // Two steps of 1 take the arrow from width 9 to 11, and the new width is also written to the
    // settings file.
    adjustShapeWidth(1);
    adjustShapeWidth(1);
    EXPECT_EQ(shapeObjects[1].width, 11);
    EXPECT_EQ(undoStack.size(), 4u) << "a series of width changes is one step";
    EXPECT_EQ(GetDlgItemInt(toolbarWnd, IdShapeWidth, nullptr, FALSE), 11u);
    EXPECT_NE(readBytes(jsonPath).find("\"shape_width\": 11"), std::string::npos);
    HWND field = GetDlgItem(toolbarWnd, IdShapeWidth);
    // The field is told it lost the focus, which ends the running series, so the next change
    // starts a new step.
    SendMessageW(toolbarWnd, WM_COMMAND, MAKEWPARAM(IdShapeWidth, EN_KILLFOCUS), reinterpret_cast<LPARAM>(field));
    SetWindowTextW(field, L"99");
    // The test expects 99 in the field to give a width of 40.
    EXPECT_EQ(shapeObjects[1].width, 40);
    EXPECT_EQ(undoStack.size(), 5u) << "after the field lost the focus a new series begins";
    // At 40 a further increase changes nothing, so no step is pushed.
    adjustShapeWidth(5);
    EXPECT_EQ(undoStack.size(), 5u) << "already at 40";

    // The drag starts at (200, 150), outside both shapes, so with the Select tool it makes a
    // selection that encloses them.
    dragMouse({200, 150}, {700, 600}); // a selection around both
    ASSERT_TRUE(hasSelection);
    std::unique_ptr<Bitmap> crop = flattenSelection();
    ASSERT_TRUE(crop);
    Pixels out = bitmapPixels(crop.get());
    // The crop starts at (200, 150), so image points are read at their coordinates minus that
    // corner.
    EXPECT_LE(channelDistance(out.rgb(500 - 200, 330 - 150), RGB(0, 200, 0)), 8) << "the rectangle's right edge";
    EXPECT_LE(channelDistance(out.rgb(250 - 200, 350 - 150), RGB(0, 0, 250)), 8) << "the arrow's tail";
}

// The drag base is prepared while the frame's right edge is at 820. The right handle is then moved
// to 700, and the Rect tool draws. The screen at x = 820 must match the screen before any
// selection, and the frame must show at its new edge at x = 700.
TEST_F(EditorTest, ADrawAfterTheSelectionChangedShowsNoOldFrame) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    // The screen before any selection is the reference for what column 820 must show again.
    const Pixels frozen = screenPixels();
    dragMouse({300, 200}, {820, 560});
    key('R'); // prepares the drag base with the frame at x = 820
    ASSERT_TRUE(dragBaseReady);
    // The press at 825 lies outside the selection's right edge, so it grabs the handle and moves
    // it to x = 705.
    dragMouse({825, 380}, {705, 380}); // the right handle, from outside: inside it, the Rect tool draws
    ASSERT_EQ(selection.right, 700);
    press(650, 300);
    move(760, 420);
    move(750, 440); // the preview's area now reaches over the old frame
    paintNow();
    const Pixels shown = screenPixels();
    // Each sampled row at x = 820 must equal the frozen screen exactly.
    for (int y : {260, 300, 400, 450})
        EXPECT_EQ(shown.rgb(820, y), frozen.rgb(820, y)) << "the old frame at y " << y;
    EXPECT_EQ(shown.rgb(700, 250), RGB(25, 170, 255)) << "the frame where it is now";
    // The release ends the drag begun above.
    release(750, 440);
}

// The Undo is posted before the colour dialog opens. The dialog's own message loop, run by the
// sent command, takes it from the queue and runs it while the dialog is open. The shape is gone,
// nothing is selected, no step is left, and the ink keeps its colour.
TEST_F(EditorTest, UndoWhileTheColourDialogIsOpenLeavesOnlyTheInk) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(toolbarWnd);
    ink = RGB(10, 20, 30);
    key('R');
    dragMouse({100, 100}, {300, 200});
    ASSERT_EQ(selectedShape, 0);
    // The toolbar stays usable while the dialog is open; this Undo runs inside the dialog.
    PostMessageW(toolbarWnd, WM_COMMAND, IdUndo, 0);
    // withBoxes returns what was shown while the call ran; exactly one entry, the colour dialog,
    // is expected.
    std::vector<std::wstring> shown = withBoxes([] { SendMessageW(toolbarWnd, WM_COMMAND, IdColor, 0); });
    ASSERT_EQ(shown.size(), 1u) << "the colour dialog, confirmed";
    EXPECT_TRUE(shapeObjects.empty()) << "the undo ran while the dialog was open";
    EXPECT_EQ(selectedShape, -1);
    EXPECT_TRUE(undoStack.empty()) << "no step for a shape that is gone";
    EXPECT_EQ(ink, RGB(10, 20, 30));
}

// The settings file is opened with no sharing, so writing it fails. The press on the shape stores
// its width, which fails and shows a message box; that box's loop runs the posted Undo. The drag
// that follows must end with no shape, no drag mode and no step.
TEST_F(EditorTest, AnUndoInsideTheSettingsBoxOfAShapePressLeavesNoBrokenDrag) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(toolbarWnd);
    key('R');
    dragMouse({100, 300}, {300, 400});
    ASSERT_EQ(shapeObjects.size(), 1u);
    // Held open without sharing, the settings file cannot be replaced: picking the shape up stores
    // its width, fails and shows a box, and the box runs the Undo queued meanwhile.
    HANDLE held = CreateFileW(jsonPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    PostMessageW(toolbarWnd, WM_COMMAND, IdUndo, 0);
    std::vector<std::wstring> shown = withBoxes([] { press(200, 350); });
    // The handle is closed right after the press, so later writes to the settings file can
    // succeed.
    CloseHandle(held);
    ASSERT_GE(shown.size(), 1u);
    EXPECT_NE(shown[0].find(L"Could not save OrvaneShot.json"), std::wstring::npos);
    EXPECT_TRUE(shapeObjects.empty()) << "the undo ran inside the box";
    // The drag of the shape that the Undo removed goes on, and must end without a trace.
    move(260, 420);
    release(260, 420);
    EXPECT_EQ(dragMode, 0);
    EXPECT_TRUE(shapeObjects.empty());
    EXPECT_TRUE(undoStack.empty()) << "the drag of a shape that is gone pushes nothing";
}

// A Blur drag narrowed from 500 pixels wide down to 3, with a paint after each step. After the
// release, the whole area around it must show the image and nothing else.
TEST_F(EditorTest, NarrowingABlurDragLeavesNoPieceOfItsLabel) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    // A plain colour, so any leftover pixel of the preview or its label differs from the image.
    plainImage(RGB(90, 100, 110));
    key('B');
    press(200, 200);
    // Wide enough to hold the label, then narrower than the label, then narrower still.
    for (int x : {700, 400, 205, 203}) {
        move(x, 400);
        paintNow();
    }
    release(203, 400);
    paintNow();
    keepScreenshot(L"capture-blur-narrowed.png");
    // The area covers the widest preview, up to x = 700, with margin on all sides.
    const RECT around{150, 150, 800, 450};
    EXPECT_TRUE(sameArea(areaOf(bitmapPixels(image), around), screenPixels(), around.left, around.top))
        << "after the release the screen shows the image and nothing of the preview";
}

// A rectangle and a three-point arrow, with no shape, the first or the second selected. A selected
// shape must show a dashed frame: along the top, the bottom and the left side, more than half but
// at least 10 short of all columns or rows show the frame colour. Only a selected arrow shows its
// three handles, each with a white face and a ring in the frame colour.
TEST_F(EditorTest, TheSelectedShapeShowsItsDashedFrameAndAnArrowItsThreeHandles) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    plainImage(RGB(128, 128, 128));
    ShapeObject box;
    box.kind = ToolRect;
    box.rect = {300, 300, 500, 400};
    box.color = RGB(0, 160, 0);
    ShapeObject arrow;
    arrow.kind = ToolArrow;
    arrow.start = {700, 300};
    arrow.bend = {850, 450};
    arrow.end = {1000, 300};
    arrow.color = RGB(0, 160, 0);
    arrow.width = 2;
    // The shapes are put straight into the list, so no drawing tool or undo step is involved.
    shapeObjects = {box, arrow};
    for (int selected : {-1, 0, 1}) {
        SCOPED_TRACE("selected " + std::to_string(selected));
        selectedShape = selected;
        InvalidateRect(editorWnd, nullptr, FALSE);
        paintNow();
        const Pixels shown = screenPixels();
        for (int i = 0; i < 2; ++i) {
            const RECT b = shapeBounds(shapeObjects[i]);
            // The bounds are inclusive, so a span from left to right has right - left + 1 columns.
            const int width = b.right - b.left + 1, height = b.bottom - b.top + 1;
            const int top = blueColumns(shown, b.top, b.left, b.right),
                      bottom = blueColumns(shown, b.bottom, b.left, b.right);
            // For each row of the left side, the columns b.left - 1, b.left and b.left + 1 are
            // checked, so a frame one pixel off still counts.
            int left = 0;
            for (int y = b.top; y <= b.bottom; ++y)
                left += channelDistance(shown.rgb(b.left, y), FrameColour) <= 40 ||
                        channelDistance(shown.rgb(b.left - 1, y), FrameColour) <= 40 ||
                        channelDistance(shown.rgb(b.left + 1, y), FrameColour) <= 40;
            if (i != selected) {
                EXPECT_EQ(top + bottom + left, 0) << "no frame around shape " << i;
                continue;
            }
            // Dashed: mostly blue, with gaps.
            for (int seen : {top, bottom})
                EXPECT_TRUE(seen > width / 2 && seen < width - 10) << seen << " of " << width << " columns";
            // For the 200 by 100 box, more than 50 of the left side's rows must show the frame
            // colour, but no more than height - 11.
            EXPECT_TRUE(left > height / 2 && left < height - 10) << left << " of " << height << " rows";
        }
        const int r = 6; // max(6, S(6))
        // A handle's face is checked at its centre and at (x - 3, y + 1), and its ring at
        // distances 5 to 7 to the right and upward. The ring counts where the face is not.
        for (POINT q : {arrow.start, arrow.bend, arrow.end}) {
            const bool handle = selected == 1;
            // The face must be pure white exactly when the arrow is selected.
            EXPECT_EQ(shown.rgb(q.x, q.y) == RGB(255, 255, 255), handle) << "face of the handle at " << q.x;
            EXPECT_EQ(shown.rgb(q.x - r + 3, q.y + 1) == RGB(255, 255, 255), handle);
            int ring = 0;
            for (int dx = r - 1; dx <= r + 1; ++dx) {
                ring += channelDistance(shown.rgb(q.x + dx, q.y), FrameColour) <= 40;
                ring += channelDistance(shown.rgb(q.x, q.y - dx), FrameColour) <= 40;
            }
            EXPECT_EQ(ring > 0, handle) << "ring of the handle at " << q.x;
        }
    }
    keepScreenshot(L"capture-shape-selected.png");
}

// A 20-wide rectangle selected by a press, then set to width 1 through the toolbar field. The new,
// smaller bounds must show a frame. The top and bottom rows of the old, wide bounds must show
// none, and the middle of its left side must be the plain grey.
TEST_F(EditorTest, NarrowingTheSelectedShapeTakesItsWideFrameAway) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd && toolbarWnd);
    plainImage(RGB(128, 128, 128));
    ShapeObject box;
    box.kind = ToolRect;
    box.rect = {600, 300, 800, 400};
    box.color = RGB(0, 160, 0);
    // At width 20, shapeBounds gives a wider box than at width 1, so the wide frame lies outside
    // the narrow one.
    box.width = 20;
    shapeObjects.push_back(box);
    press(700, 350);
    ASSERT_EQ(selectedShape, 0);
    release(700, 350);
    paintNow();
    const RECT wide = shapeBounds(shapeObjects[0]);
    const int width = wide.right - wide.left + 1;
    // The wide frame must show in more than half the columns of its top row before the width
    // changes.
    ASSERT_GT(blueColumns(screenPixels(), wide.top, wide.left, wide.right), width / 2) << "the wide frame is shown";
    // Setting the field's text is enough for the shape to take the new width.
    SetWindowTextW(GetDlgItem(toolbarWnd, IdShapeWidth), L"1");
    ASSERT_EQ(shapeObjects[0].width, 1);
    paintNow();
    const Pixels shown = screenPixels();
    const RECT narrow = shapeBounds(shapeObjects[0]);
    EXPECT_GT(blueColumns(shown, narrow.top, narrow.left, narrow.right), (narrow.right - narrow.left) / 2)
        << "the narrow frame";
    EXPECT_EQ(blueColumns(shown, wide.top, wide.left, wide.right), 0) << "nothing left of the wide frame's top";
    EXPECT_EQ(blueColumns(shown, wide.bottom, wide.left, wide.right), 0) << "nor of its bottom";
    EXPECT_EQ(shown.rgb(wide.left, (wide.top + wide.bottom) / 2), RGB(128, 128, 128)) << "nor of its left side";
}
