#include "history/thumbnails.h"

#include "core/helpers.h"
#include "history/entries.h"
#include "output/images.h"

#include <algorithm>
#include <system_error>

int historyThumbWidth() { return MulDiv(160, uiDpi, 96); }
int historyThumbHeight() { return MulDiv(106, uiDpi, 96); }

std::wstring historyThumbFolder() { return join(historyFolder(), L"thumbs", L'\\'); }

std::wstring historyThumbPath(const HistoryEntry& entry) {
    std::wstring name = entry.id + L"-" + std::to_wstring(historyThumbWidth()) + L"x" +
                        std::to_wstring(historyThumbHeight()) + (darkTheme ? L"-dark" : L"-light") + L".png";
    return join(historyThumbFolder(), name, L'\\');
}

static bool attributes(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return !path.empty() && GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
}

std::wstring historyThumbSource(const HistoryEntry& entry) {
    std::wstring preview = previewPath(entry);
    if (GetFileAttributesW(preview.c_str()) != INVALID_FILE_ATTRIBUTES) return preview;
    return entry.local_path;
}

bool historyThumbFreshRule(const std::optional<FILETIME>& thumb, bool sourceExists,
                           const std::optional<FILETIME>& source) {
    if (!thumb) return false;
    if (!sourceExists) return true;
    if (!source) return false;
    return CompareFileTime(&*thumb, &*source) >= 0;
}

static std::optional<FILETIME> writtenTime(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes(path, data)) return std::nullopt;
    return data.ftLastWriteTime;
}

bool historyThumbFresh(const HistoryEntry& entry, const std::wstring& thumb) {
    std::optional<FILETIME> made = writtenTime(thumb);
    if (!made) return false;
    const std::wstring source = historyThumbSource(entry);
    const bool exists = !source.empty() && GetFileAttributesW(source.c_str()) != INVALID_FILE_ATTRIBUTES;
    return historyThumbFreshRule(made, exists, exists ? writtenTime(source) : std::nullopt);
}

// ---- Files of every entry at once -----------------------------------------------------------

static std::wstring lowerName(const std::wstring& path) {
    std::wstring name = fileNameOf(path);
    if (!name.empty()) CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

static std::unordered_map<std::wstring, HistoryFileInfo> listFolder(const std::wstring& folder) {
    std::unordered_map<std::wstring, HistoryFileInfo> files;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW(join(folder, L"*", L'\\').c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::wstring name = found.cFileName;
        CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
        files[name] = {found.ftLastWriteTime, (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow};
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return files;
}

HistoryFolderListing listHistoryFiles() { return {listFolder(historyFolder()), listFolder(historyThumbFolder())}; }

const HistoryFileInfo* HistoryFolderListing::preview(const HistoryEntry& entry) const {
    auto found = previews.find(lowerName(previewPath(entry)));
    return found == previews.end() ? nullptr : &found->second;
}

const HistoryFileInfo* HistoryFolderListing::thumb(const std::wstring& thumbPath) const {
    auto found = thumbs.find(lowerName(thumbPath));
    return found == thumbs.end() ? nullptr : &found->second;
}

uint64_t historyBytesIn(const HistoryFolderListing& files, const HistoryEntry& entry) {
    uint64_t local = historyFileBytes(entry.local_path);
    if (local != 0) return local;
    const HistoryFileInfo* preview = files.preview(entry);
    return preview ? preview->bytes : 0;
}

std::wstring historyThumbSourceIn(const HistoryFolderListing& files, const HistoryEntry& entry) {
    return files.preview(entry) ? previewPath(entry) : entry.local_path;
}

bool historyThumbFreshIn(const HistoryFolderListing& files, const HistoryEntry& entry, const std::wstring& thumb) {
    const HistoryFileInfo* made = files.thumb(thumb);
    if (!made) return false;
    if (const HistoryFileInfo* preview = files.preview(entry))
        return historyThumbFreshRule(made->written, true, preview->written);
    const std::wstring& local = entry.local_path;
    const bool exists = !local.empty() && GetFileAttributesW(local.c_str()) != INVALID_FILE_ATTRIBUTES;
    return historyThumbFreshRule(made->written, exists, exists ? writtenTime(local) : std::nullopt);
}

HistoryThumbColors historyThumbColors(bool dark) {
    return dark ? HistoryThumbColors{0x332B27, 0x4F433C, 0xAE9F96} : HistoryThumbColors{0xFFFFFF, 0xE4DCD7, 0x77675E};
}

Gdiplus::Color historyThumbListBackground(bool dark) {
    return dark ? Gdiplus::Color(255, 39, 43, 51) : Gdiplus::Color(255, 255, 255, 255);
}

// The face GDI draws for the name: the font itself, or where it is not installed the substitute that GDI
// picks, which GDI+ (unlike GDI) does not look for by itself.
static std::wstring faceFor(const wchar_t* name) {
    std::wstring face = name;
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, name);
    if (dc && font) {
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t drawn[LF_FACESIZE] = {};
        if (GetTextFaceW(dc, LF_FACESIZE, drawn) > 0) face = drawn;
        SelectObject(dc, old);
    }
    if (font) DeleteObject(font);
    if (dc) DeleteDC(dc);
    return face;
}

static Gdiplus::Color opaque(COLORREF c) { return Gdiplus::Color(255, GetRValue(c), GetGValue(c), GetBValue(c)); }

void drawHistoryThumb(Gdiplus::Bitmap& target, Gdiplus::Bitmap* source, COLORREF background, COLORREF border,
                      COLORREF text, bool loading) {
    const int w = static_cast<int>(target.GetWidth()), h = static_cast<int>(target.GetHeight());
    Gdiplus::Graphics g(&target);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.Clear(opaque(background));

    if (source && source->GetLastStatus() == Gdiplus::Ok && source->GetWidth() != 0 && source->GetHeight() != 0) {
        const double sw = source->GetWidth(), sh = source->GetHeight();
        const double scale = std::min(h / sh, w / sw);
        const int dw = static_cast<int>(sw * scale), dh = static_cast<int>(sh * scale);
        g.DrawImage(source, (w - dw) / 2, (h - dh) / 2, dw, dh);
    } else {
        const Gdiplus::REAL size = static_cast<Gdiplus::REAL>(std::max(8, MulDiv(10, uiDpi, 96)));
        Gdiplus::FontFamily family(faceFor(L"Segoe UI").c_str());
        if (family.GetLastStatus() == Gdiplus::Ok) {
            Gdiplus::Font font(&family, size, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
            Gdiplus::StringFormat format;
            format.SetAlignment(Gdiplus::StringAlignmentCenter);
            format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
            Gdiplus::SolidBrush brush(opaque(text));
            Gdiplus::RectF box(0, 0, static_cast<Gdiplus::REAL>(w), static_cast<Gdiplus::REAL>(h));
            g.DrawString(loading ? L"Loading preview" : L"No preview", -1, &font, box, &format, &brush);
        }
    }
    Gdiplus::Pen pen(opaque(border), 1);
    g.DrawRectangle(&pen, 0, 0, w - 1, h - 1);
}

bool writeHistoryThumb(Gdiplus::Bitmap& thumb, const std::wstring& path) {
    const std::wstring temporary = path + L".tmp";
    DeleteFileW(temporary.c_str());
    if (saveImage(&thumb, temporary, FormatPng, 100) &&
        MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileW(temporary.c_str());
    return false;
}

std::unique_ptr<Gdiplus::Bitmap> historyThumbOf(Gdiplus::Bitmap* source, const HistoryThumbColors& colors, int width,
                                                int height) {
    if (width <= 0 || height <= 0) return nullptr;
    auto thumb = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppARGB);
    if (thumb->GetLastStatus() != Gdiplus::Ok) return nullptr;
    drawHistoryThumb(*thumb, source, colors.background, colors.border, colors.text, false);
    return thumb;
}

bool storeHistoryThumb(Gdiplus::Bitmap& thumb, const std::wstring& path) {
    const std::wstring folder = historyThumbFolder();
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    return writeHistoryThumb(thumb, path);
}

bool renderHistoryThumb(Gdiplus::Bitmap* source, const HistoryThumbColors& colors, int width, int height,
                        const std::wstring& path) {
    std::unique_ptr<Gdiplus::Bitmap> thumb = historyThumbOf(source, colors, width, height);
    return thumb && storeHistoryThumb(*thumb, path);
}

// ---- The thumbnail worker -------------------------------------------------------------------

std::thread historyThumbThread;
std::atomic<bool> historyThumbCancel{false};
std::atomic<bool> historyThumbRunning{false};
std::atomic<HWND> historyThumbTarget{nullptr};

std::vector<HistoryThumbJob> historyThumbJobs(const HistoryFolderListing& files) {
    std::vector<HistoryThumbJob> jobs;
    const int w = historyThumbWidth(), h = historyThumbHeight();
    const HistoryThumbColors colors = historyThumbColors(darkTheme);
    for (const HistoryEntry& e : history) {
        std::wstring thumb = historyThumbPath(e);
        if (historyThumbFreshIn(files, e, thumb)) continue;
        const bool listed = files.preview(e) != nullptr;
        std::wstring source = listed ? previewPath(e) : e.local_path;
        if (source.empty() || (!listed && GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES)) continue;
        jobs.push_back({e, std::move(source), std::move(thumb), colors.background, colors.border, colors.text, w, h});
    }
    return jobs;
}

static void notifyHistoryWindow() {
    HWND target = historyThumbTarget.load();
    if (target && IsWindow(target)) PostMessageW(target, WM_APP_THUMBS_READY, 0, 0);
}

void runHistoryThumbJobs(const std::vector<HistoryThumbJob>& jobs) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    int written = 0;
    for (const HistoryThumbJob& job : jobs) {
        if (historyThumbCancel.load()) break;
        if (historyThumbFresh(job.entry, job.thumb)) continue;
        Gdiplus::Bitmap source(job.source.c_str());
        if (source.GetLastStatus() != Gdiplus::Ok || source.GetWidth() == 0 || source.GetHeight() == 0) continue;
        if (!renderHistoryThumb(&source, {job.background, job.border, job.text}, job.width, job.height, job.thumb))
            continue;
        if (++written % 8 == 0) notifyHistoryWindow();
    }
    historyThumbRunning.store(false);
    notifyHistoryWindow();
}

bool startHistoryThumbWorker(std::vector<HistoryThumbJob> jobs) {
    if (!historyWnd || historyThumbRunning.load() || historyThumbWidth() <= 0 || historyThumbHeight() <= 0)
        return false;
    if (jobs.empty()) return false;
    if (historyThumbThread.joinable()) historyThumbThread.join();
    historyThumbCancel.store(false);
    historyThumbRunning.store(true);
    historyThumbTarget.store(historyWnd);
    try {
        historyThumbThread = std::thread([list = std::move(jobs)] { runHistoryThumbJobs(list); });
    } catch (const std::system_error&) {
        historyThumbRunning.store(false);
        return false;
    }
    return true;
}

void joinHistoryThumbWorker() {
    historyThumbCancel.store(true);
    historyThumbTarget.store(nullptr);
    if (historyThumbThread.joinable()) historyThumbThread.join();
    historyThumbRunning.store(false);
}
