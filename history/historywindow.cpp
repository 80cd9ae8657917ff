#include "history/historywindow.h"

#include "core/helpers.h"
#include "history/bulk.h"
#include "history/entries.h"
#include "history/remotedelete.h"
#include "output/images.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>

// ---- Window state ---------------------------------------------------------------------------

int historyDetailShown = -2;
int historyBulkShown = -1;

// ---- Colours of the cards and the list ------------------------------------------------------

struct HistoryColors {
    COLORREF card, border, previewBox, heading, secondary, list;
};

static HistoryColors historyColors() {
    if (darkTheme)
        return {RGB(39, 43, 51),    RGB(60, 67, 79),    RGB(44, 48, 57),
                RGB(232, 236, 244), RGB(150, 159, 174), RGB(33, 36, 43)};
    return {RGB(255, 255, 255), RGB(215, 220, 228), RGB(255, 255, 255),
            RGB(27, 32, 41),    RGB(94, 103, 119),  RGB(249, 250, 252)};
}

void applyHistoryListTheme(HWND list) {
    const HistoryColors c = historyColors();
    SendMessageW(list, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(c.list));
    SendMessageW(list, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(c.list));
    SendMessageW(list, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(c.heading));
}

// ---- Pure helpers ---------------------------------------------------------------------------

std::wstring historySizeText(uint64_t bytes) {
    if (bytes < 1024) return std::to_wstring(bytes) + L" B";
    struct Unit {
        uint64_t size, below;
        const wchar_t* name;
    };
    static const Unit units[] = {{1024ull, 1048576ull, L" KB"}, {1048576ull, 1073741824ull, L" MB"}};
    wchar_t text[64];
    for (const Unit& u : units) {
        if (bytes < u.below) {
            swprintf(text, 64, L"%.1f%ls", static_cast<double>(bytes) / static_cast<double>(u.size), u.name);
            return text;
        }
    }
    swprintf(text, 64, L"%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

RECT historyDetailRect() { return {S(616), S(68), S(948), S(524)}; }
RECT historyBulkRect() { return {S(16), S(536), S(948), S(614)}; }

// ---- Selection ------------------------------------------------------------------------------

static HWND historyList() { return historyWnd ? GetDlgItem(historyWnd, IdHistoryList) : nullptr; }

static int itemIndex(HWND list, int item) {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = item;
    if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return -1;
    return historyItemIndex(it.lParam);
}

static int nextItem(HWND list, int from, UINT flags) {
    return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(from), flags));
}

int selectedHistory() {
    HWND list = historyList();
    if (!list) return -1;
    int item = nextItem(list, -1, LVNI_FOCUSED);
    if (item < 0 || !(SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_SELECTED) & LVIS_SELECTED))
        item = nextItem(list, -1, LVNI_SELECTED);
    return item < 0 ? -1 : itemIndex(list, item);
}

std::vector<std::wstring> selectedHistoryIds() {
    std::vector<std::wstring> ids;
    HWND list = historyList();
    if (!list) return ids;
    for (int item = -1; (item = nextItem(list, item, LVNI_SELECTED)) != -1;) {
        int index = itemIndex(list, item);
        if (index >= 0) ids.push_back(history[static_cast<size_t>(index)].id);
    }
    return ids;
}

void updateHistoryBulkLabels() {
    HWND list = historyList();
    if (!list) return;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
    if (count >= 2 && count != historyBulkShown) {
        historyBulkShown = count;
        SetDlgItemTextW(historyWnd, IdHistoryBulkLocal, L"Delete selected local");
        SetDlgItemTextW(historyWnd, IdHistoryBulkRemote, L"Delete selected remote");
        SetDlgItemTextW(historyWnd, IdHistoryBulkBoth, L"Delete selected both");
        SetDlgItemTextW(historyWnd, IdHistoryBulkCaption, (std::to_wstring(count) + L" selected").c_str());
    } else if (count < 2 && historyBulkShown != 0) {
        historyBulkShown = 0;
        SetDlgItemTextW(historyWnd, IdHistoryBulkLocal, L"Delete all local");
        SetDlgItemTextW(historyWnd, IdHistoryBulkRemote, L"Delete all remote");
        SetDlgItemTextW(historyWnd, IdHistoryBulkBoth, L"Delete both");
        SetDlgItemTextW(historyWnd, IdHistoryBulkCaption, L"Bulk delete");
    }
}

// ---- The image of an entry ------------------------------------------------------------------

static bool exists(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The preview, or the saved file when the preview is gone; empty when there is neither path.
static std::wstring imageOf(const HistoryEntry& e) {
    std::wstring preview = previewPath(e);
    return exists(preview) ? preview : e.local_path;
}

void historyOpenImage(HWND owner, int index) {
    if (index < 0 || static_cast<size_t>(index) >= history.size()) return;
    const std::wstring path = imageOf(history[static_cast<size_t>(index)]);
    if (path.empty() ||
        reinterpret_cast<INT_PTR>(ShellExecuteW(owner, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) <= 32)
        error(L"The screenshot image could not be opened.", owner);
}

static void copyHistoryImage(HWND w, const HistoryEntry& e) {
    const std::wstring path = imageOf(e);
    bool copied = false;
    if (!path.empty()) {
        Gdiplus::Bitmap image(path.c_str());
        copied = image.GetLastStatus() == Gdiplus::Ok && image.GetWidth() != 0 && copyImage(&image);
    }
    if (!copied) error(L"The screenshot image is missing or could not be copied.", w);
}

static void copyHistoryLink(HWND w, const HistoryEntry& e) {
    if (e.url.empty())
        error(L"This screenshot has no uploaded link.", w);
    else if (!copyText(e.url))
        error(L"Could not copy the link.", w);
}

// ---- Bulk deletion of local files -----------------------------------------------------------

void deleteHistoryLocalBulk(const std::vector<std::wstring>& ids) {
    if (historyBulkRunning) {
        error(L"A remote deletion is already running. Wait for it to finish.", historyWnd);
        return;
    }
    const bool all = ids.empty();
    std::vector<std::wstring> chosen;
    for (const HistoryEntry& e : history)
        if (inBulkScope(e.id, ids) && !e.pending && !e.local_path.empty()) chosen.push_back(e.id);
    if (chosen.empty()) {
        error(all ? L"There are no saved local image files to delete."
                  : L"None of the selected screenshots has a saved local image file.",
              historyWnd);
        return;
    }
    const std::wstring n = std::to_wstring(chosen.size());
    std::wstring text = all ? L"Delete " + n + L" saved local image file(s)?"
                            : L"Delete local files for " + n + L" selected screenshot(s)?";
    text += L" Entries with no remaining uploaded copy will be removed from history, including their previews. "
            L"Uploaded copies will stay.";
    if (!all) text += L" Other screenshots are not touched.";
    text += L" This cannot be undone.";
    const wchar_t* caption = all ? L"Delete all local images" : L"Delete selected local images";
    if (MessageBoxW(historyWnd, text.c_str(), caption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) return;
    deleteLocalIds(chosen, L"Uploaded copies were kept where present.");
}

// One selected item does not narrow a bulk command: its captions speak of all entries then.
static std::vector<std::wstring> bulkIds() {
    std::vector<std::wstring> ids = selectedHistoryIds();
    if (ids.size() == 1) ids.clear();
    return ids;
}

// ---- Context menus --------------------------------------------------------------------------

HMENU historyEntryMenu(int index) {
    HMENU menu = CreatePopupMenu();
    if (!menu || index < 0 || static_cast<size_t>(index) >= history.size()) return menu;
    const HistoryEntry& e = history[static_cast<size_t>(index)];
    const UINT image = exists(previewPath(e)) || exists(e.local_path) ? MF_ENABLED : MF_GRAYED;
    AppendMenuW(menu, MF_STRING | (e.url.empty() ? MF_GRAYED : MF_ENABLED), IdHistoryCopyLink, L"Copy link");
    AppendMenuW(menu, MF_STRING | image, IdHistoryCopyImage, L"Copy image");
    AppendMenuW(menu, MF_STRING | image, IdHistoryOpenImage, L"Open image");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | (e.pending ? MF_GRAYED : MF_ENABLED), IdHistoryDeleteEverywhere,
                L"Delete everywhere");
    return menu;
}

HMENU historyBulkMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return menu;
    // Counted over what the command would act on: one selected item stands for every entry, so a
    // lone entry without copies must not grey "Delete all ..." while other entries have some.
    const std::vector<std::wstring> ids = bulkIds();
    size_t local = 0, remote = 0;
    for (const HistoryEntry& e : history) {
        if (!inBulkScope(e.id, ids)) continue;
        local += !e.local_path.empty();
        remote += !e.remote_path.empty() || !e.cloud_public_id.empty();
    }
    const bool selection = ids.size() > 1;
    auto state = [](bool greyed) { return MF_STRING | (greyed ? MF_GRAYED : MF_ENABLED); };
    AppendMenuW(menu, state(local == 0), IdHistoryBulkLocal,
                selection ? L"Delete selected local images" : L"Delete all local images");
    AppendMenuW(menu, state(remote == 0), IdHistoryBulkRemote,
                selection ? L"Delete selected remote images" : L"Delete all remote images");
    AppendMenuW(menu, state(local == 0 && remote == 0), IdHistoryBulkBoth,
                selection ? L"Delete both copies for selection" : L"Delete both copies");
    return menu;
}

static void trackMenu(HWND w, HMENU menu) {
    if (!menu) return;
    POINT at;
    GetCursorPos(&at);
    SetForegroundWindow(w);
    const UINT chosen =
        static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, w, nullptr));
    DestroyMenu(menu);
    if (chosen != 0) PostMessageW(w, WM_COMMAND, chosen, 0);
}

static void onRightClick(HWND w, HWND list, int item) {
    if (item < 0) {
        trackMenu(w, historyBulkMenu());
        return;
    }
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = item;
    if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) {
        trackMenu(w, historyBulkMenu());
        return;
    }
    if (!(SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_SELECTED) & LVIS_SELECTED)) {
        LVITEMW none{};
        none.stateMask = LVIS_SELECTED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    }
    LVITEMW state{};
    state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&state));
    SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), FALSE);
    const int index = historyItemIndex(it.lParam);
    trackMenu(w, index >= 0 ? historyEntryMenu(index) : historyBulkMenu());
}

// ---- Creation -------------------------------------------------------------------------------

static void onCreate(HWND w) {
    historyDetailShown = -2;
    historyBulkShown = -1;
    setTitleTheme(w);
    setControlFont(child(w, L"STATIC", L"Screenshots and uploads", 0, 16, 12, 500, 28, -1), sectionFont);
    setControlFont(child(w, L"STATIC", L"No screenshots yet.", 0, 16, 40, 500, 18, IdHistoryCount), smallFont);
    setControlFont(child(w, L"STATIC", L"Sort", 0, 720, 18, 38, 22, -1), smallFont);
    HWND sort = child(w, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, 760, 14, 188, 180, IdHistorySort);
    for (const wchar_t* item : {L"Newest first", L"Oldest first", L"Largest first", L"Smallest first"})
        SendMessageW(sort, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    SendMessageW(sort, CB_SETCURSEL, static_cast<WPARAM>(std::clamp(historySort, 0, 3)), 0);
    HWND list = child(w, WC_LISTVIEWW, L"", LVS_ICON | LVS_SHOWSELALWAYS | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 16, 68,
                      588, 456, IdHistoryList, WS_EX_CLIENTEDGE);
    SendMessageW(
        list, WM_SETFONT,
        reinterpret_cast<WPARAM>(smallFont ? static_cast<HGDIOBJ>(smallFont) : GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP,
                 LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP);
    applyHistoryListTheme(list);
    SendMessageW(list, LVM_SETICONSPACING, 0, MAKELPARAM(S(188), S(154)));
    child(w, L"BUTTON", L"Copy link", BS_PUSHBUTTON, 632, 430, 145, 30, IdHistoryCopyLink);
    child(w, L"BUTTON", L"Copy image", BS_PUSHBUTTON, 787, 430, 145, 30, IdHistoryCopyImage);
    child(w, L"BUTTON", L"Open image", BS_PUSHBUTTON, 632, 466, 145, 30, IdHistoryOpenImage);
    child(w, L"BUTTON", L"Delete everywhere", BS_PUSHBUTTON, 787, 466, 145, 30, IdHistoryDeleteEverywhere);
    setControlFont(child(w, L"STATIC", L"Bulk delete", 0, 28, 544, 180, 18, IdHistoryBulkCaption), smallFont);
    child(w, L"BUTTON", L"Delete all local", BS_PUSHBUTTON, 28, 564, 180, 32, IdHistoryBulkLocal);
    child(w, L"BUTTON", L"Delete all remote", BS_PUSHBUTTON, 216, 564, 180, 32, IdHistoryBulkRemote);
    child(w, L"BUTTON", L"Delete both", BS_PUSHBUTTON, 404, 564, 180, 32, IdHistoryBulkBoth);
    setControlFont(child(w, L"STATIC", L"Right-click a thumbnail for copy and delete actions.", 0, 592, 570, 340, 20,
                         IdHistoryStatus),
                   smallFont);
}

void openHistory() {
    if (historyWnd) {
        historyThumbTarget.store(historyWnd);
        ShowWindow(historyWnd, SW_RESTORE);
        SetForegroundWindow(historyWnd);
        return;
    }
    const DWORD style = WS_VISIBLE | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    HWND w = CreateWindowExW(0, L"OrvaneHistory", L"OrvaneShot - History", style, CW_USEDEFAULT, CW_USEDEFAULT, S(980),
                             S(660), mainWnd, nullptr, inst, nullptr);
    if (!w) return;
    historyWnd = w;
    historyThumbTarget.store(w);
    refreshHistoryList();
    SetFocus(GetDlgItem(w, IdHistoryList));
}

// ---- Painting -------------------------------------------------------------------------------

static bool meets(const RECT& a, const RECT& b) {
    RECT common;
    return IntersectRect(&common, &a, &b) != 0;
}

static void textLine(HDC dc, const std::wstring& text, int left, int top, int right, int bottom, UINT flags) {
    RECT r{S(left), S(top), S(right), S(bottom)};
    DrawTextW(dc, text.c_str(), -1, &r, flags);
}

// The preview as last fitted into the box: every refresh and selection change repaints the card, and
// decoding a full-size capture each time would stall the window while thumbnails arrive.
struct FittedPreview {
    std::wstring path;
    FILETIME written{};
    int dpi = 0;
    std::unique_ptr<Gdiplus::Bitmap> image; // null when the file did not load
};
static FittedPreview fittedPreview;

static void fitPreview(const std::wstring& path, const FILETIME& written) {
    fittedPreview = {path, written, uiDpi, nullptr};
    Gdiplus::Bitmap image(path.c_str());
    if (image.GetLastStatus() != Gdiplus::Ok || image.GetWidth() == 0 || image.GetHeight() == 0) return;
    const double scale =
        std::min(static_cast<double>(S(182)) / image.GetHeight(), static_cast<double>(S(292)) / image.GetWidth());
    const int dw = static_cast<int>(image.GetWidth() * scale), dh = static_cast<int>(image.GetHeight() * scale);
    if (dw < 1 || dh < 1) return;
    auto fitted = std::make_unique<Gdiplus::Bitmap>(dw, dh, PixelFormat32bppARGB);
    if (fitted->GetLastStatus() != Gdiplus::Ok) return;
    Gdiplus::Graphics g(fitted.get());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    if (g.DrawImage(&image, 0, 0, dw, dh) == Gdiplus::Ok) fittedPreview.image = std::move(fitted);
}

static void paintPreview(HDC dc, const HistoryEntry& e) {
    const std::wstring path = imageOf(e);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return;
    if (fittedPreview.path != path || fittedPreview.dpi != uiDpi ||
        CompareFileTime(&fittedPreview.written, &data.ftLastWriteTime) != 0)
        fitPreview(path, data.ftLastWriteTime);
    Gdiplus::Bitmap* image = fittedPreview.image.get();
    if (!image) return;
    const int dw = static_cast<int>(image->GetWidth()), dh = static_cast<int>(image->GetHeight());
    Gdiplus::Graphics g(dc);
    g.DrawImage(image, S(636) + (S(292) - dw) / 2, S(88) + (S(182) - dh) / 2, dw, dh);
}

static std::wstring remoteLine(const HistoryEntry& e) {
    if (e.remote_path.empty() && e.cloud_public_id.empty()) return L"Remote file removed";
    static const wchar_t* const names[] = {L"Remote", L"Cloudinary", L"Cloudflare R2", L"Backblaze B2"};
    const wchar_t* name = e.provider >= 1 && e.provider <= 3 ? names[e.provider] : names[0];
    return std::wstring(name) + (e.uploaded ? L" \u2022 uploaded" : L" \u2022 upload unconfirmed");
}

std::vector<std::wstring> historyDetailLines(const HistoryEntry& e) {
    return {e.date, historySizeText(historyBytes(e)) + L"  \u2022  " + historyState(e),
            e.local_path.empty() ? L"Local file removed"
                                 : L"Local \u2022 " + historySizeText(historyFileBytes(e.local_path)),
            remoteLine(e), e.url.empty() ? L"No public link available." : e.url};
}

static void paintDetail(HDC dc) {
    const HistoryColors c = historyColors();
    paintRounded(dc, historyDetailRect(), S(12), c.card, c.border);
    paintRounded(dc, RECT{S(632), S(84), S(932), S(274)}, S(8), c.previewBox, c.border);
    HGDIOBJ oldFont = SelectObject(dc, sectionFont ? sectionFont : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, c.heading);
    const UINT line = DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX;
    const int index = selectedHistory();
    if (index < 0) {
        textLine(dc, L"No screenshot selected", 632, 282, 932, 302, line);
        SelectObject(dc, smallFont ? smallFont : GetStockObject(DEFAULT_GUI_FONT));
        SetTextColor(dc, c.secondary);
        textLine(dc, L"Choose a thumbnail to copy, open or delete it.", 632, 304, 932, 344, DT_WORDBREAK | DT_NOPREFIX);
    } else {
        const HistoryEntry& e = history[static_cast<size_t>(index)];
        textLine(dc, L"Selected screenshot", 632, 282, 932, 302, line);
        paintPreview(dc, e);
        SelectObject(dc, smallFont ? smallFont : GetStockObject(DEFAULT_GUI_FONT));
        SetTextColor(dc, c.secondary);
        const std::vector<std::wstring> lines = historyDetailLines(e);
        static const int tops[] = {304, 324, 344, 364};
        for (size_t i = 0; i < 4; ++i)
            textLine(dc, lines[i], 632, tops[i], 932, tops[i] + 20, line);
        textLine(dc, lines[4], 632, 388, 932, 420, DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    SelectObject(dc, oldFont);
}

static void onPaint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    if (meets(ps.rcPaint, historyDetailRect())) paintDetail(dc);
    if (meets(ps.rcPaint, historyBulkRect())) {
        const HistoryColors c = historyColors();
        paintRounded(dc, historyBulkRect(), S(12), c.card, c.border);
    }
    EndPaint(w, &ps);
}

// The bulk card's caption and the status line stand on the card: on the window's colour each would
// show as a strip across it.
static LRESULT onStaticColor(HDC dc, HWND control) {
    HBRUSH brush = controlColor(WM_CTLCOLORSTATIC, dc, control);
    const int id = GetDlgCtrlID(control);
    if ((id == IdHistoryBulkCaption || id == IdHistoryStatus) && cardBrush) {
        SetBkColor(dc, palette().card);
        brush = cardBrush;
    }
    return reinterpret_cast<LRESULT>(brush);
}

// ---- Notifications and commands -------------------------------------------------------------

static void onSelectionChanged(HWND w) {
    updateHistoryBulkLabels();
    const int shown = selectedHistory();
    if (shown == historyDetailShown) return;
    historyDetailShown = shown;
    RECT detail = historyDetailRect();
    InvalidateRect(w, &detail, TRUE);
}

static LRESULT onNotify(HWND w, const NMHDR* n, WPARAM wParam, LPARAM lParam) {
    if (n->idFrom != IdHistoryList) return DefWindowProcW(w, WM_NOTIFY, wParam, lParam);
    switch (n->code) {
    case LVN_ITEMCHANGED: onSelectionChanged(w); return 0;
    case NM_DBLCLK: {
        const int item = reinterpret_cast<const NMITEMACTIVATE*>(n)->iItem;
        if (item >= 0) historyOpenImage(w, itemIndex(n->hwndFrom, item));
        return 0;
    }
    case NM_RCLICK: onRightClick(w, n->hwndFrom, reinterpret_cast<const NMITEMACTIVATE*>(n)->iItem); return 0;
    case LVN_KEYDOWN:
        if (reinterpret_cast<const NMLVKEYDOWN*>(n)->wVKey == VK_DELETE) {
            deleteHistory(selectedHistory());
            return 0;
        }
        break;
    }
    return DefWindowProcW(w, WM_NOTIFY, wParam, lParam);
}

static void onEntryCommand(HWND w, int id) {
    const int index = selectedHistory();
    if (index < 0) return;
    const HistoryEntry e = history[static_cast<size_t>(index)]; // a copy: a box may let history change
    switch (id) {
    case IdHistoryCopyLink: copyHistoryLink(w, e); break;
    case IdHistoryCopyImage: copyHistoryImage(w, e); break;
    case IdHistoryOpenImage: historyOpenImage(w, index); break;
    case IdHistoryDeleteEverywhere: deleteHistory(index); break;
    }
}

static void onCommand(HWND w, int id, WORD code) {
    switch (id) {
    case IdHistorySort:
        if (code == CBN_SELCHANGE) {
            historySort = static_cast<int>(SendDlgItemMessageW(w, IdHistorySort, CB_GETCURSEL, 0, 0));
            refreshHistoryList();
        }
        break;
    case IdHistoryBulkLocal: deleteHistoryLocalBulk(bulkIds()); break;
    case IdHistoryBulkRemote:
    case IdHistoryBulkBoth: startBulkRemoteDelete(id == IdHistoryBulkBoth, bulkIds()); break;
    case IdHistoryCopyLink:
    case IdHistoryCopyImage:
    case IdHistoryOpenImage:
    case IdHistoryDeleteEverywhere: onEntryCommand(w, id); break;
    }
}

static LRESULT onMeasureItem(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
    if (m->CtlType != ODT_COMBOBOX) return DefWindowProcW(w, msg, wParam, lParam);
    m->itemHeight = S(24);
    return TRUE;
}

// Notifications that piled up while the list was being rebuilt ask for the same rebuild: one
// refresh answers them all, or a long list falls further behind the worker with every batch.
static void onThumbsReady(HWND w) {
    MSG queued;
    while (PeekMessageW(&queued, w, WM_APP_THUMBS_READY, WM_APP_THUMBS_READY, PM_REMOVE)) {
    }
    refreshHistoryList();
}

// ---- Closing --------------------------------------------------------------------------------

static void onClose(HWND w) {
    if (HWND list = GetDlgItem(w, IdHistoryList)) SendMessageW(list, LVM_SETIMAGELIST, LVSIL_NORMAL, 0);
    stopHistoryThumbWorker();
    DestroyWindow(w);
}

static void onDestroy(HWND w) {
    fittedPreview = {};
    // The list view destroys the image list it holds; one it never got would be left behind.
    HWND list = GetDlgItem(w, IdHistoryList);
    if (historyThumbs &&
        (!list || reinterpret_cast<HIMAGELIST>(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_NORMAL, 0)) != historyThumbs))
        ImageList_Destroy(historyThumbs);
    forgetHistoryThumbs();
    if (historyWnd == w) historyWnd = nullptr;
}

// ---- Procedure ------------------------------------------------------------------------------

LRESULT CALLBACK historyProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ERASEBKGND: fillBackground(w, reinterpret_cast<HDC>(wParam)); return 1;
    case WM_MEASUREITEM: return onMeasureItem(w, msg, wParam, lParam);
    case WM_CREATE: onCreate(w); return 0;
    case WM_PAINT: onPaint(w); return 0;
    case WM_CTLCOLORSTATIC: return onStaticColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_NOTIFY: return onNotify(w, reinterpret_cast<const NMHDR*>(lParam), wParam, lParam);
    case WM_COMMAND: onCommand(w, LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_APP_THUMBS_READY: onThumbsReady(w); return 0;
    case WM_CLOSE: onClose(w); return 0;
    case WM_DESTROY: onDestroy(w); return 0;
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
