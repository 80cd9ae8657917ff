// Drawing shapes, their frame and the live preview with its size label; the Highlight and Blur
// tools with the blur that is burnt into the working image; the stroke width; and the press that
// picks a shape up.
#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/toolbar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace Gdiplus;

static bool validShape(int i) { return i >= 0 && static_cast<size_t>(i) < shapeObjects.size(); }

static Color opaque(COLORREF c) { return Color(255, GetRValue(c), GetGValue(c), GetBValue(c)); }

static Rect rectOf(const RECT &r) { return Rect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// ---- Labels ---------------------------------------------------------------------------------

// Segoe UI bold at the pixel size. GDI+ draws nothing in a family that is not installed, so a
// missing Segoe UI goes through GDI's font mapper, which always finds a substitute.
static std::unique_ptr<Font> labelFont(int px) {
    auto font = std::make_unique<Font>(L"Segoe UI", static_cast<REAL>(px), FontStyleBold, UnitPixel);
    if (font->GetLastStatus() == Ok) return font;
    HFONT mapped = CreateFontW(-px, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    HDC screen = GetDC(nullptr);
    font = std::make_unique<Font>(screen, mapped);
    ReleaseDC(nullptr, screen);
    DeleteObject(mapped);
    return font;
}

// ---- Shapes ---------------------------------------------------------------------------------

void drawShapeObject(Graphics &g, const ShapeObject &shape) {
    if (!image || shape.kind < ToolArrow) return;
    GraphicsState state = g.Save();
    g.IntersectClip(Rect(0, 0, static_cast<INT>(image->GetWidth()), static_cast<INT>(image->GetHeight())));
    g.SetSmoothingMode(SmoothingModeAntiAlias);
    Pen pen(opaque(shape.color), static_cast<REAL>(std::max(1, S(shape.width))));
    pen.SetLineJoin(LineJoinRound);
    pen.SetStartCap(LineCapRound);
    pen.SetEndCap(LineCapRound);
    const RECT &r = shape.rect;
    const INT w = std::max<INT>(1, r.right - r.left), h = std::max<INT>(1, r.bottom - r.top);
    if (shape.kind == ToolArrow) {
        PointF start(REAL(shape.start.x), REAL(shape.start.y)), end(REAL(shape.end.x), REAL(shape.end.y));
        PointF c1, c2, wing1, wing2;
        double length = 0;
        arrowCurve(shape, c1, c2);
        arrowHead(shape, wing1, wing2, length);
        GraphicsPath path;
        path.AddBezier(start, c1, c2, end);
        g.DrawPath(&pen, &path);
        g.DrawLine(&pen, end, wing1);
        g.DrawLine(&pen, end, wing2);
    } else if (shape.kind == ToolRect || shape.kind == ToolSquare) {
        g.DrawRectangle(&pen, static_cast<INT>(r.left), r.top, w, h);
    } else if (shape.kind == ToolEllipse || shape.kind == ToolCircle) {
        g.DrawEllipse(&pen, static_cast<INT>(r.left), r.top, w, h);
    }
    g.Restore(state);
}

void drawShapeSelection(Graphics &g) {
    if (!validShape(selectedShape)) return;
    const ShapeObject &shape = shapeObjects[selectedShape];
    const Color blue(0xFF, 0x2D, 0x91, 0xFF);
    RECT b = shapeBounds(shape);
    Pen frame(blue, 1.5f);
    frame.SetDashStyle(DashStyleDash);
    g.DrawRectangle(&frame, static_cast<INT>(b.left), b.top, std::max<INT>(1, b.right - b.left),
                    std::max<INT>(1, b.bottom - b.top));
    if (shape.kind != ToolArrow) return;
    const int r = std::max(6, S(6));
    SolidBrush white(Color(255, 255, 255, 255));
    Pen ring(blue, 2);
    for (POINT q : {shape.start, shape.bend, shape.end}) {
        g.FillEllipse(&white, static_cast<INT>(q.x - r), q.y - r, 2 * r, 2 * r);
        g.DrawEllipse(&ring, static_cast<INT>(q.x - r), q.y - r, 2 * r, 2 * r);
    }
}

void drawShapePreview(Graphics &g) {
    if (dragMode != 1 || !isShapeTool(tool) || !image) return;
    const ShapeObject shape = shapeFromDrag(tool, startPt, endPt);
    GraphicsState state = g.Save();
    if (hasSelection) g.IntersectClip(rectOf(selection));
    drawShapeObject(g, shape);
    g.Restore(state);

    const RECT box = sizeLabelBox(shape);
    const std::wstring text = sizeLabelText(box);
    if (text.empty()) return;
    std::unique_ptr<Font> font = labelFont(std::max(8, S(12)));
    RectF measured;
    g.MeasureString(text.c_str(), -1, font.get(), PointF(0, 0), &measured);
    const REAL boxW = measured.Width + S(10), boxH = measured.Height + S(4);
    const POINT at = sizeLabelOrigin(box, static_cast<int>(boxW), static_cast<int>(boxH), vw, vh);
    SolidBrush back(Color(0xD7, 0x0F, 0x12, 0x18)), white(Color(255, 255, 255, 255));
    Pen edge(Color(0xBE, 0xFF, 0xFF, 0xFF), 1);
    g.FillRectangle(&back, REAL(at.x), REAL(at.y), boxW, boxH);
    g.DrawRectangle(&edge, REAL(at.x), REAL(at.y), boxW, boxH);
    g.DrawString(text.c_str(), -1, font.get(), PointF(REAL(at.x + S(5)), REAL(at.y + S(2))), &white);
}

// ---- Highlight and Blur ---------------------------------------------------------------------

static std::wstring blurLabelText(const RECT &box) {
    return L"Blur  " + std::to_wstring(std::max<LONG>(1, box.right - box.left)) + L" \u00D7 " +
           std::to_wstring(std::max<LONG>(1, box.bottom - box.top));
}

static POINT blurLabelOrigin(const RECT &box) { return {box.left + S(7), box.top + S(5)}; }

RECT blurLabelArea(const RECT &box) {
    const std::wstring text = blurLabelText(box);
    std::unique_ptr<Font> font = labelFont(std::max(8, S(13)));
    Bitmap probe(1, 1, PixelFormat32bppARGB);
    Graphics g(&probe);
    RectF measured;
    g.MeasureString(text.c_str(), -1, font.get(), PointF(0, 0), &measured);
    const POINT at = blurLabelOrigin(box);
    // One pixel more for the shadow and one on every side for smoothed glyph edges.
    return {at.x - 1, at.y - 1, at.x + static_cast<LONG>(std::ceil(measured.Width)) + 2,
            at.y + static_cast<LONG>(std::ceil(measured.Height)) + 2};
}

static void drawBlurPreview(Graphics &g, const Rect &area, const RECT &box) {
    SolidBrush shade(Color(0x1E, 0, 0, 0));
    g.FillRectangle(&shade, area);
    Pen dark(Color(0x96, 0, 0, 0), 4);
    g.DrawRectangle(&dark, area);
    Pen dashed(Color(0xFF, 0x19, 0xAA, 0xFF), 2);
    dashed.SetDashStyle(DashStyleDash);
    g.DrawRectangle(&dashed, area);
    const std::wstring text = blurLabelText(box);
    std::unique_ptr<Font> font = labelFont(std::max(8, S(13)));
    SolidBrush shadow(Color(0xBE, 0, 0, 0)), white(Color(255, 255, 255, 255));
    const POINT at = blurLabelOrigin(box);
    const REAL x = REAL(at.x), y = REAL(at.y);
    g.DrawString(text.c_str(), -1, font.get(), PointF(x + 1, y + 1), &shadow);
    g.DrawString(text.c_str(), -1, font.get(), PointF(x, y), &white);
}

void boxBlurPixels(BYTE *pixels, int stride, int w, int h) {
    if (w <= 0 || h <= 0) return;
    constexpr int Radius = 10, Taps = 2 * Radius + 1;
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    std::vector<BYTE> source(rowBytes * h), across(rowBytes * h);
    for (int y = 0; y < h; ++y)
        std::memcpy(&source[rowBytes * y], pixels + static_cast<ptrdiff_t>(stride) * y, rowBytes);
    // Running sums: each output costs one add and one subtract whatever the radius. Indices clamp
    // into the area itself, so nothing outside it is ever read.
    for (int y = 0; y < h; ++y) {
        const BYTE *in = &source[rowBytes * y];
        BYTE *out = &across[rowBytes * y];
        int sum[4] = {};
        for (int k = -Radius; k <= Radius; ++k)
            for (int c = 0; c < 4; ++c)
                sum[c] += in[4 * std::clamp(k, 0, w - 1) + c];
        for (int i = 0; i < w; ++i) {
            const BYTE *gain = in + 4 * std::min(i + Radius + 1, w - 1), *lose = in + 4 * std::max(i - Radius, 0);
            for (int c = 0; c < 4; ++c) {
                out[4 * i + c] = static_cast<BYTE>(sum[c] / Taps);
                sum[c] += gain[c] - lose[c];
            }
        }
    }
    // The vertical pass walks down the rows with one sum per byte of a row, so it reads memory
    // in order instead of column by column.
    std::vector<int> sums(rowBytes, 0);
    for (int k = -Radius; k <= Radius; ++k) {
        const BYTE *row = &across[rowBytes * std::clamp(k, 0, h - 1)];
        for (size_t j = 0; j < rowBytes; ++j)
            sums[j] += row[j];
    }
    for (int y = 0; y < h; ++y) {
        BYTE *out = pixels + static_cast<ptrdiff_t>(stride) * y;
        const BYTE *gain = &across[rowBytes * std::min(y + Radius + 1, h - 1)];
        const BYTE *lose = &across[rowBytes * std::max(y - Radius, 0)];
        for (size_t j = 0; j < rowBytes; ++j) {
            out[j] = static_cast<BYTE>(sums[j] / Taps);
            sums[j] += gain[j] - lose[j];
        }
    }
}

// Blurs the area of the bitmap in place; a lock that fails leaves the bitmap as it was.
static void blurBitmapArea(Bitmap *bitmap, const RECT &area) {
    Rect lockRect = rectOf(area);
    BitmapData data{};
    if (bitmap->LockBits(&lockRect, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB, &data) != Ok) return;
    boxBlurPixels(static_cast<BYTE *>(data.Scan0), data.Stride, static_cast<int>(data.Width),
                  static_cast<int>(data.Height));
    bitmap->UnlockBits(&data);
}

void drawShape(Graphics &g, POINT a, POINT b, bool preview) {
    if (!image || tool == ToolSelect) return;
    const int imageW = static_cast<int>(image->GetWidth()), imageH = static_cast<int>(image->GetHeight());
    const RECT box = toolDragBox(a, b, imageW, imageH);
    if (hasSelection) {
        RECT reach = box, meets{};
        const int grow = std::max(1, S(toolbarShapeWidth()));
        InflateRect(&reach, grow, grow);
        if (!IntersectRect(&meets, &reach, &selection)) return;
    }
    const Rect area(box.left, box.top, std::max<INT>(1, box.right - box.left), std::max<INT>(1, box.bottom - box.top));
    if (preview || tool == ToolHighlight) {
        GraphicsState state = g.Save();
        if (hasSelection) g.IntersectClip(rectOf(selection));
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        // Pixel edges on whole coordinates: the fill covers exactly the box's columns and rows.
        g.SetPixelOffsetMode(PixelOffsetModeHalf);
        if (tool == ToolHighlight) {
            SolidBrush ink100(Color(0x64, GetRValue(ink), GetGValue(ink), GetBValue(ink)));
            g.FillRectangle(&ink100, area);
        } else if (tool == ToolBlur) {
            drawBlurPreview(g, area, box);
        }
        g.Restore(state);
        return;
    }
    if (tool != ToolBlur) return;
    const RECT blurred = blurArea(a, b, imageW, imageH);
    if (IsRectEmpty(&blurred)) return;
    g.Flush(FlushIntentionSync); // the pixels are read straight from the bitmap below
    blurBitmapArea(image, blurred);
}

// ---- Width ----------------------------------------------------------------------------------

void applyShapeWidthToSelection(int width) {
    width = std::clamp(width, 1, 40);
    if (!validShape(selectedShape) || shapeObjects[selectedShape].width == width) return;
    if (!shapeWidthUndoPushed) {
        // A series of width changes (typing, the wheel) undoes as one step.
        pushObjectSnapshot();
        shapeWidthUndoPushed = true;
    }
    ShapeObject &shape = shapeObjects[selectedShape];
    RECT dirty = shapeBounds(shape), after{};
    shape.width = width;
    dragBaseReady = false;
    after = shapeBounds(shape);
    UnionRect(&dirty, &dirty, &after);
    InflateRect(&dirty, S(4), S(4));
    invalidateArea(dirty);
}

void adjustShapeWidth(int step) {
    const int width = std::clamp(shapeWidth + step, 1, 40);
    if (width == shapeWidth) return;
    shapeWidth = s.shape_width = width;
    if (toolbarWnd) SetDlgItemInt(toolbarWnd, IdShapeWidth, static_cast<UINT>(width), FALSE);
    applyShapeWidthToSelection(width);
    persist();
}

// ---- Picking a shape up ---------------------------------------------------------------------

void startShapeDrag(int index, POINT p) {
    if (!validShape(index)) return;
    const ShapeObject shape = shapeObjects[index];
    selectedShape = dragShapeIndex = index;
    shapeWidthUndoPushed = false;
    selectedPicture = -1;
    ink = shape.color;
    const int width = std::clamp(shape.width, 1, 40);
    shapeWidth = s.shape_width = width;
    dragShapeHandle = 0;
    dragObjectPoint = p;
    dragShapeStart = shape;
    dragUndoPushed = false;
    dragMode = 10;
    SetCapture(editorWnd);
    InvalidateRect(editorWnd, nullptr, FALSE);
    // Last: the field's change notification stores the setting, and a failure box pumps messages
    // (a release, an undo) that find the drag already set up.
    if (toolbarWnd) SetDlgItemInt(toolbarWnd, IdShapeWidth, static_cast<UINT>(width), FALSE);
}
