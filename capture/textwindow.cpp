// The text editor window: a text typed and styled with a live preview drawn by the capture editor,
// applied as one undo step. The editor stays disabled while it is open, as it does for the picture
// picker: a click, Enter or Ctrl+Z in the editor would otherwise commit without the text being
// edited or move textEditingIndex under the window's feet.
#include "capture/textwindow.h"

#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/toolbar.h"

#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <iterator>

using namespace Gdiplus;

// ---- Text editor state ----------------------------------------------------------------------

std::wstring textDraft;
TextStyle textStyle;
POINT textInsertPoint;
bool textPreviewActive;
RECT textPreviewBounds;
static COLORREF textCustomColors[16]; // the text colour dialog's own, kept for the whole run
static WNDPROC editProcedure;         // the text box's own procedure, under textInputProc

constexpr size_t MaxTextLength = 4000;
constexpr int TextWindowWidth = 600, TextWindowHeight = 380;

static bool validTextIndex(int i) { return i >= 0 && static_cast<size_t>(i) < textObjects.size(); }

static HWND textControl(int id) { return textWnd ? GetDlgItem(textWnd, id) : nullptr; }

// ---- Pure rules -----------------------------------------------------------------------------

bool parseTextSize(const std::wstring &text, int &size) {
    size_t i = text.size() > 0 && (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    if (i == text.size()) return false;
    long long value = 0;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < L'0' || text[k] > L'9') return false;
        value = std::min<long long>(value * 10 + (text[k] - L'0'), 1000000);
    }
    if (text[0] == L'-') value = -value;
    size = static_cast<int>(std::clamp<long long>(value, 8, 200));
    return true;
}

static LONG limitInto(LONG v, LONG low, LONG high) { return std::clamp(v, low, std::max(low, high)); }

POINT textEditorPlacement(POINT click, bool besideSelection, const RECT &sel, const RECT &work, int w, int h) {
    POINT at{click.x + S(14), click.y + S(18)};
    if (besideSelection) {
        at = {sel.right + S(12), sel.top};
        if (at.x + w > work.right) {
            at.x = sel.left - w - S(12);
            if (at.x < work.left) {
                at.x = limitInto(sel.left, work.left, work.right - w);
                at.y = sel.bottom + S(12);
                if (at.y + h > work.bottom) at.y = sel.top - h - S(12);
            }
        }
    }
    at.x = limitInto(at.x, work.left, work.right - w);
    at.y = limitInto(at.y, work.top, work.bottom - h);
    return at;
}

// ---- Reading the controls and the preview ---------------------------------------------------

TextStyle textControlsStyle() {
    TextStyle style = textStyle;
    if (!textWnd) return style;
    std::wstring font = val(textControl(IdTextFont));
    if (!font.empty()) style.font = font;
    int size = 0;
    if (parseTextSize(val(textControl(IdTextSize)), size)) style.size = size;
    style.bold = IsDlgButtonChecked(textWnd, IdTextBold) == BST_CHECKED;
    style.italic = IsDlgButtonChecked(textWnd, IdTextItalic) == BST_CHECKED;
    style.underline = IsDlgButtonChecked(textWnd, IdTextUnderline) == BST_CHECKED;
    LRESULT effect = SendMessageW(textControl(IdTextEffect), CB_GETCURSEL, 0, 0);
    if (effect >= 0) style.effect = static_cast<int>(std::min<LRESULT>(effect, EffectWordArt));
    LRESULT align = SendMessageW(textControl(IdTextAlign), CB_GETCURSEL, 0, 0);
    if (align >= 0) style.align = static_cast<int>(std::min<LRESULT>(align, AlignRight));
    return style;
}

void updateTextPreview() {
    HWND box = textControl(IdTextBox);
    if (!box) return;
    const bool wasShown = textPreviewActive;
    const RECT old = textPreviewBounds;
    textDraft = val(box);
    textStyle = textControlsStyle();
    RECT area{};
    if (!textDraft.empty()) {
        RECT bounds = richTextBounds(textDraft, textStyle, textInsertPoint);
        textPreviewActive = true;
        textPreviewBounds = bounds;
        if (wasShown)
            UnionRect(&area, &old, &bounds);
        else
            area = bounds;
    } else {
        textPreviewActive = false;
        textPreviewBounds = {};
        if (!wasShown) return;
        area = old;
    }
    InflateRect(&area, S(2), S(2));
    invalidateArea(area);
}

void drawTextPreview(Graphics &g) {
    if (textPreviewActive) drawRichText(g, textDraft, textInsertPoint, textStyle);
}

// ---- Colours --------------------------------------------------------------------------------

void chooseTextColor(bool accent) {
    if (!textWnd) return;
    CHOOSECOLORW cc{};
    cc.lStructSize = sizeof cc;
    cc.hwndOwner = textWnd;
    cc.rgbResult = accent ? textStyle.accent : textStyle.color;
    cc.lpCustColors = textCustomColors;
    cc.Flags = CC_RGBINIT | CC_FULLOPEN;
    if (!ChooseColorW(&cc) || !textWnd) return; // the editor may have gone while the dialog was open
    if (accent) {
        textStyle.accent = cc.rgbResult;
    } else {
        textStyle.color = cc.rgbResult;
        ink = cc.rgbResult; // the next shape follows the text colour
    }
    updateTextPreview();
    InvalidateRect(textControl(accent ? IdTextAccent : IdTextColor), nullptr, TRUE);
}

// ---- Apply and dismiss ----------------------------------------------------------------------

void dismissTextEditor() {
    if (!textWnd) return;
    HWND gone = textWnd;
    textWnd = nullptr;
    const bool shown = textPreviewActive;
    RECT area = textPreviewBounds;
    textPreviewActive = false;
    textPreviewBounds = {};
    // The text being edited was left out of the scene; where the preview no longer covered it
    // (a shorter or emptied draft), it must be painted again.
    RECT edited{};
    if (validTextIndex(textEditingIndex)) {
        const TextObject &t = textObjects[textEditingIndex];
        edited = richTextBounds(t.text, t.style, t.anchor);
    }
    textEditingIndex = -1;
    // Enabled before the window goes, so that Windows hands the activation back to the editor.
    if (editorWnd) EnableWindow(editorWnd, TRUE);
    DestroyWindow(gone);
    if (!editorWnd) return;
    if (!shown) area = {};
    UnionRect(&area, &area, &edited);
    InflateRect(&area, S(2), S(2));
    invalidateArea(area);
    showToolbar(true);
    SetForegroundWindow(editorWnd);
    SetFocus(editorWnd);
}

static void applyTextEditor() {
    HWND box = textControl(IdTextBox);
    if (!box || !image) return;
    textDraft = val(box);
    const int index = textEditingIndex;
    const bool existing = validTextIndex(index);
    if (textDraft.empty()) {
        if (index < 0) {
            SetFocus(box);
            return;
        }
        RECT old{};
        if (existing) {
            const TextObject &t = textObjects[index];
            old = richTextBounds(t.text, t.style, t.anchor);
            pushUndoSnapshot();
            textObjects.erase(textObjects.begin() + index);
        }
        dismissTextEditor();
        invalidateArea(old);
        return;
    }
    textStyle = textControlsStyle();
    const TextStyle style = textStyle;
    RECT dirty{};
    if (existing) {
        RECT old = richTextBounds(textObjects[index].text, textObjects[index].style, textObjects[index].anchor);
        pushUndoSnapshot();
        TextObject &t = textObjects[index];
        t.text = textDraft;
        t.style = style;
        RECT now = richTextBounds(t.text, t.style, t.anchor);
        UnionRect(&dirty, &old, &now);
        InflateRect(&dirty, S(4), S(4));
    } else {
        pushUndoSnapshot();
        textObjects.push_back({textDraft, style, textInsertPoint});
        dirty = richTextBounds(textDraft, style, textInsertPoint);
    }
    dismissTextEditor();
    invalidateArea(dirty);
    // Written last: a failure box pumps messages, and the document is already consistent then.
    storeTextStyle(style, s);
    persist();
}

// ---- Opening --------------------------------------------------------------------------------

static HWND label(HWND w, const wchar_t *text, int x, int y, int width, int height) {
    HWND l = child(w, L"STATIC", text, 0, x, y, width, height, -1);
    setControlFont(l, smallFont);
    return l;
}

static HWND comboList(HWND w, int id, const wchar_t *const *names, int count, int selected, int x, int y, int width,
                      int height) {
    HWND list = child(w, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, x, y, width, height, id);
    for (int i = 0; i < count; ++i)
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names[i]));
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    return list;
}

// Counted from textFonts itself: a font the list left out would show, and then be stored, as the first.
constexpr int FontCount = static_cast<int>(std::size(textFonts));

static int fontIndex(const std::wstring &font) {
    for (int i = 0; i < FontCount; ++i)
        if (font == textFonts[i]) return i;
    return 0;
}

static void createTextControls(HWND w, bool existing) {
    const TextStyle &st = textStyle;
    label(w, L"Font", 12, 16, 36, 22);
    comboList(w, IdTextFont, textFonts, FontCount, fontIndex(st.font), 50, 12, 150, 220);
    label(w, L"Size", 208, 16, 30, 22);
    child(w, L"EDIT", std::to_wstring(st.size).c_str(), ES_NUMBER | ES_CENTER, 240, 12, 48, 26, IdTextSize,
          WS_EX_CLIENTEDGE);
    const wchar_t *checks[3] = {L"B", L"I", L"U"};
    const bool checked[3] = {st.bold, st.italic, st.underline};
    for (int i = 0; i < 3; ++i) {
        HWND box = child(w, L"BUTTON", checks[i], BS_AUTOCHECKBOX, 296 + 34 * i, 14, 30, 22, IdTextBold + i);
        SendMessageW(box, BM_SETCHECK, checked[i] ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    label(w, L"Align", 402, 16, 38, 22);
    comboList(w, IdTextAlign, textAlignments, 3, std::clamp(st.align, 0, 2), 444, 12, 110, 150);
    label(w, L"Style", 12, 52, 38, 22);
    comboList(w, IdTextEffect, textEffects, 7, std::clamp(st.effect, 0, 6), 50, 48, 104, 220);
    child(w, L"BUTTON", L"Color", BS_PUSHBUTTON, 160, 48, 76, 26, IdTextColor);
    child(w, L"BUTTON", L"Accent", BS_PUSHBUTTON, 242, 48, 84, 26, IdTextAccent);
    label(w, L"Accent: Outline, Glow, Gradient, WordArt.", 334, 50, 240, 22);
    HWND box = child(w, L"EDIT", L"", ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL, 12, 80, 542, 150,
                     IdTextBox, WS_EX_CLIENTEDGE);
    SendMessageW(box, EM_SETLIMITTEXT, MaxTextLength, 0);
    // Text set from outside is not held to the limit by the control itself.
    SetWindowTextW(box, textDraft.substr(0, MaxTextLength).c_str());
    editProcedure =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(textInputProc)));
    label(w, L"Ctrl+A selects all   \u2022   Ctrl+Enter applies   \u2022   Esc cancels", 12, 240, 430, 20);
    child(w, L"BUTTON", L"Cancel", BS_PUSHBUTTON, 302, 278, 70, 32, IdTextCancel);
    child(w, L"BUTTON", existing ? L"Update text" : L"Add text", BS_PUSHBUTTON, 476, 278, 78, 32, IdTextAdd);
}

static RECT workAreaAt(POINT screen) {
    RECT work{};
    if (!monitorWorkArea(MonitorFromPoint(screen, MONITOR_DEFAULTTONEAREST), work))
        work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return work;
}

static void placeTextWindow(HWND w, POINT p, bool existing) {
    RECT outer{};
    GetWindowRect(w, &outer);
    const int width = outer.right - outer.left, height = outer.bottom - outer.top;
    const POINT click{p.x + vx, p.y + vy};
    RECT sel = selection;
    OffsetRect(&sel, vx, vy);
    const bool beside = !existing && hasSelection && p.x >= selection.left && p.x <= selection.right &&
                        p.y >= selection.top && p.y <= selection.bottom;
    POINT at = textEditorPlacement(click, beside, sel, workAreaAt(click), width, height);
    SetWindowPos(w, HWND_TOPMOST, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
}

void openTextEditor(POINT p, int index) {
    if (!editorWnd || textWnd) return;
    const bool existing = validTextIndex(index);
    if (existing) {
        const TextObject &t = textObjects[index];
        textEditingIndex = index;
        textInsertPoint = t.anchor;
        textDraft = t.text;
        textStyle = t.style;
    } else {
        textEditingIndex = -1;
        textInsertPoint = p;
        textDraft = annotation;
        textStyle = textStyleOf(s);
    }
    textPreviewActive = false;
    textPreviewBounds = {};
    hideToolbar();
    HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"OrvaneText", existing ? L"Edit text" : L"Add text",
                             WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, S(TextWindowWidth), S(TextWindowHeight),
                             editorWnd, nullptr, inst, nullptr);
    if (!w) {
        textEditingIndex = -1;
        showToolbar(true);
        error(L"Could not open the text editor.", editorWnd);
        return;
    }
    setTitleTheme(w);
    createTextControls(w, existing);
    textWnd = w; // only now: the controls' own notifications while they are made read half a window
    EnableWindow(editorWnd, FALSE);
    updateTextPreview();
    placeTextWindow(w, p, existing);
    SetForegroundWindow(w);
    HWND box = textControl(IdTextBox);
    SetFocus(box);
    SendMessageW(box, EM_SETSEL, 0, -1);
}

// ---- The text box ---------------------------------------------------------------------------

static bool ctrlDown() { return GetKeyState(VK_CONTROL) < 0; }

LRESULT CALLBACK textInputProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_GETDLGCODE: {
        LRESULT code = CallWindowProcW(editProcedure, w, msg, wParam, lParam);
        const auto *m = reinterpret_cast<const MSG *>(lParam);
        if (m && m->message == WM_KEYDOWN && (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE))
            code |= DLGC_WANTMESSAGE;
        return code;
    }
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE) {
            PostMessageW(GetParent(w), WM_CLOSE, 0, 0);
            return 0;
        }
        if (wParam == 'A' && ctrlDown()) {
            SendMessageW(w, EM_SETSEL, 0, -1);
            return 0;
        }
        if (wParam == VK_RETURN && ctrlDown()) {
            HWND parent = GetParent(w);
            PostMessageW(parent, WM_COMMAND, MAKEWPARAM(IdTextAdd, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(parent, IdTextAdd)));
            return 0;
        }
        break;
    case WM_CHAR:
        // The characters of Ctrl+A, Ctrl+Enter and Esc: their keys did their work, and Ctrl+Enter
        // would otherwise end the applied text with a line break.
        if (wParam == 0x01 || wParam == L'\n' || wParam == VK_ESCAPE) return 0;
        break;
    }
    return CallWindowProcW(editProcedure, w, msg, wParam, lParam);
}

// ---- Window procedure -----------------------------------------------------------------------

static void onPaint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    fillBackground(w, dc);
    RECT client{};
    GetClientRect(w, &client);
    FrameRect(dc, &client, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    EndPaint(w, &ps);
}

// The Color and Accent buttons: a label and a swatch of the colour they set.
static void drawColourButton(const DRAWITEMSTRUCT *d) {
    const Palette &p = palette();
    const bool pressed = d->itemState & ODS_SELECTED;
    paintRounded(d->hDC, d->rcItem, S(8), pressed ? p.pressedButton : p.button, p.line);
    RECT text = d->rcItem;
    text.left += S(8);
    text.right -= S(26);
    HGDIOBJ old = SelectObject(d->hDC, uiFont ? static_cast<HGDIOBJ>(uiFont) : GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(d->hDC, p.text);
    SetBkMode(d->hDC, TRANSPARENT);
    DrawTextW(d->hDC, d->CtlID == IdTextAccent ? L"Accent" : L"Color", -1, &text,
              DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    SelectObject(d->hDC, old);
    const RECT &r = d->rcItem;
    RECT swatch{r.right - S(21), r.top + S(6), r.right - S(7), r.bottom - S(6)};
    HBRUSH fill = CreateSolidBrush(d->CtlID == IdTextAccent ? textStyle.accent : textStyle.color);
    FillRect(d->hDC, &swatch, fill);
    DeleteObject(fill);
    HBRUSH line = CreateSolidBrush(p.line);
    FrameRect(d->hDC, &swatch, line);
    DeleteObject(line);
}

// The colour buttons are this window's own; the theme draws every other item.
static bool onDrawItem(const DRAWITEMSTRUCT *d) {
    if (!d || d->CtlType != ODT_BUTTON || (d->CtlID != IdTextColor && d->CtlID != IdTextAccent)) return false;
    drawColourButton(d);
    return true;
}

static void onCommand(int id, int code) {
    switch (id) {
    case IdTextBox:
    case IdTextSize:
        if (code == EN_CHANGE) updateTextPreview();
        break;
    case IdTextFont:
    case IdTextEffect:
    case IdTextAlign:
        if (code == CBN_SELCHANGE) updateTextPreview();
        break;
    case IdTextBold:
    case IdTextItalic:
    case IdTextUnderline:
        if (code == BN_CLICKED) updateTextPreview();
        break;
    case IdTextColor:
    case IdTextAccent:
        if (code == BN_CLICKED) chooseTextColor(id == IdTextAccent);
        break;
    case IdTextAdd: applyTextEditor(); break;
    case IdTextCancel:
    case IDCANCEL: dismissTextEditor(); break;
    default: break;
    }
}

static void onDestroy(HWND w) {
    textPreviewActive = false;
    textPreviewBounds = {};
    if (textWnd != w) return;
    // Destroyed from outside (the program's end): nothing is being edited any more.
    textWnd = nullptr;
    textEditingIndex = -1;
    if (editorWnd) EnableWindow(editorWnd, TRUE);
}

LRESULT CALLBACK textProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ERASEBKGND: fillBackground(w, reinterpret_cast<HDC>(wParam)); return 1;
    case WM_PAINT: onPaint(w); return 0;
    case WM_DRAWITEM:
        if (onDrawItem(reinterpret_cast<const DRAWITEMSTRUCT *>(lParam))) return TRUE;
        break;
    case WM_MEASUREITEM: reinterpret_cast<MEASUREITEMSTRUCT *>(lParam)->itemHeight = S(24); return TRUE;
    case WM_COMMAND: onCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_KEYDOWN:
        if (wParam != VK_ESCAPE) break;
        dismissTextEditor();
        return 0;
    case WM_CLOSE: dismissTextEditor(); return 0;
    case WM_DESTROY: onDestroy(w); return 0;
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
