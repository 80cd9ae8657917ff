// Texts: bounds, the reach of each effect, clipping and the hit test, on real GDI+ rendering.
#include "capture/capture_support.h"
#include "capture/richtext.h"

#include <cmath>
#include <sstream>

using namespace Gdiplus;

namespace {

// A family counts as installed when constructing it by name leaves an Ok status. An unknown name
// leaves an error status instead.
bool familyInstalled(const wchar_t *name) {
    FontFamily family(name);
    return family.GetLastStatus() == Ok;
}

// Pixel checks need a family that is really installed; a bare Wine prefix on Debian has DejaVu only.
std::wstring pixelFont() {
    // Candidates are tried in order and the first installed one wins. When none is installed, the
    // last name is returned anyway and drawing goes ahead with it.
    for (const wchar_t *name : {L"Segoe UI", L"Arial", L"Tahoma", L"DejaVu Sans"})
        if (familyInstalled(name)) return name;
    return L"DejaVu Sans";
}

// Every style shares red text (green channel 30) and a green accent (green channel 200), so a
// check can tell the two apart by their green channel alone. Only size, effect and alignment vary
// between calls.
TextStyle styleOf(int size, int effect, int align = AlignLeft) {
    TextStyle st;
    st.font = pixelFont();
    st.size = size;
    st.effect = effect;
    st.align = align;
    st.color = RGB(200, 30, 30);
    st.accent = RGB(20, 200, 60);
    return st;
}

// Where a rendering put ink: the box of every pixel that is not fully transparent.
struct Ink {
    bool any = false;
    int left = 0, top = 0, right = 0, bottom = 0; // right and bottom exclusive
};

// Pixels are scanned row by row. The first inked pixel seeds a one-pixel box, and min and max then
// widen it. An image with no ink leaves any false and the box at zero.
Ink inkOf(const Pixels &p) {
    Ink ink;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            // Only the alpha byte decides ink, so a pixel of any colour with alpha 1 or more
            // counts.
            if ((p.at(x, y) >> 24) == 0) continue;
            if (!ink.any) ink = {true, x, y, x + 1, y + 1};
            ink.left = std::min(ink.left, x);
            ink.top = std::min(ink.top, y);
            ink.right = std::max(ink.right, x + 1);
            ink.bottom = std::max(ink.bottom, y + 1);
        }
    return ink;
}

// The text drawn on a transparent 700 x 500 canvas.
Pixels render(const std::wstring &text, POINT anchor, const TextStyle &st, RECT clip = {0, 0, 700, 500}) {
    // The canvas is the same size as the default clip, so by default nothing is clipped.
    Bitmap canvas(700, 500, PixelFormat32bppARGB);
    {
        // The Graphics lives in its own block so that it is destroyed before bitmapPixels reads
        // the bitmap.
        Graphics g(&canvas);
        // Clearing to alpha zero means inkOf sees only what the text drew.
        g.Clear(Color(0, 0, 0, 0));
        drawRichTextClipped(g, text, anchor, st, clip);
    }
    return bitmapPixels(&canvas);
}

// The text drawn as the editor draws it on the screen: through a memory DC, here on white. (Wine's GDI+
// leaves the line of an underlined font out of a bitmap, but draws it through a DC.)
Pixels renderOnDc(const std::wstring &text, POINT anchor, const TextStyle &st) {
    HDC screen = GetDC(nullptr);
    // The memory DC and its bitmap are made compatible with the screen. The screen DC is released
    // as soon as both exist.
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 700, 500);
    ReleaseDC(nullptr, screen);
    // The DC's previous object is kept so it can be selected back before the bitmap is deleted.
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, 700, 500};
    // A white background has green 255, so strongInk counts only the red text and never the
    // background.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    {
        Graphics g(dc);
        drawRichTextClipped(g, text, anchor, st, all);
    }
    // The pixels are read while the bitmap is still selected. Cleanup then undoes the setup in
    // reverse order.
    Pixels p = dcPixels(dc, 700, 500);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return p;
}

// Strong ink: green below 128, 255 on white and 30 in the texts' colour.
bool strongInk(COLORREF q) { return GetGValue(q) < 128; }

// Formats a RECT as left,top,right,bottom, so that failures print it and rects can be compared as
// strings.
std::string show(const RECT &r) {
    std::ostringstream out;
    out << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    return out.str();
}

} // namespace

// Each family in textFonts is measured and drawn whether or not it exists. The installed ones are
// collected only for the report at the end.
TEST(RichText, EveryListedFontDrawsWhetherOrNotItIsInstalled) {
    std::wstring found;
    for (const wchar_t *name : textFonts) {
        if (familyInstalled(name)) found += std::wstring(found.empty() ? L"" : L", ") + name;
        TextStyle st = styleOf(24, EffectSolid);
        st.font = name;
        RECT bounds = richTextBounds(L"Text", st, {100, 100});
        EXPECT_FALSE(IsRectEmpty(&bounds)) << utf8(name);
        EXPECT_TRUE(inkOf(render(L"Text", {100, 100}, st)).any) << utf8(name);
    }
    TextStyle missing = styleOf(24, EffectSolid);
    missing.font = L"No Such Family Anywhere";
    RECT bounds = richTextBounds(L"Text", missing, {100, 100});
    // Four characters at size 24 must measure more than 20 px. This shows a missing family still
    // yields real glyph widths.
    EXPECT_GT(bounds.right - bounds.left, 20) << "a missing family falls back to the generic sans-serif";
    EXPECT_TRUE(inkOf(render(L"Text", {100, 100}, missing)).any);
    // RecordProperty adds these values to the test's XML output, and printf repeats them on the
    // console.
    RecordProperty("installed_text_fonts", utf8(found.empty() ? L"none" : found));
    RecordProperty("pixel_font", utf8(pixelFont()));
    std::printf("Listed fonts installed here: %s; pixel checks use %s\n", utf8(found.empty() ? L"none" : found).c_str(),
                utf8(pixelFont()).c_str());
}

// Underline is a style of its own, drawn with or without Bold and Italic, in an installed family and in
// the fallback a missing one takes.
TEST(RichText, UnderlineDrawsALineUnderTheWholeTextWhateverElseIsSet) {
    // Underline is tried alone and with Bold or Italic, in an installed family and in a missing
    // one. The plain cases serve as controls.
    struct Case {
        const char *name;
        bool installed, bold, italic, underline;
    } cases[] = {
        {"installed, underline alone", true, false, false, true},
        {"installed, bold and underline", true, true, false, true},
        {"installed, italic and underline", true, false, true, true},
        {"installed, plain", true, false, false, false},
        {"missing, underline alone", false, false, false, true},
        {"missing, bold and underline", false, true, false, true},
        {"missing, plain", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextStyle st = styleOf(30, EffectSolid);
        if (!c.installed) st.font = L"No Such Family Anywhere";
        st.bold = c.bold;
        st.italic = c.italic;
        st.underline = c.underline;
        // The text is drawn through a DC rather than into a bitmap, for the underline behaviour
        // noted above renderOnDc.
        const Pixels drawn = renderOnDc(L"Underlined", {100, 100}, st);
        const InkRuns ink = inkRuns(drawn, {0, 0, drawn.w, drawn.h}, strongInk);
        ASSERT_GT(ink.extent, 100) << "the text is drawn";
        // With an underline, one run of strong ink must span at least nine tenths of the extent.
        // Without it, no run may reach half, because glyph strokes break up every row. For
        // example, an extent of 200 needs a run of at least 180 with the underline and a longest
        // run below 100 without it.
        if (c.underline)
            EXPECT_GE(ink.longest, ink.extent * 9 / 10) << "a line runs under the whole text";
        else
            EXPECT_LT(ink.longest, ink.extent / 2) << "no line runs under the text";
    }
}

TEST(RichText, BoundsPadBySizeAndEffectAndFollowTheAlignment) {
    // The pad grows with size (2 up to 23, 3 at 24, 25 at 200) and is larger for glow, 3D and
    // WordArt. Effect number 9 is padded like WordArt.
    struct Case {
        int size, effect, pad;
    } cases[] = {
        {8, EffectSolid, 2},      {23, EffectSolid, 2},
        {24, EffectSolid, 3},     {48, EffectShadow, 6},
        {100, EffectOutline, 12}, {100, EffectGradient, 12},
        {200, EffectSolid, 25},   {8, EffectGlow, 4} /* its rings reach 4 */,
        {23, EffectGlow, 7},      {24, EffectGlow, 8},
        {48, Effect3D, 16},       {8, Effect3D, 4},
        {8, EffectWordArt, 2},    {24, EffectWordArt, 6},
        {100, EffectWordArt, 25}, {30, 9, 7} /* above 6: as WordArt */,
    };
    const POINT anchor{500, 200};
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " effect " + std::to_string(c.effect));
        RECT left = richTextBounds(L"Wide text", styleOf(c.size, c.effect, AlignLeft), anchor);
        RECT centre = richTextBounds(L"Wide text", styleOf(c.size, c.effect, AlignCenter), anchor);
        RECT right = richTextBounds(L"Wide text", styleOf(c.size, c.effect, AlignRight), anchor);
        // For example, size 24 solid at anchor (500, 200) gives a left-aligned box starting at
        // (497, 197).
        EXPECT_EQ(left.left, anchor.x - c.pad) << show(left);
        EXPECT_EQ(left.top, anchor.y - c.pad);
        EXPECT_EQ(right.right, anchor.x + c.pad) << "a right-aligned text ends at its anchor: " << show(right);
        EXPECT_EQ(centre.top, left.top);
        EXPECT_EQ(right.bottom, left.bottom);
        const int width = left.right - left.left;
        // Widths across the three alignments may differ by one pixel of rounding, but the tops and
        // bottoms must match exactly.
        EXPECT_NEAR(right.right - right.left, width, 1);
        EXPECT_NEAR(centre.right - centre.left, width, 1);
        EXPECT_NEAR((centre.left + centre.right) / 2.0, anchor.x, 1.0) << "centred on the anchor";
        // Removing both pads leaves the text's own width, which for nine characters must exceed
        // one em, that is, the size.
        EXPECT_GT(width - 2 * c.pad, c.size) << "nine characters are wider than one em";
    }
    TextStyle st = styleOf(24, EffectSolid);
    RECT one = richTextBounds(L"Line", st, anchor), two = richTextBounds(L"Line\r\nLine", st, anchor);
    // Two lines must be more than one and a half times the height of one line, so the break is
    // measured as a new line.
    EXPECT_GT(two.bottom - two.top, (one.bottom - one.top) * 3 / 2) << "a line break adds a line";
    RECT none = richTextBounds(L"", st, anchor);
    // An empty text gives an all-zero rect, not a padded box at the anchor.
    EXPECT_EQ(show(none), "0,0,0,0");
    SizeF size;
    // A 1 x 1 bitmap is enough to give a Graphics for measuring. For an empty text the metrics
    // call must return false and leave the width at 0.
    Bitmap probe(1, 1, PixelFormat32bppARGB);
    Graphics g(&probe);
    EXPECT_FALSE(richTextMetrics(g, L"", st, size));
    EXPECT_EQ(size.Width, 0.0f);
}

TEST(RichText, EachEffectReachesItsOffsetsAndStaysInsideItsBounds) {
    // How far the ink reaches beyond the solid text: left, top, right, bottom.
    struct Case {
        // These are the per-side reaches of the effect. Outline steps from 1 to 2 between sizes 47
        // and 48, and shadow steps from 2 to 3 between 35 and 36. Shadow and 3D reach only right
        // and down, and gradient adds no reach at all.
        int size, effect;
        int left, top, right, bottom;
    } cases[] = {
        {47, EffectOutline, 1, 1, 1, 1}, {48, EffectOutline, 2, 2, 2, 2},  {35, EffectShadow, 0, 0, 2, 2},
        {36, EffectShadow, 0, 0, 3, 3},  {8, EffectGlow, 4, 4, 4, 4},      {40, EffectGlow, 10, 10, 10, 10},
        {20, Effect3D, 0, 0, 4, 4},      {60, Effect3D, 0, 0, 10, 10},     {200, Effect3D, 0, 0, 20, 20},
        {60, EffectWordArt, 2, 2, 5, 5}, {60, EffectGradient, 0, 0, 0, 0},
    };
    const POINT anchor{200, 150};
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " effect " + std::to_string(c.effect));
        const std::wstring text = c.size > 100 ? L"H" : L"HIH";
        // The same text is drawn once solid and once with the effect. The differences between
        // their ink boxes give the reach on each side.
        Ink solid = inkOf(render(text, anchor, styleOf(c.size, EffectSolid)));
        Ink effect = inkOf(render(text, anchor, styleOf(c.size, c.effect)));
        ASSERT_TRUE(solid.any && effect.any);
        // Reaches count outward. A positive left or top value means the effect's ink starts
        // further left or higher than the solid ink.
        EXPECT_EQ(solid.left - effect.left, c.left);
        EXPECT_EQ(solid.top - effect.top, c.top);
        EXPECT_EQ(effect.right - solid.right, c.right);
        EXPECT_EQ(effect.bottom - solid.bottom, c.bottom);
        // Whatever the effect reaches must also lie inside the box richTextBounds reports for it.
        RECT bounds = richTextBounds(text, styleOf(c.size, c.effect), anchor);
        EXPECT_GE(effect.left, bounds.left);
        EXPECT_GE(effect.top, bounds.top);
        EXPECT_LE(effect.right, bounds.right);
        EXPECT_LE(effect.bottom, bounds.bottom);
    }
}

TEST(RichText, GlowRingsAreTheTextMovedToEachRingWithTheRingsAlpha) {
    // Size 72: r = 18, rings at 18, 12 and 6 pixels and the fourth again at 6. Whole distances, so
    // every copy covers what the solid text covers, moved by whole pixels; each copy then lays its
    // alpha over what lies below, and the text itself lies on top.
    const POINT anchor{200, 100};
    TextStyle st = styleOf(72, EffectSolid);
    const Pixels solid = render(L"I", anchor, st);
    st.effect = EffectGlow;
    const Pixels glow = render(L"I", anchor, st);
    const Ink ink = inkOf(solid);
    ASSERT_TRUE(ink.any);
    // Gives the solid rendering's coverage at a pixel, from 0 to 1.
    auto cover = [&](int x, int y) { return (solid.at(x, y) >> 24) / 255.0; };
    struct Ring {
        int distance, alpha;
    };
    const Ring rings[] = {{18, 0x1A}, {12, 0x2C}, {6, 0x3E}, {6, 0x50}};
    int checked = 0;
    // Four rows are checked: 10 and 3 above the text, through its middle, and 5 below it. Each row
    // extends 22 pixels past the ink on both sides, beyond the farthest ring at 18.
    for (int y : {ink.top - 10, ink.top - 3, (ink.top + ink.bottom) / 2, ink.bottom + 5})
        for (int x = ink.left - 22; x < ink.right + 22; ++x) {
            // The expected alpha is built as the share left clear. It starts with what the text
            // leaves clear, then multiplies by 1 - alpha × cover for each of the eight straight
            // and diagonal copies of every ring. Stacked layers composite this way in any order.
            double clear = 1 - cover(x, y);
            for (const auto &ring : rings)
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        if (i != 0 || j != 0)
                            clear *= 1 - ring.alpha / 255.0 * cover(x - i * ring.distance, y - j * ring.distance);
            // For example, a pixel reached only by one fully covered copy of the 18 px ring gets
            // clear = 1 - 0x1A / 255, so the expected alpha is 0x1A. The tolerance is 4 levels.
            const int expected = static_cast<int>(std::lround(255 * (1 - clear)));
            // Counts the pixels where glow should show, so the test fails if the rows miss the
            // glow entirely.
            checked += expected > 0;
            ASSERT_NEAR(static_cast<int>(glow.at(x, y) >> 24), expected, 4) << "alpha at " << x << "," << y;
        }
    EXPECT_GT(checked, 100) << "the rows cross the glow";
}

TEST(RichText, ColoursOfTheFillsAndTheThreeDLayers) {
    const POINT anchor{100, 100};
    TextStyle st = styleOf(120, EffectSolid);
    Pixels solid = render(L"H", anchor, st);
    Ink ink = inkOf(solid);
    ASSERT_TRUE(ink.any);
    // The left stem of the H at mid-height is fully covered.
    int stemX = ink.left + 3, midY = (ink.top + ink.bottom) / 2;
    // A fully covered stem pixel must be opaque with exactly red 200, green 30 and blue 30, with
    // no antialiasing blend.
    EXPECT_EQ(solid.at(stemX, midY), 0xFFC81E1Eu);

    st.effect = EffectGradient;
    Pixels gradient = render(L"H", anchor, st);
    // The samples are taken near the top and near the bottom of the stem. Going down, red rises
    // from the accent's 20 towards 200 and green falls from 200 towards 30.
    COLORREF high = gradient.rgb(stemX, ink.top + 2), low = gradient.rgb(stemX, ink.bottom - 3);
    EXPECT_LT(GetRValue(high), GetRValue(low)) << "accent at the top, colour at the bottom";
    EXPECT_GT(GetGValue(high), GetGValue(low));

    // Behind the stem's right edge, one pixel inside the nearest layer, which is the darkest (0.28 + 0.4 / d).
    st.effect = Effect3D;
    Pixels layered = render(L"H", anchor, st);
    const int d = 20; // min(120 / 6, 20)
    // With d = 20, the nearest layer's factor is 0.28 + 0.02 = 0.30, giving RGB(60, 9, 9). The
    // deepest layer's factor is 0.68, giving RGB(136, 20, 20).
    const double nearest = 0.28 + 0.4 * 1 / d, deepest = 0.28 + 0.4;
    int x = stemX, y = ink.bottom; // below the stem: only layers show there
    EXPECT_EQ(layered.rgb(x, y), RGB(BYTE(200 * nearest), BYTE(30 * nearest), BYTE(30 * nearest)));
    // Moving d - 1 pixels right and down from below the stem lands inside the farthest layer,
    // which is offset by up to d on both axes.
    EXPECT_EQ(layered.rgb(x + d - 1, ink.bottom + d - 1),
              RGB(BYTE(200 * deepest), BYTE(30 * deepest), BYTE(30 * deepest)));
}

TEST(RichText, ClippedDrawingKeepsOutsideTheClipAndRestoresTheGraphics) {
    const POINT anchor{100, 100};
    TextStyle st = styleOf(60, EffectGlow);
    // The clip ends at x 140, only 40 px right of the anchor. Even the glow's ink must stop there.
    RECT clip{0, 0, 140, 500};
    Ink ink = inkOf(render(L"Clipped text", anchor, st, clip));
    ASSERT_TRUE(ink.any);
    EXPECT_LE(ink.right, 140);

    Bitmap canvas(300, 300, PixelFormat32bppARGB);
    Graphics g(&canvas);
    // The caller's clip and smoothing mode are set to non-defaults first, so the checks after the
    // call show that both are put back as they were.
    g.SetClip(Rect(10, 10, 50, 50));
    g.SetSmoothingMode(SmoothingModeNone);
    drawRichTextClipped(g, L"Text", anchor, st, {0, 0, 300, 300});
    Rect after;
    g.GetClipBounds(&after);
    EXPECT_EQ(after.X, 10);
    EXPECT_EQ(after.Width, 50);
    EXPECT_EQ(g.GetSmoothingMode(), SmoothingModeNone);

    // With the global image deleted and set to null, drawRichText is expected to leave a cleared
    // bitmap with no ink.
    delete image;
    image = nullptr;
    Bitmap untouched(300, 300, PixelFormat32bppARGB);
    {
        Graphics on(&untouched);
        on.Clear(Color(0, 0, 0, 0));
        drawRichText(on, L"Text", anchor, st);
    }
    EXPECT_FALSE(inkOf(bitmapPixels(&untouched)).any) << "nothing without a working image";
}

TEST(RichText, TheTopmostTextUnderThePointWithinTheMargin) {
    // Fixing the DPI at 96 keeps the hit margin at its unscaled value.
    uiDpi = 96;
    textObjects.clear();
    TextStyle st = styleOf(24, EffectSolid);
    // The second text overlaps the first text's box, and the third text is empty.
    textObjects.push_back({L"First", st, {100, 100}});
    textObjects.push_back({L"Second", st, {120, 110}});
    textObjects.push_back({L"", st, {0, 0}});
    const RECT first = richTextBounds(L"First", st, {100, 100});
    const RECT second = richTextBounds(L"Second", st, {120, 110});
    // At 96 DPI this gives a 5-pixel margin.
    const int m = 5; // max(4, S(5))
    // A point exactly m outside the first text's corner still hits it, one pixel further misses,
    // and in the overlap index 1 wins because later texts lie on top.
    struct Case {
        POINT p;
        int expected;
    } cases[] = {
        {{first.left - m, first.top - m}, 0},
        {{first.left - m - 1, first.top}, -1},
        {{first.left, first.top - m - 1}, -1},
        {{second.right + m, second.bottom + m}, 1},
        {{second.right + m + 1, second.bottom}, -1},
        {{(second.left + first.right) / 2, second.top + 5}, 1},
        {{0, 0}, -1} /* the empty text covers nothing */,
    };
    for (const Case &c : cases)
        EXPECT_EQ(textIndexAt(c.p), c.expected) << c.p.x << "," << c.p.y;
    textObjects.clear();
    // With no texts at all, every point gives -1.
    EXPECT_EQ(textIndexAt({110, 110}), -1);
}
