/*
 * Tests the history window by driving it as a user would and checking what it shows and does. Each
 * test fills `history` with `add` (the newest entry lands at index 0), opens the window with
 * `openHistory`, and picks items with `selectOnly` by display position. It then sends the window
 * `WM_COMMAND`, `WM_NOTIFY` or real key input. It checks the results through `items()`, the
 * selection helpers, control texts, the clipboard, files on disk and screen pixels. Message boxes
 * are answered by `BoxWatcher` or collected by `withBoxes`, popup menus are read and dismissed
 * from a second thread by `MenuReader`, and `PngViewer` points the .png open verb at a recorder
 * whose output `opened` reads.
 */
#include "history/historywindow_fixture.h"

#include "app/hotkeyactions.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

// ---- Opening --------------------------------------------------------------------------------

TEST_F(HistoryWindowTest, AnEmptyHistoryShowsNothingSelectedAndStartsNoWorker) {
    // With `history` empty, the window must still open, show a zero count and no selection, start
    // no thumbnail worker and create no thumbnail folder.
    openHistory();
    ASSERT_NE(historyWnd, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(historyWnd, title, 64);
    EXPECT_STREQ(title, L"OrvaneShot - History");
    EXPECT_EQ(text(IdHistoryCount), L"0 captures");
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(selectedHistory(), -1);
    EXPECT_TRUE(selectedHistoryIds().empty());
    EXPECT_FALSE(historyThumbRunning.load());
    EXPECT_FALSE(fileExists(historyThumbFolder()));
}

TEST_F(HistoryWindowTest, OpensWithTheFirstItemSelectedAndCountsCopies) {
    // The arguments to `add` are a timestamp, a preview size (0 means no preview), a colour,
    // whether a local file is saved and a remote path. This entry has a remote path but no local
    // file.
    HistoryEntry failedUpload = add(L"2026-01-01 00:00:01", 64, 0xFFE02020, false, L"/shots/a.png");
    HistoryEntry local = add(L"2026-01-01 00:00:02", 64, 0xFFE02020, true);
    HistoryEntry uploaded = add(L"2026-01-01 00:00:03");
    // `history[0]` is the entry just added, so this marks the stored copy of `uploaded`. The next
    // line keeps the test's own copy in step.
    history[0].uploaded = true;
    uploaded.uploaded = true;
    openHistory();
    std::vector<Item> shown = items();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].id, uploaded.id) << "newest first";
    EXPECT_TRUE(shown[0].selected && shown[0].focused);
    EXPECT_FALSE(shown[1].selected || shown[2].selected);
    EXPECT_EQ(selectedHistory(), 0);
    // The count line reads 3 captures, 1 local (only `local` was added with a saved file) and 2
    // remote.
    EXPECT_EQ(text(IdHistoryCount), L"3 captures  \u2022  1 local  \u2022  2 remote");
    EXPECT_EQ(GetFocus(), list());
    // Lets the thumbnail worker started by the first open finish before the window is reused.
    settle();

    // Opening again brings the window forward without rebuilding it.
    HWND first = historyWnd;
    // This fourth entry is added after opening, so it only shows if the window rebuilds its list;
    // the item count staying at 3 proves it did not.
    add(L"2026-01-01 00:00:04");
    openHistory();
    EXPECT_EQ(historyWnd, first);
    EXPECT_EQ(items().size(), 3u);
    // The thumbnail worker still targets the first window, which confirms that no second window
    // was created.
    EXPECT_EQ(historyThumbTarget.load(), first);
}

TEST_F(HistoryWindowTest, AHotkeyForTheHistoryOpensIt) {
    HotkeyAction action;
    // The key value is only a placeholder for the action; what matters is that its mode is
    // `ModeHistory`.
    action.key = 0x2C;
    action.mode = ModeHistory;
    hotkeys = {action};
    // Fires the hotkey handler with id 1. The hotkey list is cleared straight after, so later
    // tests do not see this action.
    onHotkey(1);
    hotkeys.clear();
    EXPECT_NE(historyWnd, nullptr);
    EXPECT_EQ(findWindowOf(GetCurrentProcessId(), L"OrvaneHistory"), historyWnd);
}

// The entries are added in the order small, big, middle, so by default middle is shown first. The
// second argument is what sort choices 2 and 3 order by: 400 > 120 > 16.
TEST_F(HistoryWindowTest, SortBoxReordersAndKeepsTheSelectionOnItsEntry) {
    HistoryEntry small = add(L"2026-01-01 00:00:01", 16);
    HistoryEntry big = add(L"2026-01-01 00:00:02", 400);
    HistoryEntry middle = add(L"2026-01-01 00:00:03", 120);
    openHistory();
    // Under the default newest-first order the positions are middle 0, big 1, small 2.
    selectOnly({1}); // big
    const struct {
        int sort;
        std::vector<std::wstring> order;
    } cases[] = {
        {1, {small.id, big.id, middle.id}},
        {2, {big.id, middle.id, small.id}},
        {3, {small.id, middle.id, big.id}},
        {0, {middle.id, big.id, small.id}},
    };
    for (const auto& c : cases) {
        // Setting the combo's selection sends no notification, so the next call sends the
        // `CBN_SELCHANGE` the window would get from a user.
        SendDlgItemMessageW(historyWnd, IdHistorySort, CB_SETCURSEL, static_cast<WPARAM>(c.sort), 0);
        SendMessageW(historyWnd, WM_COMMAND, MAKEWPARAM(IdHistorySort, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(GetDlgItem(historyWnd, IdHistorySort)));
        std::vector<std::wstring> order;
        for (const Item& i : items()) {
            order.push_back(i.id);
            // After every reorder only `big` may be selected and focused, wherever it moves to, so
            // the selection follows the entry and not its row.
            EXPECT_EQ(i.selected, i.id == big.id) << "order " << c.sort;
            EXPECT_EQ(i.focused, i.id == big.id) << "order " << c.sort;
        }
        EXPECT_EQ(order, c.order) << "order " << c.sort;
    }
}

TEST_F(HistoryWindowTest, TheSelectionFollowsItsEntriesWhenHistoryChanges) {
    HistoryEntry a = add(L"2026-01-01 00:00:01"), b = add(L"2026-01-01 00:00:02"), c = add(L"2026-01-01 00:00:03");
    openHistory();
    // The display is c, b, a, so positions 1 and 2 are b and a.
    selectOnly({1, 2});          // b focused, a also selected
    add(L"2026-01-01 00:00:04"); // a new capture at index 0 moves every other entry down
    refreshHistoryList();
    // After the refresh the new capture sits at display 0, yet the ids still name b and a, not the
    // entries now at positions 1 and 2.
    EXPECT_EQ(selectedHistoryIds(), (std::vector<std::wstring>{b.id, a.id}));
    EXPECT_EQ(history[static_cast<size_t>(selectedHistory())].id, b.id) << "the focus stays on its entry";

    // An entry removed without a refresh yet (as a deletion does before it refreshes): the items still
    // name the entries they were made for, never their neighbours.
    history.erase(history.begin() + 1); // c
    // Removing c shifts `history` indices without touching the list control, so this checks the
    // ids stored with each item rather than indices into `history`.
    EXPECT_EQ(selectedHistoryIds(), (std::vector<std::wstring>{b.id, a.id}));
    refreshHistoryList();
    EXPECT_EQ(selectedHistoryIds(), (std::vector<std::wstring>{b.id, a.id}));
    // Three items remain: the new capture, b and a.
    EXPECT_EQ(items().size(), 3u);
    (void)c;
}

// ---- Bulk captions and the local bulk deletion ----------------------------------------------

TEST_F(HistoryWindowTest, BulkCaptionsFollowTheSelection) {
    // Four entries, all with the default arguments, so the captions depend only on how many are
    // selected.
    for (int i = 0; i < 4; ++i)
        add(L"2026-01-01 00:00:0" + std::to_wstring(i));
    openHistory();
    const struct {
        std::initializer_list<int> selection;
        const wchar_t *local, *remote, *both, *caption;
    } cases[] = {
        {{0}, L"Delete all local", L"Delete all remote", L"Delete both", L"Bulk delete"},
        {{0, 1, 3}, L"Delete selected local", L"Delete selected remote", L"Delete selected both", L"3 selected"},
        {{1, 2}, L"Delete selected local", L"Delete selected remote", L"Delete selected both", L"2 selected"},
        {{}, L"Delete all local", L"Delete all remote", L"Delete both", L"Bulk delete"},
    };
    for (const auto& c : cases) {
        selectOnly(c.selection);
        EXPECT_EQ(text(IdHistoryBulkLocal), c.local) << c.caption;
        EXPECT_EQ(text(IdHistoryBulkRemote), c.remote) << c.caption;
        EXPECT_EQ(text(IdHistoryBulkBoth), c.both) << c.caption;
        EXPECT_EQ(text(IdHistoryBulkCaption), c.caption);
    }
}

TEST_F(HistoryWindowTest, LocalBulkDeletionAsksInTheRightModeAndActsOnlyOnYes) {
    const std::wstring tail = L" Entries with no remaining uploaded copy will be removed from history, including their "
                              L"previews. Uploaded copies will stay.";
    // Each case rebuilds the same four entries. a has only a local file, b has a local file and a
    // remote path, c has both but its upload is still pending, and d has only a remote path.
    const struct {
        const char* what;
        std::initializer_list<int> selection; // display positions: 0 d, 1 c, 2 b, 3 a
        bool bulkRunning;
        int answer;
        std::wstring box;
        std::vector<bool> localLeft; // a, b, c, d
        std::vector<bool> inHistory; // a, b, c, d
    } cases[] = {
        {"one selected means all, No",
         {0},
         false,
         IDNO,
         L"Delete 2 saved local image file(s)?" + tail + L" This cannot be undone.",
         {true, true, true, false},
         {true, true, true, true}},
        {"one selected means all, Yes",
         {0},
         false,
         IDYES,
         L"Delete 2 saved local image file(s)?" + tail + L" This cannot be undone.",
         {false, false, true, false},
         {false, true, true, true}},
        {"three selected",
         {0, 1, 3},
         false,
         IDYES,
         L"Delete local files for 1 selected screenshot(s)?" + tail +
             L" Other screenshots are not touched. This cannot be undone.",
         {false, true, true, false},
         {false, true, true, true}},
        {"nothing local among the selection",
         {0, 1},
         false,
         IDYES,
         L"None of the selected screenshots has a saved local image file.",
         {true, true, true, false},
         {true, true, true, true}},
        {"a remote deletion runs",
         {0},
         true,
         IDYES,
         L"A remote deletion is already running. Wait for it to finish.",
         {true, true, true, false},
         {true, true, true, true}},
    };
    for (const auto& c : cases) {
        history.clear();
        HistoryEntry a = add(L"2026-01-01 00:00:01", 64, 0xFFE02020, true);
        HistoryEntry b = add(L"2026-01-01 00:00:02", 64, 0xFFE02020, true, L"/shots/b.png");
        HistoryEntry cPending = add(L"2026-01-01 00:00:03", 64, 0xFFE02020, true, L"/shots/c.png");
        // `history[0]` is c at this point, because d is added on the next line.
        history[0].pending = true; // an upload runs: left out
        HistoryEntry d = add(L"2026-01-01 00:00:04", 64, 0xFFE02020, false, L"/shots/d.png");
        openHistory();
        selectOnly(c.selection);
        // Setting this global makes the window see a remote deletion in progress; it is reset
        // before the window closes so the next case starts clear.
        historyBulkRunning = c.bulkRunning;
        BoxWatcher watcher;
        watcher.answerWith(c.answer);
        press(IdHistoryBulkLocal);
        // Every case must show exactly one box, whether it is a question, an information note or a
        // refusal.
        ASSERT_TRUE(watcher.waitFor(1)) << c.what;
        EXPECT_EQ(watcher.texts().front(), c.box) << c.what;
        const HistoryEntry* all[] = {&a, &b, &cPending, &d};
        for (size_t i = 0; i < 4; ++i) {
            // d has no local path, so its file is not checked.
            if (!all[i]->local_path.empty()) {
                EXPECT_EQ(fileExists(all[i]->local_path), c.localLeft[i]) << c.what << " entry " << i;
            }
            EXPECT_EQ(findHistoryEntry(all[i]->id) != nullptr, c.inHistory[i]) << c.what << " entry " << i;
        }
        // After a Yes the list must already have been rebuilt to match the reduced history.
        EXPECT_EQ(items().size(), history.size()) << c.what << ": the list follows the deletion";
        historyBulkRunning = false;
        // Closing at the end of each case makes the next `openHistory` build a fresh window with
        // that case's entries.
        SendMessageW(historyWnd, WM_CLOSE, 0, 0);
    }
}

// ---- Context menus --------------------------------------------------------------------------

// Reads the popup menu the window shows from another thread, then closes it with Escape or picks
// the first enabled item with Return.
class MenuReader {
  public:
    // The thread starts as soon as the object is built, so the reader must be created before the
    // action that opens the menu. It then polls in parallel while `TrackPopupMenu` blocks the
    // caller.
    explicit MenuReader(bool pick = false) : pick_(pick), thread_([this] { run(); }) {}
    // Sets `stop_` so a reader whose menu never appeared quits its poll loop early instead of
    // running all 500 rounds.
    ~MenuReader() {
        stop_ = true;
        thread_.join();
    }
    struct Entry {
        std::wstring text;
        bool greyed;
    };
    std::vector<Entry> entries() {
        // Waits until the menu was read and dismissed; `TrackPopupMenu` on the test thread has
        // returned by then, so `entries_` is no longer being written.
        thread_.join();
        // Replaces the joined thread with one that ends at once, so the destructor's `join` stays
        // valid.
        thread_ = std::thread([] {});
        return entries_;
    }

  private:
    void run() {
        // Polls up to 500 times with 10 ms sleeps, about 5 s, for a visible window of the standard
        // popup-menu class "#32768".
        for (int i = 0; i < 500 && !stop_; ++i) {
            HWND popup = findWindowOf(GetCurrentProcessId(), L"#32768");
            HMENU menu = popup && IsWindowVisible(popup)
                             ? reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0))
                             : nullptr;
            if (menu) {
                for (int k = 0; k < GetMenuItemCount(menu); ++k) {
                    wchar_t text[128] = {};
                    GetMenuStringW(menu, static_cast<UINT>(k), text, 128, MF_BYPOSITION);
                    const UINT state = GetMenuState(menu, static_cast<UINT>(k), MF_BYPOSITION);
                    entries_.push_back(
                        {state & MF_SEPARATOR ? L"-" : text, (state & MF_GRAYED) && !(state & MF_SEPARATOR)});
                }
                if (pick_) {
                    // Down then Return highlights an item and chooses it. The choice reaches the
                    // history window as a command once the test pumps messages.
                    PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
                    PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
                } else {
                    // Escape ends the menu without a command, so `TrackPopupMenu` returns and the
                    // test thread continues.
                    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
                }
                // Stops after the first menu found, so one reader reads only one menu.
                return;
            }
            Sleep(10);
        }
    }
    bool pick_;
    std::atomic<bool> stop_{false};
    std::vector<Entry> entries_;
    std::thread thread_;
};

// Sends the `NM_RCLICK` notification the list control would send. An item of -1 stands for a click
// outside every item.
static void rightClick(int item) {
    NMITEMACTIVATE n{};
    n.hdr.hwndFrom = GetDlgItem(historyWnd, IdHistoryList);
    n.hdr.idFrom = IdHistoryList;
    n.hdr.code = NM_RCLICK;
    n.iItem = item;
    SendMessageW(historyWnd, WM_NOTIFY, IdHistoryList, reinterpret_cast<LPARAM>(&n));
}

TEST_F(HistoryWindowTest, RightClickSelectsAndShowsTheMenuForWhatWasClicked) {
    // A preview size of 0 and no local or remote copy leaves this entry with neither copy.
    HistoryEntry gone = add(L"2026-01-01 00:00:01", 0); // no image at all
    HistoryEntry remote = add(L"2026-01-01 00:00:02", 64, 0xFFE02020, false, L"/shots/r.png");
    history[0].url = L"https://img.example.test/r.png";
    HistoryEntry busy = add(L"2026-01-01 00:00:03", 64, 0xFFE02020, true);
    history[0].pending = true;
    // The display is busy, remote, gone, because the newest entry comes first.
    openHistory(); // display: busy, remote, gone
    selectOnly({0, 1});

    // The menu as one line: the items in order, greyed ones marked.
    auto shown = [](const std::vector<MenuReader::Entry>& entries) {
        std::wstring line;
        for (const auto& e : entries)
            line += (line.empty() ? L"" : L" | ") + e.text + (e.greyed ? L" (grey)" : L"");
        return line;
    };
    {
        MenuReader reader;
        // Clicking an item outside the selection replaces the selection with that item. Since it
        // has neither copy, only "Delete everywhere" is enabled.
        rightClick(2); // not selected: only it is selected now
        EXPECT_EQ(shown(reader.entries()),
                  L"Copy link (grey) | Copy image (grey) | Open image (grey) | - | Delete everywhere");
    }
    EXPECT_EQ(selectedHistoryIds(), std::vector<std::wstring>{gone.id});

    selectOnly({0, 1});
    {
        MenuReader reader;
        // The menu describes the clicked entry, which is busy. It has a local file but no link,
        // and because its upload is pending "Delete everywhere" is greyed.
        rightClick(0); // one of two selected: both stay
        EXPECT_EQ(shown(reader.entries()),
                  L"Copy link (grey) | Copy image | Open image | - | Delete everywhere (grey)");
    }
    EXPECT_EQ(selectedHistoryIds(), (std::vector<std::wstring>{busy.id, remote.id}));
    EXPECT_EQ(history[static_cast<size_t>(selectedHistory())].id, busy.id) << "the clicked item has the focus";
    {
        MenuReader reader;
        // A click outside any item shows the bulk menu. With two entries selected it uses the
        // "selected" wording.
        rightClick(-1); // outside: two selected, one with a local file and one remote
        EXPECT_EQ(shown(reader.entries()),
                  L"Delete selected local images | Delete selected remote images | Delete both copies for selection");
    }
    selectOnly({2});
    {
        MenuReader reader;
        // A single selected entry makes the bulk menu act on all entries, like the bulk buttons
        // do.
        rightClick(-1); // one selected stands for all
        EXPECT_EQ(shown(reader.entries()), L"Delete all local images | Delete all remote images | Delete both copies");
    }
    // `history` indices 0 and 1 are busy and remote, so only gone remains.
    history.erase(history.begin(), history.begin() + 2);
    refreshHistoryList();
    {
        MenuReader reader;
        rightClick(-1); // only the entry with neither copy is left
        EXPECT_EQ(shown(reader.entries()),
                  L"Delete all local images (grey) | Delete all remote images (grey) | Delete both copies (grey)");
    }
}

// ---- Entry commands -------------------------------------------------------------------------

TEST_F(HistoryWindowTest, CopyImageFallsBackToTheSavedFileAndCopyLinkCopiesTheLink) {
    HistoryEntry neither = add(L"2026-01-01 00:00:01", 0);
    HistoryEntry saved = add(L"2026-01-01 00:00:02", 0);
    // The image is written to disk only as the saved file. The entry's preview size of 0 means the
    // copy must come from the saved file.
    auto image = makeBitmap(30, 20, [](int, int) -> ARGB { return 0xFF3080C0; });
    history[0].local_path = file(L"saved.png");
    ASSERT_TRUE(saveImage(image.get(), history[0].local_path, FormatPng, 100));
    history[0].url = L"https://img.example.test/saved.png";
    openHistory(); // display: saved, neither

    selectOnly({0});
    // Clears the clipboard first so the `CF_DIB` check below proves that this press put the image
    // there.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_TRUE(withBoxes([] { press(IdHistoryCopyImage); }).empty());
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB)) << "the saved file went to the clipboard";
    {
        MenuReader reader(true); // the first enabled item: Copy link
        rightClick(0);
        // Blocks until the reader picked Copy link and the menu closed; `pump` then delivers the
        // command the menu posted.
        reader.entries();
    }
    pump();
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    // The clipboard handle is valid only while the clipboard is open, so the text is copied into a
    // `wstring` before `CloseClipboard`.
    std::wstring link = data ? static_cast<const wchar_t*>(GlobalLock(data)) : L"";
    if (data) GlobalUnlock(data);
    CloseClipboard();
    EXPECT_EQ(link, L"https://img.example.test/saved.png") << "the menu's command reaches the window";

    // Position 1 is `neither`: each command must report its own message box rather than fail
    // silently.
    selectOnly({1});
    EXPECT_EQ(withBoxes([] { press(IdHistoryCopyImage); }),
              std::vector<std::wstring>{L"The screenshot image is missing or could not be copied."});
    EXPECT_EQ(withBoxes([] { press(IdHistoryCopyLink); }),
              std::vector<std::wstring>{L"This screenshot has no uploaded link."});
    EXPECT_EQ(withBoxes([] { press(IdHistoryOpenImage); }),
              std::vector<std::wstring>{L"The screenshot image could not be opened."});
    (void)neither;
    (void)saved;
}

// The colour at the middle of the detail card's preview box, as drawn on the screen.
static COLORREF previewMiddle() {
    // Invalidating with erase and then calling `UpdateWindow` forces a synchronous repaint, so the
    // pixel read afterwards comes from the current preview on disk.
    RECT detail = historyDetailRect();
    InvalidateRect(historyWnd, &detail, TRUE);
    UpdateWindow(historyWnd);
    HDC dc = GetDC(historyWnd);
    // The pixel is taken from the window's own DC at a point scaled by `S`, so it follows the
    // window's DPI scaling.
    COLORREF c = GetPixel(dc, S(782), S(179));
    ReleaseDC(historyWnd, dc);
    return c;
}

TEST_F(HistoryWindowTest, DetailCardShowsThePreviewAsItIsNow) {
    HistoryEntry e = add(L"2026-01-01 00:00:01", 400, 0xFFE02020);
    openHistory();
    // Waits for the thumbnail worker, so its read of the first preview cannot overlap the
    // replacement below.
    settle(); // the thumbnail worker reads the preview, which is replaced below
    // Keeping the window topmost stops other windows from covering the pixel being read.
    SetWindowPos(historyWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // The colour 0xFFE02020 passed to `add` shows up as RGB(0xE0, 0x20, 0x20) once the alpha is
    // dropped.
    EXPECT_EQ(previewMiddle(), RGB(0xE0, 0x20, 0x20));

    writePreview(e, 300, 0xFF2060E0); // replaced by a newer file
    HANDLE h =
        CreateFileW(previewPath(e).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME counts 100 ns units, so 600000000 of them are 60 s. The replacement therefore reads
    // as newer than the preview drawn before.
    t.QuadPart += 600000000ull; // a minute on
    FILETIME later{t.LowPart, t.HighPart};
    SetFileTime(h, nullptr, nullptr, &later);
    CloseHandle(h);
    EXPECT_EQ(previewMiddle(), RGB(0x20, 0x60, 0xE0));

    DeleteFileW(previewPath(e).c_str()); // gone: the box stays empty
    // These values are the preview box's empty fill for each theme, which the middle pixel must
    // show once the file is gone.
    const COLORREF box = darkTheme ? RGB(44, 48, 57) : RGB(255, 255, 255);
    EXPECT_EQ(previewMiddle(), box);
}

// The .png "open" verb of this user, pointed at the recorder for the test's life. Wine's HKCR does
// not show per-user classes, so there the verb also goes into the test prefix's own classes. Both are
// written whatever they hold, since a run that was killed left its own record's path there, and the
// prefix's .png association is given back as it was found.
class PngViewer {
  public:
    explicit PngViewer(const std::wstring& record) {
        // Turns the slash-separated recorder path into a `Z:` drive path with backslashes, one
        // character at a time.
        std::wstring exe = L"Z:";
        for (const char* c = OPEN_RECORDER_EXE; *c; ++c)
            exe += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
        // The open command runs the recorder with the record file and `%1`, which the shell
        // replaces with the file being opened.
        const std::wstring command = L"\"" + exe + L"\" \"" + record + L"\" \"%1\"";
        roots_ = {{HKEY_CURRENT_USER, L"Software\\Classes\\", {}}, {HKEY_CLASSES_ROOT, L"", {}}};
        // Each root's existing .png association is read before anything is written, so the
        // destructor can put it back.
        for (Root& r : roots_)
            r.association = association(r);
        for (const Root& r : roots_) {
            set(r.key, r.prefix + L".png", L"OrvaneShotTest.png");
            set(r.key, r.prefix + L"OrvaneShotTest.png\\shell\\open\\command", command);
        }
    }
    ~PngViewer() {
        // Undoes the roots in reverse order. Each one loses the test class and gets back its .png
        // default value, or loses the .png key when none existed.
        for (auto r = roots_.rbegin(); r != roots_.rend(); ++r) {
            RegDeleteTreeW(r->key, (r->prefix + L"OrvaneShotTest.png").c_str());
            if (r->association)
                set(r->key, r->prefix + L".png", *r->association);
            else
                RegDeleteTreeW(r->key, (r->prefix + L".png").c_str());
        }
    }

  private:
    struct Root {
        HKEY key;
        std::wstring prefix;
        // An empty string means the key existed but had no readable string default. The destructor
        // then writes an empty default rather than deleting the key.
        std::optional<std::wstring> association; // the .png key's default value as found; none: no key
    };
    static std::optional<std::wstring> association(const Root& r) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(r.key, (r.prefix + L".png").c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
            return std::nullopt;
        wchar_t value[256] = {};
        // Passes one `wchar_t` less than the buffer, so the zero-filled last slot stays as a
        // terminator even if the stored value lacks one.
        DWORD size = sizeof value - sizeof(wchar_t), type = 0;
        const bool read =
            RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        RegCloseKey(k);
        return read ? std::wstring(value) : std::wstring();
    }
    static void set(HKEY root, const std::wstring& key, const std::wstring& value) {
        HKEY k = nullptr;
        // On failure this `ASSERT` returns only from `set`; the caller goes on with its next root.
        ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    std::vector<Root> roots_;
};

// What the viewer was asked to open, waiting for it to start; empty when it never ran.
static std::wstring opened(const std::wstring& record) {
    // Waits up to 300 × 50 ms, about 15 s, for the recorder to create the record file.
    for (int i = 0; i < 300 && !fileExists(record); ++i)
        Sleep(50);
    // The extra pause gives the recorder time to finish writing after the file first appears.
    Sleep(50);
    std::string bytes = readBytes(record);
    // Deleting the record makes the next call wait for a new launch instead of rereading this one.
    DeleteFileW(record.c_str());
    // The recorder's bytes are read as UTF-16; a trailing odd byte is dropped by the integer
    // division.
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

TEST_F(HistoryWindowTest, OpenImageHandsThePreviewOrElseTheSavedFileToTheViewer) {
    const std::wstring record = file(L"opened.txt");
    PngViewer viewer(record);
    // Preview size 0 with a saved file: this entry can only be opened through its local path.
    HistoryEntry savedOnly = add(L"2026-01-01 00:00:01", 0, 0, true);
    HistoryEntry withPreview = add(L"2026-01-01 00:00:02", 64, 0xFFE02020, true);
    openHistory(); // display: withPreview, savedOnly

    selectOnly({0});
    EXPECT_TRUE(withBoxes([] { press(IdHistoryOpenImage); }).empty());
    // When an entry has a preview, the preview file is what gets opened, not the saved file.
    EXPECT_EQ(opened(record), previewPath(withPreview));

    // A double-click on an item runs the same open command as the button.
    NMITEMACTIVATE n{}; // a double-click on the other item
    n.hdr.hwndFrom = list();
    n.hdr.idFrom = IdHistoryList;
    n.hdr.code = NM_DBLCLK;
    n.iItem = 1;
    EXPECT_TRUE(
        withBoxes([&] { SendMessageW(historyWnd, WM_NOTIFY, IdHistoryList, reinterpret_cast<LPARAM>(&n)); }).empty());
    EXPECT_EQ(opened(record), savedOnly.local_path) << "without a preview the saved file opens";
}

TEST_F(HistoryWindowTest, DetailLinesDescribeEveryCopy) {
    // The trailing 1536 sets up the saved file size that the detail line shows: 1536 / 1024 = 1.5
    // KB.
    HistoryEntry e = add(L"2026-01-01 00:00:01", 0, 0, true, L"", 1536);
    const std::wstring localPath = e.local_path;
    const struct {
        const char* what;
        void (*change)(HistoryEntry&);
        size_t line;
        const wchar_t* text;
    } cases[] = {
        {"saved file present", [](HistoryEntry&) {}, 2, L"Local \u2022 1.5 KB"},
        {"saved file deleted outside", [](HistoryEntry& x) { DeleteFileW(x.local_path.c_str()); }, 2,
         L"Local \u2022 0 B"},
        {"no saved file", [](HistoryEntry& x) { x.local_path.clear(); }, 2, L"Local file removed"},
        {"no remote copy", [](HistoryEntry&) {}, 3, L"Remote file removed"},
        {"FTP, upload failed", [](HistoryEntry& x) { x.remote_path = L"/a.png"; }, 3,
         L"Remote \u2022 upload unconfirmed"},
        {"Cloudflare R2, uploaded",
         [](HistoryEntry& x) { x.provider = 2, x.cloud_public_id = L"k", x.uploaded = true; }, 3,
         L"Cloudflare R2 \u2022 uploaded"},
        {"no link", [](HistoryEntry&) {}, 4, L"No public link available."},
        {"a link", [](HistoryEntry& x) { x.url = L"https://x.test/a"; }, 4, L"https://x.test/a"},
    };
    for (const auto& c : cases) {
        HistoryEntry x = e;
        c.change(x);
        // Every entry yields five lines: the timestamp first, the local line at 2, the remote line
        // at 3 and the link at 4.
        std::vector<std::wstring> lines = historyDetailLines(x);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], L"2026-01-01 00:00:01");
        EXPECT_EQ(lines[c.line], c.text) << c.what;
    }
    (void)localPath;
}

// ---- The Delete key -------------------------------------------------------------------------

TEST_F(HistoryWindowTest, TheDeleteKeyAsksAboutTheFocusedEntryOnly) {
    const HistoryEntry a = add(L"2026-01-01 00:00:01", 64, 0xFFE02020, true);
    const HistoryEntry b = add(L"2026-01-01 00:00:02", 64, 0xFFE02020, true);
    const HistoryEntry c = add(L"2026-01-01 00:00:03", 64, 0xFFE02020, true);
    const HistoryEntry d = add(L"2026-01-01 00:00:04", 64, 0xFFE02020, true);
    // Sorting oldest first makes display positions match the order the entries were added.
    historySort = 1; // oldest first: a, b, c, d
    openHistory();
    ASSERT_NE(historyWnd, nullptr);
    selectOnly({1, 2, 3}); // b focused, c and d selected too
    // `e` is added without a refresh, so every `history` index shifts by one. The key must still
    // act on b through the id its item stores.
    const HistoryEntry e = add(L"2026-01-01 00:00:05", 64, 0xFFE02020, true); // a new capture moves every entry down
    BoxWatcher watcher;
    watcher.answerWith(IDYES);
    // `SendInput` delivers keys to the foreground window's focused control, so the list is given
    // both before the key is sent.
    SetForegroundWindow(historyWnd);
    SetFocus(list());
    ASSERT_EQ(GetFocus(), list());
    INPUT keys[2]{};
    for (INPUT& k : keys) {
        k.type = INPUT_KEYBOARD;
        k.ki.wVk = VK_DELETE;
        // Delete on the navigation block is an extended key, so the events carry that flag.
        k.ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
    }
    keys[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(2, keys, sizeof(INPUT)), 2u);
    const ULONGLONG limit = GetTickCount64() + 20000;
    // Pumps messages until one entry has left `history`, or 20 s pass.
    while (history.size() == 5 && GetTickCount64() < limit) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pump();
    }
    // If the window asked about every selected entry, a second box would have appeared and been
    // answered in this pause, and the size check below would catch it.
    Sleep(200); // a second question would have been answered by now
    pump();
    ASSERT_EQ(watcher.seen().size(), 1u) << "one question for one entry";
    EXPECT_EQ(watcher.seen()[0].caption, L"Delete screenshot");
    EXPECT_EQ(findHistoryEntry(b.id), nullptr) << "the focused entry went";
    EXPECT_FALSE(fileExists(b.local_path));
    // The other selected entries c and d, the unselected a and the new e all keep both their
    // history entries and their files.
    for (const HistoryEntry* kept : {&a, &c, &d, &e}) {
        EXPECT_NE(findHistoryEntry(kept->id), nullptr);
        EXPECT_TRUE(fileExists(kept->local_path));
    }
}

// ---- Colours --------------------------------------------------------------------------------

// The colours of the screen inside a window-relative rectangle, as 0xRRGGBB values.
static std::vector<COLORREF> screenColours(HWND w, const RECT& inWindow) {
    RECT r = inWindow;
    // Maps both corners from window to screen coordinates, because the capture reads from the
    // screen DC.
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int width = r.right - r.left, height = r.bottom - r.top;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height makes the DIB top-down, so index 0 is the top-left pixel and rows run
    // downward.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP target = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, target);
    // `CAPTUREBLT` includes layered windows in the copy, so the result matches what is on the
    // screen.
    BitBlt(dc, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
    std::vector<COLORREF> out;
    const auto* pixel = static_cast<const uint32_t*>(bits);
    // If the DIB section could not be created, `bits` is null and the result stays empty, which
    // the callers' checks turn into a failure.
    for (int i = 0; bits && i < width * height; ++i)
        out.push_back(RGB((pixel[i] >> 16) & 0xFF, (pixel[i] >> 8) & 0xFF, pixel[i] & 0xFF));
    SelectObject(dc, old);
    DeleteObject(target);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return out;
}

TEST_F(HistoryWindowTest, TextsOnTheBulkCardStandOnTheCardsColour) {
    add(L"2026-01-01 00:00:01");
    const struct {
        bool dark;
        COLORREF card, window;
    } themes[] = {{true, RGB(39, 43, 51), RGB(33, 36, 43)}, {false, RGB(255, 255, 255), RGB(249, 250, 252)}};
    for (const auto& t : themes) {
        SCOPED_TRACE(t.dark ? "dark" : "light");
        darkTheme = t.dark;
        // The brushes are rebuilt after the theme flag changes, because the window paints with
        // them.
        applyThemeBrushes();
        openHistory();
        ASSERT_NE(historyWnd, nullptr);
        SetWindowPos(historyWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        // Repaints the window and every child, with backgrounds erased, so the capture shows the
        // fresh theme rather than the previous one.
        RedrawWindow(historyWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        pump();
        // A point of the card away from every control shows the card's own colour.
        const RECT bare{S(930), S(600), S(931), S(601)};
        ASSERT_EQ(screenColours(historyWnd, bare), std::vector<COLORREF>{t.card});
        for (int id : {static_cast<int>(IdHistoryBulkCaption), IdHistoryStatus}) {
            SCOPED_TRACE(id);
            HWND control = GetDlgItem(historyWnd, id);
            RECT r;
            GetWindowRect(control, &r);
            // Converts the control's screen rectangle to window coordinates, as `screenColours`
            // expects.
            MapWindowPoints(nullptr, historyWnd, reinterpret_cast<POINT*>(&r), 2);
            const std::vector<COLORREF> colours = screenColours(historyWnd, r);
            ASSERT_FALSE(colours.empty());
            const size_t onCard = static_cast<size_t>(std::count(colours.begin(), colours.end(), t.card));
            const size_t onWindow = static_cast<size_t>(std::count(colours.begin(), colours.end(), t.window));
            EXPECT_EQ(onWindow, 0u) << "a strip of the window's colour across the card";
            // The text itself covers some pixels, so only more than half of the pixels are
            // required to be the card colour.
            EXPECT_GT(onCard, colours.size() / 2) << "the text's background is the card";
        }
        // Closing makes the next theme open a new window that paints with the new brushes.
        SendMessageW(historyWnd, WM_CLOSE, 0, 0);
        pump();
    }
}
