#include "history/thumbnails.h"

#include "app/helpers.h"
#include "history/entries.h"
#include "output/images.h"

int historyThumbWidth() { return MulDiv(160, uiDpi, 96); }
int historyThumbHeight() { return MulDiv(106, uiDpi, 96); }

std::wstring historyThumbFolder() { return join(historyFolder(), L"thumbs", L'\\'); }

std::wstring historyThumbPath(const HistoryEntry& entry) {
    std::wstring name = entry.id + L"-" + std::to_wstring(historyThumbWidth()) + L"x" +
                        std::to_wstring(historyThumbHeight()) + (darkTheme ? L"-dark" : L"-light") + L".png";
    return join(historyThumbFolder(), name, L'\\');
}

// The face GDI draws for the name: the font itself, or where it is not installed the substitute that GDI
// picks, which GDI+ (unlike GDI) does not look for by itself.
static std::wstring faceFor(const wchar_t* name) {
    std::wstring face = name;
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, name);
    if (dc && font) {
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t drawn[LF_FACESIZE] = {};
        if (GetTextFaceW(dc, LF_FACESIZE, drawn) > 0) face = drawn;
        SelectObject(dc, old);
    }
    if (font) DeleteObject(font);
    if (dc) DeleteDC(dc);
    return face;
}

static Gdiplus::Color opaque(COLORREF c) { return Gdiplus::Color(255, GetRValue(c), GetGValue(c), GetBValue(c)); }

void drawHistoryThumb(Gdiplus::Bitmap& target, Gdiplus::Bitmap* source, COLORREF background, COLORREF border,
                      COLORREF text, bool loading) {
    const int w = static_cast<int>(target.GetWidth()), h = static_cast<int>(target.GetHeight());
    Gdiplus::Graphics g(&target);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.Clear(opaque(background));

    if (source && source->GetLastStatus() == Gdiplus::Ok && source->GetWidth() != 0 && source->GetHeight() != 0) {
        const double sw = source->GetWidth(), sh = source->GetHeight();
        const double scale = std::min(h / sh, w / sw);
        const int dw = static_cast<int>(sw * scale), dh = static_cast<int>(sh * scale);
        g.DrawImage(source, (w - dw) / 2, (h - dh) / 2, dw, dh);
    } else {
        const Gdiplus::REAL size = static_cast<Gdiplus::REAL>(std::max(8, MulDiv(10, uiDpi, 96)));
        Gdiplus::FontFamily family(faceFor(L"Segoe UI").c_str());
        if (family.GetLastStatus() == Gdiplus::Ok) {
            Gdiplus::Font font(&family, size, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
            Gdiplus::StringFormat format;
            format.SetAlignment(Gdiplus::StringAlignmentCenter);
            format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
            Gdiplus::SolidBrush brush(opaque(text));
            Gdiplus::RectF box(0, 0, static_cast<Gdiplus::REAL>(w), static_cast<Gdiplus::REAL>(h));
            g.DrawString(loading ? L"Loading preview" : L"No preview", -1, &font, box, &format, &brush);
        }
    }
    Gdiplus::Pen pen(opaque(border), 1);
    g.DrawRectangle(&pen, 0, 0, w - 1, h - 1);
}

bool writeHistoryThumb(Gdiplus::Bitmap& thumb, const std::wstring& path) {
    const std::wstring temporary = path + L".tmp";
    DeleteFileW(temporary.c_str());
    if (saveImage(&thumb, temporary, FormatPng, 100) &&
        MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileW(temporary.c_str());
    return false;
}
