#include "helpers.h"

#include "guards.h"
#include "settings.h"

#include <commctrl.h>
#include <dwmapi.h>
#include <mmsystem.h>
#include <objbase.h>

#include <cstdio>
#include <stdexcept>

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif
// Windows 10 before 20H1 used this number for the same attribute.
constexpr DWORD DwmDarkModeBefore20H1 = 19;

// ---- Interface scale ------------------------------------------------------------------------

int uiDpi = 96;

int uiDpiFor(int screenDpi, int workAreaHeight) {
    int dpi = screenDpi;
    if (workAreaHeight > 0) {
        int h = MulDiv(96, workAreaHeight, 780);
        if (h < 80) h = 80;
        if (h < dpi) dpi = h;
    }
    return dpi;
}

void measureUiDpi() {
    SetProcessDPIAware();
    int dpi = 96;
    if (HDC screen = GetDC(nullptr)) {
        dpi = GetDeviceCaps(screen, LOGPIXELSX);
        ReleaseDC(nullptr, screen);
    }
    RECT work{};
    int height = 0;
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) height = work.bottom - work.top;
    uiDpi = uiDpiFor(dpi, height);
}

// ---- Theme ----------------------------------------------------------------------------------

bool darkTheme = true;
HFONT uiFont, titleFont, sectionFont, smallFont, creditFont, logoFont;
HBRUSH backgroundBrush, sidebarBrush, fieldBrush, buttonBrush, cardBrush;

static const Palette darkPalette{
    RGB(33, 36, 43),   RGB(22, 24, 30),   RGB(44, 48, 57),    RGB(53, 58, 69),  RGB(39, 43, 51),
    RGB(232, 236, 244), RGB(150, 159, 174), RGB(60, 67, 79),  RGB(45, 50, 60),  RGB(45, 49, 60),
    RGB(59, 130, 246), RGB(37, 99, 235),   RGB(255, 255, 255),
};
static const Palette lightPalette{
    RGB(249, 250, 252), RGB(237, 239, 243), RGB(255, 255, 255), RGB(237, 240, 245), RGB(255, 255, 255),
    RGB(27, 32, 41),    RGB(94, 103, 119),  RGB(215, 220, 228), RGB(224, 228, 235), RGB(45, 49, 60),
    RGB(59, 130, 246),  RGB(37, 99, 235),   RGB(255, 255, 255),
};

const Palette& paletteFor(bool dark) { return dark ? darkPalette : lightPalette; }
const Palette& palette() { return paletteFor(darkTheme); }

static void replaceBrush(HBRUSH& brush, COLORREF colour) {
    if (brush) DeleteObject(brush);
    brush = CreateSolidBrush(colour);
}

void applyThemeBrushes() {
    const Palette& p = palette();
    replaceBrush(backgroundBrush, p.background);
    replaceBrush(sidebarBrush, p.sidebar);
    replaceBrush(fieldBrush, p.field);
    replaceBrush(buttonBrush, p.button);
    replaceBrush(cardBrush, p.card);
}

static HFONT makeFont(int size, int weight) {
    return CreateFontW(-MulDiv(size, uiDpi, 96), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

void createFonts() {
    uiFont = makeFont(15, 400);
    titleFont = makeFont(28, 600);
    sectionFont = makeFont(18, 600);
    smallFont = makeFont(12, 400);
    creditFont = makeFont(10, 400);
    logoFont = makeFont(22, 700);
}

void deleteThemeResources() {
    for (HBRUSH* b : {&backgroundBrush, &fieldBrush, &buttonBrush, &sidebarBrush, &cardBrush}) {
        if (*b) DeleteObject(*b);
        *b = nullptr;
    }
    for (HFONT* f : {&uiFont, &titleFont, &sectionFont, &smallFont, &creditFont, &logoFont}) {
        if (*f) DeleteObject(*f);
        *f = nullptr;
    }
}

void setTitleTheme(HWND w) {
    BOOL dark = darkTheme ? TRUE : FALSE;
    if (FAILED(DwmSetWindowAttribute(w, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark)))
        DwmSetWindowAttribute(w, DwmDarkModeBefore20H1, &dark, sizeof dark);
}

void paintRounded(HDC dc, const RECT& r, int corner, COLORREF fill, COLORREF border) {
    HBRUSH brush = CreateSolidBrush(fill);
    HPEN pen = CreatePen(PS_SOLID, 1, border);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

void setControlFont(HWND w, HFONT f) {
    if (w && f) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
}

// ---- Controls -------------------------------------------------------------------------------

DWORD childStyle(const wchar_t* cls, DWORD style) {
    if (!lstrcmpiW(cls, L"BUTTON")) {
        if ((style & BS_TYPEMASK) != BS_AUTOCHECKBOX) return (style & ~BS_TYPEMASK) | BS_OWNERDRAW | WS_TABSTOP;
        return style | WS_TABSTOP;
    }
    if (!lstrcmpiW(cls, L"COMBOBOX")) return style | WS_TABSTOP | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS;
    if (!lstrcmpiW(cls, L"EDIT") || !lstrcmpiW(cls, L"LISTBOX") || !lstrcmpiW(cls, L"msctls_hotkey32"))
        return style | WS_TABSTOP;
    return style;
}

HWND child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id,
           DWORD exStyle) {
    HWND c = CreateWindowExW(exStyle, cls, text, childStyle(cls, style) | WS_CHILD | WS_VISIBLE, S(x), S(y), S(w),
                             S(h), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
    HGDIOBJ font = uiFont ? static_cast<HGDIOBJ>(uiFont) : GetStockObject(DEFAULT_GUI_FONT);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return c;
}

static bool isNavigation(int id) { return id >= IdNavCapture && id <= IdNavHotkeys; }

static bool isAccent(int id) {
    return id == IdCaptureRegion || id == IdSaveSettings || id == IdToolbarCapture || id == IdSaveFtp ||
           id == IdTextAdd;
}

int toolOfButton(int id) {
    switch (id) {
    case IdToolText: return ToolText;
    case IdToolHighlight: return ToolHighlight;
    case IdToolBlur: return ToolBlur;
    case IdToolArrow: return ToolArrow;
    case IdToolRect: return ToolRect;
    case IdToolEllipse: return ToolEllipse;
    case IdToolSelect: return ToolSelect;
    case IdToolImage:
    case IdToolImageSaved: return ToolImage;
    case IdToolSquare: return ToolSquare;
    case IdToolCircle: return ToolCircle;
    default: return -1;
    }
}

static void drawNavigation(const DRAWITEMSTRUCT* d, bool pressed) {
    const Palette& p = palette();
    HBRUSH fill = sidebarBrush ? sidebarBrush : backgroundBrush ? backgroundBrush : GetSysColorBrush(COLOR_WINDOW);
    FillRect(d->hDC, &d->rcItem, fill);
    bool active = (d->CtlID == IdNavCapture && appPage == PageCapture) ||
                  (d->CtlID == IdNavSettings && appPage == PageSettings);
    COLORREF face = active ? p.accent : pressed ? p.pressedNavigation : p.sidebar;
    paintRounded(d->hDC, d->rcItem, S(8), face, face);
    RECT r = d->rcItem;
    if (pressed) OffsetRect(&r, 1, 1);
    r.left += S(16);
    SetTextColor(d->hDC, active ? p.accentText : p.text);
    SetBkMode(d->hDC, TRANSPARENT);
    std::wstring text = val(d->hwndItem);
    DrawTextW(d->hDC, text.c_str(), -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
}

static void drawButton(const DRAWITEMSTRUCT* d, bool pressed, bool disabled) {
    const Palette& p = palette();
    int id = static_cast<int>(d->CtlID);
    int toolId = toolOfButton(id);
    bool lit = isAccent(id) || (toolId >= 0 && toolId == tool);
    COLORREF face, border, text;
    if (disabled) {
        face = p.button, border = p.line, text = p.mutedText;
    } else if (lit) {
        face = border = pressed ? p.pressedAccent : p.accent;
        text = p.accentText;
    } else {
        face = pressed ? p.pressedButton : p.button;
        border = p.line;
        text = p.text;
    }
    paintRounded(d->hDC, d->rcItem, S(9), face, border);
    RECT r = d->rcItem;
    if (pressed) OffsetRect(&r, 1, 1);
    SetTextColor(d->hDC, text);
    SetBkMode(d->hDC, TRANSPARENT);
    std::wstring label = val(d->hwndItem);
    DrawTextW(d->hDC, label.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
}

static void drawComboItem(const DRAWITEMSTRUCT* d) {
    const Palette& p = palette();
    bool selected = d->itemState & ODS_SELECTED;
    HBRUSH fill = CreateSolidBrush(selected ? p.accent : p.field);
    FillRect(d->hDC, &d->rcItem, fill);
    DeleteObject(fill);
    SetTextColor(d->hDC, selected ? p.accentText : p.text);
    SetBkMode(d->hDC, TRANSPARENT);
    RECT r = d->rcItem;
    if (d->itemID != static_cast<UINT>(-1)) {
        LRESULT length = SendMessageW(d->hwndItem, CB_GETLBTEXTLEN, d->itemID, 0);
        if (length >= 0 && length < 4096) {
            std::wstring text(static_cast<size_t>(length) + 1, L'\0');
            SendMessageW(d->hwndItem, CB_GETLBTEXT, d->itemID, reinterpret_cast<LPARAM>(text.data()));
            text.resize(wcslen(text.c_str()));
            r.left += S(8);
            r.right -= S(4);
            DrawTextW(d->hDC, text.c_str(), -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
    }
    if (d->itemState & ODS_FOCUS) DrawFocusRect(d->hDC, &r);
}

bool drawControl(const DRAWITEMSTRUCT* d) {
    if (!d) return false;
    if (d->CtlType == ODT_COMBOBOX) {
        drawComboItem(d);
        return true;
    }
    if (d->CtlType != ODT_BUTTON) return false;
    bool pressed = d->itemState & ODS_SELECTED;
    bool disabled = d->itemState & ODS_DISABLED;
    if (isNavigation(static_cast<int>(d->CtlID)))
        drawNavigation(d, pressed);
    else
        drawButton(d, pressed, disabled);
    if (d->itemState & ODS_FOCUS) {
        RECT focus = d->rcItem;
        InflateRect(&focus, -S(4), -S(4));
        DrawFocusRect(d->hDC, &focus);
    }
    return true;
}

HBRUSH controlColor(UINT msg, HDC dc, HWND control) {
    const Palette& p = palette();
    SetTextColor(dc, p.text);
    bool field = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
    if (!field && control) {
        wchar_t cls[33] = {};
        GetClassNameW(control, cls, 33);
        field = !lstrcmpiW(cls, L"COMBOBOX") || !lstrcmpiW(cls, L"EDIT");
    }
    SetBkColor(dc, field ? p.field : p.background);
    HBRUSH brush = field ? fieldBrush : backgroundBrush;
    return brush ? brush : GetSysColorBrush(COLOR_WINDOW);
}

bool themedControlMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (msg) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        result = reinterpret_cast<LRESULT>(
            controlColor(msg, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
        return true;
    case WM_DRAWITEM:
        if (!drawControl(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) return false;
        result = TRUE;
        return true;
    }
    return false;
}

void fillBackground(HWND w, HDC dc) {
    RECT r;
    GetClientRect(w, &r);
    FillRect(dc, &r, backgroundBrush ? backgroundBrush : GetSysColorBrush(COLOR_WINDOW));
}

// ---- Text, paths and messages ---------------------------------------------------------------

std::string utf8(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring fromUtf8(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > INT_MAX) throw std::runtime_error("Invalid UTF-8");
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("Invalid UTF-8");
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring join(const std::wstring& folder, const std::wstring& name, wchar_t separator) {
    // A name that brings its own leading separator gets no second one after a bare folder.
    if (folder.empty() || folder.back() == separator || (!name.empty() && name.front() == separator))
        return folder + name;
    return folder + separator + name;
}

std::wstring fileNameOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool hasLineBreak(const std::wstring& text) { return text.find_first_of(L"\r\n") != std::wstring::npos; }

std::wstring newGuidText() {
    GUID guid;
    wchar_t text[40] = {};
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 40) != 39) return {};
    return text;
}

std::wstring val(HWND w) {
    int length = GetWindowTextLengthW(w);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(w, text.data(), length + 1);
    text.resize(wcslen(text.c_str()));
    return text;
}

void error(const std::wstring& text, HWND owner) {
    MessageBoxW(owner ? owner : mainWnd, text.c_str(), L"OrvaneShot", MB_OK | MB_ICONERROR);
}

bool openClipboardForCopy() {
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (OpenClipboard(mainWnd)) return true;
        Sleep(20);
    }
    return false;
}

bool copyText(const std::wstring& text) {
    if (!openClipboardForCopy()) return false;
    EmptyClipboard();
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    bool ok = false;
    if (memory) {
        if (void* p = GlobalLock(memory)) {
            memcpy(p, text.c_str(), bytes);
            GlobalUnlock(memory);
            ok = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
        }
        if (!ok) GlobalFree(memory);
    }
    CloseClipboard();
    return ok;
}

// ---- Sound and version ----------------------------------------------------------------------

// Extracts the notification sound to the temporary folder once; an existing file is kept as it is.
static bool extractSound(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!res) return false;
    HGLOBAL loaded = LoadResource(nullptr, res);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    DWORD size = SizeofResource(nullptr, res);
    if (!data || size == 0) return false;
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    // A cut-off file would be taken as the sound at every later capture.
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

void playDone() {
    wchar_t temp[MAX_PATH];
    if (!s.sound) return;
    // A temporary folder longer than the buffer is reported by its needed size, with nothing written.
    DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring path = join(temp, L"OrvaneShot-notification.mp3", L'\\');
    if (!extractSound(path)) return;
    mciSendStringW(L"close OrvaneShotDone", nullptr, 0, nullptr);
    std::wstring open = L"open \"" + path + L"\" type mpegvideo alias OrvaneShotDone";
    if (mciSendStringW(open.c_str(), nullptr, 0, nullptr) != 0) return;
    mciSendStringW(L"play OrvaneShotDone from 0", nullptr, 0, nullptr);
}

void fileVersion(const std::wstring& path, int& major, int& minor, int& patch) {
    major = 1, minor = 0, patch = 60;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return;
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return;
    major = HIWORD(fixed->dwFileVersionMS);
    minor = LOWORD(fixed->dwFileVersionMS);
    patch = HIWORD(fixed->dwFileVersionLS);
}

void installedVersion(int& major, int& minor, int& patch) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        major = 1, minor = 0, patch = 60;
        return;
    }
    fileVersion(path, major, minor, patch);
}
