#include "history/history_fixture.h"

#include "core/helpers.h"
#include "history/entries.h"
#include "history/thumbnails.h"

#include <chrono>
#include <thread>

using Clock = std::chrono::steady_clock;

static ARGB sky(int x, int y) {
    return 0xFF000000u | (static_cast<ARGB>(x * 2) << 16) | (static_cast<ARGB>(y) << 8) | 0xC0;
}

// ---- State and size -------------------------------------------------------------------------

TEST(HistoryState, FirstMatchingRowWins) {
    struct Case {
        bool pending, legacy, uploaded;
        const wchar_t *local, *remote, *cloudId;
        int provider;
        const wchar_t* state;
    } cases[] = {
        {true, true, true, L"C:\\a.png", L"/a.png", L"", 0, L"Uploading"},
        {false, true, true, L"C:\\a.png", L"/a.png", L"", 0, L"Legacy"},
        {false, false, true, L"", L"/a.png", L"", 0, L"Uploaded"},
        {false, false, false, L"C:\\a.png", L"/a.png", L"", 0, L"Upload unconfirmed"},
        {false, false, true, L"", L"", L"shots/a", 1, L"Uploaded"},
        {false, false, false, L"", L"", L"shots/a", 3, L"Upload unconfirmed"},
        {false, false, false, L"", L"", L"shots/a", 0, L"Preview only"}, // a cloud id without a cloud store
        {false, false, false, L"C:\\a.png", L"", L"", 2, L"Local only"}, // a cloud store without an id
        {false, false, true, L"C:\\a.png", L"", L"", 0, L"Uploaded"},
        {false, false, false, L"", L"", L"", 0, L"Preview only"},
    };
    for (const Case& c : cases) {
        HistoryEntry e;
        e.pending = c.pending, e.legacy = c.legacy, e.uploaded = c.uploaded;
        e.local_path = c.local, e.remote_path = c.remote, e.cloud_public_id = c.cloudId, e.provider = c.provider;
        EXPECT_EQ(historyState(e), c.state) << utf8(c.local) << " " << utf8(c.remote) << " " << c.provider;
    }
}

using HistoryFiles = HistoryFolder;

TEST_F(HistoryFiles, PathsAndSizesFollowTheProgramFolder) {
    HistoryEntry e;
    e.id = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    EXPECT_EQ(historyFolder(), dir.path() + L"\\OrvaneShot-history");
    EXPECT_EQ(previewPath(e), dir.path() + L"\\OrvaneShot-history\\{6B29FC40-CA47-1067-B31D-00DD010662DA}.png");
    EXPECT_EQ(historyThumbPath(e),
              dir.path() + L"\\OrvaneShot-history\\thumbs\\{6B29FC40-CA47-1067-B31D-00DD010662DA}-160x106-dark.png");
    uiDpi = 144;
    darkTheme = false;
    EXPECT_EQ(historyThumbPath(e),
              dir.path() + L"\\OrvaneShot-history\\thumbs\\{6B29FC40-CA47-1067-B31D-00DD010662DA}-240x159-light.png");

    CreateDirectoryW(historyFolder().c_str(), nullptr);
    writeBytes(previewPath(e), std::string(300, 'p'));
    EXPECT_EQ(historyBytes(e), 300u) << "no local file: the preview";
    e.local_path = file(L"shot.png");
    EXPECT_EQ(historyBytes(e), 300u) << "the local file is missing";
    writeBytes(e.local_path, "");
    EXPECT_EQ(historyBytes(e), 300u) << "an empty local file";
    writeBytes(e.local_path, std::string(70000, 'l'));
    EXPECT_EQ(historyBytes(e), 70000u);
    EXPECT_EQ(historyFileBytes(L""), 0u);
}

// ---- Deleting a local file ------------------------------------------------------------------

// Holds a file open without sharing deletion, as an image viewer does, until released.
class HeldFile {
public:
    explicit HeldFile(const std::wstring& path)
        : h_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~HeldFile() { release(); }
    void release() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    void releaseAfter(int ms) {
        thread_ = std::thread([this, ms] {
            Sleep(ms);
            release();
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool held() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
    std::thread thread_;
};

TEST_F(HistoryFiles, DeleteLocalRetriesWhileTheFileIsHeld) {
    EXPECT_TRUE(deleteLocal(L""));
    EXPECT_TRUE(deleteLocal(file(L"missing.png")));
    EXPECT_TRUE(deleteLocal(file(L"no folder\\missing.png")));

    const std::wstring path = file(L"held.png");
    writeBytes(path, "png");
    {
        HeldFile held(path);
        ASSERT_TRUE(held.held());
        held.releaseAfter(200);
        auto start = Clock::now();
        EXPECT_TRUE(deleteLocal(path)) << "let go within the retries";
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
        held.join();
    }
    EXPECT_FALSE(fileExists(path));

    writeBytes(path, "png");
    HeldFile held(path);
    auto start = Clock::now();
    EXPECT_FALSE(deleteLocal(path));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(550)) << "eight attempts, 75 ms apart";
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_TRUE(fileExists(path));
}

// ---- Recording a capture --------------------------------------------------------------------

class Recording : public HistoryFolder {
protected:
    void SetUp() override {
        HistoryFolder::SetUp();
        ASSERT_TRUE(load());
        capture = makeBitmap(320, 200, sky);
        s = Settings{}; // the live settings must not leak into a recorded entry
        s.host = L"live.example.test";
    }
    std::wstring record(const std::wstring& local, const std::wstring& remote, const Settings& settings) {
        std::wstring id;
        boxes = withBoxes([&] { id = addHistory(capture.get(), local, remote, settings, L""); });
        return id;
    }
    std::unique_ptr<Gdiplus::Bitmap> capture;
};

TEST_F(Recording, LocalCaptureGetsPreviewThumbnailAndRowAtTheTop) {
    ASSERT_TRUE(dbWrite(sampleEntry(newGuid(), L"1")));
    ASSERT_TRUE(restart());
    SYSTEMTIME before;
    GetLocalTime(&before);
    const std::wstring local = file(L"Shot.png");
    std::wstring id = record(local, L"", Settings{});
    ASSERT_TRUE(isGuidText(id)) << utf8(id);
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(history.size(), 2u);
    const HistoryEntry& e = history[0];
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.path, id + L".png");
    EXPECT_EQ(e.local_path, local);
    EXPECT_TRUE(e.url.empty() && e.remote_host.empty() && e.remote_path.empty() && e.cloud_public_id.empty());
    EXPECT_EQ(e.provider, 0);
    EXPECT_FALSE(e.pending || e.uploaded || e.legacy);
    EXPECT_EQ(historyState(e), L"Local only");
    ASSERT_EQ(e.date.size(), 19u);
    EXPECT_EQ(e.date.substr(0, 5), std::to_wstring(before.wYear) + L"-");
    EXPECT_EQ(e.date[10], L' ');

    Gdiplus::Bitmap preview(previewPath(e).c_str());
    ASSERT_EQ(preview.GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(pixelsOf(preview), pixelsOf(*capture)) << "a full-size lossless copy";

    Gdiplus::Bitmap thumb(historyThumbPath(e).c_str());
    ASSERT_EQ(thumb.GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(thumb.GetWidth(), 160u);
    EXPECT_EQ(thumb.GetHeight(), 106u);
    EXPECT_FALSE(fileExists(historyThumbPath(e) + L".tmp"));

    ASSERT_TRUE(restart());
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, id) << "the new row loads first after a restart";
    EXPECT_EQ(history[0].date, e.date);
}

TEST_F(Recording, UploadTargetComesFromTheCapturesOwnSettings) {
    Settings ftp;
    ftp.upload_method = ProviderFtp;
    ftp.host = L"ftp.capture.test";
    ftp.user = L"capture";
    ftp.port = 990;
    ftp.plain_ftp = true;
    std::wstring ftpId = record(L"", L"/shots/a.png", ftp);
    ASSERT_FALSE(ftpId.empty());

    Settings cloud = ftp;
    cloud.upload_method = ProviderCloudflareR2;
    std::wstring cloudId = record(file(L"b.png"), L"pending-key", cloud);
    ASSERT_FALSE(cloudId.empty());
    ASSERT_EQ(history.size(), 2u);

    const HistoryEntry& c = history[0];
    EXPECT_EQ(c.provider, ProviderCloudflareR2);
    EXPECT_TRUE(c.cloud_public_id.empty() && c.remote_path.empty() && c.remote_host.empty());
    EXPECT_TRUE(c.pending);
    EXPECT_EQ(historyState(c), L"Uploading");

    const HistoryEntry& f = history[1];
    EXPECT_EQ(f.remote_host, L"ftp.capture.test");
    EXPECT_EQ(f.remote_user, L"capture");
    EXPECT_EQ(f.remote_port, 990);
    EXPECT_TRUE(f.remote_plain);
    EXPECT_EQ(f.remote_path, L"/shots/a.png");
    EXPECT_EQ(f.provider, 0);
    EXPECT_TRUE(f.pending);

    TestDb db(file(L"OrvaneShot.db"));
    EXPECT_EQ(db.rows("SELECT remote_host,remote_port,remote_plain,provider FROM history ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"ftp.capture.test", "990", "1", "0"}, {"", "0", "0", "2"}}));
}

TEST_F(Recording, NothingIsRecordedWhileTheHistoryIsNotReady) {
    historyReady = false;
    EXPECT_TRUE(record(file(L"a.png"), L"/a.png", Settings{}).empty());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(history.empty());
    EXPECT_FALSE(fileExists(historyFolder()));
}

// A capture that is not recorded leaves no file of its own behind: neither its preview nor the first
// thumbnail, which is written before the row.
TEST_F(Recording, FailedStepLeavesHistoryTableAndPreviewAsBefore) {
    const std::wstring kept = newGuid();
    ASSERT_TRUE(dbWrite(sampleEntry(kept, L"1")));
    ASSERT_TRUE(restart());
    auto pngsIn = [&](const std::wstring &folder) {
        int n = 0;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"\\*.png*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return 0;
        do
            ++n;
        while (FindNextFileW(find, &data));
        FindClose(find);
        return n;
    };
    auto expectUnchanged = [&](const char* what) {
        ASSERT_EQ(history.size(), 1u) << what;
        EXPECT_EQ(history[0].id, kept) << what;
        EXPECT_EQ(TestDb(file(L"OrvaneShot.db")).one("SELECT count(*) FROM history"), "1") << what;
        EXPECT_EQ(pngsIn(historyFolder()), 0) << what << ": previews";
        EXPECT_EQ(pngsIn(historyThumbFolder()), 0) << what << ": thumbnails";
    };

    // The history folder's name is taken by a file: the preview cannot be written.
    writeBytes(historyFolder(), "in the way");
    EXPECT_TRUE(record(L"", L"", Settings{}).empty());
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not save screenshot history preview."});
    expectUnchanged("preview");
    DeleteFileW(historyFolder().c_str());

    // A path without a UTF-8 form cannot be stored faithfully.
    EXPECT_TRUE(record(L"C:\\Shots\\\xD800.png", L"", Settings{}).empty());
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not save screenshot history."});
    expectUnchanged("text");

    // The row is refused by the database, and the theme is switched while its box is up: the thumbnail
    // written under the old theme's name goes all the same.
    TestDb(file(L"OrvaneShot.db"))
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT,'x'); END");
    const bool dark = darkTheme;
    HWND themes = messageSink(L"ThemeSwitch", [](HWND w, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
        if (message == WM_APP) darkTheme = !darkTheme;
        return DefWindowProcW(w, message, wp, lp);
    });
    ASSERT_TRUE(themes);
    // Queued ahead of the box's answer: the box's own message loop is the first to run.
    ASSERT_TRUE(PostMessageW(themes, WM_APP, 0, 0));
    EXPECT_TRUE(record(file(L"a.png"), L"/a.png", Settings{}).empty());
    DestroyWindow(themes);
    EXPECT_EQ(darkTheme, !dark) << "switched while the box was up";
    darkTheme = dark;
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not save screenshot history."});
    expectUnchanged("row");
}

TEST_F(Recording, FolderThatCannotBeCreatedIsReported) {
    exePath = file(L"gone\\OrvaneShot.exe");
    EXPECT_TRUE(record(L"", L"", Settings{}).empty());
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not create the screenshot history folder."});
    EXPECT_TRUE(history.empty());
}

// ---- Pruning --------------------------------------------------------------------------------

class Pruning : public HistoryFolder {
protected:
    struct Row {
        const char* what;
        bool pending, legacy;
        const wchar_t *local, *remote, *cloudId;
        int provider;
        bool orphaned;
    };
    // The rows of every kind, each with a preview and a thumbnail on disk.
    static constexpr Row rows[] = {
        {"pending", true, false, L"", L"", L"", 0, false},
        {"legacy", false, true, L"", L"", L"", 0, false},
        {"local only", false, false, L"C:\\gone.png", L"", L"", 0, false},
        {"FTP copy only", false, false, L"", L"/a.png", L"", 0, false},
        {"cloud copy only", false, false, L"", L"", L"shots/a", 1, false},
        {"cloud store without an id", false, false, L"", L"", L"", 2, true},
        {"cloud id without a store", false, false, L"", L"", L"shots/a", 0, true},
        {"nothing", false, false, L"", L"", L"", 0, true},
    };
    void SetUp() override {
        HistoryFolder::SetUp();
        ASSERT_TRUE(load());
        CreateDirectoryW(historyFolder().c_str(), nullptr);
        CreateDirectoryW(historyThumbFolder().c_str(), nullptr);
        for (const Row& r : rows) {
            HistoryEntry e;
            e.id = newGuid();
            e.date = L"2026-01-01 00:00:00";
            e.path = e.id + L".png";
            e.legacy = r.legacy, e.local_path = r.local, e.remote_path = r.remote;
            e.cloud_public_id = r.cloudId, e.provider = r.provider;
            ASSERT_TRUE(dbWrite(e));
            e.pending = r.pending;
            history.insert(history.begin(), e);
            writeBytes(previewPath(e), "preview");
            writeBytes(historyThumbPath(e), "thumb");
        }
        std::reverse(history.begin(), history.end()); // rows[] order: index i is rows[i]
    }
    size_t rowsOnDisk() { return std::stoul(TestDb(file(L"OrvaneShot.db")).one("SELECT count(*) FROM history")); }
};

TEST_F(Pruning, StartUpPassRemovesOnlyOrphansWithTheirPreviews) {
    std::vector<HistoryEntry> before = history;
    pruneOrphanedHistory();
    std::vector<std::wstring> left;
    for (const HistoryEntry& e : history) left.push_back(e.id);
    std::vector<std::wstring> expected;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const HistoryEntry& e = before[i];
        EXPECT_EQ(historyOrphaned(e), rows[i].orphaned) << rows[i].what;
        EXPECT_EQ(fileExists(previewPath(e)), !rows[i].orphaned) << rows[i].what;
        EXPECT_TRUE(fileExists(historyThumbPath(e))) << rows[i].what << ": thumbnails are never deleted";
        if (!rows[i].orphaned) expected.push_back(e.id);
    }
    EXPECT_EQ(left, expected) << "the others keep their order";
    EXPECT_EQ(rowsOnDisk(), expected.size());
}

TEST_F(Pruning, OneEntryReportsWhatHappened) {
    const HistoryEntry nothing = history[7], local = history[2], legacy = history[1];
    EXPECT_EQ(pruneHistoryIfOrphaned(newGuid()), 0);
    EXPECT_EQ(pruneHistoryIfOrphaned(local.id), 0);
    EXPECT_EQ(pruneHistoryIfOrphaned(legacy.id), 0);
    {
        HeldFile held(previewPath(nothing));
        EXPECT_EQ(pruneHistoryIfOrphaned(nothing.id), -1) << "the preview cannot be deleted";
    }
    EXPECT_EQ(history.size(), std::size(rows));
    EXPECT_EQ(rowsOnDisk(), std::size(rows));
    EXPECT_EQ(pruneHistoryIfOrphaned(nothing.id), 1);
    EXPECT_EQ(history.size(), std::size(rows) - 1);
    EXPECT_EQ(rowsOnDisk(), std::size(rows) - 1);
    EXPECT_FALSE(fileExists(previewPath(nothing)));
    EXPECT_EQ(pruneHistoryIfOrphaned(nothing.id), 0) << "gone";
}

// ---- Deleting the local files of a list -----------------------------------------------------

class LocalDeletion : public HistoryFolder {
protected:
    void SetUp() override {
        HistoryFolder::SetUp();
        ASSERT_TRUE(load());
        CreateDirectoryW(historyFolder().c_str(), nullptr);
    }
    void TearDown() override {
        if (historyWnd) DestroyWindow(historyWnd);
        historyWnd = nullptr;
        HistoryFolder::TearDown();
    }
    HistoryEntry add(const wchar_t* local, const wchar_t* remote, bool writeLocal, bool pending = false) {
        HistoryEntry e;
        e.id = newGuid();
        e.date = L"2026-01-01 00:00:00";
        e.path = e.id + L".png";
        e.local_path = local[0] ? file(local) : L"";
        e.remote_path = remote;
        EXPECT_TRUE(dbWrite(e));
        e.pending = pending;
        history.insert(history.begin(), e);
        writeBytes(previewPath(e), "preview");
        if (writeLocal) writeBytes(e.local_path, "local");
        return e;
    }
    // A stand-in for the history window: a top-level window with the status line child.
    HWND status() {
        historyWnd = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        return CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 10, 10, historyWnd,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdHistoryStatus)), nullptr, nullptr);
    }
};

TEST_F(LocalDeletion, DeletesFilesPrunesOrphansAndReportsOnTheStatusLine) {
    HistoryEntry localOnly = add(L"a.png", L"", true);
    HistoryEntry withFtp = add(L"b.png", L"/b.png", true);
    HistoryEntry alreadyGone = add(L"c.png", L"", false);
    HistoryEntry busy = add(L"d.png", L"/d.png", true, true);
    HistoryEntry previewOnly = add(L"", L"", false);
    HWND line = status();
    std::vector<std::wstring> shown = withBoxes([&] {
        deleteLocalIds({localOnly.id, withFtp.id, alreadyGone.id, busy.id, previewOnly.id, newGuid()},
                       L"Uploaded copies were kept where present.");
    });
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(val(line), L"Deleted 3 local file(s). Removed 2 history preview(s). Uploaded copies were kept where "
                         L"present.");
    EXPECT_FALSE(fileExists(localOnly.local_path));
    EXPECT_FALSE(fileExists(withFtp.local_path));
    EXPECT_TRUE(fileExists(busy.local_path)) << "a running upload keeps its file";
    EXPECT_FALSE(fileExists(previewPath(localOnly)));
    EXPECT_TRUE(fileExists(previewPath(withFtp)));
    EXPECT_TRUE(fileExists(previewPath(previewOnly))) << "not in the deleted set, so not pruned here";

    ASSERT_TRUE(restart());
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].id, previewOnly.id);
    EXPECT_EQ(history[1].id, busy.id);
    EXPECT_EQ(history[2].id, withFtp.id);
    EXPECT_TRUE(history[2].local_path.empty()) << "the row no longer names the file";
}

TEST_F(LocalDeletion, FailuresAreCountedInOneBox) {
    HistoryEntry held = add(L"held.png", L"", true);
    HistoryEntry fine = add(L"fine.png", L"/fine.png", true);
    HWND line = status();
    SetWindowTextW(line, L"before");
    std::vector<std::wstring> shown;
    {
        HeldFile lock(held.local_path);
        shown = withBoxes([&] {
            deleteLocalIds({held.id, fine.id}, L"Remote copies were not present for these entries.");
        });
    }
    EXPECT_EQ(shown,
              std::vector<std::wstring>{L"Deleted 1 local file(s). 1 operation(s) failed. Retry the operation."});
    EXPECT_EQ(val(line), L"before") << "the closing text is not used after a failure";
    EXPECT_EQ(history[1].local_path, held.local_path) << "the entry still names the file it could not delete";

    shown = withBoxes([&] { deleteLocalIds({fine.id}, L"Remote copies were not present for these entries."); });
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(val(line), L"Deleted 0 local file(s). Remote copies were not present for these entries.");
}
