// The "Add text" / "Edit text" window of the capture editor and the live preview it drives.
#pragma once
#include "core/common.h"
#include "core/gdiplus_include.h"
#include "capture/richtext.h"

#include <string>

enum TextControlId : int {
    IdTextBox = 198,
    IdTextFont = 199,
    IdTextSize = 200,
    IdTextBold = 201,
    IdTextItalic = 202,
    IdTextUnderline = 203,
    IdTextEffect = 204,
    IdTextColor = 205,
    IdTextAccent = 206,
    IdTextAlign = 207,
    // IdTextAdd (208) is shared with the button painter, in core/common.h.
    IdTextCancel = 209,
};

extern std::wstring textDraft; // the text as typed
extern TextStyle textStyle;    // as set in the window; the settings' default at start-up
extern POINT textInsertPoint;  // anchor of the text being edited or added
extern bool textPreviewActive; // the editor draws textDraft in textStyle at textInsertPoint
extern RECT textPreviewBounds; // the preview's bounds as last invalidated

// Opens the window for the text at index, or for a new text at p when index names none.
void openTextEditor(POINT p, int index);
LRESULT CALLBACK textProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK textInputProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
TextStyle textControlsStyle();
void updateTextPreview();
void chooseTextColor(bool accent);
void dismissTextEditor();
// The live preview, while the window shows one.
void drawTextPreview(Gdiplus::Graphics &g);

// Where the window of size w x h goes, in screen coordinates: below-right of the click, or beside
// the selection for a new text clicked inside it, always inside the work area.
POINT textEditorPlacement(POINT click, bool besideSelection, const RECT &selection, const RECT &work, int w, int h);
// The size field's whole text as a decimal number limited to 8..200; false when it is not one.
bool parseTextSize(const std::wstring &text, int &size);
