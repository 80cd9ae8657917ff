/*
 * Tests the history list's rules and its background thumbnail worker. Pure helpers are checked
 * first: size text, the four sort orders, and whether a thumbnail is fresh against its source,
 * both file by file and from one folder listing. The other tests drive the real window. They check
 * how the worker's notifications are batched and merged, that items change in place, and that a
 * theme switch renders new files. They also cover bad files, closing or destroying the window
 * while a job runs, and a GDI quota so exhausted that no image can be made.
 */
#include "history/historywindow_fixture.h"
#include "preferences/settingspage.h"

// ---- Pure rules -----------------------------------------------------------------------------

TEST(HistorySizeText, UnitsAndOneDecimal) {
    const struct {
        uint64_t bytes;
        const wchar_t* text;
    } cases[] = {
        {0, L"0 B"},          {1023, L"1023 B"},    {1024, L"1.0 KB"},       {1536, L"1.5 KB"},
        {1048576, L"1.0 MB"}, {5767168, L"5.5 MB"}, {1073741824, L"1.0 GB"}, {1099511627776ull, L"1024.0 GB"},
    };
    // 1536 is 1.5 × 1024, which gives "1.5 KB". 1099511627776 is 1024 GB and stays "1024.0 GB", so
    // GB is the largest unit.
    for (const auto& c : cases)
        EXPECT_EQ(historySizeText(c.bytes), c.text) << c.bytes;
}

TEST(HistorySort, FourOrdersWithTheirTieBreaks) {
    // Index order is history order (newest recorded first). Entry 2's date is a prefix of the others'.
    const std::wstring later = L"2026-01-02 10:00:00";
    std::vector<HistoryEntry> entries(5);
    // Entries 0, 1 and 4 share the later date. Entry 2's shorter text sorts before them as a
    // string, and entry 3 is earliest.
    const std::wstring dates[] = {later, later, L"2026-01-02 10:00", L"2026-01-01 09:00:00", later};
    const std::vector<uint64_t> sizes = {300, 100, 300, 100, 300};
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].date = dates[i];
    const struct {
        int sort;
        std::vector<int> view;
    } cases[] = {
        {0, {4, 1, 0, 2, 3}},  // equal dates: the one recorded earlier (higher index) first
        {1, {3, 2, 0, 1, 4}},  // equal dates: lower index first
        {2, {0, 4, 2, 1, 3}},  // equal sizes: later date first; equal size and date: index order
        {3, {3, 1, 2, 0, 4}},  // equal sizes: earlier date first
        {9, {3, 1, 2, 0, 4}},  // out of range: clamped to the last order
        {-1, {4, 1, 0, 2, 3}}, // and to the first
    };
    // Order 2 traced: the size-300 entries come first. Among them, 0 and 4 have the later date and
    // keep index order, then 2 follows. Then the size-100 entries: 1 (later) before 3.
    for (const auto& c : cases)
        EXPECT_EQ(sortHistoryView(entries, sizes, c.sort), c.view) << "order " << c.sort;
    // Empty input gives an empty view for any order.
    EXPECT_TRUE(sortHistoryView({}, {}, 0).empty());
}

class ThumbFreshness : public HistoryFolder {};

// Sets only the last-write time, minutesFromNow minutes from a base fixed for the whole run.
static void setWritten(const std::wstring& path, int minutesFromNow) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // ASSERT inside a void helper only returns from the helper, and the calling test goes on.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "no file to date";
    // One base for the whole run, so that equal offsets give equal times.
    static const FILETIME now = [] {
        FILETIME f;
        GetSystemTimeAsFileTime(&f);
        return f;
    }();
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME counts 100 ns ticks, so one minute is 60 × 10,000,000 ticks. -10 moves the time
    // back by 6,000,000,000 ticks through unsigned wraparound.
    t.QuadPart += static_cast<int64_t>(minutesFromNow) * 60 * 10000000LL;
    FILETIME when{t.LowPart, t.HighPart};
    SetFileTime(h, nullptr, nullptr, &when);
    CloseHandle(h);
}

// Asked file by file (the worker) and from one listing of the folders (a refresh): the same answers.
TEST_F(ThumbFreshness, ThumbnailAgainstItsSource) {
    // Both folders must exist before writeBytes places previews and thumbnails in them.
    CreateDirectoryW(historyFolder().c_str(), nullptr);
    CreateDirectoryW(historyThumbFolder().c_str(), nullptr);
    enum Source { NoSource, Preview, LocalOnly, LocalMissing };
    const struct {
        const char* what;
        bool thumb;
        Source source;
        int thumbMinutes, sourceMinutes;
        bool fresh;
    } cases[] = {
        {"no thumbnail", false, Preview, 0, 0, false},
        {"no source at all", true, NoSource, -10, 0, true},
        {"the saved file is gone too", true, LocalMissing, -10, 0, true},
        {"older than the preview", true, Preview, -10, 0, false},
        {"newer than the preview", true, Preview, 0, -10, true},
        {"as old as the preview", true, Preview, -5, -5, true},
        {"preview gone, older than the saved file", true, LocalOnly, -10, 0, false},
        {"preview gone, newer than the saved file", true, LocalOnly, 0, -10, true},
    };
    // Cases show the rule: no thumbnail is never fresh, and a missing source counts as fresh. A
    // thumbnail is stale only when it is strictly older than its source, which is the preview if
    // present, otherwise the saved file.
    for (const auto& c : cases) {
        HistoryEntry e;
        // A new id per case keeps each case's files apart from earlier ones in the shared folders.
        e.id = newGuid();
        const std::wstring thumb = historyThumbPath(e);
        if (c.thumb) {
            writeBytes(thumb, "thumb");
            setWritten(thumb, c.thumbMinutes);
        }
        if (c.source == Preview) {
            writeBytes(previewPath(e), "preview");
            setWritten(previewPath(e), c.sourceMinutes);
        }
        // LocalMissing names a saved file that is never written.
        if (c.source == LocalOnly || c.source == LocalMissing) e.local_path = file(e.id + L"-saved.png");
        if (c.source == LocalOnly) {
            writeBytes(e.local_path, "saved");
            setWritten(e.local_path, c.sourceMinutes);
        }
        // The listing is taken after this case's files are written, so both ways of asking see the
        // same disk.
        const HistoryFolderListing files = listHistoryFiles();
        EXPECT_EQ(historyThumbFresh(e, thumb), c.fresh) << c.what;
        EXPECT_EQ(historyThumbFreshIn(files, e, thumb), c.fresh) << c.what << " (listing)";
        // With no preview the expected source is local_path, which stays empty for NoSource.
        const std::wstring source = c.source == Preview ? previewPath(e) : e.local_path;
        EXPECT_EQ(historyThumbSource(e), source) << c.what;
        EXPECT_EQ(historyThumbSourceIn(files, e), source) << c.what << " (listing)";
        EXPECT_EQ(historyBytesIn(files, e), historyBytes(e)) << c.what;
    }
}

// ---- The worker and the image list ----------------------------------------------------------

class ThumbWorker : public HistoryWindowTest {
  protected:
    // Counts items that show the shared placeholder image.
    int placeholderCount() {
        int n = 0;
        for (const Item& i : items())
            n += i.image == historyPlaceholderIndex;
        return n;
    }
    // Renders a thumbnail file for the entry from a one-colour source, dated minutes from now.
    void thumbFrom(const HistoryEntry& e, ARGB colour, int minutes) {
        // The colour sits in a static because makeBitmap takes a plain function pointer, which a
        // capturing lambda cannot convert to.
        static ARGB fill;
        fill = colour;
        auto source = makeBitmap(40, 20, [](int, int) { return fill; });
        // Uses the current theme's colours and size and the path the window looks up, just as the
        // worker's own output would.
        ASSERT_TRUE(renderHistoryThumb(source.get(), historyThumbColors(darkTheme), historyThumbWidth(),
                                       historyThumbHeight(), historyThumbPath(e)));
        setWritten(historyThumbPath(e), minutes);
    }
};

TEST_F(ThumbWorker, NineMissingThumbnailsArriveInTwoNotificationsAnsweredByOneRefresh) {
    // Widths 64 to 128 give nine previews and no thumbnails, so every entry needs a job.
    for (int i = 0; i < 9; ++i)
        add(L"2026-01-01 00:00:0" + std::to_wstring(i), 64 + i * 8);
    openHistory();
    ASSERT_NE(historyWnd, nullptr);
    EXPECT_EQ(placeholderCount(), 9) << "the list appears at once with placeholders";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (historyThumbRunning.load() && std::chrono::steady_clock::now() < end)
        Sleep(5);
    ASSERT_FALSE(historyThumbRunning.load()) << "the worker did not finish in time";
    // Joining ensures the last notification is queued before the queue is counted.
    historyThumbThread.join(); // its last notification is posted after its flag went down
    int posted = 0;
    MSG msg;
    // Removing only this message for the window counts notifications without handling them.
    while (PeekMessageW(&msg, historyWnd, WM_APP_THUMBS_READY, WM_APP_THUMBS_READY, PM_REMOVE))
        ++posted;
    EXPECT_EQ(posted, 2) << "one after the eighth thumbnail and one at the end";
    for (const HistoryEntry& e : history)
        EXPECT_TRUE(fileExists(historyThumbPath(e)));

    // Both waiting in the queue: the first rebuilds the list once for all.
    PostMessageW(historyWnd, WM_APP_THUMBS_READY, 0, 0);
    PostMessageW(historyWnd, WM_APP_THUMBS_READY, 0, 0);
    // pump counts each notification it takes from the queue, so 1 means handling the first one
    // removed the second.
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(placeholderCount(), 0);
    for (const Item& i : items())
        EXPECT_EQ(imageMiddle(i.image), RGB(0xE0, 0x20, 0x20));
    refreshHistoryList();
    // settle returns the notifications it handled, so 0 means no worker was started.
    EXPECT_EQ(settle(), 0) << "nothing left to render starts no worker";
}

TEST_F(ThumbWorker, OnlyTheItemWhoseFileArrivedChangesAndANewerFileReplacesItsImage) {
    // Without preview or saved file there is no job: the items keep the placeholder.
    HistoryEntry a = add(L"2026-01-01 00:00:01", 0), b = add(L"2026-01-01 00:00:02", 0),
                 c = add(L"2026-01-01 00:00:03", 0);
    openHistory();
    // Width 0 writes no preview, so there is nothing to render and settle sees no notification.
    EXPECT_EQ(settle(), 0);
    ASSERT_GE(historyPlaceholderIndex, 0);
    ASSERT_EQ(placeholderCount(), 3);
    const COLORREF placeholder = imageMiddle(historyPlaceholderIndex);

    // With no preview or saved file, a thumbnail dated 10 minutes back is fresh, so it is taken as
    // it is.
    thumbFrom(b, 0xFF2060E0, -10);
    // SendMessageW runs the handler at once, so the items can be checked straight after.
    SendMessageW(historyWnd, WM_APP_THUMBS_READY, 0, 0);
    std::vector<Item> now = items();
    ASSERT_EQ(now.size(), 3u);
    int image = -1;
    for (const Item& i : now) {
        if (i.id == b.id) {
            image = i.image;
            EXPECT_NE(i.image, historyPlaceholderIndex);
            EXPECT_EQ(imageMiddle(i.image), RGB(0x20, 0x60, 0xE0));
        } else {
            EXPECT_EQ(i.image, historyPlaceholderIndex) << "the others still show \"Loading preview\"";
        }
    }
    EXPECT_EQ(imageMiddle(historyPlaceholderIndex), placeholder) << "the placeholder itself is never replaced";

    // A newer file for b. The refresh must load it into b's existing slot instead of adding an
    // image.
    thumbFrom(b, 0xFF20C040, 0); // re-rendered later, as when its source changed
    refreshHistoryList();
    for (const Item& i : items()) {
        if (i.id != b.id) continue;
        EXPECT_EQ(i.image, image) << "replaced in place";
        EXPECT_EQ(imageMiddle(i.image), RGB(0x20, 0xC0, 0x40));
    }
    (void)a;
    (void)c;
}

TEST_F(ThumbWorker, ThemeSwitchRendersNewFilesAndKeepsTheOld) {
    add(L"2026-01-01 00:00:01");
    add(L"2026-01-01 00:00:02");
    openHistory();
    settle();
    std::vector<std::wstring> dark;
    for (const HistoryEntry& e : history)
        dark.push_back(historyThumbPath(e));

    darkTheme = false;
    // The switch must drop the dark image list, because its thumbnails no longer match the theme.
    refreshTheme();
    EXPECT_FALSE(historyThumbsDark) << "a new image list for the new theme";
    EXPECT_EQ(placeholderCount(), 2) << "until the worker has rendered the light variant";
    settle();
    EXPECT_EQ(placeholderCount(), 0);
    for (const HistoryEntry& e : history) {
        // The light variant is a separate file whose name ends in "-light.png".
        EXPECT_NE(historyThumbPath(e).find(L"-light.png"), std::wstring::npos);
        EXPECT_TRUE(fileExists(historyThumbPath(e)));
    }
    for (const std::wstring& path : dark)
        EXPECT_TRUE(fileExists(path)) << "old variants stay on disk";
}

TEST_F(ThumbWorker, BadFilesKeepThePlaceholderAndAreNotRetriedOnEveryRefresh) {
    const struct {
        const char* what;
        void (*spoil)(const HistoryEntry& e);
        int notifications; // while the window settles after opening
        bool written;
    } cases[] = {
        {"a preview that does not decode", [](const HistoryEntry& e) { writeBytes(previewPath(e), "not a png"); }, 1,
         false},
        {"\"thumbs\" is a file", [](const HistoryEntry&) { writeBytes(historyThumbFolder(), "in the way"); }, 1, false},
        {"a leftover temporary file",
         [](const HistoryEntry& e) {
             CreateDirectoryW(historyThumbFolder().c_str(), nullptr);
             writeBytes(historyThumbPath(e) + L".tmp", "half");
         },
         1, true},
        {"a truncated thumbnail newer than its preview",
         [](const HistoryEntry& e) {
             // A thumbnail dated 10 minutes ahead of its preview counts as fresh, so no job runs
             // (0 notifications), yet its bytes do not load and the placeholder stays.
             CreateDirectoryW(historyThumbFolder().c_str(), nullptr);
             writeBytes(historyThumbPath(e), "\x89PNG\r\n");
             setWritten(historyThumbPath(e), 10);
         },
         0, false},
    };
    // The "leftover temporary file" case still renders and replaces the placeholder, and the
    // worker removes the .tmp file.
    for (const auto& c : cases) {
        history.clear();
        // Removes a "thumbs" file left by the previous case. DeleteFileW does not delete a
        // directory, so a real folder stays.
        DeleteFileW(historyThumbFolder().c_str());
        HistoryEntry e = add(L"2026-01-01 00:00:01");
        c.spoil(e);
        openHistory();
        EXPECT_EQ(settle(), c.notifications) << c.what;
        EXPECT_EQ(placeholderCount(), c.written ? 0 : 1) << c.what;
        EXPECT_FALSE(fileExists(historyThumbPath(e) + L".tmp")) << c.what;
        refreshHistoryList();
        EXPECT_EQ(settle(), 0) << c.what << ": the same failing job is not queued again";
        // Closing lets the next case open a new window over its own one-entry history.
        SendMessageW(historyWnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(historyWnd, nullptr);
    }
}

// Previews big enough that one thumbnail takes a noticeable time to render.
static const int SlowWidth = 5000;

TEST_F(ThumbWorker, ClosingWaitsForTheCurrentJobAndNothingReachesTheClosedWindow) {
    for (int i = 0; i < 4; ++i)
        add(L"2026-01-01 00:00:0" + std::to_wstring(i), SlowWidth, 0xFF808080);
    openHistory();
    ASSERT_TRUE(historyThumbRunning.load());
    // The first file appears as the worker moves on to the second job, which the close then waits for.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fileExists(historyThumbPath(history[0])) && std::chrono::steady_clock::now() < end)
        Sleep(1);
    // The short pause lets the worker start the second job before the close.
    Sleep(20);
    SendMessageW(historyWnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(historyWnd, nullptr);
    EXPECT_FALSE(historyThumbThread.joinable()) << "the close joined the worker";
    EXPECT_FALSE(historyThumbRunning.load());
    auto written = [&] {
        std::vector<bool> present;
        for (const HistoryEntry& e : history)
            present.push_back(fileExists(historyThumbPath(e)));
        return present;
    };
    const std::vector<bool> atClose = written();
    Sleep(600); // longer than a job
    EXPECT_EQ(written(), atClose) << "nothing was still being rendered once the close returned";
    EXPECT_TRUE(atClose[0]);
    // history[3] was added first. Its thumbnail is absent, which shows no job ran after the close.
    EXPECT_FALSE(atClose[3]) << "no further job started";
    for (const HistoryEntry& e : history)
        EXPECT_FALSE(fileExists(historyThumbPath(e) + L".tmp"));
    MSG msg;
    // No notification is queued for any window after the close.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP_THUMBS_READY, WM_APP_THUMBS_READY, PM_REMOVE));
    EXPECT_EQ(historyThumbs, nullptr);
}

TEST_F(ThumbWorker, AWindowDestroyedWithoutClosingIsNotNotifiedAndTheWorkerIsJoinedAtExit) {
    for (int i = 0; i < 3; ++i)
        add(L"2026-01-01 00:00:0" + std::to_wstring(i), SlowWidth / 2, 0xFF808080);
    openHistory();
    ASSERT_TRUE(historyThumbRunning.load());
    // Destroying the window directly skips WM_CLOSE, so the worker is neither stopped nor joined
    // here.
    DestroyWindow(historyWnd); // as the main window's destruction does
    EXPECT_EQ(historyWnd, nullptr);
    // The cleared target means the worker has no window left to post to.
    EXPECT_EQ(historyThumbTarget.load(), nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int heard = 0;
    while (historyThumbRunning.load() && std::chrono::steady_clock::now() < end)
        heard += pump(), Sleep(10);
    EXPECT_FALSE(historyThumbRunning.load()) << "the worker ends on its own";
    // Nobody has joined the worker yet, even though it finished.
    EXPECT_TRUE(historyThumbThread.joinable());
    stopHistoryThumbWorker(); // what the shut-down does
    EXPECT_FALSE(historyThumbThread.joinable());
    heard += pump(); // a post after the flag went down is queued once the worker is joined
    EXPECT_EQ(heard, 0) << "nothing is posted for a window that is gone";
}

TEST_F(ThumbWorker, AnItemWithoutAnyImageShowsNone) {
    openHistory(); // empty: no placeholder yet
    ASSERT_NE(historyWnd, nullptr);
    add(L"2026-01-01 00:00:01");
    // Every GDI object this process may hold is in use: neither a thumbnail nor the placeholder can be made.
    std::vector<HBRUSH> held;
    constexpr size_t Enough = 300000;
    // The loop stops when CreateSolidBrush fails. The 300000 cap only ends it if the quota is
    // never met.
    while (held.size() < Enough) {
        HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
        if (!brush) break;
        held.push_back(brush);
    }
    const bool exhausted = held.size() < Enough;
    refreshHistoryList();
    LVITEMW it{};
    it.mask = LVIF_IMAGE;
    it.iItem = 0;
    // The item is read while the quota is still used up, so it shows how it was built under that
    // failure.
    const LRESULT read = exhausted ? SendMessageW(list(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it)) : 0;
    const int placeholder = historyPlaceholderIndex;
    // Brushes are freed before any ASSERT, so a failed check does not leave the process without
    // GDI objects.
    for (HBRUSH brush : held)
        DeleteObject(brush);
    ASSERT_TRUE(exhausted) << "the GDI object quota was never reached";
    ASSERT_TRUE(read);
    EXPECT_EQ(placeholder, -1) << "no placeholder could be made";
    // I_IMAGENONE means the list does not ask for a callback image.
    EXPECT_EQ(it.iImage, I_IMAGENONE) << "an item without an image asks nobody for one";
}
