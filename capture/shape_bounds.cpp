// The geometry of shapes and tool drags: the shape a drag makes, the areas a shape and a tool
// preview cover (every repaint of a shape or a draw stays inside them), the arrow's curve and
// head, hit tests and where the size label goes. No drawing here.
#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/toolbar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using Gdiplus::PointF;

ShapeObject shapeInImage(int kind, POINT a, POINT b, int imageW, int imageH) {
    ShapeObject shape;
    shape.kind = kind;
    shape.color = ink;
    shape.width = std::clamp(shapeWidth, 1, 40);
    const int maxX = std::max(imageW - 1, 0), maxY = std::max(imageH - 1, 0);
    const int x1 = std::clamp<int>(a.x, 0, maxX), y1 = std::clamp<int>(a.y, 0, maxY);
    int x2 = std::clamp<int>(b.x, 0, maxX), y2 = std::clamp<int>(b.y, 0, maxY);
    if (kind == ToolArrow) {
        shape.start = {x1, y1};
        shape.end = {x2, y2};
        shape.bend = {(x1 + x2) / 2, (y1 + y2) / 2};
        return shape;
    }
    if (kind == ToolSquare || kind == ToolCircle) {
        // The side follows the longer drag direction but stops at the image's edge in both
        // directions, so the figure stays square instead of being cut.
        const int dx = x2 - x1, dy = y2 - y1;
        const bool left = dx < 0, up = dy < 0;
        const int roomX = left ? x1 : maxX - x1, roomY = up ? y1 : maxY - y1;
        const int side = std::max(1, std::min({std::max(std::abs(dx), std::abs(dy)), roomX, roomY}));
        x2 = left ? x1 - side : x1 + side;
        y2 = up ? y1 - side : y1 + side;
    }
    shape.rect = {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
    return shape;
}

ShapeObject shapeFromDrag(int kind, POINT a, POINT b) {
    if (!image) {
        ShapeObject shape;
        shape.kind = kind;
        shape.color = ink;
        shape.width = std::clamp(shapeWidth, 1, 40);
        return shape;
    }
    return shapeInImage(kind, a, b, static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()));
}

RECT shapeBounds(const ShapeObject &shape) {
    RECT r = shape.rect;
    if (shape.kind == ToolArrow) {
        r.left = std::min({shape.start.x, shape.bend.x, shape.end.x});
        r.top = std::min({shape.start.y, shape.bend.y, shape.end.y});
        r.right = std::max({shape.start.x, shape.bend.x, shape.end.x});
        r.bottom = std::max({shape.start.y, shape.bend.y, shape.end.y});
    }
    int margin = std::max(S(4 * shape.width + 10), S(5));
    InflateRect(&r, margin, margin);
    return r;
}

RECT previewBounds(POINT a, POINT b) {
    RECT r{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    int margin = S(12);
    if (isShapeTool(tool)) margin = std::max(S(12), S(std::max(4 * toolbarShapeWidth() + 20, 110)));
    InflateRect(&r, margin, margin);
    if (tool == ToolBlur && image) {
        // The Blur label starts inside the box but runs out of a narrow one.
        RECT label =
            blurLabelArea(toolDragBox(a, b, static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight())));
        UnionRect(&r, &r, &label);
    }
    return r;
}

// ---- The arrow ------------------------------------------------------------------------------

void arrowCurve(const ShapeObject &arrow, PointF &c1, PointF &c2) {
    // The quadratic curve through bend as the equal cubic one that GDI+ and GDI draw.
    auto third = [](LONG from, LONG to) { return 2.0f * static_cast<float>(to - from) / 3.0f + from; };
    c1 = PointF(third(arrow.start.x, arrow.bend.x), third(arrow.start.y, arrow.bend.y));
    c2 = PointF(third(arrow.end.x, arrow.bend.x), third(arrow.end.y, arrow.bend.y));
}

void arrowHead(const ShapeObject &arrow, PointF &wing1, PointF &wing2, double &length) {
    double dx = double(arrow.end.x) - arrow.bend.x, dy = double(arrow.end.y) - arrow.bend.y;
    if (std::hypot(dx, dy) < 0.001) {
        // The bend dragged onto the tip gives no direction of its own.
        dx = double(arrow.end.x) - arrow.start.x;
        dy = double(arrow.end.y) - arrow.start.y;
    }
    const double angle = std::atan2(dy, dx);
    const double span = std::hypot(double(arrow.end.x) - arrow.start.x, double(arrow.end.y) - arrow.start.y);
    length = std::min({std::max(7.0 * std::max(1, S(arrow.width)), 9.0), 0.6 * span, 55.0});
    const double ex = arrow.end.x, ey = arrow.end.y;
    wing1 = PointF(static_cast<float>(ex - length * std::cos(angle - 0.5)),
                   static_cast<float>(ey - length * std::sin(angle - 0.5)));
    wing2 = PointF(static_cast<float>(ex - length * std::cos(angle + 0.5)),
                   static_cast<float>(ey - length * std::sin(angle + 0.5)));
}

// ---- Hit tests ------------------------------------------------------------------------------

static double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
    const double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
    if (std::sqrt(len2) < 0.01) return std::hypot(px - ax, py - ay);
    const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / len2, 0.0, 1.0);
    return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

static bool insideTriangle(double px, double py, PointF a, PointF b, PointF c) {
    // A head without area (an arrow whose ends meet) has no inside: the sign test below would find
    // every point of the screen in it. Its tip is the curve's last point, which the curve test covers.
    if ((b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X) == 0) return false;
    auto side = [&](PointF u, PointF v) { return (v.X - u.X) * (py - u.Y) - (v.Y - u.Y) * (px - u.X); };
    const double d1 = side(a, b), d2 = side(b, c), d3 = side(c, a);
    const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
    const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
    return !(negative && positive);
}

bool shapeHit(const ShapeObject &shape, POINT p) {
    if (shape.kind != ToolArrow) {
        const RECT &r = shape.rect;
        return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
    }
    const double tolerance = std::max(S(2 * shape.width + 6), S(9));
    // The curve as the 40-segment polyline the user sees it as, in whole pixels.
    double ax = shape.start.x, ay = shape.start.y;
    for (int i = 1; i <= 40; ++i) {
        const float t = static_cast<float>(i) / 40.0f, u = 1.0f - t;
        const float fx = u * u * shape.start.x + 2 * u * t * shape.bend.x + t * t * shape.end.x;
        const float fy = u * u * shape.start.y + 2 * u * t * shape.bend.y + t * t * shape.end.y;
        const double bx = static_cast<int>(fx), by = static_cast<int>(fy);
        if (segmentDistance(p.x, p.y, ax, ay, bx, by) <= tolerance) return true;
        ax = bx;
        ay = by;
    }
    PointF wing1, wing2;
    double length = 0;
    arrowHead(shape, wing1, wing2, length);
    return insideTriangle(p.x, p.y, PointF(float(shape.end.x), float(shape.end.y)), wing1, wing2);
}

int shapeIndexAt(POINT p) {
    for (int i = static_cast<int>(shapeObjects.size()) - 1; i >= 0; --i)
        if (shapeHit(shapeObjects[i], p)) return i;
    return -1;
}

// ---- The size label -------------------------------------------------------------------------

RECT sizeLabelBox(const ShapeObject &shape) {
    if (shape.kind != ToolArrow) return shape.rect;
    return {std::min(shape.start.x, shape.end.x), std::min(shape.start.y, shape.end.y),
            std::max(shape.start.x, shape.end.x), std::max(shape.start.y, shape.end.y)};
}

std::wstring sizeLabelText(const RECT &box) {
    const LONG w = box.right - box.left, h = box.bottom - box.top;
    if (w <= 1 && h <= 1) return {};
    return std::to_wstring(std::max<LONG>(1, w)) + L" \u00D7 " + std::to_wstring(std::max<LONG>(1, h));
}

POINT sizeLabelOrigin(const RECT &box, int bw, int bh, int screenW, int screenH) {
    POINT at{};
    at.x = std::clamp<LONG>(box.left + S(6), S(2), std::max(S(2), screenW - bw - S(2)));
    if (bh + S(8) <= box.top)
        at.y = box.top - bh - S(4); // above the box
    else if (box.bottom + bh + S(8) > screenH)
        at.y = box.top + S(6); // no room below either: just inside the top edge
    else
        at.y = box.bottom + S(4);
    if (at.y + bh > screenH - S(2)) at.y = std::max(S(2), screenH - bh - S(2));
    return at;
}

// ---- The blur's area ------------------------------------------------------------------------

RECT toolDragBox(POINT a, POINT b, int imageW, int imageH) {
    const int maxX = std::max(imageW - 1, 0), maxY = std::max(imageH - 1, 0);
    const LONG x1 = std::clamp<LONG>(a.x, 0, maxX), y1 = std::clamp<LONG>(a.y, 0, maxY);
    const LONG x2 = std::clamp<LONG>(b.x, 0, maxX), y2 = std::clamp<LONG>(b.y, 0, maxY);
    return {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

RECT blurArea(POINT a, POINT b, int imageW, int imageH) {
    RECT box = toolDragBox(a, b, imageW, imageH), area{};
    RECT limit = hasSelection ? selection : RECT{0, 0, imageW, imageH};
    if (!IntersectRect(&area, &box, &limit)) return {};
    area.right = std::min<LONG>(area.right, imageW);
    area.bottom = std::min<LONG>(area.bottom, imageH);
    return IsRectEmpty(&area) ? RECT{} : area;
}
