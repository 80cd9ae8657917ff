// The shapes' geometry without a window: what a drag makes, the arrow's head and curve, hit tests
// and where the size label goes.
#include "core/helpers.h"
#include "capture/editor.h"

#include <gtest/gtest.h>

#include <cmath>

using Gdiplus::PointF;

namespace {
class ShapeGeometry : public ::testing::Test {
  protected:
    // Each test starts from the same DPI, colour, width and an empty shape list. TearDown empties
    // the list and restores the width again.
    void SetUp() override {
        uiDpi = 96;
        ink = RGB(230, 45, 45);
        shapeWidth = 3;
        shapeObjects.clear();
    }
    void TearDown() override {
        shapeObjects.clear();
        shapeWidth = 3;
    }
};

std::string show(const RECT &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Sets only the kind, the three points and the width. Every other field keeps its default.
ShapeObject arrow(POINT start, POINT bend, POINT end, int width) {
    ShapeObject a;
    a.kind = ToolArrow;
    a.start = start;
    a.bend = bend;
    a.end = end;
    a.width = width;
    return a;
}

ShapeObject box(int kind, RECT r) {
    ShapeObject b;
    b.kind = kind;
    b.rect = r;
    return b;
}
} // namespace

TEST_F(ShapeGeometry, DragsMakeNormalisedBoxesAndSquaresStopAtTheImageEdge) {
    const int W = 100, H = 80;
    struct Case {
        // A square takes the larger drag span as its side, in the drag's direction, and stops at
        // the last pixel (99, 79). For example, starting at x 97 and dragging right limits the
        // side to 2. A circle dragged (-30, +50) gets side 50, going left. A zero-length drag
        // still gives a 1-pixel box.
        const char *name;
        int kind;
        POINT a, b;
        RECT expected;
    } cases[] = {
        {"square right and down", ToolSquare, {10, 10}, {40, 20}, {10, 10, 40, 40}},
        {"square left and up", ToolSquare, {50, 50}, {20, 45}, {20, 20, 50, 50}},
        {"square right from W - 3", ToolSquare, {97, 10}, {150, 12}, {97, 10, 99, 12}},
        {"square down near the bottom", ToolSquare, {10, 75}, {60, 79}, {10, 75, 14, 79}},
        {"circle left and down", ToolCircle, {50, 10}, {20, 60}, {0, 10, 50, 60}},
        {"circle straight up, dx 0 counts as right", ToolCircle, {40, 60}, {40, 30}, {40, 30, 70, 60}},
        {"zero-length square", ToolSquare, {30, 30}, {30, 30}, {30, 30, 31, 31}},
        {"zero-length square in the last pixel", ToolSquare, {99, 79}, {99, 79}, {99, 79, 100, 80}},
        {"rectangle dragged up-left past the corner", ToolRect, {90, 70}, {-20, -5}, {0, 0, 90, 70}},
        {"ellipse dragged far out", ToolEllipse, {5, 5}, {500, 500}, {5, 5, 99, 79}},
    };
    for (const Case &c : cases) {
        ShapeObject s = shapeInImage(c.kind, c.a, c.b, W, H);
        EXPECT_EQ(show(s.rect), show(c.expected)) << c.name;
        EXPECT_EQ(s.kind, c.kind) << c.name;
        // Box shapes leave start, bend and end at zero.
        EXPECT_EQ(s.start.x + s.end.x + s.bend.x, 0) << c.name << ": no arrow points";
    }
    // The end (200, 51) is clamped to (99, 51). The bend is then ((10 + 99) / 2, (10 + 51) / 2) =
    // (54, 30).
    ShapeObject a = shapeInImage(ToolArrow, {10, 10}, {200, 51}, W, H);
    EXPECT_EQ(a.start.x, 10);
    EXPECT_EQ(a.end.x, 99) << "clamped into the image";
    EXPECT_EQ(a.bend.x, 54) << "the midpoint, by integer halving";
    EXPECT_EQ(a.bend.y, 30);
    EXPECT_EQ(show(a.rect), "0,0,0,0");

    ink = RGB(1, 2, 3);
    shapeWidth = 55;
    // The colour comes from the global ink and the width from shapeWidth. With no image, the rect
    // stays empty.
    ShapeObject noImage = shapeFromDrag(ToolRect, {10, 10}, {50, 50}); // no working image here
    EXPECT_EQ(show(noImage.rect), "0,0,0,0");
    EXPECT_EQ(noImage.color, RGB(1, 2, 3));
    EXPECT_EQ(noImage.width, 40) << "the width is limited to 1..40";
}

TEST_F(ShapeGeometry, ArrowHeadLengthAndDirection) {
    const double pi = std::acos(-1.0);
    struct Case {
        // The listed head lengths match min(7 × width, 0.6 × arrow length, 55). For example, 200
        // px at width 10 gives 70, capped to 55. When the bend sits on the tip, the direction runs
        // from the start instead.
        const char *name;
        ShapeObject shape;
        double length, angle; // angle of the head's axis, from the wings towards the tip
    } cases[] = {
        {"10 px arrow", arrow({0, 0}, {5, 0}, {10, 0}, 3), 6, 0},
        {"15 px, width 1", arrow({0, 0}, {7, 0}, {15, 0}, 1), 9, 0},
        {"200 px, width 10 (70 limited to 55)", arrow({0, 0}, {100, 0}, {200, 0}, 10), 55, 0},
        {"100 px, width 5", arrow({0, 100}, {0, 50}, {0, 0}, 5), 35, -pi / 2},
        {"bend on the tip: from start to end", arrow({0, 0}, {60, 80}, {60, 80}, 2), 14, std::atan2(80.0, 60.0)},
        {"bent: from bend to end", arrow({0, 0}, {100, 100}, {200, 0}, 2), 14, -pi / 4},
    };
    for (const Case &c : cases) {
        PointF w1, w2;
        double length = 0;
        arrowHead(c.shape, w1, w2, length);
        EXPECT_NEAR(length, c.length, 1e-9) << c.name;
        const double ex = c.shape.end.x, ey = c.shape.end.y;
        // Both wings lie one head length from the tip. The wings' midpoint to the tip gives the
        // head's axis. Their separation of 2·L·sin(0.5) puts each wing 0.5 rad off that axis.
        EXPECT_NEAR(std::hypot(ex - w1.X, ey - w1.Y), c.length, 1e-3) << c.name;
        EXPECT_NEAR(std::hypot(ex - w2.X, ey - w2.Y), c.length, 1e-3) << c.name;
        const double mx = (w1.X + w2.X) / 2.0, my = (w1.Y + w2.Y) / 2.0;
        EXPECT_NEAR(std::atan2(ey - my, ex - mx), c.angle, 1e-4) << c.name;
        EXPECT_NEAR(std::hypot(w1.X - w2.X, w1.Y - w2.Y), 2 * c.length * std::sin(0.5), 1e-3) << c.name;
    }
    PointF c1, c2;
    // The control points lie two thirds of the way from each end towards the bend. Start (0,0)
    // gives (20,40), and end (90,0) gives 90 - 40 = 50 and 40.
    arrowCurve(arrow({0, 0}, {30, 60}, {90, 0}, 3), c1, c2);
    EXPECT_FLOAT_EQ(c1.X, 20);
    EXPECT_FLOAT_EQ(c1.Y, 40);
    EXPECT_FLOAT_EQ(c2.X, 50);
    EXPECT_FLOAT_EQ(c2.Y, 40);
}

TEST_F(ShapeGeometry, HitsInsideBoxesAlongTheArrowCurveAndInItsHead) {
    const ShapeObject rect = box(ToolRect, {100, 100, 200, 150});
    const ShapeObject ellipse = box(ToolEllipse, {300, 300, 400, 360});
    const ShapeObject thin = arrow({100, 500}, {300, 500}, {500, 500}, 1);
    const ShapeObject thick = arrow({100, 700}, {300, 700}, {500, 700}, 10);
    const ShapeObject curved = arrow({100, 100}, {200, 300}, {300, 100}, 1);
    // Width 6: the tolerance is 18, the head 42 long with wings 20 px off the axis.
    const ShapeObject six = arrow({0, 300}, {200, 300}, {400, 300}, 6);
    // Ends on one point: the head has no size.
    const ShapeObject folded = arrow({600, 600}, {700, 650}, {600, 600}, 3);
    const ShapeObject dot = arrow({50, 50}, {50, 50}, {50, 50}, 3);
    // A box hits anywhere in its rect, including the right and bottom edges: (200,150) hits and
    // (201,150) misses. A width-1 arrow hits at 9 px off the line and misses at 10.
    struct Case {
        const char *name;
        ShapeObject shape;
        POINT p;
        bool hit;
    } cases[] = {
        {"inside a rectangle's outline", rect, {150, 125}, true},
        {"on its corner", rect, {200, 150}, true},
        {"one pixel outside", rect, {201, 150}, false},
        {"on its top-left corner", rect, {100, 100}, true},
        {"on its top edge", rect, {150, 100}, true},
        {"on its left edge", rect, {100, 125}, true},
        {"one pixel above", rect, {150, 99}, false},
        {"one pixel left", rect, {99, 125}, false},
        {"inside an ellipse's box corner", ellipse, {301, 301}, true},
        {"8 px beside a width-1 arrow", thin, {300, 508}, true},
        {"9 px beside it", thin, {300, 491}, true},
        {"10 px beside it", thin, {300, 510}, false},
        {"beyond its tail", thin, {85, 500}, false},
        {"20 px beside a width-10 arrow", thick, {250, 720}, true},
        {"27 px beside it", thick, {250, 727}, false},
        {"on the curve's middle", curved, {200, 200}, true},
        {"on the bend, away from the curve", curved, {200, 300}, false},
        {"in the head beyond the tolerance", six, {365, 319}, true},
        {"just behind the head beyond the tolerance", six, {362, 319}, false},
        {"ends on one point: on the tip", folded, {600, 600}, true},
        {"ends on one point: along the curve", folded, {650, 625}, true},
        {"ends on one point: far away", folded, {1500, 40}, false},
        {"ends on one point: beside the tip", folded, {580, 580}, false},
        {"all on one point: on it", dot, {50, 50}, true},
        {"all on one point: elsewhere", dot, {900, 900}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shapeHit(c.shape, c.p), c.hit) << c.name;

    // shapeIndexAt gives the last shape that contains the point, so (160, 130), inside both the
    // rect and the square, gives 1.
    shapeObjects = {rect, box(ToolSquare, {150, 120, 250, 220}), ellipse};
    EXPECT_EQ(shapeIndexAt({160, 130}), 1) << "the later shape lies on top";
    EXPECT_EQ(shapeIndexAt({110, 110}), 0);
    EXPECT_EQ(shapeIndexAt({10, 10}), -1);
}

TEST_F(ShapeGeometry, SizeLabelTextAndPlacement) {
    // Labels read width × height. A zero side reads as 1, and a label that would read 1 × 1 is
    // empty.
    struct Text {
        RECT box;
        const wchar_t *text;
    } texts[] = {
        {{0, 0, 240, 135}, L"240 \u00D7 135"},
        {{5, 5, 5, 5}, L""},
        {{5, 5, 6, 6}, L""},
        {{5, 5, 5, 9}, L"1 \u00D7 4"},
    };
    for (const Text &t : texts)
        EXPECT_EQ(sizeLabelText(t.box), t.text) << show(t.box);
    // Only start and end are normalised into the box: (300, 50) and (100, 80) give 100,50,300,80.
    EXPECT_EQ(show(sizeLabelBox(arrow({300, 50}, {0, 900}, {100, 80}, 3))), "100,50,300,80")
        << "an arrow's label measures start to end, not the bend";

    const int bw = 70, bh = 20;
    // The label sits 6 px in from the box's left edge and 4 px above it: 200 - 20 - 4 = 176.
    // Otherwise it goes 4 px below (145 + 4 = 149) or 6 px inside the top (16). It is kept 2 px
    // from the screen's edges, so 1920 - 70 - 2 = 1848.
    struct Place {
        const char *name;
        RECT box;
        int screenW, screenH;
        POINT expected;
    } places[] = {
        {"above the box", {100, 200, 340, 335}, 1920, 1080, {106, 176}},
        {"below when there is no room above", {100, 10, 340, 145}, 1920, 1080, {106, 149}},
        {"inside the top edge when there is no room either way", {100, 10, 340, 1075}, 1920, 1080, {106, 16}},
        {"kept on the screen's left", {-50, 200, 40, 300}, 1920, 1080, {2, 176}},
        {"kept on the screen's right", {1900, 200, 1919, 300}, 1920, 1080, {1848, 176}},
        {"pulled up from the bottom edge", {0, 5, 10, 25}, 200, 30, {6, 8}},
    };
    for (const Place &p : places) {
        POINT at = sizeLabelOrigin(p.box, bw, bh, p.screenW, p.screenH);
        EXPECT_EQ(at.x, p.expected.x) << p.name;
        EXPECT_EQ(at.y, p.expected.y) << p.name;
    }
    // Doubling the DPI doubles the margins: 100 + 12 = 112 and 200 - 20 - 8 = 172.
    uiDpi = 192;
    POINT at = sizeLabelOrigin({100, 200, 340, 335}, bw, bh, 1920, 1080);
    EXPECT_EQ(at.x, 112) << "margins scale with the DPI";
    EXPECT_EQ(at.y, 172);
}
