// Interface scale, theme resources, owner-drawn controls and the small helpers every window uses.
#pragma once
#include "common.h"

#include <string>
#include <string_view>

// ---- Interface scale ------------------------------------------------------------------------

extern int uiDpi; // a logical value v at 96 DPI becomes MulDiv(v, uiDpi, 96)

// The scale rule as a pure function: the screen DPI, lowered so that 780 logical pixels fit
// the work area, but never below 80 through that lowering. workAreaHeight <= 0 means unknown.
int uiDpiFor(int screenDpi, int workAreaHeight);
// Declares the process DPI-aware and measures uiDpi from the screen and the primary work area.
void measureUiDpi();
inline int S(int v) { return MulDiv(v, uiDpi, 96); }

// ---- Theme ----------------------------------------------------------------------------------

extern bool darkTheme;
extern HFONT uiFont, titleFont, sectionFont, smallFont, creditFont, logoFont;
extern HBRUSH backgroundBrush, sidebarBrush, fieldBrush, buttonBrush, cardBrush;

struct Palette {
    COLORREF background, sidebar, field, button, card, text, mutedText, line, pressedButton,
        pressedNavigation, accent, pressedAccent, accentText;
};
const Palette& palette(); // the palette of the current theme
const Palette& paletteFor(bool dark);

void applyThemeBrushes();
void createFonts();
void deleteThemeResources(); // the five brushes and six fonts, once at exit
void setTitleTheme(HWND w);
void paintRounded(HDC dc, const RECT& r, int corner, COLORREF fill, COLORREF border);
void setControlFont(HWND w, HFONT f);

// ---- Controls -------------------------------------------------------------------------------

HWND child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h,
           int id, DWORD exStyle = 0);
// The style child() gives a control of the class, before WS_CHILD | WS_VISIBLE.
DWORD childStyle(const wchar_t* cls, DWORD style);
bool drawControl(const DRAWITEMSTRUCT* d);
// The EditorTool a capture toolbar button stands for, or -1 for every other control.
int toolOfButton(int id);
HBRUSH controlColor(UINT msg, HDC dc, HWND control);
// The theme's answer to WM_CTLCOLOR* (controlColor) and WM_DRAWITEM (drawControl) for a window's controls;
// true, with result set, when it answered. Procedures ask it after their own cases, so a window that draws
// items of its own or colours one control differently answers first.
bool themedControlMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
// Fills the client area with the theme background, or the system window colour before the theme exists.
void fillBackground(HWND w, HDC dc);

// ---- Text, paths and messages ---------------------------------------------------------------

std::string utf8(std::wstring_view text);   // empty on invalid input; never throws
std::wstring fromUtf8(std::string_view text); // throws std::runtime_error("Invalid UTF-8")
std::wstring join(const std::wstring& folder, const std::wstring& name, wchar_t separator);
// The part of a path after its last backslash or slash.
std::wstring fileNameOf(const std::wstring& path);
// A carriage return or line feed: in a name, path or login sent on a command line of its own (FTP), it
// would end that line early and start another one.
bool hasLineBreak(const std::wstring& text);
// A new GUID in braced registry form, or empty when none could be made.
std::wstring newGuidText();
std::wstring val(HWND w);
void error(const std::wstring& text, HWND owner = nullptr);
// Opens the clipboard for the main window; another program (a clipboard manager, a remote session)
// may hold it for a moment, so a few tries over half a second.
bool openClipboardForCopy();
bool copyText(const std::wstring& text);

// ---- Sound and version ----------------------------------------------------------------------

void playDone();
void installedVersion(int& major, int& minor, int& patch);
// The version of any file, with the same defaults and rules as installedVersion.
void fileVersion(const std::wstring& path, int& major, int& minor, int& patch);
