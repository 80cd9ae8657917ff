// Texts of the capture editor: measuring, bounds, the seven effects and the hit test.
#pragma once
#include "core/common.h"
#include "core/gdiplus_include.h"
#include "core/settings.h"
#include "capture/objects.h"

#include <string>

// Display names in enumeration order: the font list, TextEffect and TextAlign.
extern const wchar_t *const textFonts[9];
extern const wchar_t *const textEffects[7];
extern const wchar_t *const textAlignments[3];

// The default style of new texts kept in the settings, and the other way round.
TextStyle textStyleOf(const Settings &v);
void storeTextStyle(const TextStyle &style, Settings &v);

// The size of the text's layout box, each side at least 1; false for an empty text or no font.
bool richTextMetrics(Gdiplus::Graphics &g, const std::wstring &text, const TextStyle &style, Gdiplus::SizeF &size);
// The padded area a text drawn at anchor covers, effects included; all zero when it draws nothing.
RECT richTextBounds(const std::wstring &text, const TextStyle &style, POINT anchor);
// The topmost text whose bounds, with a margin for the mouse, hold p; -1 for none.
int textIndexAt(POINT p);
void drawRichTextClipped(Gdiplus::Graphics &g, const std::wstring &text, POINT anchor, const TextStyle &style,
                         const RECT &clip);
// Clipped to the working image; nothing without one.
void drawRichText(Gdiplus::Graphics &g, const std::wstring &text, POINT anchor, const TextStyle &style);
// Every text of the capture in list order, but the one at skip.
void drawTextObjects(Gdiplus::Graphics &g, int skip);
