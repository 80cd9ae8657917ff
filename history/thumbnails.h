// Thumbnail files of history entries and their drawing.
#pragma once
#include "app/gdiplus_include.h"
#include "history/database.h"

#include <string>

// Thumbnail size at the current interface scale: 160 x 106 at 96 DPI.
int historyThumbWidth();
int historyThumbHeight();

// The "thumbs" subfolder of the history folder.
std::wstring historyThumbFolder();
// The thumbnail file of the entry for the current size and theme: id-WxH-dark.png or -light.png.
std::wstring historyThumbPath(const HistoryEntry& entry);

// Draws one thumbnail into target (whose size is the thumbnail's): the source fitted and centred, or
// "Loading preview" / "No preview" when there is no usable source; then a one-pixel border.
void drawHistoryThumb(Gdiplus::Bitmap& target, Gdiplus::Bitmap* source, COLORREF background, COLORREF border,
                      COLORREF text, bool loading);

// Writes the thumbnail as PNG through path + ".tmp", so that a reader never sees half a file.
bool writeHistoryThumb(Gdiplus::Bitmap& thumb, const std::wstring& path);
