#include "hotkeyswindow.h"

#include "core/helpers.h"
#include "core/hotkeys.h"

#include <algorithm>

// ---- State ----------------------------------------------------------------------------------

std::vector<HotkeyAction> hkDraft;
int hkSelected = -1;
uint16_t hkCaptured = 0;
bool hkLoading = false;
std::wstring hkStatus;

// The subclassed controls' own procedures, for everything the window does not handle itself.
static WNDPROC hkListOriginal, shortcutOriginal;

// ---- The rules without a window -------------------------------------------------------------

static const wchar_t* const LinkNeedsUrl = L"Copy link needs upload enabled and a public base URL in settings.";

std::wstring hkEntryProblem(const HotkeyAction& entry, int selected, const std::vector<HotkeyAction>& draft,
                            const Settings& settings) {
    bool link = entry.clipboard == ClipboardLink;
    bool ftpWithoutUrl = settings.upload_method == ProviderFtp && settings.url.empty();
    if (entry.mode != ModeHistory && !entry.local) {
        if (entry.upload) {
            if (link && ftpWithoutUrl) return LinkNeedsUrl;
        } else if (entry.clipboard != ClipboardImage) {
            return L"A capture hotkey needs at least one output: save locally, upload, or copy the image.";
        }
    } else if (link) {
        if (entry.upload) {
            if (ftpWithoutUrl) return LinkNeedsUrl;
        } else {
            return settings.upload_method != ProviderFtp ? L"Copy link needs upload enabled." : LinkNeedsUrl;
        }
    }
    for (size_t i = 0; i < draft.size(); ++i)
        if (static_cast<int>(i) != selected && draft[i].key == entry.key)
            return L"That shortcut is already used by another entry.";
    bool isNew = selected < 0 || static_cast<size_t>(selected) >= draft.size();
    if (isNew && draft.size() >= MaxHotkeys) return L"Use at most 32 hotkeys.";
    return {};
}

uint16_t hkWordFor(unsigned vk, bool shift, bool ctrl, bool alt) {
    uint16_t modifiers = (shift ? 0x100 : 0) | (ctrl ? 0x200 : 0) | (alt ? 0x400 : 0);
    if (modifiers == 0) return 0;
    return static_cast<uint16_t>((vk & 0xFF) | modifiers);
}

static const wchar_t* actionName(int mode) {
    switch (mode) {
    case ModeRegion: return L"Capture region";
    case ModeFullScreen: return L"Capture full screen";
    case ModeWindow: return L"Capture window (click it)";
    default: return L"Open history";
    }
}

std::wstring hkActionText(const HotkeyAction& entry) {
    return hkDescribe(entry.key) + L"   \u2022   " + actionName(entry.mode);
}

std::wstring hkOutputsText(const HotkeyAction& entry) {
    if (entry.mode == ModeHistory) return L"Opens the screenshot history window";
    std::vector<std::wstring> outputs;
    if (entry.local) outputs.push_back(L"Save");
    if (entry.upload) outputs.push_back(L"Upload");
    if (entry.clipboard == ClipboardImage) outputs.push_back(L"Copy image");
    if (entry.clipboard == ClipboardLink) outputs.push_back(L"Copy link");
    std::wstring text;
    for (const std::wstring& o : outputs) text += (text.empty() ? L"" : L" + ") + o;
    if (text.empty()) text = L"No output";
    return text + (entry.edit ? L"   \u2022   Edit before saving" : L"   \u2022   Save immediately");
}

// ---- The form -------------------------------------------------------------------------------

static HWND item(HWND w, int id) { return GetDlgItem(w, id); }
static bool checked(HWND w, int id) { return SendDlgItemMessageW(w, id, BM_GETCHECK, 0, 0) == BST_CHECKED; }
static void setChecked(HWND w, int id, bool on) {
    SendDlgItemMessageW(w, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
static int selection(HWND w, int id) { return static_cast<int>(SendDlgItemMessageW(w, id, CB_GETCURSEL, 0, 0)); }
static void select(HWND w, int id, int index) {
    SendDlgItemMessageW(w, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}
static void redraw(HWND w) { InvalidateRect(w, nullptr, TRUE); }

void hkClearEditor(HWND w) {
    hkLoading = true;
    hkCaptured = 0;
    SetWindowTextW(item(w, IdHkShortcut), HkShortcutPrompt);
    select(w, IdHkAction, ModeRegion);
    setChecked(w, IdHkLocal, true);
    setChecked(w, IdHkUpload, false);
    select(w, IdHkClipboard, ClipboardImage);
    setChecked(w, IdHkEdit, true);
    EnableWindow(item(w, IdHkEdit), TRUE);
    hkLoading = false;
}

void hkRefresh(HWND w) {
    HWND list = item(w, IdHkList);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const HotkeyAction& entry : hkDraft)
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(hkDescribe(entry.key).c_str()));
    if (hkSelected >= 0 && static_cast<size_t>(hkSelected) < hkDraft.size())
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(hkSelected), 0);
    InvalidateRect(list, nullptr, TRUE);
}

// The form as an entry; the box selections are held to their ranges.
static HotkeyAction formEntry(HWND w) {
    HotkeyAction entry;
    entry.key = hkCaptured;
    entry.mode = std::clamp(selection(w, IdHkAction), 0, 3);
    entry.local = checked(w, IdHkLocal);
    entry.upload = checked(w, IdHkUpload);
    entry.clipboard = std::clamp(selection(w, IdHkClipboard), 0, 2);
    entry.edit = checked(w, IdHkEdit);
    return entry;
}

// Whether Windows holds every shortcut of the list. The list that start-up could not register is
// accepted again unchanged without registering it, so that saving and hiding go on; here that would
// tell the user the shortcuts work while none does.
static bool registeredWhole(const std::vector<HotkeyAction>& list) {
    auto words = std::count_if(list.begin(), list.end(), [](const HotkeyAction& h) { return h.key != 0; });
    return registeredIds.size() == static_cast<size_t>(words);
}

void hkAutoApply(HWND w) {
    if (hkLoading) return;
    if (hkCaptured == 0) {
        hkStatus = L"Press a shortcut in the box above first.";
        redraw(w);
        return;
    }
    HotkeyAction entry = formEntry(w);
    std::wstring problem = hkEntryProblem(entry, hkSelected, hkDraft, s);
    if (!problem.empty()) {
        hkStatus = problem;
        redraw(w);
        return;
    }
    bool isNew = hkSelected < 0 || static_cast<size_t>(hkSelected) >= hkDraft.size();
    std::vector<HotkeyAction> list = hkDraft;
    if (isNew)
        list.push_back(entry);
    else
        list[static_cast<size_t>(hkSelected)] = entry;
    if (!registerHotkey(list) || !registeredWhole(list)) {
        hkStatus = L"Windows would not register that shortcut. Try another combination.";
    } else {
        if (isNew) hkSelected = static_cast<int>(hkDraft.size());
        hkDraft = std::move(list);
        hkStatus = persist() ? L"Saved automatically." : L"Applied, but OrvaneShot.json could not be saved.";
        // The entry is live either way, so the list shows it even when the file could not be written.
        hkRefresh(w);
    }
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_NOERASE);
}

void hkRemoveSelected(HWND w, int index) {
    if (index < 0 || static_cast<size_t>(index) >= hkDraft.size()) {
        hkStatus = L"Select a hotkey to remove.";
        redraw(w);
        return;
    }
    std::vector<HotkeyAction> list = hkDraft;
    list.erase(list.begin() + index);
    if (!registerHotkey(list)) {
        hkStatus = L"The hotkey could not be removed because the other shortcuts could not be re-registered.";
    } else {
        hkDraft = std::move(list);
        hkSelected = -1;
        hkClearEditor(w);
        hkRefresh(w);
        hkStatus = persist() ? L"Hotkey removed. Changes save automatically."
                             : L"Removed, but OrvaneShot.json could not be saved.";
    }
    redraw(w);
}

// Puts a word into the box and applies it.
static void takeShortcut(HWND box, uint16_t word) {
    HWND w = GetParent(box);
    hkCaptured = word;
    SetWindowTextW(box, hkDescribe(word).c_str());
    hkAutoApply(w);
}

bool hkTakeHotkey(WPARAM id) {
    if (!hotkeysWnd || ftpWnd || GetForegroundWindow() != hotkeysWnd) return false;
    HWND box = item(hotkeysWnd, IdHkShortcut);
    if (!box || GetFocus() != box) return false;
    size_t index = id == 0 ? 0 : static_cast<size_t>(id) - 1;
    if (index >= hotkeys.size() || hotkeys[index].key == 0) return false;
    takeShortcut(box, hotkeys[index].key);
    return true;
}

// ---- The shortcut box -----------------------------------------------------------------------

static bool down(int vk) { return GetKeyState(vk) < 0; }
// A key released together with Print Screen may already be up in the queue's state.
static bool heldAtRelease(int vk) { return down(vk) || GetAsyncKeyState(vk) < 0; }

static void clearShortcut(HWND box) {
    HWND w = GetParent(box);
    hkCaptured = 0;
    SetWindowTextW(box, HkShortcutPrompt);
    hkStatus = L"Press a shortcut for this entry.";
    redraw(w);
}

static bool modifierKey(WPARAM vk) {
    switch (vk) {
    case VK_LWIN:
    case VK_RWIN:
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_CAPITAL: return true;
    }
    return false;
}

static void takeKey(HWND box, WPARAM vk, bool shift, bool ctrl, bool alt) {
    uint16_t word = hkWordFor(static_cast<unsigned>(vk), shift, ctrl, alt);
    if (word == 0) {
        error(L"Add Ctrl, Shift or Alt to the shortcut.", box);
        return;
    }
    takeShortcut(box, word);
}

// Returns true when the key was handled here.
static bool onShortcutKeyDown(HWND box, WPARAM vk) {
    if (vk == VK_DELETE || vk == VK_BACK) {
        clearShortcut(box);
        return true;
    }
    if (modifierKey(vk)) return true;
    if (vk == VK_TAB || vk == VK_RETURN || vk == VK_ESCAPE) return false;
    // Alt+F4 closes the window here as everywhere else: taken as a shortcut, it would stop closing any
    // window on the desktop.
    if (vk == VK_F4 && down(VK_MENU) && !down(VK_CONTROL) && !down(VK_SHIFT)) return false;
    // Windows delivers Print Screen to windows on release only; where its press arrives too, waiting
    // for the release keeps one key stroke to one shortcut.
    if (vk == VK_SNAPSHOT) return true;
    takeKey(box, vk, down(VK_SHIFT), down(VK_CONTROL), down(VK_MENU));
    return true;
}

static bool onShortcutKeyUp(HWND box, WPARAM vk) {
    if (vk != VK_SNAPSHOT) return false;
    takeKey(box, vk, heldAtRelease(VK_SHIFT), heldAtRelease(VK_CONTROL), heldAtRelease(VK_MENU));
    return true;
}

LRESULT CALLBACK shortcutProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (onShortcutKeyDown(w, wParam)) return 0;
        break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        if (onShortcutKeyUp(w, wParam)) return 0;
        break;
    }
    return CallWindowProcW(shortcutOriginal, w, msg, wParam, lParam);
}

LRESULT CALLBACK hkListProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_KEYDOWN && wParam == VK_DELETE) {
        hkRemoveSelected(GetParent(w), static_cast<int>(SendMessageW(w, LB_GETCURSEL, 0, 0)));
        return 0;
    }
    return CallWindowProcW(hkListOriginal, w, msg, wParam, lParam);
}

// ---- Opening --------------------------------------------------------------------------------

void openHotkeys() {
    if (hotkeysWnd) {
        SetForegroundWindow(hotkeysWnd);
        return;
    }
    hkDraft = hotkeys;
    hkSelected = -1;
    hkStatus = L"Select a hotkey to edit it, or add a new one. Changes save automatically.";
    HWND w = CreateWindowExW(0, L"OrvaneHotkeys", L"OrvaneShot - Hotkeys",
                             WS_VISIBLE | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                             S(1000), S(760), mainWnd, nullptr, inst, nullptr);
    if (!w) return;
    hotkeysWnd = w;
    hkClearEditor(w);
    hkRefresh(w);
    SetForegroundWindow(w);
    SetFocus(item(w, IdHkShortcut));
}

// ---- Layout ---------------------------------------------------------------------------------

static HWND combo(HWND w, int id, std::initializer_list<const wchar_t*> items, int selected, int y, int height) {
    HWND c = child(w, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, 612, y, 344, height, id);
    for (const wchar_t* text : items) SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    SendMessageW(c, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    return c;
}

static void checkBox(HWND w, int id, const wchar_t* text, int y, bool on) {
    HWND c = child(w, L"BUTTON", text, BS_AUTOCHECKBOX, 612, y, 344, 22, id);
    SendMessageW(c, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

static void onHotkeysCreate(HWND w) {
    setTitleTheme(w);
    child(w, L"BUTTON", L"Add new", BS_PUSHBUTTON, 786, 22, 190, 34, IdHkAdd);
    HWND list = child(w, L"LISTBOX", L"",
                      LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER,
                      24, 120, 556, 368, IdHkList, WS_EX_CLIENTEDGE);
    hkListOriginal = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&hkListProc)));
    child(w, L"BUTTON", L"Remove selected", BS_PUSHBUTTON, 24, 500, 180, 32, IdHkRemove);
    HWND box = child(w, L"EDIT", HkShortcutPrompt, ES_READONLY | ES_CENTER | WS_BORDER, 612, 118, 344, 32, IdHkShortcut,
                     WS_EX_CLIENTEDGE);
    shortcutOriginal = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&shortcutProc)));
    combo(w, IdHkAction, {L"Capture region", L"Capture full screen", L"Capture window (click it)", L"Open history"}, 0,
          188, 180);
    checkBox(w, IdHkLocal, L"Save locally", 256, true);
    checkBox(w, IdHkUpload, L"Upload image", 280, false);
    combo(w, IdHkClipboard, {L"Do nothing", L"Copy image", L"Copy uploaded link"}, ClipboardImage, 336, 140);
    checkBox(w, IdHkEdit, L"Edit before saving", 380, true);
}

// ---- Painting -------------------------------------------------------------------------------

static void drawLine(HDC dc, HFONT font, COLORREF color, const std::wstring& text, RECT r, UINT flags) {
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(dc, color);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
    SelectObject(dc, old);
}

static RECT scaled(int left, int top, int right, int bottom) { return RECT{S(left), S(top), S(right), S(bottom)}; }

static const wchar_t HelpText[] =
    L"Select a hotkey to edit it. Add new clears the form and saves the entry as soon as you press a shortcut; then "
    L"adjust its action and outputs. Press Delete or Remove to delete the selected entry. Shortcuts need Ctrl, Shift "
    L"or Alt and must be unique; Backspace clears the shortcut box. Clear Edit before saving to capture and save, "
    L"upload or copy immediately. The upload result window only opens when this hotkey has Upload image enabled.";
static const wchar_t PrintScreenText[] =
    L"Print Screen: if Windows opens Snipping Tool when you press it, turn off Settings > Accessibility > Keyboard > "
    L"Use the Print Screen key to open Snipping Tool, or choose another shortcut.";

static void paintHotkeys(HWND w, HDC dc) {
    const Palette& p = palette();
    fillBackground(w, dc);
    SetBkMode(dc, TRANSPARENT);
    const UINT line = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
    drawLine(dc, titleFont, p.text, L"Hotkeys & actions", scaled(24, 16, 700, 52), line);
    drawLine(dc, smallFont, p.mutedText, L"Changes save automatically and take effect immediately.",
             scaled(24, 52, 760, 74), line | DT_END_ELLIPSIS);
    HPEN pen = CreatePen(PS_SOLID, 1, p.line);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    MoveToEx(dc, S(24), S(86), nullptr);
    LineTo(dc, S(976), S(86));
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    struct Section {
        const wchar_t* text;
        int x, y, width;
    } sections[] = {{L"Your hotkeys", 24, 96, 360}, {L"Shortcut", 612, 94, 200}, {L"Action", 612, 166, 200},
                    {L"Outputs", 612, 234, 200},    {L"Clipboard", 612, 314, 200}};
    for (const Section& sec : sections)
        drawLine(dc, sectionFont, p.text, sec.text, scaled(sec.x, sec.y, sec.x + sec.width, sec.y + 22),
                 DT_SINGLELINE | DT_NOPREFIX);
    const UINT wrap = DT_WORDBREAK | DT_NOPREFIX;
    drawLine(dc, smallFont, p.mutedText, hkStatus, scaled(612, 414, 956, 470), wrap);
    drawLine(dc, smallFont, p.mutedText, HelpText, scaled(24, 556, 956, 636), wrap);
    drawLine(dc, smallFont, p.mutedText, PrintScreenText, scaled(24, 640, 956, 704), wrap);
}

static void drawListItem(const DRAWITEMSTRUCT* d) {
    const Palette& p = palette();
    bool selected = (d->itemState & ODS_SELECTED) != 0;
    HBRUSH fill = CreateSolidBrush(selected ? p.accent : p.card);
    FillRect(d->hDC, &d->rcItem, fill);
    DeleteObject(fill);
    if (d->itemID == static_cast<UINT>(-1) || d->itemID >= hkDraft.size()) return;
    const HotkeyAction& entry = hkDraft[d->itemID];
    SetBkMode(d->hDC, TRANSPARENT);
    const UINT line = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
    const RECT& r = d->rcItem;
    drawLine(d->hDC, uiFont, selected ? p.accentText : p.text, hkActionText(entry),
             RECT{r.left + S(12), r.top + S(6), r.right - S(12), r.top + S(28)}, line);
    drawLine(d->hDC, smallFont, selected ? RGB(224, 231, 255) : p.mutedText, hkOutputsText(entry),
             RECT{r.left + S(12), r.top + S(27), r.right - S(12), r.bottom - S(5)}, line);
    if (d->itemState & ODS_FOCUS) {
        RECT focus = r;
        InflateRect(&focus, -S(3), -S(3));
        DrawFocusRect(d->hDC, &focus);
    }
}

static LRESULT onHotkeysPaint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    paintHotkeys(w, dc);
    EndPaint(w, &ps);
    return 0;
}

// The hotkey list's items are this window's own; the theme draws every other item.
static bool onHotkeysDrawItem(const DRAWITEMSTRUCT* d) {
    if (!d || d->CtlType != ODT_LISTBOX || d->CtlID != IdHkList) return false;
    drawListItem(d);
    return true;
}

static LRESULT onHotkeysMeasure(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
    if (m->CtlType == ODT_LISTBOX && m->CtlID == IdHkList) {
        m->itemHeight = S(50);
        return TRUE;
    }
    if (m->CtlType == ODT_COMBOBOX) {
        m->itemHeight = S(24);
        return TRUE;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

// ---- Commands -------------------------------------------------------------------------------

static void onListSelection(HWND w, int index) {
    if (index < 0 || static_cast<size_t>(index) >= hkDraft.size()) return;
    const HotkeyAction& entry = hkDraft[static_cast<size_t>(index)];
    hkLoading = true;
    hkSelected = index;
    hkCaptured = entry.key;
    SetWindowTextW(item(w, IdHkShortcut), hkDescribe(entry.key).c_str());
    select(w, IdHkAction, entry.mode);
    select(w, IdHkClipboard, entry.clipboard);
    setChecked(w, IdHkLocal, entry.local);
    setChecked(w, IdHkUpload, entry.upload);
    setChecked(w, IdHkEdit, entry.edit);
    EnableWindow(item(w, IdHkEdit), entry.mode != ModeHistory);
    hkLoading = false;
    hkStatus = L"Editing " + hkDescribe(entry.key) + L". Changes save automatically.";
    redraw(w);
}

static void onAddNew(HWND w) {
    hkSelected = -1;
    hkClearEditor(w);
    SendDlgItemMessageW(w, IdHkList, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    hkStatus = L"New hotkey: press a shortcut and it saves itself.";
    redraw(w);
    SetFocus(item(w, IdHkShortcut));
}

static LRESULT onHotkeysCommand(HWND w, WORD id, WORD code) {
    int listed = static_cast<int>(SendDlgItemMessageW(w, IdHkList, LB_GETCURSEL, 0, 0));
    switch (id) {
    case IdHkList:
        if (code == LBN_SELCHANGE) onListSelection(w, listed);
        break;
    case IdHkAction:
        if (code == CBN_SELCHANGE) {
            EnableWindow(item(w, IdHkEdit), selection(w, IdHkAction) != ModeHistory);
            hkAutoApply(w);
        }
        break;
    case IdHkLocal:
    case IdHkUpload:
    case IdHkEdit:
        if (code == BN_CLICKED) hkAutoApply(w);
        break;
    case IdHkClipboard:
        if (code == CBN_SELCHANGE) hkAutoApply(w);
        break;
    case IdHkAdd: onAddNew(w); break;
    case IdHkRemove: hkRemoveSelected(w, listed); break;
    }
    return 0;
}

// ---- Procedure ------------------------------------------------------------------------------

LRESULT CALLBACK hotkeysProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: onHotkeysCreate(w); return 0;
    case WM_DESTROY:
        if (hotkeysWnd == w) hotkeysWnd = nullptr;
        return 0;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_ERASEBKGND: fillBackground(w, reinterpret_cast<HDC>(wParam)); return 1;
    case WM_PAINT: return onHotkeysPaint(w);
    case WM_DRAWITEM:
        if (onHotkeysDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) return TRUE;
        break;
    case WM_MEASUREITEM: return onHotkeysMeasure(w, msg, wParam, lParam);
    case WM_COMMAND: return onHotkeysCommand(w, LOWORD(wParam), HIWORD(wParam));
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
