#include "history/history_fixture.h"

#include "core/helpers.h"
#include "history/thumbnails.h"

constexpr COLORREF Background = 0x332B27, Border = 0x4F433C, Text = 0xAE9F96;
constexpr ARGB BackgroundArgb = 0xFF272B33, BorderArgb = 0xFF3C434F;

static ARGB at(const std::vector<ARGB>& pixels, int x, int y) { return pixels[static_cast<size_t>(y) * 160 + x]; }

TEST(HistoryThumb, SourceIsFittedCentredAndFramed) {
    uiDpi = 96;
    struct Case {
        int w, h;
        RECT drawn; // where the source lands in the 160 x 106 thumbnail
    } cases[] = {
        {320, 100, {0, 28, 160, 78}}, // wide: scaled down to 160 x 50
        {16, 16, {27, 0, 133, 106}},  // small: enlarged to 106 x 106
        {100, 1000, {75, 0, 85, 106}}, // tall: 10 x 106
    };
    for (const Case& c : cases) {
        auto source = makeBitmap(c.w, c.h, [](int, int) -> ARGB { return 0xFFE02020; });
        Gdiplus::Bitmap thumb(160, 106, PixelFormat32bppARGB);
        drawHistoryThumb(thumb, source.get(), Background, Border, Text, false);
        std::vector<ARGB> p = pixelsOf(thumb);
        const int midX = (c.drawn.left + c.drawn.right) / 2, midY = (c.drawn.top + c.drawn.bottom) / 2;
        EXPECT_EQ(at(p, midX, midY), 0xFFE02020u) << c.w << "x" << c.h;
        // Just outside the drawn area on each side where there is room.
        if (c.drawn.top > 2) {
            EXPECT_EQ(at(p, midX, c.drawn.top - 2), BackgroundArgb) << c.w << "x" << c.h;
        }
        if (c.drawn.left > 2) {
            EXPECT_EQ(at(p, c.drawn.left - 2, midY), BackgroundArgb) << c.w << "x" << c.h;
            EXPECT_EQ(at(p, c.drawn.right + 1, midY), BackgroundArgb) << c.w << "x" << c.h;
        }
        for (auto [x, y] : {std::pair{0, 0}, {159, 105}, {80, 0}, {80, 105}, {0, 53}, {159, 53}})
            EXPECT_EQ(at(p, x, y), BorderArgb) << c.w << "x" << c.h << " border at " << x << "," << y;
    }
}

TEST(HistoryThumb, WithoutASourceItSaysWhy) {
    uiDpi = 96;
    auto draw = [](Gdiplus::Bitmap* source, bool loading) {
        Gdiplus::Bitmap thumb(160, 106, PixelFormat32bppARGB);
        drawHistoryThumb(thumb, source, Background, Border, Text, loading);
        return pixelsOf(thumb);
    };
    auto inked = [](const std::vector<ARGB>& p) {
        int n = 0;
        for (int y = 2; y < 104; ++y)
            for (int x = 2; x < 158; ++x) n += at(p, x, y) != BackgroundArgb;
        return n;
    };
    std::vector<ARGB> loading = draw(nullptr, true), none = draw(nullptr, false);
    Gdiplus::Bitmap broken(L"Z:\\no such folder\\missing.png");
    std::vector<ARGB> unreadable = draw(&broken, false);
    EXPECT_GT(inked(loading), 20) << "\"Loading preview\" is drawn";
    EXPECT_GT(inked(none), 20) << "\"No preview\" is drawn";
    EXPECT_NE(loading, none);
    EXPECT_EQ(unreadable, none) << "an image that did not load counts as none";
    EXPECT_EQ(at(none, 80, 2), BackgroundArgb) << "the text stays in the middle";
    EXPECT_EQ(at(none, 0, 0), BorderArgb);
}
