// The history window: every recorded capture as a thumbnail, a detail card and the delete commands.
#pragma once
#include "core/gdiplus_include.h"
#include "history/database.h"
#include "history/thumbnails.h"

#include <commctrl.h>

#include <cstdint>
#include <string>
#include <vector>

enum HistoryControlId : int {
    IdHistoryList = 133,
    IdHistoryCopyLink = 134,
    IdHistoryCopyImage = 135,
    IdHistoryOpenImage = 136,
    IdHistoryDeleteEverywhere = 142,
    IdHistorySort = 181,
    IdHistoryCount = 182,
    // 183, the status line, is IdHistoryStatus of history/entries.h
    IdHistoryBulkLocal = 184,
    IdHistoryBulkRemote = 185,
    IdHistoryBulkBoth = 186,
    IdHistoryBulkCaption = 190,
};

// ---- historywindow.cpp ----------------------------------------------------------------------

extern int historyDetailShown; // the entry index the detail card shows; -2 when it must be redrawn
extern int historyBulkShown;   // the selection count the bulk captions show; -1 when they must be rewritten

LRESULT CALLBACK historyProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
// Creates the window, or brings the open one forward without rebuilding its list.
void openHistory();
// The focused item's entry when it is selected, else the first selected one; -1 for none.
int selectedHistory();
// The ids of the selected items in list order.
std::vector<std::wstring> selectedHistoryIds();
void updateHistoryBulkLabels();
void historyOpenImage(HWND owner, int index);
std::wstring historySizeText(uint64_t bytes);
// The detail card's five lines under the preview: date, size and state, local file, remote copy, link.
std::vector<std::wstring> historyDetailLines(const HistoryEntry& entry);
RECT historyDetailRect();
RECT historyBulkRect();
void applyHistoryListTheme(HWND list);
// The entry menu for an index, and the bulk menu over the selection; the caller destroys them.
HMENU historyEntryMenu(int index);
HMENU historyBulkMenu();
// The local bulk deletion over a list of ids (empty: every entry), with its question.
void deleteHistoryLocalBulk(const std::vector<std::wstring>& ids);

// ---- historylist.cpp ------------------------------------------------------------------------

struct HistoryThumbSlot {
    std::wstring id;
    int image = -1;
    bool placeholder = false;
    FILETIME written{}; // of the file the image came from; zero for the placeholder
};

struct HistoryThumbCacheEntry {
    std::wstring path;
    HBITMAP bitmap = nullptr; // owned by the cache
    FILETIME written{};
};

extern std::vector<int> historyView; // indices into history in display order
extern int historySort;              // 0 newest, 1 oldest, 2 largest, 3 smallest first; not saved
extern HIMAGELIST historyThumbs;
extern int historyThumbW, historyThumbH;
extern bool historyThumbsDark;
extern int historyPlaceholderIndex;
extern std::vector<HistoryThumbSlot> historyThumbSlots;
extern std::vector<HistoryThumbCacheEntry> historyThumbCache;

// The display order of entries for a sort order, given each entry's size (pure).
std::vector<int> sortHistoryView(const std::vector<HistoryEntry>& entries, const std::vector<uint64_t>& sizes,
                                 int sort);
void refreshHistoryList();
// The current history index of the entry a list item was inserted for, following it by id when
// history changed since; -1 when it is gone.
int historyItemIndex(LPARAM param);
// The entry's thumbnail file as a W x H bitmap owned by the cache, or null.
HBITMAP historyThumbBitmap(const HistoryEntry& entry);
// Cancels and joins the worker, then releases the image list, the slots and the cached bitmaps.
void stopHistoryThumbWorker();
// Lets go of the list's thumbnail state when the window goes, without waiting for the worker.
void forgetHistoryThumbs();
