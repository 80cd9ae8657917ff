// The capture toolbar: tools, colour, undo, pictures, width, Cancel and Capture; and the one command
// dispatcher that the toolbar, the editor's letters and the game hooks share.
#include "capture/toolbar.h"

#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/imagepicker.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

// ---- Toolbar state --------------------------------------------------------------------------

HWND toolbarTipWnd;
std::wstring annotation = L"Text";
COLORREF customColors[16]; // the colour dialog's custom colours, kept for the whole run

constexpr int ToolbarWidth = 840, ToolbarHeight = 96, ToolbarMargin = 8;

// ---- Placement ------------------------------------------------------------------------------

bool monitorWorkArea(HMONITOR monitor, RECT &out) {
    if (!monitor) return false;
    MONITORINFO mi{sizeof mi};
    if (!GetMonitorInfoW(monitor, &mi) || IsRectEmpty(&mi.rcWork)) return false;
    out = mi.rcWork;
    return true;
}

static int clampInto(int v, int low, int high) { return std::clamp(v, low, std::max(low, high)); }

POINT toolbarPlacement(bool hasSel, const RECT &sel, const RECT &work, int w, int h, int m) {
    POINT p{work.left + m, work.top + m};
    if (hasSel) {
        p.x = sel.left + m;
        if (sel.bottom + m + h <= work.bottom - m)
            p.y = sel.bottom + m;
        else if (sel.top - m - h >= work.top + m)
            p.y = sel.top - m - h;
        else
            p.y = work.top + m;
    }
    p.x = clampInto(p.x, work.left + m, work.right - m - w);
    p.y = clampInto(p.y, work.top + m, work.bottom - m - h);
    return p;
}

static POINT placeToolbar() {
    const int w = S(ToolbarWidth), h = S(ToolbarHeight), m = S(ToolbarMargin);
    RECT sel = selection;
    OffsetRect(&sel, vx, vy);
    RECT reference = hasSelection ? sel : RECT{vx + vw / 2, vy + vh / 2, vx + vw / 2, vy + vh / 2};
    RECT work{};
    if (!monitorWorkArea(MonitorFromRect(&reference, MONITOR_DEFAULTTONEAREST), work))
        work = {vx, vy, vx + vw, vy + vh};
    if (s.has_toolbar_position) {
        RECT stored{s.toolbar_x, s.toolbar_y, s.toolbar_x + w, s.toolbar_y + h};
        RECT storedWork{};
        HMONITOR on = MonitorFromRect(&stored, MONITOR_DEFAULTTONULL);
        if (on && monitorWorkArea(on, storedWork))
            return {clampInto(s.toolbar_x, storedWork.left + m, storedWork.right - m - w),
                    clampInto(s.toolbar_y, storedWork.top + m, storedWork.bottom - m - h)};
    }
    return toolbarPlacement(hasSelection, sel, work, w, h, m);
}

// ---- Creating, showing and hiding -----------------------------------------------------------

namespace {
struct ToolButton {
    int id;
    const wchar_t *text;
    int x, w;
};
const ToolButton toolButtons[] = {
    {IdToolSelect, L"Select", 10, 58},  {IdToolText, L"Text", 74, 50},
    {IdToolArrow, L"Arrow", 130, 58},   {IdToolRect, L"Rect", 194, 68},
    {IdToolSquare, L"Square", 268, 62}, {IdToolEllipse, L"Ellipse", 336, 60},
    {IdToolCircle, L"Circle", 402, 52}, {IdToolHighlight, L"Highlight", 460, 74},
    {IdToolBlur, L"Blur", 540, 48},
};
struct Tip {
    int id;
    const wchar_t *text;
};
const Tip tips[] = {
    {IdToolHighlight, L"Highlight (H)"}, {IdToolImage, L"Insert an image from a file or a saved image (I)"},
    {IdToolArrow, L"Arrow (A)"},         {IdToolRect, L"Rectangle (R)"},
    {IdToolBlur, L"Blur (B)"},           {IdToolEllipse, L"Ellipse (E)"},
    {IdToolSquare, L"Square (S)"},       {IdToolCircle, L"Circle (C)"},
};
} // namespace

static void createTooltips(HWND bar) {
    if (toolbarTipWnd) return;
    toolbarTipWnd =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, bar, nullptr, inst, nullptr);
    if (!toolbarTipWnd) return;
    SendMessageW(toolbarTipWnd, TTM_SETMAXTIPWIDTH, 0, S(320));
    for (const Tip &tip : tips) {
        TOOLINFOW ti{};
        ti.cbSize = sizeof ti;
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = bar;
        ti.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(bar, tip.id));
        ti.lpszText = const_cast<wchar_t *>(tip.text);
        SendMessageW(toolbarTipWnd, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    SendMessageW(toolbarTipWnd, TTM_ACTIVATE, TRUE, 0);
}

void createToolbar() {
    if (!editorWnd || toolbarWnd) return;
    DWORD ex = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | (gameOverlayMode ? WS_EX_NOACTIVATE : 0);
    HWND bar = CreateWindowExW(ex, L"OrvaneToolbar", L"", WS_POPUP, 0, 0, S(ToolbarWidth), S(ToolbarHeight), editorWnd,
                               nullptr, inst, nullptr);
    if (!bar) {
        error(L"Could not create the capture toolbar.", editorWnd);
        return;
    }
    toolbarWnd = bar;
    for (const ToolButton &b : toolButtons)
        child(bar, L"BUTTON", b.text, BS_PUSHBUTTON, b.x, 26, b.w, 26, b.id);
    child(bar, L"BUTTON", L"Color", BS_PUSHBUTTON, 594, 26, 52, 26, IdColor);
    child(bar, L"BUTTON", L"Undo", BS_PUSHBUTTON, 652, 26, 54, 26, IdUndo);
    child(bar, L"BUTTON", L"Image", BS_PUSHBUTTON, 712, 26, 58, 26, IdToolImage);
    child(bar, L"BUTTON", L"Saved", BS_PUSHBUTTON, 776, 26, 58, 26, IdToolImageSaved);
    child(bar, L"EDIT", annotation.c_str(), WS_BORDER | ES_AUTOHSCROLL, 10, 58, 250, 26, IdAnnotation,
          WS_EX_CLIENTEDGE);
    // Right-aligned with room to its left, so that a wider substitute font never clips the label.
    child(bar, L"STATIC", L"Width", SS_RIGHT | SS_CENTERIMAGE, 470, 58, 64, 26, -1);
    wchar_t width[16];
    swprintf(width, 16, L"%d", std::clamp(s.shape_width, 1, 40));
    child(bar, L"EDIT", width, WS_BORDER | ES_NUMBER | ES_CENTER, 540, 58, 38, 26, IdShapeWidth, WS_EX_CLIENTEDGE);
    child(bar, L"BUTTON", L"Cancel", BS_PUSHBUTTON, 590, 58, 72, 26, IdToolbarCancel);
    child(bar, L"BUTTON", L"Capture", BS_PUSHBUTTON, 674, 58, 146, 26, IdToolbarCapture);
    createTooltips(bar);
    if (gameOverlayMode) {
        for (int id : {int(IdToolText), int(IdToolImage), int(IdToolImageSaved), int(IdColor), int(IdAnnotation),
                       int(IdShapeWidth)})
            EnableWindow(GetDlgItem(bar, id), FALSE);
    }
}

void showToolbar(bool place) {
    if (!editorWnd) return;
    if (!toolbarWnd) createToolbar();
    if (!toolbarWnd) return;
    clearSuggestion();
    if (place) {
        POINT at = placeToolbar();
        SetWindowPos(toolbarWnd, HWND_TOPMOST, at.x, at.y, S(ToolbarWidth), S(ToolbarHeight),
                     SWP_SHOWWINDOW | SWP_NOACTIVATE);
    }
    EnableWindow(GetDlgItem(toolbarWnd, IdToolbarCapture), hasSelection);
    ShowWindow(toolbarWnd, SW_SHOWNOACTIVATE);
    SetWindowPos(toolbarWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(toolbarWnd, nullptr, TRUE);
}

void hideToolbar() {
    if (!toolbarWnd) return;
    ShowWindow(toolbarWnd, SW_HIDE);
    if (toolbarTipWnd) SendMessageW(toolbarTipWnd, TTM_POP, 0, 0);
}

// The width field's whole text as a number, else the current width; always 1..40.
static int widthOfField(HWND field) {
    int width = shapeWidth;
    if (field) {
        wchar_t text[17] = {};
        GetWindowTextW(field, text, 17);
        size_t n = wcslen(text);
        bool digits = n > 0 && n <= 9 && std::all_of(text, text + n, [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        if (digits) width = static_cast<int>(wcstol(text, nullptr, 10));
    }
    return std::clamp(width, 1, 40);
}

int toolbarShapeWidth() { return widthOfField(toolbarWnd ? GetDlgItem(toolbarWnd, IdShapeWidth) : nullptr); }

// ---- Commands -------------------------------------------------------------------------------

int toolShortcutId(int vk) {
    if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0 || GetKeyState(VK_SHIFT) < 0) return 0;
    switch (vk) {
    case 'A': return IdToolArrow;
    case 'B': return IdToolBlur;
    case 'C': return IdToolCircle;
    case 'E': return IdToolEllipse;
    case 'H': return IdToolHighlight;
    case 'I': return IdToolImage;
    case 'R': return IdToolRect;
    case 'S': return IdToolSquare;
    default: return 0;
    }
}

static bool shapeSelected() { return selectedShape >= 0 && static_cast<size_t>(selectedShape) < shapeObjects.size(); }

static void chooseColour() {
    CHOOSECOLORW cc{};
    cc.lStructSize = sizeof cc;
    cc.hwndOwner = editorWnd;
    cc.rgbResult = shapeSelected() ? shapeObjects[selectedShape].color : ink;
    cc.lpCustColors = customColors;
    cc.Flags = CC_RGBINIT | CC_FULLOPEN;
    if (ChooseColorW(&cc)) {
        // The toolbar stays usable while the dialog is open: an Undo there may have taken the shape away.
        if (shapeSelected()) {
            pushObjectSnapshot();
            RECT before = shapeBounds(shapeObjects[selectedShape]);
            ink = shapeObjects[selectedShape].color = cc.rgbResult;
            dragBaseReady = false;
            invalidateArea(before);
        } else {
            ink = cc.rgbResult;
        }
    }
    if (toolbarWnd) InvalidateRect(toolbarWnd, nullptr, TRUE);
}

void handleCaptureCommand(int id) {
    // The picture buttons open a picture instead of choosing their tool.
    int chosen = id == IdToolImage || id == IdToolImageSaved ? -1 : toolOfButton(id);
    if (chosen >= 0) {
        tool = chosen;
        if (chosen != ToolSelect && !hasSelection) clearSuggestion();
        // Building the base now means the first draw starts without a full-screen copy.
        if (isShapeTool(chosen) && editorWnd && image) buildDragBase();
        if (toolbarWnd) InvalidateRect(toolbarWnd, nullptr, TRUE);
        if (editorWnd) SetFocus(editorWnd);
        return;
    }
    switch (id) {
    case IdToolImage:
    case IdToolImageSaved: {
        tool = ToolImage;
        POINT at = hasSelection ? POINT{selection.left + (selection.right - selection.left) / 2,
                                        selection.top + (selection.bottom - selection.top) / 2}
                                : POINT{vw / 2, vh / 2};
        openImagePicker(at);
        break;
    }
    case IdColor: chooseColour(); break;
    case IdUndo:
        undoCapture();
        if (editorWnd) SetFocus(editorWnd);
        break;
    case IdToolbarCapture: commitCapture(); break;
    case IdToolbarCancel:
        if (editorWnd) DestroyWindow(editorWnd);
        break;
    default: break;
    }
}

// ---- Window procedure -----------------------------------------------------------------------

const wchar_t *toolbarTitle(bool gameOverlay, bool hasSel) {
    if (gameOverlay)
        return hasSel ? L"OrvaneShot game overlay  \u2022  wheel changes width"
                      : L"OrvaneShot game overlay  \u2022  edit now, then drag to select";
    return hasSel ? L"OrvaneShot capture  \u2022  drag this bar to move"
                  : L"OrvaneShot capture  \u2022  edit now, then drag to select the area";
}

static void onPaint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT client{};
    GetClientRect(w, &client);
    FillRect(dc, &client, backgroundBrush ? backgroundBrush : GetSysColorBrush(COLOR_WINDOW));
    RECT strip{0, 0, client.right, S(22)};
    HBRUSH stripBrush = CreateSolidBrush(darkTheme ? RGB(22, 24, 29) : RGB(225, 227, 232));
    FillRect(dc, &strip, stripBrush);
    DeleteObject(stripBrush);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, darkTheme ? RGB(232, 236, 244) : RGB(27, 32, 41));
    HGDIOBJ old = SelectObject(dc, uiFont ? static_cast<HGDIOBJ>(uiFont) : GetStockObject(DEFAULT_GUI_FONT));
    RECT title{S(10), S(3), client.right - S(10), S(21)};
    DrawTextW(dc, toolbarTitle(gameOverlayMode, hasSelection), -1, &title, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, old);
    FrameRect(dc, &client, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    EndPaint(w, &ps);
}

static LRESULT onHitTest(HWND w, WPARAM wParam, LPARAM lParam) {
    LRESULT hit = DefWindowProcW(w, WM_NCHITTEST, wParam, lParam);
    if (hit != HTCLIENT) return hit;
    POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    ScreenToClient(w, &p);
    HWND under = ChildWindowFromPointEx(w, p, CWP_SKIPINVISIBLE | CWP_SKIPDISABLED | CWP_SKIPTRANSPARENT);
    return under && under != w ? HTCLIENT : HTCAPTION;
}

static void storePosition(HWND w) {
    RECT r{};
    if (!GetWindowRect(w, &r)) return;
    s.toolbar_x = r.left;
    s.toolbar_y = r.top;
    s.has_toolbar_position = true;
    persist();
}

static void storeWidth(bool rewrite) {
    int width = toolbarShapeWidth();
    shapeWidth = s.shape_width = width;
    applyShapeWidthToSelection(width);
    if (rewrite) {
        SetDlgItemInt(toolbarWnd, IdShapeWidth, static_cast<UINT>(width), FALSE);
        shapeWidthUndoPushed = false;
    }
    persist();
}

// The toolbar's handle may already be cleared when it is destroyed, so the field is found from w.
static void storeWidthIfChanged(HWND w) {
    int width = widthOfField(GetDlgItem(w, IdShapeWidth));
    if (width == s.shape_width) return;
    shapeWidth = s.shape_width = width;
    persist();
}

static bool onKeyDown(WPARAM key) {
    if (key == VK_ESCAPE) {
        if (editorWnd) DestroyWindow(editorWnd);
    } else if (key == VK_RETURN) {
        commitCapture();
    } else if (key == 'Z' && GetKeyState(VK_CONTROL) < 0) {
        undoCapture();
    } else if (int id = dragMode == 0 ? toolShortcutId(static_cast<int>(key)) : 0) {
        handleCaptureCommand(id);
    } else {
        return false;
    }
    return true;
}

static void onCommand(HWND w, int id, int code) {
    if (id == IdShapeWidth) {
        if (code == EN_CHANGE || code == EN_KILLFOCUS) storeWidth(code == EN_KILLFOCUS);
        return;
    }
    if (id == IdAnnotation) {
        if (code == EN_CHANGE) annotation = val(GetDlgItem(w, IdAnnotation));
        return;
    }
    handleCaptureCommand(id);
}

LRESULT CALLBACK toolbarProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: onPaint(w); return 0;
    case WM_NCHITTEST: return onHitTest(w, wParam, lParam);
    case WM_EXITSIZEMOVE: storePosition(w); return 0;
    case WM_MOUSEACTIVATE:
        if (gameOverlayMode) return MA_NOACTIVATE;
        break;
    case WM_MOUSEWHEEL:
        if (!gameOverlayMode) break;
        adjustShapeWidth(GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? 1 : -1);
        return 0;
    case WM_KEYDOWN:
        if (onKeyDown(wParam)) return 0;
        break;
    case WM_COMMAND: onCommand(w, LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_CLOSE:
        storeWidthIfChanged(w);
        if (editorWnd) DestroyWindow(editorWnd);
        return 0;
    case WM_DESTROY:
        storeWidthIfChanged(w);
        if (toolbarTipWnd) DestroyWindow(toolbarTipWnd);
        toolbarTipWnd = nullptr;
        if (toolbarWnd == w) toolbarWnd = nullptr;
        return 0;
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
