// The annotation records of a capture: shapes, texts and inserted pictures.
#pragma once
#include "core/common.h"
#include "core/gdiplus_include.h"

#include <cstdint>
#include <memory>
#include <string>

// One arrow, rectangle, square, ellipse or circle; copied by value into every undo step.
struct ShapeObject {
    int kind = ToolRect;
    RECT rect{};   // normalised box of every kind but the arrow
    POINT start{}; // arrow tail
    POINT bend{};  // arrow control point
    POINT end{};   // arrow tip
    COLORREF color = RGB(230, 45, 45);
    int width = 3; // logical pixels, 1..40
};

// The style of one text; the last nine settings fields share this layout.
struct TextStyle {
    std::wstring font = L"Segoe UI";
    int size = 24;
    bool bold = true;
    bool italic = false;
    bool underline = false;
    COLORREF color = RGB(230, 45, 45);
    COLORREF accent = RGB(255, 196, 0);
    int effect = EffectSolid;
    int align = AlignLeft;
};

struct TextObject {
    std::wstring text; // may hold CR LF line breaks
    TextStyle style;
    POINT anchor{}; // y is the top edge; x the left edge, centre or right edge by the alignment
};

// One inserted picture; copies share the decoded bitmap, which goes with the last copy.
struct PictureObject {
    std::shared_ptr<Gdiplus::Bitmap> bitmap;
    RECT rect{};
    int64_t savedImageId = 0; // the saved-picture row it came from, 0 for a file
};
