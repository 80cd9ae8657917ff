#include "core/helpers.h"
#include "history/entries.h"
#include "history/historywindow.h"

#include <commctrl.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

// ---- List state -----------------------------------------------------------------------------

std::vector<int> historyView;
int historySort = 0;
// The id behind every index of history as the last refresh saw it: list items carry those indices,
// and an entry added or removed since must not make an item speak for its neighbour.
static std::vector<std::wstring> listedIds;

// ---- Thumbnail state ------------------------------------------------------------------------

HIMAGELIST historyThumbs = nullptr;
int historyThumbW = 0, historyThumbH = 0;
bool historyThumbsDark = true;
int historyPlaceholderIndex = -1;
std::vector<HistoryThumbSlot> historyThumbSlots;
static std::unordered_map<std::wstring, size_t> slotOf; // id -> position in historyThumbSlots

// One GDI bitmap per cached file: the image list copies what it is given, so the cache only saves
// reloading a file and is kept well below the per-process GDI object quota, the oldest going first.
std::vector<HistoryThumbCacheEntry> historyThumbCache;
static std::unordered_map<std::wstring, size_t> cachedAt; // path -> position in historyThumbCache
static size_t cacheNext = 0;                              // the position the next new file takes when full
constexpr size_t HistoryThumbCacheLimit = 256;

// Jobs handed to a worker while the window is open, keyed by thumbnail, source and the source's time.
// One that did not produce a fresh file (a source that does not decode, a folder that cannot be
// written) is not queued again, or every final notification would start the same failing worker.
static std::unordered_set<std::wstring> thumbTried;

// ---- Sorting --------------------------------------------------------------------------------

std::vector<int> sortHistoryView(const std::vector<HistoryEntry>& entries, const std::vector<uint64_t>& sizes,
                                 int sort) {
    std::vector<int> view(entries.size());
    for (size_t i = 0; i < view.size(); ++i)
        view[i] = static_cast<int>(i);
    auto date = [&](int i) -> const std::wstring& { return entries[static_cast<size_t>(i)].date; };
    auto size = [&](int i) { return sizes[static_cast<size_t>(i)]; };
    switch (std::clamp(sort, 0, 3)) {
    case 0:
        std::stable_sort(view.begin(), view.end(), [&](int a, int b) {
            int c = date(a).compare(date(b));
            return c != 0 ? c > 0 : a > b;
        });
        break;
    case 1: std::stable_sort(view.begin(), view.end(), [&](int a, int b) { return date(a) < date(b); }); break;
    case 2:
        std::stable_sort(view.begin(), view.end(),
                         [&](int a, int b) { return size(a) != size(b) ? size(a) > size(b) : date(a) > date(b); });
        break;
    case 3:
        std::stable_sort(view.begin(), view.end(),
                         [&](int a, int b) { return size(a) != size(b) ? size(a) < size(b) : date(a) < date(b); });
        break;
    }
    return view;
}

// ---- Items and their entries ----------------------------------------------------------------

int historyItemIndex(LPARAM param) {
    if (param < 0 || static_cast<size_t>(param) >= listedIds.size()) return -1;
    const std::wstring& id = listedIds[static_cast<size_t>(param)];
    if (static_cast<size_t>(param) < history.size() && history[static_cast<size_t>(param)].id == id)
        return static_cast<int>(param);
    HistoryEntry* e = findHistoryEntry(id);
    return e ? static_cast<int>(e - history.data()) : -1;
}

static LPARAM itemParam(HWND list, int item) {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = item;
    if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return -1;
    return it.lParam;
}

static void setItemState(HWND list, int item, UINT state, UINT mask) {
    LVITEMW it{};
    it.state = state;
    it.stateMask = mask;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it));
}

// ---- Bitmaps for the image list -------------------------------------------------------------

static bool writtenTime(const std::wstring& path, FILETIME& written) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    written = data.ftLastWriteTime;
    return true;
}

static bool sameTime(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) == 0; }

static void cacheBitmap(const std::wstring& path, HBITMAP bitmap, const FILETIME& written) {
    auto found = cachedAt.find(path);
    if (found != cachedAt.end()) {
        HistoryThumbCacheEntry& c = historyThumbCache[found->second];
        DeleteObject(c.bitmap);
        c.bitmap = bitmap;
        c.written = written;
        return;
    }
    if (historyThumbCache.size() < HistoryThumbCacheLimit) {
        cachedAt[path] = historyThumbCache.size();
        historyThumbCache.push_back({path, bitmap, written});
        return;
    }
    HistoryThumbCacheEntry& oldest = historyThumbCache[cacheNext];
    cachedAt.erase(oldest.path);
    DeleteObject(oldest.bitmap);
    oldest = {path, bitmap, written};
    cachedAt[path] = cacheNext;
    cacheNext = (cacheNext + 1) % HistoryThumbCacheLimit;
}

static void clearThumbCache() {
    for (HistoryThumbCacheEntry& c : historyThumbCache)
        if (c.bitmap) DeleteObject(c.bitmap);
    historyThumbCache.clear();
    cachedAt.clear();
    cacheNext = 0;
}

HBITMAP historyThumbBitmap(const HistoryEntry& entry) {
    const int w = historyThumbWidth(), h = historyThumbHeight();
    const std::wstring path = historyThumbPath(entry);
    FILETIME written;
    if (w < 1 || h < 1 || !writtenTime(path, written)) return nullptr;
    auto found = cachedAt.find(path);
    if (found != cachedAt.end() && sameTime(historyThumbCache[found->second].written, written))
        return historyThumbCache[found->second].bitmap;

    Gdiplus::Bitmap file(path.c_str());
    if (file.GetLastStatus() != Gdiplus::Ok || file.GetWidth() == 0 || file.GetHeight() == 0) return nullptr;
    HBITMAP bitmap = nullptr;
    if (static_cast<int>(file.GetWidth()) == w && static_cast<int>(file.GetHeight()) == h) {
        // The worker wrote it at this size: stretching it onto a canvas of the same size would only cost
        // time on the UI thread, which loads every thumbnail when the window opens.
        if (file.GetHBITMAP(historyThumbListBackground(darkTheme), &bitmap) != Gdiplus::Ok || !bitmap) return nullptr;
    } else {
        Gdiplus::Bitmap canvas(w, h, PixelFormat32bppARGB);
        if (canvas.GetLastStatus() != Gdiplus::Ok) return nullptr;
        {
            Gdiplus::Graphics g(&canvas);
            g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
            if (g.DrawImage(&file, 0, 0, w, h) != Gdiplus::Ok) return nullptr;
        }
        if (canvas.GetHBITMAP(historyThumbListBackground(darkTheme), &bitmap) != Gdiplus::Ok || !bitmap) return nullptr;
    }
    cacheBitmap(path, bitmap, written);
    return bitmap;
}

static int makePlaceholder() {
    const int w = historyThumbWidth(), h = historyThumbHeight();
    if (!historyThumbs || w <= 0 || h <= 0) return -1;
    Gdiplus::Bitmap canvas(w, h, PixelFormat32bppARGB);
    if (canvas.GetLastStatus() != Gdiplus::Ok) return -1;
    const HistoryThumbColors colors = historyThumbColors(darkTheme);
    drawHistoryThumb(canvas, nullptr, colors.background, colors.border, colors.text, true);
    HBITMAP bitmap = nullptr;
    if (canvas.GetHBITMAP(historyThumbListBackground(darkTheme), &bitmap) != Gdiplus::Ok || !bitmap) return -1;
    historyPlaceholderIndex = ImageList_Add(historyThumbs, bitmap, nullptr);
    DeleteObject(bitmap);
    return historyPlaceholderIndex;
}

static void addSlot(HistoryThumbSlot slot) {
    slotOf.emplace(slot.id, historyThumbSlots.size());
    historyThumbSlots.push_back(std::move(slot));
}

static void clearSlots() {
    historyThumbSlots.clear();
    slotOf.clear();
    historyPlaceholderIndex = -1;
}

// The image-list index an entry's item shows, loading or replacing its thumbnail when its file is
// new or newer; -1 for an item without an image.
static int chooseImage(const HistoryFolderListing& files, const HistoryEntry& e) {
    auto found = slotOf.find(e.id);
    HistoryThumbSlot* slot = found == slotOf.end() ? nullptr : &historyThumbSlots[found->second];
    const HistoryFileInfo* file = files.thumb(historyThumbPath(e));
    if (file) {
        const FILETIME written = file->written;
        if (!slot) {
            HBITMAP bitmap = historyThumbBitmap(e);
            int index = bitmap && historyThumbs ? ImageList_Add(historyThumbs, bitmap, nullptr) : -1;
            if (index >= 0) {
                addSlot({e.id, index, false, written});
                return index;
            }
        } else {
            if (slot->placeholder || !sameTime(slot->written, written)) {
                HBITMAP bitmap = historyThumbBitmap(e);
                if (bitmap && historyThumbs) {
                    int index =
                        slot->placeholder
                            ? ImageList_Add(historyThumbs, bitmap, nullptr)
                            : (ImageList_Replace(historyThumbs, slot->image, bitmap, nullptr) ? slot->image : -1);
                    if (index >= 0) {
                        slot->image = index;
                        slot->placeholder = false;
                        slot->written = written;
                    }
                }
            }
            return slot->image;
        }
    }
    if (historyPlaceholderIndex < 0) makePlaceholder();
    if (historyPlaceholderIndex < 0) return slot ? slot->image : -1;
    if (!slot) addSlot({e.id, historyPlaceholderIndex, true, FILETIME{}});
    return slot ? slot->image : historyPlaceholderIndex;
}

// Keeps the image list while the thumbnail size and theme stay; a new one otherwise.
static void prepareImageList(HWND list) {
    const int w = historyThumbWidth(), h = historyThumbHeight();
    if (historyThumbs && w == historyThumbW && h == historyThumbH && darkTheme == historyThumbsDark) return;
    SendMessageW(list, LVM_SETIMAGELIST, LVSIL_NORMAL, 0);
    if (historyThumbs) ImageList_Destroy(historyThumbs);
    clearSlots();
    historyThumbs = ImageList_Create(std::max(1, w), std::max(1, h), ILC_COLOR32,
                                     std::max(4, static_cast<int>(history.size())), 16);
    historyThumbW = w;
    historyThumbH = h;
    historyThumbsDark = darkTheme;
}

// ---- Refresh --------------------------------------------------------------------------------

static std::wstring countLine() {
    size_t local = 0, remote = 0;
    for (const HistoryEntry& e : history) {
        local += !e.local_path.empty();
        remote += e.uploaded || !e.remote_path.empty() || !e.cloud_public_id.empty();
    }
    std::wstring text = std::to_wstring(history.size()) + L" captures";
    if (local > 0) text += L"  \u2022  " + std::to_wstring(local) + L" local";
    if (remote > 0) text += L"  \u2022  " + std::to_wstring(remote) + L" remote";
    return text;
}

static std::wstring thumbJobKey(const HistoryFolderListing& files, const HistoryThumbJob& job) {
    FILETIME written{};
    if (const HistoryFileInfo* preview = files.preview(job.entry); preview && job.source == previewPath(job.entry))
        written = preview->written;
    else
        writtenTime(job.source, written);
    return job.thumb + L"|" + job.source + L"|" + std::to_wstring(written.dwHighDateTime) + L":" +
           std::to_wstring(written.dwLowDateTime);
}

static void startWorker(const HistoryFolderListing& files) {
    if (!historyWnd || historyThumbRunning.load() || historyThumbWidth() <= 0 || historyThumbHeight() <= 0) return;
    std::vector<HistoryThumbJob> jobs = historyThumbJobs(files);
    std::vector<std::wstring> keys;
    std::erase_if(jobs, [&](const HistoryThumbJob& job) {
        std::wstring key = thumbJobKey(files, job);
        if (thumbTried.contains(key)) return true;
        keys.push_back(std::move(key));
        return false;
    });
    if (startHistoryThumbWorker(std::move(jobs))) thumbTried.insert(keys.begin(), keys.end());
}

void refreshHistoryList() {
    HWND list = historyWnd ? GetDlgItem(historyWnd, IdHistoryList) : nullptr;
    if (!list) return;
    historyDetailShown = -2;
    historyBulkShown = -1;

    std::unordered_set<std::wstring> selected;
    std::wstring focused;
    for (int item = -1; (item = static_cast<int>(
                             SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(item), LVNI_SELECTED))) != -1;) {
        int index = historyItemIndex(itemParam(list, item));
        if (index >= 0) selected.insert(history[static_cast<size_t>(index)].id);
    }
    int focusItem = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    if (focusItem >= 0) {
        int index = historyItemIndex(itemParam(list, focusItem));
        if (index >= 0) focused = history[static_cast<size_t>(index)].id;
    }

    const HistoryFolderListing files = listHistoryFiles();
    std::vector<uint64_t> sizes(history.size());
    for (size_t i = 0; i < history.size(); ++i)
        sizes[i] = historyBytesIn(files, history[i]);
    historySort = std::clamp(historySort, 0, 3);
    historyView = sortHistoryView(history, sizes, historySort);
    listedIds.clear();
    for (const HistoryEntry& e : history)
        listedIds.push_back(e.id);

    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    prepareImageList(list);
    SendMessageW(list, LVM_SETIMAGELIST, LVSIL_NORMAL, 0);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);

    int focusAt = -1, firstSelected = -1;
    for (size_t p = 0; p < historyView.size(); ++p) {
        const int index = historyView[p];
        const HistoryEntry& e = history[static_cast<size_t>(index)];
        std::wstring text =
            e.date + L"\n" + historySizeText(sizes[static_cast<size_t>(index)]) + L"  \u2022  " + historyState(e);
        LVITEMW it{};
        it.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
        it.iItem = static_cast<int>(p);
        it.pszText = text.data();
        // -1 would be I_IMAGECALLBACK, which nothing here answers: the list would show image 0.
        const int image = chooseImage(files, e);
        it.iImage = image >= 0 ? image : I_IMAGENONE;
        it.lParam = index;
        const int item = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)));
        if (item < 0 || !selected.contains(e.id)) continue;
        setItemState(list, item, LVIS_SELECTED, LVIS_SELECTED);
        if (firstSelected < 0) firstSelected = item;
        if (e.id == focused) focusAt = item;
    }

    if (historyThumbs && ImageList_GetImageCount(historyThumbs) > 0)
        SendMessageW(list, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(historyThumbs));
    SendMessageW(list, LVM_SETICONSPACING, 0, MAKELPARAM(S(188), S(154)));
    applyHistoryListTheme(list);

    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    int focus = focusAt >= 0 ? focusAt : firstSelected;
    if (focus < 0 && count > 0) {
        focus = 0;
        setItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
    }
    if (focus >= 0) {
        setItemState(list, focus, LVIS_FOCUSED, LVIS_FOCUSED);
        SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(focus), FALSE);
    }

    SetDlgItemTextW(historyWnd, IdHistoryCount, countLine().c_str());
    updateHistoryBulkLabels();
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    RECT detail = historyDetailRect(), bulk = historyBulkRect();
    InvalidateRect(historyWnd, &detail, TRUE);
    InvalidateRect(historyWnd, &bulk, TRUE);
    startWorker(files);
}

// ---- Stopping -------------------------------------------------------------------------------

void forgetHistoryThumbs() {
    historyThumbTarget.store(nullptr);
    historyThumbs = nullptr;
    clearSlots();
    clearThumbCache();
    thumbTried.clear();
    historyView.clear();
    listedIds.clear();
}

void stopHistoryThumbWorker() {
    joinHistoryThumbWorker();
    if (historyThumbs) ImageList_Destroy(historyThumbs);
    historyThumbs = nullptr;
    clearSlots();
    clearThumbCache();
    thumbTried.clear();
}
