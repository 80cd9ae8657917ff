// Texts of the capture editor: one font rule shared by measuring and drawing, so that the bounds
// the editor invalidates and hit-tests always cover what is drawn.
#include "capture/richtext.h"

#include "core/helpers.h"
#include "capture/editor.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <memory>

using namespace Gdiplus;

// ---- Names ----------------------------------------------------------------------------------

const wchar_t *const textFonts[9] = {L"Segoe UI", L"Arial",        L"Georgia",       L"Impact",     L"Times New Roman",
                                     L"Verdana",  L"Trebuchet MS", L"Comic Sans MS", L"Courier New"};
const wchar_t *const textEffects[7] = {L"Solid", L"Shadow", L"Outline", L"Glow", L"3D", L"Gradient", L"WordArt"};
const wchar_t *const textAlignments[3] = {L"Left", L"Center", L"Right"};

// Copies the nine text fields one to one; storeTextStyle writes the same nine back, so a round
// trip keeps them all.
TextStyle textStyleOf(const Settings &v) {
    TextStyle style;
    style.font = v.text_font;
    style.size = v.text_size;
    style.bold = v.text_bold;
    style.italic = v.text_italic;
    style.underline = v.text_underline;
    style.color = v.text_color;
    style.accent = v.text_accent;
    style.effect = v.text_effect;
    style.align = v.text_align;
    return style;
}

void storeTextStyle(const TextStyle &style, Settings &v) {
    v.text_font = style.font;
    v.text_size = style.size;
    v.text_bold = style.bold;
    v.text_italic = style.italic;
    v.text_underline = style.underline;
    v.text_color = style.color;
    v.text_accent = style.accent;
    v.text_effect = style.effect;
    v.text_align = style.align;
}

// Sizes up to 19 glow 4 pixels. Above that, a quarter of the size: size 40 reaches 10.
static int glowReach(int size) { return size > 19 ? size / 4 : 4; }
// Sizes up to 23 get 4 layers. Above that, a sixth of the size, capped at 20: size 60 gives 10,
// and every size from 120 up gives 20.
static int depthOf3D(int size) { return size > 23 ? std::min(size / 6, 20) : 4; }

// ---- Fonts and layout -----------------------------------------------------------------------

// Out-of-range effects render as the nearest one, and the bounds must pad for what is drawn.
static int effectOf(const TextStyle &style) { return std::clamp(style.effect, int(EffectSolid), int(EffectWordArt)); }

static std::unique_ptr<Font> fontOf(const FontFamily *family, REAL em, INT fontStyle) {
    if (!family || family->GetLastStatus() != Ok) return nullptr;
    // UnitPixel makes em a pixel size, matching the negative lfHeight used in mappedFont.
    auto font = std::make_unique<Font>(family, em, fontStyle, UnitPixel);
    return font->GetLastStatus() == Ok ? std::move(font) : nullptr;
}

// The face GDI's font mapper substitutes for the family, at the same pixel size.
static std::unique_ptr<Font> mappedFont(const TextStyle &style, REAL em) {
    LOGFONTW lf{};
    // A negative height asks GDI for a character height in pixels rather than a cell height.
    lf.lfHeight = -static_cast<LONG>(em);
    lf.lfWeight = style.bold ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = style.italic;
    lf.lfUnderline = style.underline;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = ANTIALIASED_QUALITY;
    // At most LF_FACESIZE - 1 characters are copied into the zeroed struct, so the face name stays
    // null-terminated; longer names are cut off.
    wcsncpy(lf.lfFaceName, style.font.c_str(), LF_FACESIZE - 1);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return nullptr;
    auto font = std::make_unique<Font>(dc, &lf);
    DeleteDC(dc);
    return font->GetLastStatus() == Ok ? std::move(font) : nullptr;
}

// The style's font. A family that is not installed falls back to GDI+'s generic sans-serif, as the
// Windows SDK's Font wrapper does, and where even that is missing to the face GDI's font mapper
// picks: a text must never turn invisible, leave the capture and become unclickable. Null only
// when no font can be made at all.
static std::unique_ptr<Font> makeTextFont(const TextStyle &style) {
    const INT fontStyle = (style.bold ? FontStyleBold : 0) | (style.italic ? FontStyleItalic : 0) |
                          (style.underline ? FontStyleUnderline : 0);
    // Sizes below 8 are drawn at 8. The padding in richTextBounds still uses style.size.
    const REAL em = static_cast<REAL>(std::max(8, style.size));
    FontFamily family(style.font.c_str());
    // Tries the named family, then generic sans-serif, then the GDI mapper.
    if (auto font = fontOf(&family, em, fontStyle)) return font;
    if (auto font = fontOf(FontFamily::GenericSansSerif(), em, fontStyle)) return font;
    return mappedFont(style, em);
}

// No wrapping and no clipping make measuring and drawing lay out the same single-width box.
// Alignment stays Near because layoutLeft moves the box instead.
static void prepareFormat(StringFormat &format) {
    format.SetFormatFlags(StringFormatFlagsNoWrap | StringFormatFlagsNoClip);
    format.SetTrimming(StringTrimmingNone);
    format.SetAlignment(StringAlignmentNear);
    format.SetLineAlignment(StringAlignmentNear);
}

bool richTextMetrics(Graphics &g, const std::wstring &text, const TextStyle &style, SizeF &size) {
    size = SizeF(0, 0);
    if (text.empty()) return false;
    std::unique_ptr<Font> font = makeTextFont(style);
    if (!font) return false;
    StringFormat format;
    prepareFormat(format);
    RectF box;
    // The 100000-pixel box is large enough that it never limits the measured size.
    if (g.MeasureString(text.c_str(), static_cast<INT>(text.size()), font.get(), RectF(0, 0, 100000, 100000), &format,
                        &box) != Ok)
        return false;
    size = SizeF(std::max(1.0f, box.Width), std::max(1.0f, box.Height));
    return true;
}

// The left edge of the layout box for the anchor and alignment.
static REAL layoutLeft(const TextStyle &style, POINT anchor, REAL width) {
    // With anchor.x = 200 and a width of 80, the box starts at 200 for left, 160 for center and
    // 120 for right alignment.
    REAL x0 = static_cast<REAL>(anchor.x);
    if (style.align == AlignCenter) x0 -= width / 2;
    if (style.align == AlignRight) x0 -= width;
    return x0;
}

RECT richTextBounds(const std::wstring &text, const TextStyle &style, POINT anchor) {
    if (text.empty()) return {};
    // A 1x1 bitmap gives a Graphics to measure with, so the bounds do not depend on which window
    // or image the caller paints.
    Bitmap probe(1, 1, PixelFormat32bppARGB);
    Graphics g(&probe);
    SizeF size;
    if (!richTextMetrics(g, text, style, size)) return {};
    // Size 12 pads 2 and size 48 pads 6. This base pad already covers the shadow offset and the
    // outline reach at every size; for instance, at size 96 the pad is 12, the shadow 8 and the
    // outline 4.
    int pad = style.size < 24 ? 2 : style.size / 8;
    const int effect = effectOf(style);
    // At size 48, Glow and 3D pad 16, and WordArt pads 12.
    if (effect == EffectGlow || effect == Effect3D) pad = std::max(pad, style.size / 3);
    // Small glows and 3D texts reach 4 pixels, more than a third of their size.
    if (effect == EffectGlow) pad = std::max(pad, glowReach(style.size));
    if (effect == Effect3D) pad = std::max(pad, depthOf3D(style.size));
    if (effect == EffectWordArt) pad = std::max(pad, style.size / 4);
    const REAL x0 = layoutLeft(style, anchor, size.Width);
    // Floor on the left and ceil on the right cover fractional layout edges. The top is anchor.y
    // because the layout box starts there.
    return {static_cast<LONG>(std::floor(x0)) - pad, anchor.y - pad,
            static_cast<LONG>(std::ceil(x0 + size.Width)) + pad,
            anchor.y + static_cast<LONG>(std::ceil(size.Height)) + pad};
}

int textIndexAt(POINT p) {
    // The margin is at least 4 pixels, so thin texts stay easy to click.
    const int margin = std::max(4, S(5));
    // Walks from the end: drawTextObjects paints in list order, so the last text is on top and
    // wins.
    for (int i = static_cast<int>(textObjects.size()) - 1; i >= 0; --i) {
        const TextObject &t = textObjects[i];
        RECT r = richTextBounds(t.text, t.style, t.anchor);
        if (IsRectEmpty(&r)) continue; // nothing drawn, nothing to click
        InflateRect(&r, margin, margin);
        if (p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom) return i;
    }
    return -1;
}

// ---- Drawing --------------------------------------------------------------------------------

static Color argb(BYTE alpha, COLORREF c) { return Color(alpha, GetRValue(c), GetGValue(c), GetBValue(c)); }

namespace {
// Every draw puts the whole text into the layout box moved by an offset.
struct TextPainter {
    // Only references are held, so a painter must not outlive the text, font and format it was
    // built from.
    Graphics &g;
    const std::wstring &text;
    const Font &font;
    const StringFormat &format;
    RectF box;
    // Each effect is a series of these calls; later calls paint over earlier ones.
    void at(const Brush &brush, REAL dx, REAL dy) const {
        g.DrawString(text.c_str(), static_cast<INT>(text.size()), &font,
                     RectF(box.X + dx, box.Y + dy, box.Width, box.Height), &format, &brush);
    }
};
} // namespace

// Sizes up to 35 are offset 2 pixels; size 48 is offset 4.
static int shadowOffset(int size) { return size > 35 ? size / 12 : 2; }
static int outlineReach(int size) { return size > 47 ? size / 24 : 1; }

static void drawShadow(const TextPainter &paint, int size) {
    const REAL o = static_cast<REAL>(shadowOffset(size));
    paint.at(SolidBrush(Color(0xA5, 0, 0, 0)), o, o);
}

static void drawOutline(const TextPainter &paint, int size, const Color &colour) {
    const int t = outlineReach(size);
    SolidBrush brush(colour);
    // (2t+1)² − 1 copies around the centre: 8 for t = 1, and 80 for t = 4 at size 96.
    for (int dy = -t; dy <= t; ++dy)
        for (int dx = -t; dx <= t; ++dx)
            if (dx != 0 || dy != 0) paint.at(brush, static_cast<REAL>(dx), static_cast<REAL>(dy));
}

static void drawGlow(const TextPainter &paint, int size, COLORREF accent) {
    const int r = glowReach(size);
    // Eight copies at the neighbouring offsets scaled by distance; diagonals move by distance on
    // both axes.
    auto ring = [&](REAL distance, BYTE alpha) {
        SolidBrush brush(argb(alpha, accent));
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i)
                if (i != 0 || j != 0) paint.at(brush, i * distance, j * distance);
    };
    // The outer rings are drawn first and faintest: k = 3, 2, 1 give alphas 0x1A, 0x2C and 0x3E.
    // For size 40 (r = 10) the distances are 10, 6.67 and 3.33. The last ring at 0x50 sits at no
    // less than 2 pixels.
    for (int k = 3; k >= 1; --k)
        ring(static_cast<REAL>(k * r) / 3.0f, static_cast<BYTE>(0x50 - 0x12 * k));
    ring(std::max(static_cast<REAL>(r) / 3.0f, 2.0f), 0x50);
}

static void draw3D(const TextPainter &paint, int size, COLORREF colour) {
    const int d = depthOf3D(size);
    // The deepest layer is drawn first, so each nearer layer overdraws it. f never exceeds 0.68,
    // so the scaled channels stay within a byte; with d = 4, f runs from 0.68 down to 0.38.
    for (int k = d; k >= 1; --k) {
        const double f = 0.28 + 0.4 * k / d; // the deepest layer is the lightest
        SolidBrush brush(Color(255, static_cast<BYTE>(GetRValue(colour) * f), static_cast<BYTE>(GetGValue(colour) * f),
                               static_cast<BYTE>(GetBValue(colour) * f)));
        paint.at(brush, static_cast<REAL>(k), static_cast<REAL>(k));
    }
}

static void drawGradient(const TextPainter &paint, const TextStyle &style) {
    // The brush area is at least 1x1, so it is never degenerate. The gradient runs from accent at
    // the top to color at the bottom, and tiling covers offset draws outside the box.
    RectF area(paint.box.X, paint.box.Y, std::max(paint.box.Width, 1.0f), std::max(paint.box.Height, 1.0f));
    LinearGradientBrush brush(area, argb(255, style.accent), argb(255, style.color), LinearGradientModeVertical);
    brush.SetWrapMode(WrapModeTile);
    paint.at(brush, 0, 0);
}

void drawRichTextClipped(Graphics &g, const std::wstring &text, POINT anchor, const TextStyle &style,
                         const RECT &clip) {
    SizeF size;
    if (text.empty() || !richTextMetrics(g, text, style, size)) return;
    // Save and Restore keep the clip, smoothing and text hint set below from leaking to the
    // caller. Each exit after this point restores.
    GraphicsState state = g.Save();
    g.SetClip(
        Rect(clip.left, clip.top, std::max<int>(1, clip.right - clip.left), std::max<int>(1, clip.bottom - clip.top)),
        CombineModeReplace);
    g.SetSmoothingMode(SmoothingModeAntiAlias);
    g.SetTextRenderingHint(TextRenderingHintAntiAliasGridFit);
    std::unique_ptr<Font> font = makeTextFont(style);
    if (!font) {
        g.Restore(state);
        return;
    }
    StringFormat format;
    prepareFormat(format);
    // The box is placed exactly as in richTextBounds, so what is drawn stays inside the bounds the
    // editor uses.
    const TextPainter paint{
        g, text, *font, format,
        RectF(layoutLeft(style, anchor, size.Width), static_cast<REAL>(anchor.y), size.Width, size.Height)};
    const SolidBrush solid(argb(255, style.color));
    // Layers are drawn first, then the solid face on top. Gradient replaces the face; WordArt
    // stacks a shadow, a dark outline and a gradient face.
    switch (effectOf(style)) {
    case EffectSolid: paint.at(solid, 0, 0); break;
    case EffectShadow:
        drawShadow(paint, style.size);
        paint.at(solid, 0, 0);
        break;
    case EffectOutline:
        drawOutline(paint, style.size, argb(0xEB, style.accent));
        paint.at(solid, 0, 0);
        break;
    case EffectGlow:
        drawGlow(paint, style.size, style.accent);
        paint.at(solid, 0, 0);
        break;
    case Effect3D:
        draw3D(paint, style.size, style.color);
        paint.at(solid, 0, 0);
        break;
    case EffectGradient: drawGradient(paint, style); break;
    case EffectWordArt:
        drawShadow(paint, style.size);
        drawOutline(paint, style.size, Color(0xEB, 0x14, 0x14, 0x14));
        drawGradient(paint, style);
        break;
    }
    g.Restore(state);
}

void drawRichText(Graphics &g, const std::wstring &text, POINT anchor, const TextStyle &style) {
    if (!image) return;
    // Clips to the whole working image.
    RECT all{0, 0, static_cast<LONG>(image->GetWidth()), static_cast<LONG>(image->GetHeight())};
    drawRichTextClipped(g, text, anchor, style, all);
}

void drawTextObjects(Graphics &g, int skip) {
    // Each text replaces the clip with the whole image, so texts outside the area being painted are
    // left out here rather than rendered, effects and all, for nothing.
    RectF visible;
    g.GetClipBounds(&visible);
    for (size_t i = 0; i < textObjects.size(); ++i) {
        const TextObject &t = textObjects[i];
        // Passing -1 skips nothing.
        if (static_cast<int>(i) == skip) continue;
        RECT b = richTextBounds(t.text, t.style, t.anchor);
        if (IsRectEmpty(&b)) continue;
        RectF area(static_cast<REAL>(b.left), static_cast<REAL>(b.top), static_cast<REAL>(b.right - b.left),
                   static_cast<REAL>(b.bottom - b.top));
        // Drawn only where the padded bounds meet the area being painted.
        if (visible.IntersectsWith(area)) drawRichText(g, t.text, t.anchor, t.style);
    }
}
