// The areas a shape and a tool preview cover: every repaint of a shape or a draw stays inside them.
#include "app/helpers.h"
#include "capture/editor.h"
#include "capture/toolbar.h"

#include <algorithm>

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
    return r;
}
