// Painting the editor without flicker: the whole scene through an off-screen buffer, or during a
// drag only the moving object over a prepared bitmap of everything else; and the object drags.
#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/pictures.h"
#include "capture/textwindow.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace Gdiplus;

// ---- Paint buffer and drag caches -----------------------------------------------------------

HDC paintBufferDC, dragBaseDC, dragTextHDC, dragPictureHDC;
// paintBuffer is an off-screen copy the size of the virtual screen. dragBase holds the scene
// without the moving object. The text and picture pairs cache the dragged object for blending.
HBITMAP paintBufferBitmap, dragBaseBitmap, dragTextHBitmap, dragPictureHBitmap;
// What each memory DC held before our bitmap, selected back before the DC is deleted.
static HGDIOBJ paintBufferOld, dragBaseOld, dragTextOld, dragPictureOld;
// The buffer's size, so a change of vw or vh rebuilds it.
int paintBufferW, paintBufferH;
// True only after buildDragBase has filled the base; cleared by releaseDragBase.
bool dragBaseReady;
// The GDI+ rendering behind dragTextHBitmap, kept until releaseDragTextBitmap deletes it.
Bitmap *dragTextBitmap;
// The cached text's bounds at dragTextBitmapAnchor; dragTextBoundsAt shifts them to another
// anchor.
RECT dragTextBitmapBounds;
POINT dragTextBitmapAnchor;
PaintCounts paintCounts;

// ---- Object-drag state ----------------------------------------------------------------------

POINT dragObjectPoint;
bool dragUndoPushed; // passed its threshold and pushed its one undo step
// -1 means no object of that kind is being dragged.
int dragTextIndex = -1, dragPictureIndex = -1, dragPictureHandle, dragShapeIndex = -1, dragShapeHandle;
// The text anchor, picture rectangle and shape at the press; each move is computed from them.
POINT dragTextAnchorStart;
RECT dragPictureStart;
ShapeObject dragShapeStart;

static bool validIndex(int i, size_t size) { return i >= 0 && static_cast<size_t>(i) < size; }

// A bitmap compatible with the editor window in a DC of its own; false (nothing kept) on failure.
static bool makeMemoryBitmap(HDC reference, int w, int h, HDC &dc, HBITMAP &bitmap, HGDIOBJ &old) {
    dc = CreateCompatibleDC(reference);
    bitmap = dc ? CreateCompatibleBitmap(reference, w, h) : nullptr;
    if (!dc || !bitmap) {
        // Frees whichever half was created, so nothing is kept on failure.
        releaseMemoryBitmap(dc, bitmap, old);
        return false;
    }
    // The DC's previous bitmap is kept so it can be selected back before the DC is deleted.
    old = SelectObject(dc, bitmap);
    return true;
}

bool ensurePaintBuffer(HDC windowDC) {
    // The existing buffer is reused while its size matches the screen.
    if (paintBufferDC && paintBufferW == vw && paintBufferH == vh) return true;
    releasePaintBuffer();
    // Without a DC or with an empty screen, the buffer stays released and paints go straight to
    // the window.
    if (!windowDC || vw <= 0 || vh <= 0) return false;
    if (!makeMemoryBitmap(windowDC, vw, vh, paintBufferDC, paintBufferBitmap, paintBufferOld)) return false;
    paintBufferW = vw;
    paintBufferH = vh;
    return true;
}

void releasePaintBuffer() {
    releaseMemoryBitmap(paintBufferDC, paintBufferBitmap, paintBufferOld);
    paintBufferW = paintBufferH = 0;
}

void releaseDragTextBitmap() {
    releaseMemoryBitmap(dragTextHDC, dragTextHBitmap, dragTextOld);
    delete dragTextBitmap;
    dragTextBitmap = nullptr;
    dragTextBitmapBounds = {};
    dragTextBitmapAnchor = {};
}

void releaseDragPictureBitmap() { releaseMemoryBitmap(dragPictureHDC, dragPictureHBitmap, dragPictureOld); }

// The text and picture caches belong to the same drag, so they are released with the base.
void releaseDragBase() {
    releaseMemoryBitmap(dragBaseDC, dragBaseBitmap, dragBaseOld);
    releaseDragTextBitmap();
    releaseDragPictureBitmap();
    dragBaseReady = false;
}

// Moves the cached bounds along with the anchor: bounds {10,5,90,40} cached at anchor (20,20),
// asked at (50,30), shift by (30,10) to {40,15,120,50}.
RECT dragTextBoundsAt(POINT p) {
    RECT r = dragTextBitmapBounds;
    OffsetRect(&r, p.x - dragTextBitmapAnchor.x, p.y - dragTextBitmapAnchor.y);
    return r;
}

// ---- Decorations ----------------------------------------------------------------------------

static const Color FrameBlue(255, 25, 170, 255);

void drawSelectionFrame(Graphics &g) {
    if (!hasSelection || IsRectEmpty(&selection)) return;
    const RECT &r = selection;
    Pen pen(FrameBlue, 2);
    g.DrawRectangle(&pen, static_cast<int>(r.left), r.top, r.right - r.left, r.bottom - r.top);
    // Handles are squares of side 2d placed clockwise from top-left, in the same order as
    // hitHandle's numbers 1 to 8.
    const int d = std::max(S(4), 4);
    const LONG mx = (r.left + r.right) / 2, my = (r.top + r.bottom) / 2;
    const POINT handles[8] = {{r.left, r.top},     {mx, r.top},    {r.right, r.top},   {r.right, my},
                              {r.right, r.bottom}, {mx, r.bottom}, {r.left, r.bottom}, {r.left, my}};
    SolidBrush white(Color(255, 255, 255, 255));
    for (const POINT &h : handles) {
        g.FillRectangle(&white, static_cast<int>(h.x - d), h.y - d, 2 * d, 2 * d);
        g.DrawRectangle(&pen, static_cast<int>(h.x - d), h.y - d, 2 * d, 2 * d);
    }
}

void drawSuggestion(Graphics &g) {
    // Drawn only when idle with no selection, the same conditions sceneHasLayers tests.
    if (!suggestionValid || hasSelection || dragMode != 0 || IsRectEmpty(&suggestionRect)) return;
    Pen pen(Color(0xEB, 25, 170, 255), 2);
    pen.SetDashStyle(DashStyleDash);
    const RECT &r = suggestionRect;
    g.DrawRectangle(&pen, static_cast<int>(r.left), r.top, r.right - r.left, r.bottom - r.top);
}

void drawCaptureHint(Graphics &g) {
    // The hint shows only in a direct capture while nothing is selected.
    if (!captureDirect || (hasSelection && !IsRectEmpty(&selection))) return;
    const wchar_t *line = windowPickMode ? L"Click the window to capture   \u2022   Esc to cancel"
                                         : L"Click a suggested area, or drag to select   \u2022   Esc to cancel";
    Font font(L"Segoe UI", static_cast<REAL>(S(18)), FontStyleRegular, UnitPixel);
    // Without Segoe UI installed GDI+ draws nothing, so let GDI's font mapper pick its substitute.
    std::unique_ptr<Font> fallback;
    Font *use = &font;
    if (font.GetLastStatus() != Ok) {
        HFONT mapped = CreateFontW(-S(18), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Segoe UI");
        HDC screen = GetDC(nullptr);
        fallback = std::make_unique<Font>(screen, mapped);
        ReleaseDC(nullptr, screen);
        DeleteObject(mapped);
        use = fallback.get();
    }
    SolidBrush shadow(Color(0xB4, 0, 0, 0)), white(Color(255, 255, 255, 255));
    // The black copy is offset by one scaled pixel beneath the white text as a shadow.
    g.DrawString(line, -1, use, PointF(static_cast<REAL>(S(25)), static_cast<REAL>(S(21))), &shadow);
    g.DrawString(line, -1, use, PointF(static_cast<REAL>(S(24)), static_cast<REAL>(S(20))), &white);
}

// ---- The scene ------------------------------------------------------------------------------

static void paintScene(Graphics &g, const RECT &area) {
    // Drawing outside the invalidated area is clipped away, since only that area was refreshed
    // from the capture bitmap.
    g.SetClip(Rect(area.left, area.top, area.right - area.left, area.bottom - area.top));
    g.SetInterpolationMode(InterpolationModeNearestNeighbor);
    drawCaptureHint(g);
    drawSuggestion(g);
    // Layer order: shapes, then the Highlight or Blur preview, pictures, texts, and finally the
    // frames and previews on top.
    for (const ShapeObject &shape : shapeObjects)
        drawShapeObject(g, shape);
    if (dragMode == 1 && (tool == ToolHighlight || tool == ToolBlur)) drawShape(g, startPt, endPt, true);
    for (const PictureObject &picture : pictures)
        drawPictureObject(g, picture);
    drawTextObjects(g, textEditingIndex);
    drawTextPreview(g);
    drawPictureSelection(g);
    drawShapeSelection(g);
    drawSelectionFrame(g);
    drawShapePreview(g);
}

// Whether any layer of the scene draws over the frozen screen; false only when each of them would
// return without drawing.
static bool sceneHasLayers() {
    // Repeats the early-return conditions of drawCaptureHint and drawSuggestion; if this returned
    // false while a layer would draw, that layer would never be painted.
    const bool hint = captureDirect && !(hasSelection && !IsRectEmpty(&selection));
    const bool suggestion = suggestionValid && !hasSelection && dragMode == 0 && !IsRectEmpty(&suggestionRect);
    return hint || suggestion || hasSelection || dragMode == 1 || textPreviewActive || !shapeObjects.empty() ||
           !pictures.empty() || !textObjects.empty();
}

// Copies the frozen capture, then draws every layer except the dragged object and the per-drag
// decorations, so each move only has to blend the moving object over this bitmap.
void buildDragBase() {
    releaseDragBase();
    if (!editorWnd || !image || vw <= 0 || vh <= 0) return;
    HDC windowDC = GetDC(editorWnd);
    bool made = makeMemoryBitmap(windowDC, vw, vh, dragBaseDC, dragBaseBitmap, dragBaseOld);
    ReleaseDC(editorWnd, windowDC);
    if (!made) return;
    BitBlt(dragBaseDC, 0, 0, vw, vh, captureBitmapDC, 0, 0, SRCCOPY);
    {
        Graphics g(dragBaseDC);
        g.SetInterpolationMode(InterpolationModeNearestNeighbor);
        drawCaptureHint(g);
        drawSuggestion(g);
        // The dragged shape is left out, because otherwise its old position would stay visible
        // under the moving copy.
        const bool shapeDragged = dragMode == 10 || dragMode == 11;
        for (size_t i = 0; i < shapeObjects.size(); ++i)
            if (!shapeDragged || static_cast<int>(i) != dragShapeIndex) drawShapeObject(g, shapeObjects[i]);
        const bool pictureDragged = dragMode == 8 || dragMode == 9;
        for (size_t i = 0; i < pictures.size(); ++i)
            if (!pictureDragged || static_cast<int>(i) != dragPictureIndex) drawPictureObject(g, pictures[i]);
        // drawTextObjects skips the index it is given: the dragged text during a text drag,
        // otherwise the one being edited.
        drawTextObjects(g, dragMode == 5 ? dragTextIndex : textEditingIndex);
        if (!pictureDragged) drawPictureSelection(g);
        if (!shapeDragged) drawShapeSelection(g);
        drawSelectionFrame(g);
    }
    dragBaseReady = true;
}

// ---- The moving object ----------------------------------------------------------------------

static void alphaBlendClipped(HDC h, HDC source, int x, int y, int w, int hgt, int sw, int sh) {
    // Clips to the image so an object dragged past its edge is not drawn beyond it; SaveDC and
    // RestoreDC undo the clip.
    int saved = SaveDC(h);
    IntersectClipRect(h, 0, 0, static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()));
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(h, x, y, w, hgt, source, 0, 0, sw, sh, blend);
    RestoreDC(h, saved);
}

// The moving shape in plain GDI: cheap enough for every mouse move.
static void drawShapeGdi(HDC h, const ShapeObject &shape) {
    // The pen width is scaled from 96 DPI to uiDpi and kept at least 1.
    HPEN pen = CreatePen(PS_SOLID, std::max(1, MulDiv(shape.width, uiDpi, 96)), shape.color);
    HGDIOBJ oldPen = SelectObject(h, pen);
    HGDIOBJ oldBrush = SelectObject(h, GetStockObject(NULL_BRUSH));
    const RECT &r = shape.rect;
    // Keeps a degenerate rectangle at least one pixel wide and tall, so it still draws.
    int right = std::max(r.right, r.left + 1), bottom = std::max(r.bottom, r.top + 1);
    if (shape.kind == ToolRect || shape.kind == ToolSquare) {
        Rectangle(h, r.left, r.top, right, bottom);
    } else if (shape.kind == ToolEllipse || shape.kind == ToolCircle) {
        Ellipse(h, r.left, r.top, right, bottom);
    } else if (shape.kind == ToolArrow) {
        Gdiplus::PointF c1, c2, wing1, wing2;
        double length = 0;
        arrowCurve(shape, c1, c2);
        arrowHead(shape, wing1, wing2, length);
        auto whole = [](Gdiplus::PointF f) { return POINT{std::lround(f.X), std::lround(f.Y)}; };
        const POINT curve[4] = {shape.start, whole(c1), whole(c2), shape.end};
        PolyBezier(h, curve, 4);
        for (Gdiplus::PointF wing : {wing1, wing2}) {
            POINT w = whole(wing);
            MoveToEx(h, shape.end.x, shape.end.y, nullptr);
            LineTo(h, w.x, w.y);
        }
    }
    SelectObject(h, oldBrush);
    SelectObject(h, oldPen);
    DeleteObject(pen);
    // After the shape come the selected shape's dashed bounds and, for an arrow, rings at its
    // three points.
    if (!validIndex(selectedShape, shapeObjects.size())) return;
    const ShapeObject &selected = shapeObjects[selectedShape];
    RECT b = shapeBounds(selected);
    LOGBRUSH lb{BS_SOLID, RGB(45, 145, 255), 0};
    HPEN dash = ExtCreatePen(PS_COSMETIC | PS_DASH, 1, &lb, 0, nullptr);
    oldPen = SelectObject(h, dash);
    oldBrush = SelectObject(h, GetStockObject(NULL_BRUSH));
    Rectangle(h, b.left, b.top, b.right, b.bottom);
    SelectObject(h, oldPen);
    DeleteObject(dash);
    if (selected.kind == ToolArrow) {
        HPEN ring = CreatePen(PS_SOLID, 2, RGB(45, 145, 255));
        oldPen = SelectObject(h, ring);
        SelectObject(h, GetStockObject(WHITE_BRUSH));
        const int radius = std::max(S(6), 6);
        for (POINT q : {selected.start, selected.bend, selected.end})
            Ellipse(h, q.x - radius, q.y - radius, q.x + radius, q.y + radius);
        SelectObject(h, oldPen);
        DeleteObject(ring);
    }
    SelectObject(h, oldBrush);
}

void drawDragObject(Graphics &g, HDC h) {
    // Flushes queued GDI+ drawing first, so it lands beneath what GDI draws next.
    if (h) g.Flush(FlushIntentionSync); // GDI below draws on the same DC
    switch (dragMode) {
    case 1:
        // A shape tool's preview is a decoration, drawn after the frames.
        if (tool == ToolHighlight || tool == ToolBlur) drawShape(g, startPt, endPt, true);
        break;
    case 5: {
        if (!validIndex(dragTextIndex, textObjects.size())) break;
        const TextObject &text = textObjects[dragTextIndex];
        if (h && dragTextHDC) {
            const RECT &b = dragTextBitmapBounds;
            // The cached bitmap is blended one to one, at its bounds shifted by how far the anchor
            // moved since caching.
            int w = std::max<int>(1, b.right - b.left), hgt = std::max<int>(1, b.bottom - b.top);
            alphaBlendClipped(h, dragTextHDC, text.anchor.x + b.left - dragTextBitmapAnchor.x,
                              text.anchor.y + b.top - dragTextBitmapAnchor.y, w, hgt, w, hgt);
        } else {
            drawRichText(g, text.text, text.anchor, text.style);
        }
        break;
    }
    case 8:
    case 9: {
        if (!validIndex(dragPictureIndex, pictures.size())) break;
        const PictureObject &picture = pictures[dragPictureIndex];
        if (h && dragPictureHDC && picture.bitmap) {
            const RECT &r = picture.rect;
            // Stretches the whole cached bitmap onto the picture's current rectangle, so resizing
            // needs no new cache.
            alphaBlendClipped(h, dragPictureHDC, r.left, r.top, std::max<int>(1, r.right - r.left),
                              std::max<int>(1, r.bottom - r.top), std::max<int>(1, picture.bitmap->GetWidth()),
                              std::max<int>(1, picture.bitmap->GetHeight()));
        } else
            drawPictureObject(g, picture);
        drawPictureSelection(g);
        break;
    }
    case 10:
    case 11:
        if (!validIndex(dragShapeIndex, shapeObjects.size())) break;
        if (h) {
            drawShapeGdi(h, shapeObjects[dragShapeIndex]);
        } else {
            drawShapeObject(g, shapeObjects[dragShapeIndex]);
            drawShapeSelection(g);
        }
        break;
    default: break;
    }
}

// The modes whose paints take the drag-base path when a base is ready.
static bool dragPathMode() {
    return dragMode == 1 || dragMode == 5 || dragMode == 8 || dragMode == 9 || dragMode == 10 || dragMode == 11;
}

// Draws the moving object over the base, then the decorations the base left out; the selection of
// the kind being dragged is drawn by drawDragObject instead.
static void paintDragLayer(Graphics &g, HDC h, const RECT &area) {
    g.SetClip(Rect(area.left, area.top, area.right - area.left, area.bottom - area.top));
    g.SetInterpolationMode(InterpolationModeNearestNeighbor);
    drawDragObject(g, h);
    if (dragMode != 8 && dragMode != 9) drawPictureSelection(g);
    if (dragMode != 10 && dragMode != 11) drawShapeSelection(g);
    drawSelectionFrame(g);
    drawShapePreview(g);
}

void paintEditor(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    const RECT area = ps.rcPaint;
    // With nothing to paint or no image yet, the window is filled black.
    if (IsRectEmpty(&area) || !image) {
        RECT client{};
        GetClientRect(w, &client);
        FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        EndPaint(w, &ps);
        return;
    }
    const bool dragPath = dragBaseReady && dragPathMode();
    HDC source = dragPath ? dragBaseDC : captureBitmapDC;
    const int x = area.left, y = area.top, cw = area.right - area.left, ch = area.bottom - area.top;
    if (!dragPath && !sceneHasLayers()) {
        // Nothing over the frozen screen, so nothing can flicker: one copy straight to the window. The
        // buffer, a full screen of memory that a region capture's first frames do not need, is made at
        // the first paint that draws something.
        BitBlt(dc, x, y, cw, ch, captureBitmapDC, x, y, SRCCOPY);
        ++paintCounts.scene;
        EndPaint(w, &ps);
        return;
    }
    // If the buffer cannot be made, drawing goes to the window directly, and the GDI fast paths
    // are skipped by passing a null DC.
    const bool buffered = ensurePaintBuffer(dc);
    HDC target = buffered ? paintBufferDC : dc;
    // Starts from the base or the capture bitmap, so layers draw over a fresh copy of their area.
    BitBlt(target, x, y, cw, ch, source, x, y, SRCCOPY);
    {
        Graphics g(target);
        if (dragPath)
            paintDragLayer(g, buffered ? target : nullptr, area);
        else
            paintScene(g, area);
    }
    if (buffered) BitBlt(dc, x, y, cw, ch, paintBufferDC, x, y, SRCCOPY);
    ++(dragPath ? paintCounts.drag : paintCounts.scene);
    EndPaint(w, &ps);
}

// ---- Object drags ---------------------------------------------------------------------------

RECT pictureDragRect(const RECT &start, int handle, int dx, int dy, int minSide) {
    // Handle 0 moves without resizing; for example, {100,100,200,180} with dx = -150 clamps left
    // to 0 and keeps the width of 100.
    const LONG l = start.left, t = start.top, r = start.right, b = start.bottom;
    RECT out = start;
    if (handle == 0) {
        out.left = std::clamp<LONG>(l + dx, 0, std::max<LONG>(vw - (r - l), 0));
        out.top = std::clamp<LONG>(t + dy, 0, std::max<LONG>(vh - (b - t), 0));
        out.right = out.left + (r - l);
        out.bottom = out.top + (b - t);
        return out;
    }
    // Corners map as 1 top-left, 2 top-right, 3 bottom-right and 4 bottom-left.
    const bool left = handle == 1 || handle == 4, top = handle == 1 || handle == 2;
    // Each moved edge stays minSide from the opposite one; with {100,100,200,180}, handle 3, dx =
    // -150 and minSide 16, right becomes max(116, 50) = 116.
    if (left)
        out.left = std::min<LONG>(r - minSide, std::max<LONG>(l + dx, 0));
    else
        out.right = std::min<LONG>(vw, std::max<LONG>(l + minSide, r + dx));
    if (top)
        out.top = std::min<LONG>(b - minSide, std::max<LONG>(t + dy, 0));
    else
        out.bottom = std::min<LONG>(vh, std::max<LONG>(t + minSide, b + dy));
    return out;
}

ShapeObject movedShape(const ShapeObject &start, int dx, int dy) {
    ShapeObject moved = start;
    // An arrow is positioned by its three points rather than by its rect, so those points are what
    // move.
    if (moved.kind == ToolArrow) {
        for (POINT *q : {&moved.start, &moved.bend, &moved.end})
            q->x += dx, q->y += dy;
    } else {
        OffsetRect(&moved.rect, dx, dy);
    }
    return moved;
}

ShapeObject arrowPointMoved(const ShapeObject &start, int handle, POINT p) {
    ShapeObject moved = start;
    if (start.kind != ToolArrow) return moved;
    if (handle == 1)
        moved.start = p;
    else if (handle == 2)
        moved.bend = p;
    else if (handle == 3)
        moved.end = p;
    return moved;
}

// The S(4) margin covers pens and frames drawn just outside the bounds.
static void invalidateInflatedUnion(const RECT &a, const RECT &b) {
    RECT u{};
    UnionRect(&u, &a, &b);
    InflateRect(&u, S(4), S(4));
    invalidateArea(u);
}

// The dragged text rendered once with its effect, then only blended on every move.
static void makeTextCache(const TextObject &text) {
    // Built at most once per drag; later calls return at once, and an empty text gets no cache.
    if (dragTextHDC || text.text.empty()) return;
    const RECT b = richTextBounds(text.text, text.style, text.anchor);
    const int w = std::max<int>(1, b.right - b.left), h = std::max<int>(1, b.bottom - b.top);
    auto rendered = std::make_unique<Bitmap>(w, h, PixelFormat32bppARGB);
    // On any failure nothing is cached, and drawDragObject falls back to drawRichText.
    if (rendered->GetLastStatus() != Ok) return;
    {
        Graphics g(rendered.get());
        g.Clear(Color(0, 0, 0, 0));
        // Drawn shifted so that the bounds' top-left corner lands at (0,0) in the bitmap.
        drawRichTextClipped(g, text.text, {text.anchor.x - b.left, text.anchor.y - b.top}, text.style, {0, 0, w, h});
    }
    HBITMAP alpha = nullptr;
    if (rendered->GetHBITMAP(Color(0, 0, 0, 0), &alpha) != Ok || !alpha) return;
    HDC windowDC = GetDC(editorWnd);
    HDC dc = CreateCompatibleDC(windowDC);
    ReleaseDC(editorWnd, windowDC);
    if (!dc) {
        DeleteObject(alpha);
        return;
    }
    // Releases any earlier cache before taking ownership of the new DC and both bitmaps.
    releaseDragTextBitmap();
    dragTextHDC = dc;
    dragTextHBitmap = alpha;
    dragTextOld = SelectObject(dc, alpha);
    // Ownership passes to the global, which releaseDragTextBitmap deletes.
    dragTextBitmap = rendered.release();
    dragTextBitmapBounds = b;
    dragTextBitmapAnchor = text.anchor;
}

// The dragged text's area at its anchor: from the cache when there is one.
static RECT dragTextArea(const TextObject &text) {
    // The cached bounds and the measured bounds should agree, so the area can come from either.
    return dragTextHDC ? dragTextBoundsAt(text.anchor) : richTextBounds(text.text, text.style, text.anchor);
}

// Converts the picture once per drag for AlphaBlend; on failure the picture is drawn through GDI+
// instead.
static void makePictureCache(const PictureObject &picture) {
    if (dragPictureHBitmap || !picture.bitmap) return;
    HBITMAP alpha = nullptr;
    if (picture.bitmap->GetHBITMAP(Color(0, 0, 0, 0), &alpha) != Ok || !alpha) return;
    HDC windowDC = GetDC(editorWnd);
    dragPictureHDC = CreateCompatibleDC(windowDC);
    ReleaseDC(editorWnd, windowDC);
    if (!dragPictureHDC) {
        DeleteObject(alpha);
        return;
    }
    dragPictureHBitmap = alpha;
    dragPictureOld = SelectObject(dragPictureHDC, alpha);
}

void moveObjectDrag(POINT p) {
    const int dx = p.x - dragObjectPoint.x, dy = p.y - dragObjectPoint.y;
    if (!dragUndoPushed) {
        // Below a Manhattan distance of max(S(6), 8) nothing moves and no undo step is pushed, so
        // a release counts as a click.
        if (std::abs(dx) + std::abs(dy) <= std::max(S(6), 8)) return;
        pushObjectSnapshot();
        dragUndoPushed = true;
        // A base prepared before this drag (a shape tool makes one in advance) holds the dragged
        // object at its old place.
        releaseDragBase();
    }
    // The base is built after the old one is released, so it leaves the dragged object out.
    if (!dragBaseReady) buildDragBase();
    switch (dragMode) {
    case 5: {
        TextObject &text = textObjects[dragTextIndex];
        makeTextCache(text);
        RECT before = dragTextArea(text);
        // The anchor is kept inside the screen, from 0 to vw - 1 and vh - 1.
        text.anchor = {std::clamp<LONG>(dragTextAnchorStart.x + dx, 0, std::max(vw - 1, 0)),
                       std::clamp<LONG>(dragTextAnchorStart.y + dy, 0, std::max(vh - 1, 0))};
        invalidateInflatedUnion(before, dragTextArea(text));
        break;
    }
    case 8:
    case 9: {
        PictureObject &picture = pictures[dragPictureIndex];
        makePictureCache(picture);
        RECT before = picture.rect;
        picture.rect =
            pictureDragRect(dragPictureStart, dragMode == 8 ? 0 : dragPictureHandle, dx, dy, std::max(S(16), 8));
        invalidateInflatedUnion(before, picture.rect);
        break;
    }
    case 10:
    case 11: {
        ShapeObject &shape = shapeObjects[dragShapeIndex];
        RECT before = shapeBounds(shape);
        if (dragMode == 10) {
            shape = movedShape(dragShapeStart, dx, dy);
        } else {
            // An arrow point is clamped to the image bounds, not the screen.
            int maxX = image ? std::max<int>(static_cast<int>(image->GetWidth()) - 1, 0) : 0;
            int maxY = image ? std::max<int>(static_cast<int>(image->GetHeight()) - 1, 0) : 0;
            POINT q{std::clamp<LONG>(p.x, 0, maxX), std::clamp<LONG>(p.y, 0, maxY)};
            if (dragShapeStart.kind == ToolArrow) shape = arrowPointMoved(dragShapeStart, dragShapeHandle, q);
        }
        invalidateInflatedUnion(before, shapeBounds(shape));
        break;
    }
    default: break;
    }
}

void endObjectDrag(POINT p) {
    // Copied before the drag state is reset, since the finishing steps below still need them.
    const int mode = dragMode;
    const bool passed = dragUndoPushed;
    const int textIndex = dragTextIndex, pictureIndex = dragPictureIndex, shapeIndex = dragShapeIndex;
    RECT textBefore{}, textAfter{};
    if (mode == 5 && passed && validIndex(textIndex, textObjects.size())) {
        const TextObject &text = textObjects[textIndex];
        // Both areas are measured before releaseDragBase drops the text cache they may come from.
        textBefore = dragTextHDC ? dragTextBoundsAt(dragTextAnchorStart)
                                 : richTextBounds(text.text, text.style, dragTextAnchorStart);
        textAfter = dragTextArea(text);
    }
    dragMode = 0;
    dragTextIndex = dragPictureIndex = dragShapeIndex = -1;
    dragPictureHandle = dragShapeHandle = 0;
    dragUndoPushed = false;
    ReleaseCapture();
    releaseDragBase();
    switch (mode) {
    case 5:
        // A press released without a move opens the text for editing at the release point.
        if (!passed)
            openTextEditor(p, textIndex);
        else
            invalidateInflatedUnion(textBefore, textAfter);
        break;
    case 8:
    case 9:
        // Only a picture that was actually resized records its size.
        if (mode == 9 && passed && validIndex(pictureIndex, pictures.size()))
            rememberSavedPictureSize(pictures[pictureIndex]);
        if (passed && validIndex(pictureIndex, pictures.size()))
            invalidateInflatedUnion(dragPictureStart, pictures[pictureIndex].rect);
        else
            InvalidateRect(editorWnd, nullptr, FALSE);
        break;
    case 10:
    case 11:
        if (passed && validIndex(shapeIndex, shapeObjects.size()))
            invalidateInflatedUnion(shapeBounds(dragShapeStart), shapeBounds(shapeObjects[shapeIndex]));
        else
            InvalidateRect(editorWnd, nullptr, FALSE);
        break;
    default: break;
    }
}
