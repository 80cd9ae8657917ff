// Thumbnail files of history entries, their drawing, and the worker that renders the missing ones.
#pragma once
#include "core/gdiplus_include.h"
#include "history/database.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Thumbnail size at the current interface scale: 160 x 106 at 96 DPI.
int historyThumbWidth();
int historyThumbHeight();

// The "thumbs" subfolder of the history folder.
std::wstring historyThumbFolder();
// The thumbnail file of the entry for the current size and theme: id-WxH-dark.png or -light.png.
std::wstring historyThumbPath(const HistoryEntry& entry);
// The image a thumbnail is made from: the preview while it exists, otherwise local_path (maybe empty).
std::wstring historyThumbSource(const HistoryEntry& entry);
// The thumbnail exists and is not older than its source; with no source left any thumbnail is fresh.
bool historyThumbFresh(const HistoryEntry& entry, const std::wstring& thumb);

// The freshness rule on what is known of the two files: the thumbnail's time when it exists; whether
// the source exists, and its time when it could be read.
bool historyThumbFreshRule(const std::optional<FILETIME>& thumb, bool sourceExists,
                           const std::optional<FILETIME>& source);

// ---- Files of every entry at once -----------------------------------------------------------

struct HistoryFileInfo {
    FILETIME written{};
    uint64_t bytes = 0;
};

// The previews and thumbnails on disk, read with one pass over each folder, so that a refresh of
// thousands of entries does not ask the file system about each file on its own. Names are lower-case.
struct HistoryFolderListing {
    std::unordered_map<std::wstring, HistoryFileInfo> previews, thumbs;
    const HistoryFileInfo* preview(const HistoryEntry& entry) const;
    const HistoryFileInfo* thumb(const std::wstring& thumbPath) const;
};
HistoryFolderListing listHistoryFiles();
// historyBytes, historyThumbSource and historyThumbFresh answered from a listing.
uint64_t historyBytesIn(const HistoryFolderListing& files, const HistoryEntry& entry);
std::wstring historyThumbSourceIn(const HistoryFolderListing& files, const HistoryEntry& entry);
bool historyThumbFreshIn(const HistoryFolderListing& files, const HistoryEntry& entry, const std::wstring& thumb);

struct HistoryThumbColors {
    COLORREF background, border, text;
};
HistoryThumbColors historyThumbColors(bool dark);
// The opaque colour a thumbnail is laid on when it becomes a GDI bitmap for the list.
Gdiplus::Color historyThumbListBackground(bool dark);

// Draws one thumbnail into target (whose size is the thumbnail's): the source fitted and centred, or
// "Loading preview" / "No preview" when there is no usable source; then a one-pixel border.
void drawHistoryThumb(Gdiplus::Bitmap& target, Gdiplus::Bitmap* source, COLORREF background, COLORREF border,
                      COLORREF text, bool loading);

// Writes the thumbnail as PNG through path + ".tmp", so that a reader never sees half a file.
bool writeHistoryThumb(Gdiplus::Bitmap& thumb, const std::wstring& path);

// A width x height thumbnail of source drawn in the colours; null when the size is not positive or
// the bitmap cannot be made.
std::unique_ptr<Gdiplus::Bitmap> historyThumbOf(Gdiplus::Bitmap* source, const HistoryThumbColors& colors, int width,
                                                int height);
// Writes a drawn thumbnail to path, creating the thumbnail folder.
bool storeHistoryThumb(Gdiplus::Bitmap& thumb, const std::wstring& path);
// Draws a width x height thumbnail of source in the colours and writes it to path, creating the
// thumbnail folder: the worker's way. A capture's first thumbnail is drawn with historyThumbOf
// (firstHistoryThumb) while its file is encoded, and written by storeHistoryThumb when it is recorded.
bool renderHistoryThumb(Gdiplus::Bitmap* source, const HistoryThumbColors& colors, int width, int height,
                        const std::wstring& path);

// ---- The thumbnail worker -------------------------------------------------------------------

// One thumbnail for the worker; everything it needs is copied in.
struct HistoryThumbJob {
    HistoryEntry entry;
    std::wstring source;
    std::wstring thumb;
    COLORREF background = 0, border = 0, text = 0;
    int width = 0, height = 0;
};

extern std::thread historyThumbThread;        // joinable until a start or a stop joins it
extern std::atomic<bool> historyThumbCancel;  // set by the UI thread; tested before each job
extern std::atomic<bool> historyThumbRunning; // set at start, cleared by the worker when it ends
extern std::atomic<HWND> historyThumbTarget;  // the window to notify; null once it must hear nothing

// The jobs for every entry of history (index order) whose thumbnail is missing or older than an
// existing source, at the current size and theme.
std::vector<HistoryThumbJob> historyThumbJobs(const HistoryFolderListing& files);
// Starts a worker over the jobs unless one is running or there is nothing to do; true when started.
bool startHistoryThumbWorker(std::vector<HistoryThumbJob> jobs);
// The worker's body: renders the jobs, telling the target after every eighth file and at the end.
void runHistoryThumbJobs(const std::vector<HistoryThumbJob>& jobs);
// Cancels the worker, keeps it from posting, and waits for the job it is on to finish.
void joinHistoryThumbWorker();
