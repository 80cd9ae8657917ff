// The bulk deletion of uploaded copies: how entries are sorted and asked about, and whole runs through
// the history window's buttons against the FTP servers and the web-service stand-in.
#include "history/bulk.h"
#include "history/deletion_fixture.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace {

Settings account() {
    Settings a;
    a.host = L"ftp.example.com";
    a.user = L"me";
    a.port = 2121;
    a.plain_ftp = false;
    return a;
}

HistoryEntry entryFor(const std::wstring& id) {
    HistoryEntry e;
    e.id = id;
    return e;
}

} // namespace

// ---- Sorting and asking (no window) ---------------------------------------------------------

TEST(BulkPlan, EveryKindOfEntryInBothModes) {
    const Settings a = account();
    auto ftp = [&](const std::wstring& path) {
        HistoryEntry e = entryFor(L"e");
        e.remote_path = path;
        e.remote_host = a.host;
        e.remote_user = a.user;
        e.remote_port = a.port;
        e.remote_plain = a.plain_ftp;
        return e;
    };
    auto with = [](HistoryEntry e, const std::function<void(HistoryEntry&)>& change) {
        change(e);
        return e;
    };
    auto cloud = [](int provider, const std::wstring& key, bool local) {
        HistoryEntry e = entryFor(L"e");
        e.provider = provider;
        e.cloud_public_id = key;
        if (local) e.local_path = L"C:\\shots\\a.png";
        return e;
    };
    const std::wstring file = L"C:\\shots\\a.png";
    // R: its server copy goes; L: local-only list; S: skipped; -: not counted.
    const struct {
        const char* what;
        HistoryEntry entry;
        char remoteOnly, both;
    } cases[] = {
        {"pending FTP copy", with(ftp(L"a.png"), [](HistoryEntry& e) { e.pending = true; }), 'S', 'S'},
        {"legacy cloud copy", with(cloud(1, L"k", false), [](HistoryEntry& e) { e.legacy = true; }), 'S', 'S'},
        {"pending with a local file only",
         with(entryFor(L"e"), [&](HistoryEntry& e) { e.pending = true, e.local_path = file; }), '-', 'S'},
        {"legacy with nothing", with(entryFor(L"e"), [](HistoryEntry& e) { e.legacy = true; }), '-', '-'},
        {"FTP copy of this account", ftp(L"shots/a.png"), 'R', 'R'},
        {"FTP copy of another host", with(ftp(L"a.png"), [](HistoryEntry& e) { e.remote_host = L"FTP.example.com"; }),
         'S', 'S'},
        {"FTP copy of another user", with(ftp(L"a.png"), [](HistoryEntry& e) { e.remote_user = L"Me"; }), 'S', 'S'},
        {"FTP copy on another port", with(ftp(L"a.png"), [](HistoryEntry& e) { e.remote_port = 21; }), 'S', 'S'},
        {"FTP copy over plain FTP", with(ftp(L"a.png"), [](HistoryEntry& e) { e.remote_plain = true; }), 'S', 'S'},
        {"FTP path with LF", ftp(L"a.png\nDELE b.png"), 'S', 'S'},
        {"FTP path with CR", ftp(L"a.png\r"), 'S', 'S'},
        {"local file only", with(entryFor(L"e"), [&](HistoryEntry& e) { e.local_path = file; }), 'S', 'L'},
        {"FTP entry with nothing", entryFor(L"e"), 'S', '-'},
        {"cloud copy", cloud(3, L"key", false), 'R', 'R'},
        {"cloud copy and a local file", cloud(2, L"key", true), 'R', 'R'},
        {"cloud upload without its key, local file", cloud(1, L"", true), 'S', 'L'},
        {"cloud upload without its key, nothing else", cloud(2, L"", false), 'S', 'S'},
    };
    for (const auto& c : cases) {
        for (bool both : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (both ? ", both copies" : ", uploaded copies"));
            const HistoryBulkPlan plan = classifyBulk({c.entry}, {}, both, a);
            const char got = !plan.remote.empty() ? 'R' : !plan.localOnly.empty() ? 'L' : plan.skipped ? 'S' : '-';
            EXPECT_EQ(got, both ? c.both : c.remoteOnly);
            EXPECT_EQ(plan.remote.size() + plan.localOnly.size() + static_cast<size_t>(plan.skipped),
                      got == '-' ? 0u : 1u);
            EXPECT_EQ(historyRemoteEligible(c.entry, a), got == 'R');
        }
    }
}

TEST(BulkPlan, OnlyTheListedEntriesInHistoryOrder) {
    std::vector<HistoryEntry> entries;
    for (const wchar_t* id : {L"a", L"b", L"c", L"d"}) {
        HistoryEntry e = entryFor(id);
        e.provider = ProviderCloudinary;
        e.cloud_public_id = std::wstring(L"key-") + id;
        entries.push_back(e);
    }
    entries[2].pending = true;
    HistoryBulkPlan plan = classifyBulk(entries, {L"d", L"c", L"a"}, false, account());
    ASSERT_EQ(plan.remote.size(), 2u);
    EXPECT_EQ(plan.remote[0].id, L"a");
    EXPECT_EQ(plan.remote[1].id, L"d");
    EXPECT_EQ(plan.skipped, 1);
    plan = classifyBulk(entries, {}, false, account());
    EXPECT_EQ(plan.remote.size(), 3u);
}

TEST(BulkPlan, QuestionsCaptionsAndSummaries) {
    const std::wstring keep = L" Local files will stay. Entries with no remaining local file will be removed from "
                              L"history, including their previews. This cannot be undone.";
    const std::wstring gone = L" Saved local files will also be deleted for those entries. Entries with no remaining "
                              L"local or uploaded copy will be removed from history, including their previews. This "
                              L"cannot be undone.";
    const std::wstring why = L" will be skipped because they are pending, legacy, have no eligible uploaded copy, or "
                             L"use another FTP account.";
    const struct {
        bool both, all;
        size_t count;
        int32_t skipped;
        std::wstring caption, text;
    } cases[] = {
        {false, true, 3, 0, L"Delete all remote images", L"Delete uploaded copies for 3 screenshot(s)?" + keep},
        {false, false, 1, 1, L"Delete selected remote images",
         L"Delete uploaded copies for 1 selected screenshot(s)?" + keep + L"\n\n1 entry" + why},
        {true, true, 12, 2, L"Delete both copies",
         L"Delete both saved local and uploaded copies for 12 screenshot(s)?" + gone + L"\n\n2 entries" + why},
        {true, false, 2, 0, L"Delete selected copies",
         L"Delete both saved local and uploaded copies for 2 selected screenshot(s)?" + gone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bulkCaption(c.both, c.all), c.caption);
        EXPECT_EQ(bulkQuestion(c.both, c.all, c.count, c.skipped), c.text);
    }
    EXPECT_EQ(bulkSummary(2, 0, 0, 0), L"Deleted 2 remote and 0 local file(s).");
    EXPECT_EQ(bulkSummary(1, 3, 2, 4),
              L"Deleted 1 remote and 3 local file(s). Removed 2 history preview(s). 4 skipped.");
    EXPECT_EQ(bulkSummary(0, 0, 0, 1), L"Deleted 0 remote and 0 local file(s). 1 skipped.");
}

// ---- Whole runs -----------------------------------------------------------------------------

class BulkDeletion : public DeletionTest {
  protected:
    // The command over the entries with these ids selected; none: the first item alone, which stands
    // for every entry.
    std::vector<SeenBox> bulk(int command, const std::vector<std::wstring>& ids = {}) {
        return answered(pressBulk(command, ids));
    }
    std::function<void()> pressBulk(int command, const std::vector<std::wstring>& ids = {}) {
        return [this, command, ids] {
            openHistory();
            refreshHistoryList();
            selectOnly({0});
            if (!ids.empty()) {
                LVITEMW none{};
                none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
                SendMessageW(list(), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
                const std::vector<Item> shown = items();
                for (size_t i = 0; i < shown.size(); ++i) {
                    if (std::find(ids.begin(), ids.end(), shown[i].id) == ids.end()) continue;
                    LVITEMW it{};
                    it.state = it.stateMask = LVIS_SELECTED;
                    SendMessageW(list(), LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&it));
                }
            }
            press(command);
        };
    }
};

TEST_F(BulkDeletion, UploadedCopiesGoAndEntriesWithALocalFileStay) {
    const HistoryEntry ftpWithFile = ftpEntry(L"keep local.png");
    const HistoryEntry cloudAlone = cloudEntry(ProviderCloudinary, false);
    const HistoryEntry localOnly = add(L"2026-02-02 00:00:00", 64, 0xFF808080, true);
    std::vector<SeenBox> seen = bulk(IdHistoryBulkRemote);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, L"Delete all remote images") << "one selected item stands for every entry";
    EXPECT_EQ(seen[0].text, bulkQuestion(false, true, 2, 1));
    EXPECT_EQ(left(ftpWithFile), (OnDisk{false, true, true, true, true}));
    EXPECT_EQ(historyState(*findHistoryEntry(ftpWithFile.id)), L"Local only");
    EXPECT_EQ(rowRemote(ftpWithFile), "||0|0||") << "the row no longer records the server copy";
    EXPECT_EQ(left(cloudAlone), (OnDisk{false, false, false, false, false}));
    EXPECT_EQ(left(localOnly), (OnDisk{false, true, true, true, true}));
    EXPECT_EQ(text(IdHistoryStatus), L"Deleted 2 remote and 0 local file(s). Removed 1 history preview(s). 1 skipped.");
    EXPECT_FALSE(historyBulkRunning);
}

TEST_F(BulkDeletion, BothCopiesGoForTheSelectionOnly) {
    const HistoryEntry outside = ftpEntry(L"outside.png");
    const HistoryEntry ftpWithFile = ftpEntry(L"both.png");
    const HistoryEntry ftpAlone = ftpEntry(L"alone.png", false);
    const HistoryEntry localOnly = add(L"2026-02-02 00:00:00", 64, 0xFF808080, true);
    HistoryEntry otherPort = ftpEntry(L"other port.png");
    history.front().remote_port = 21;
    otherPort.remote_port = 21;
    std::vector<SeenBox> seen = bulk(IdHistoryBulkBoth, {otherPort.id, localOnly.id, ftpAlone.id, ftpWithFile.id});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, L"Delete selected copies");
    EXPECT_EQ(seen[0].text, bulkQuestion(true, false, 3, 1));
    const OnDisk gone{false, false, false, false, false};
    EXPECT_EQ(left(ftpWithFile), gone);
    EXPECT_EQ(left(ftpAlone), gone);
    EXPECT_EQ(left(localOnly), gone);
    EXPECT_EQ(left(otherPort).server, true);
    EXPECT_EQ(left(otherPort).entry, true);
    EXPECT_EQ(left(outside), (OnDisk{true, true, true, true, true}));
    EXPECT_EQ(text(IdHistoryStatus), L"Deleted 2 remote and 2 local file(s). Removed 3 history preview(s). 1 skipped.");
}

TEST_F(BulkDeletion, OnlyLocalFilesLeftGoAtOnceWithoutAThread) {
    const HistoryEntry a = add(L"2026-02-02 00:00:00", 64, 0xFF808080, true);
    const HistoryEntry b = add(L"2026-02-02 00:00:01", 64, 0xFF808080, true);
    BoxWatcher watcher;
    watcher.answerWith(IDYES);
    openHistory();
    refreshHistoryList();
    press(IdHistoryBulkBoth);
    EXPECT_EQ(activeUploads.load(), 0);
    EXPECT_FALSE(historyBulkRunning);
    EXPECT_EQ(left(a), (OnDisk{false, false, false, false, false})) << "deleted before the command returned";
    EXPECT_EQ(left(b), (OnDisk{false, false, false, false, false}));
    EXPECT_EQ(text(IdHistoryStatus), L"Deleted 2 local file(s). Removed 2 history preview(s). Remote copies were not "
                                     L"present for these entries.");
    ASSERT_EQ(watcher.seen().size(), 1u);
    EXPECT_EQ(watcher.seen()[0].text, bulkQuestion(true, true, 2, 0));
}

TEST_F(BulkDeletion, AFailingServerKeepsEveryEntryAndNamesTheFirstFailure) {
    s.port = 1; // nothing listens there
    const HistoryEntry a = ftpEntry(L"down a.png");
    const HistoryEntry b = ftpEntry(L"down b.png", false);
    const std::string rowA = rowRemote(a), rowB = rowRemote(b);
    std::vector<SeenBox> seen = bulk(IdHistoryBulkBoth);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, L"Deleted 0 remote and 0 local file(s).\n\n2 operation(s) failed. Server deletion failed. "
                            L"The history entry and local file were kept.");
    EXPECT_EQ(seen[1].owner, historyWnd);
    for (const HistoryEntry* e : {&a, &b}) {
        const OnDisk d = left(*e);
        EXPECT_TRUE(d.entry && d.row && d.preview);
        EXPECT_EQ(d.local, !e->local_path.empty());
        EXPECT_FALSE(findHistoryEntry(e->id)->pending);
        EXPECT_EQ(findHistoryEntry(e->id)->remote_path, e->remote_path);
    }
    EXPECT_EQ(rowRemote(a), rowA);
    EXPECT_EQ(rowRemote(b), rowB);
}

TEST_F(BulkDeletion, FailuresAfterTheServerCopyWentStopAtTheirStep) {
    HANDLE held = INVALID_HANDLE_VALUE;
    auto hold = [&](const std::wstring& path) {
        held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    };
    // Only this entry's row refuses to change.
    auto refuseUpdate = [&](const HistoryEntry& e) {
        dbExec(("CREATE TRIGGER refuse_update BEFORE UPDATE ON history WHEN old.id = '" + utf8(e.id) +
                "' BEGIN SELECT RAISE(ABORT, 'read only'); END")
                   .c_str());
    };
    const std::wstring none = L"Deleted 0 remote and 0 local file(s).",
                       oneRemote = L"Deleted 1 remote and 0 local file(s).";
    // A local-only entry is settled with the result of the remote ones: a cloud copy goes along with it.
    const std::wstring companion = L"Deleted 1 remote and 0 local file(s). Removed 1 history preview(s).";
    enum Retry { BulkAgain, NextStart, NotHere };
    const struct {
        const char* what;
        bool remote, local;
        std::function<void(const HistoryEntry&)> breakIt;
        std::wstring summary, failure;
        OnDisk after;
        bool fieldsKept; // the entry still records its server copy, in memory as in its row
        Retry retry;
    } cases[] = {
        // The row keeps the copy that is gone; asking the service again is the user's next step.
        {"row write fails",
         true,
         true,
         refuseUpdate,
         none,
         L"The server file was deleted, but the database could not record it.",
         {false, true, true, true, true},
         true,
         NotHere},
        {"local file held open",
         true,
         true,
         [&](const HistoryEntry& e) { hold(e.local_path); },
         oneRemote,
         L"The server file was deleted, but the local file could not be removed.",
         {false, true, true, true, true},
         false,
         BulkAgain},
        // Nothing but the preview is left: the orphan goes at the next start.
        {"preview held open",
         true,
         false,
         [&](const HistoryEntry& e) { hold(previewPath(e)); },
         oneRemote,
         L"The copies were deleted, but the history preview could not be removed.",
         {false, false, true, true, true},
         false,
         NextStart},
        {"local-only file held open",
         false,
         true,
         [&](const HistoryEntry& e) { hold(e.local_path); },
         companion,
         L"A local file could not be removed.",
         {false, true, true, true, true},
         false,
         BulkAgain},
        {"local-only row write fails",
         false,
         true,
         refuseUpdate,
         companion,
         L"A local path could not be updated in the database.",
         {false, false, true, true, true},
         false,
         BulkAgain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        history.clear();
        if (!c.remote) cloudEntry(ProviderCloudinary, false);
        const HistoryEntry e =
            c.remote ? cloudEntry(ProviderCloudflareR2, c.local) : add(L"2026-02-02 00:00:00", 64, 0xFF808080, true);
        c.breakIt(e);
        std::vector<SeenBox> seen = bulk(IdHistoryBulkBoth);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        dbExec("DROP TRIGGER IF EXISTS refuse_update");
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].text, c.summary + L"\n\n1 operation(s) failed. " + c.failure);
        EXPECT_EQ(left(e), c.after);
        const HistoryEntry* live = findHistoryEntry(e.id);
        ASSERT_NE(live, nullptr);
        EXPECT_FALSE(live->pending);
        EXPECT_EQ(!live->cloud_public_id.empty(), c.fieldsKept) << "memory and row stay in step";
        EXPECT_EQ(rowRemote(e) != "||0|0||", c.fieldsKept) << rowRemote(e);

        if (c.retry == NotHere) continue;
        if (c.retry == BulkAgain)
            bulk(IdHistoryBulkBoth);
        else
            pruneOrphanedHistory();
        EXPECT_EQ(left(e), (OnDisk{false, false, false, false, false})) << "what was left goes the next time";
    }
}

TEST_F(BulkDeletion, OneDeletionAtATimeWhileTheWindowAnswersAndRefusesASecondRun) {
    const HistoryEntry a = cloudEntry(ProviderBackblazeB2);
    const HistoryEntry b = cloudEntry(ProviderCloudflareR2);
    const int before = stand.count("delete.php");
    stand.fault({{"endpoint", "delete.php"}, {"hold", 30}});
    BoxWatcher watcher;
    watcher.answerWith(IDYES);
    openHistory();
    refreshHistoryList();
    const ULONGLONG start = GetTickCount64();
    press(IdHistoryBulkRemote);
    EXPECT_LT(GetTickCount64() - start, 5000u) << "the command does not wait for the server";
    EXPECT_TRUE(historyBulkRunning);
    EXPECT_EQ(activeUploads.load(), 1);
    EXPECT_TRUE(findHistoryEntry(a.id)->pending && findHistoryEntry(b.id)->pending);

    // While the first request is held the second one is not sent, and the window keeps answering.
    const ULONGLONG limit = GetTickCount64() + 20000;
    while (stand.count("delete.php") == before && GetTickCount64() < limit) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pump();
    }
    Sleep(500);
    EXPECT_EQ(stand.count("delete.php"), before + 1);
    press(IdHistoryBulkBoth);
    press(IdHistoryBulkLocal);
    ASSERT_TRUE(watcher.waitFor(3));
    EXPECT_EQ(watcher.seen()[1].text, L"A remote deletion is already running. Wait for it to finish.");
    EXPECT_EQ(watcher.seen()[2].text, L"A remote deletion is already running. Wait for it to finish.");
    EXPECT_EQ(left(a).local, true) << "the refusals changed nothing";

    stand.release("delete.php");
    settleDeletions();
    EXPECT_EQ(stand.count("delete.php"), before + 2);
    EXPECT_EQ(left(a), (OnDisk{false, true, true, true, true}));
    EXPECT_EQ(left(b), (OnDisk{false, true, true, true, true}));
    EXPECT_EQ(text(IdHistoryStatus), L"Deleted 2 remote and 0 local file(s).");
}

TEST_F(BulkDeletion, AnEmptyHistoryStartsNothing) {
    for (int command : {IdHistoryBulkRemote, IdHistoryBulkBoth}) {
        std::vector<SeenBox> seen = answered([&] {
            openHistory();
            SendMessageW(historyWnd, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
        });
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, L"No eligible images were found. Pending uploads, legacy entries, and images using a "
                                L"different FTP account are skipped.");
        EXPECT_FALSE(historyBulkRunning);
        EXPECT_EQ(activeUploads.load(), 0);
    }
    add(L"2026-02-02 00:00:00", 64, 0xFF808080, true);
    add(L"2026-02-02 00:00:01", 64, 0xFF808080, true);
    std::vector<SeenBox> seen = bulk(IdHistoryBulkRemote, {history[0].id, history[1].id});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, L"None of the selected screenshots has an eligible uploaded copy. Pending uploads, legacy "
                            L"entries, and images using a different FTP account are skipped.");
}

TEST_F(BulkDeletion, AResultAfterTheWindowClosedIsStillWrittenAndOnlyFailuresAreShown) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "with a failure" : "clean");
        // The FTP result waits in the queue until the test pumps, the cloud one in the held request.
        const HistoryEntry e = fail ? ftpEntry(L"closed.png") : cloudEntry(ProviderCloudinary, false);
        const int deletes = stand.count("delete.php");
        if (fail)
            s.password += L"x";
        else
            stand.fault({{"endpoint", "delete.php"}, {"hold", 30}});
        BoxWatcher watcher;
        watcher.answerWith(IDYES);
        openHistory();
        refreshHistoryList();
        press(IdHistoryBulkRemote);
        ASSERT_TRUE(historyBulkRunning);
        SendMessageW(historyWnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(historyWnd, nullptr);
        if (!fail) {
            // Released once it has arrived: a release before that would leave it held for the whole time.
            const ULONGLONG limit = GetTickCount64() + 20000;
            while (stand.count("delete.php") == deletes && GetTickCount64() < limit)
                Sleep(50);
            stand.release("delete.php");
        }
        settleDeletions();
        Sleep(200);
        if (fail) {
            ASSERT_EQ(watcher.seen().size(), 2u);
            EXPECT_EQ(watcher.seen()[1].owner, mainWnd);
            EXPECT_EQ(watcher.seen()[1].text, L"Deleted 0 remote and 0 local file(s).\n\n1 operation(s) failed. Server "
                                              L"deletion failed. The history entry and local file were kept.");
            EXPECT_EQ(left(e), (OnDisk{true, true, true, true, true}));
        } else {
            EXPECT_EQ(watcher.seen().size(), 1u) << "a clean summary is not shown without the window";
            EXPECT_EQ(left(e), (OnDisk{false, false, false, false, false}));
        }
    }
}

// Plain FTP: listings over an FTPS data connection do not work under Wine.
TEST_F(BulkDeletion, AnFtpCopyTheServerDoesNotHaveGoesLikeADeletedOne) {
    useFtp(L"FTP");
    besideOtherFiles();
    const HistoryEntry present = ftpEntry(L"present.png");
    const HistoryEntry missing = ftpEntry(L"missing.png");
    const HistoryEntry missingAlone = ftpEntry(L"missing alone.png", false);
    const HistoryEntry refused = ftpEntry(L"refused.png");
    for (const HistoryEntry* e : {&missing, &missingAlone, &refused})
        ASSERT_TRUE(DeleteFileW(serverFile(*e).c_str()));
    // A folder by the file's name: a name the server has but will not delete.
    ASSERT_TRUE(CreateDirectoryW(serverFile(refused).c_str(), nullptr));
    std::vector<SeenBox> seen = bulk(IdHistoryBulkBoth);
    RemoveDirectoryW(serverFile(refused).c_str());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, bulkQuestion(true, true, 4, 0));
    EXPECT_EQ(seen[1].text, L"Deleted 3 remote and 2 local file(s). Removed 3 history preview(s).\n\n1 operation(s) "
                            L"failed. Server deletion failed. The history entry and local file were kept.");
    const OnDisk gone{false, false, false, false, false};
    EXPECT_EQ(left(present), gone);
    EXPECT_EQ(left(missing), gone);
    EXPECT_EQ(left(missingAlone), gone);
    const OnDisk d = left(refused);
    EXPECT_TRUE(d.local && d.preview && d.entry && d.row);
    EXPECT_EQ(rowRemote(refused).substr(0, utf8(refused.remote_path).size()), utf8(refused.remote_path));
}

// A drop box refuses DELE while it keeps the file and lists the folder in a way that cannot show it
// (see AnFtpCopyIsGoneOnlyWhenTheServerSaysSoAndAListingAgrees): the run keeps the entry and says why.
TEST_F(BulkDeletion, ACopyTheServerKeepsAndWillNotDeleteIsAFailureWhateverItsListingSays) {
    for (const wchar_t* server : {L"unopened", L"refused", L"cut"}) {
        SCOPED_TRACE(utf8(server));
        history.clear();
        useFtp(server);
        besideOtherFiles();
        const HistoryEntry e = ftpEntry(L"drop box.png");
        std::vector<std::wstring> texts;
        for (const SeenBox& b : bulk(IdHistoryBulkBoth))
            texts.push_back(b.text);
        EXPECT_EQ(texts, (std::vector<std::wstring>{
                             bulkQuestion(true, true, 1, 0),
                             L"Deleted 0 remote and 0 local file(s).\n\n1 operation(s) failed. Server deletion failed. "
                             L"The history entry and local file were kept."}));
        EXPECT_EQ(left(e), (OnDisk{true, true, true, true, true}));
        EXPECT_EQ(rowRemote(e).substr(0, utf8(e.remote_path).size()), utf8(e.remote_path));
        const HistoryEntry* live = findHistoryEntry(e.id);
        EXPECT_EQ(live ? live->remote_path : L"no entry", e.remote_path);
        EXPECT_FALSE(live && live->pending);
        EXPECT_FALSE(historyBulkRunning);
    }
}

// Copies removed by hand from folders left empty: the server has no such file, but an empty listing
// cannot prove it. The run asks once about all of them, before its summary; Yes settles them like the
// copy proven gone beside other files, No leaves them failures, and so does Enter, since the copies may
// still be public: the question's default button is No. The summary counts what was done.
// Until the answer the run is still under way. Plain FTP: listings over an FTPS data connection do not
// work under Wine.
TEST_F(BulkDeletion, CopiesTheServerCannotConfirmGoneAreAskedAboutOnceBeforeTheSummary) {
    const std::wstring question =
        L"2 screenshot(s) were not found on the FTP server, but the server could not confirm it: their folders' "
        L"listings are empty or could not be read. If you removed them from the server yourself, they can be treated "
        L"as deleted now. Treat them as deleted?";
    const std::wstring failed =
        L"\n\n2 operation(s) failed. Server deletion failed. The history entry and local file were kept.";
    const OnDisk gone{false, false, false, false, false}, localKept{false, true, true, true, true},
        previewKept{false, false, true, true, true};
    const struct {
        int command;
        const wchar_t* caption;
        int answer;
        std::wstring summary;
        OnDisk withFile, alone, proven; // the two unconfirmed copies, with and without a local file
    } runs[] = {
        {IdHistoryBulkRemote, L"Delete all remote images", IDYES,
         L"Deleted 3 remote and 0 local file(s). Removed 1 history preview(s).", localKept, gone, localKept},
        {IdHistoryBulkRemote, L"Delete all remote images", IDNO, L"Deleted 1 remote and 0 local file(s)." + failed,
         localKept, previewKept, localKept},
        {IdHistoryBulkBoth, L"Delete both copies", IDYES,
         L"Deleted 3 remote and 2 local file(s). Removed 3 history preview(s).", gone, gone, gone},
        {IdHistoryBulkBoth, L"Delete both copies", IDNO,
         L"Deleted 1 remote and 1 local file(s). Removed 1 history preview(s)." + failed, localKept, previewKept, gone},
        {IdHistoryBulkRemote, L"Delete all remote images", AnswerByEnter,
         L"Deleted 1 remote and 0 local file(s)." + failed, localKept, previewKept, localKept},
        {IdHistoryBulkBoth, L"Delete both copies", AnswerByEnter,
         L"Deleted 1 remote and 1 local file(s). Removed 1 history preview(s)." + failed, localKept, previewKept, gone},
    };
    for (const auto& run : runs) {
        const bool both = run.command == IdHistoryBulkBoth;
        SCOPED_TRACE(testing::Message() << (both ? "both copies" : "uploaded copies") << ", "
                                        << answeredWith(run.answer));
        history.clear();
        useFtp(L"FTP");
        const HistoryEntry withFile = ftpEntryInItsOwnFolder(L"by hand.png");
        const HistoryEntry alone = ftpEntryInItsOwnFolder(L"by hand alone.png", false);
        const HistoryEntry proven = ftpEntryInItsOwnFolder(L"proven.png");
        writeBytes(serverFolder(proven) + L"\\neighbour.png", "another copy");
        std::vector<std::string> files;
        for (const HistoryEntry* e : {&withFile, &alone, &proven}) {
            ASSERT_TRUE(DeleteFileW(serverFile(*e).c_str()));
            files.push_back(treeOf(serverFolder(*e)));
        }
        const size_t before = ftpCommandLog().size();
        int running = -1;
        bool stillRunning = false, busy = false;
        const std::vector<SeenBox> seen = answeredInside(pressBulk(run.command), question, run.answer, [&] {
            running = activeUploads.load();
            stillRunning = historyBulkRunning;
            busy = true;
            for (const HistoryEntry* e : {&withFile, &alone, &proven}) {
                const HistoryEntry* live = findHistoryEntry(e->id);
                busy = busy && live && live->pending;
            }
        });

        std::vector<std::pair<std::wstring, std::wstring>> boxes{{run.caption, bulkQuestion(both, true, 3, 0)},
                                                                 {run.caption, question}};
        if (run.answer != IDYES) boxes.emplace_back(L"OrvaneShot", run.summary);
        std::vector<std::pair<std::wstring, std::wstring>> shown;
        for (const SeenBox& b : seen) {
            shown.emplace_back(b.caption, b.text);
            EXPECT_EQ(b.owner, historyWnd) << utf8(b.text);
        }
        EXPECT_EQ(shown, boxes) << "one question for both copies, before the summary";
        if (run.answer == IDYES) {
            EXPECT_EQ(text(IdHistoryStatus), run.summary);
        }
        EXPECT_EQ(running, 1) << "the run still counts as running while the question is open";
        EXPECT_TRUE(stillRunning) << "a second run is refused while the question is open";
        EXPECT_TRUE(busy) << "its entries stay busy while the question is open";

        const struct {
            const HistoryEntry* entry;
            OnDisk after;
            bool recordKept;
        } expected[] = {{&withFile, run.withFile, run.answer != IDYES},
                        {&alone, run.alone, run.answer != IDYES},
                        {&proven, run.proven, false}};
        for (size_t i = 0; i < std::size(expected); ++i) {
            const HistoryEntry& e = *expected[i].entry;
            SCOPED_TRACE(utf8(fileNameOf(e.remote_path)));
            EXPECT_EQ(treeOf(serverFolder(e)), files[i]) << "the server's files stay as they were";
            const std::string path = utf8(e.remote_path);
            const std::string folderTag = path.substr(6, path.find('/', 6) - 6); // after "shots/"
            std::vector<std::string> sent;
            std::istringstream log(ftpCommandLog().substr(before));
            for (std::string line; std::getline(log, line);)
                if (line.find(folderTag) != std::string::npos) sent.push_back(line);
            EXPECT_EQ(sent,
                      (std::vector<std::string>{"plain DELE " + path, "plain SIZE " + path, "plain CWD " + folderTag}));
            EXPECT_EQ(left(e), expected[i].after);
            bool inList = false;
            for (const Item& item : items())
                inList = inList || item.id == e.id;
            EXPECT_EQ(inList, expected[i].after.entry);
            const HistoryEntry* live = findHistoryEntry(e.id);
            if (!live) continue;
            EXPECT_FALSE(live->pending);
            EXPECT_EQ(live->remote_path, expected[i].recordKept ? e.remote_path : L"");
            EXPECT_EQ(rowRemote(e).substr(0, path.size()) == path, expected[i].recordKept) << rowRemote(e);
        }
        EXPECT_EQ(items().size(), history.size()) << "the list follows the run";
        EXPECT_FALSE(historyBulkRunning);
        EXPECT_EQ(activeUploads.load(), 0);
    }
}

TEST_F(BulkDeletion, EntriesLeftOutAfterTheQuestionAreCountedAsSkipped) {
    const int otherPort = s.port + 1;
    const OnDisk kept{true, true, true, true, true};
    const struct {
        const char* what;
        int command;
        bool withCloud, withLocalOnly;
        std::wstring status;
    } cases[] = {
        {"uploaded copies, nothing left to do", IdHistoryBulkRemote, false, false,
         L"Deleted 0 remote and 0 local file(s). 1 skipped."},
        {"both copies, only local files left", IdHistoryBulkBoth, false, true,
         L"Deleted 0 remote and 1 local file(s). Removed 1 history preview(s). 1 skipped."},
        {"uploaded copies, a cloud copy left", IdHistoryBulkRemote, true, false,
         L"Deleted 1 remote and 0 local file(s). 1 skipped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        history.clear();
        useFtp(L"FTPS");
        const HistoryEntry ftp = ftpEntry(L"left out.png");
        const HistoryEntry cloud = c.withCloud ? cloudEntry(ProviderCloudinary) : HistoryEntry{};
        const HistoryEntry localOnly =
            c.withLocalOnly ? add(L"2026-02-02 00:00:00", 64, 0xFF808080, true) : HistoryEntry{};
        const size_t before = ftpCommandLog().size();
        std::vector<SeenBox> seen = answered([&] {
            openHistory();
            refreshHistoryList();
            SetDlgItemTextW(historyWnd, IdHistoryStatus, L"");
            selectOnly({0});
            AtNextMessageLoop meanwhile([&] { s.port = otherPort; }); // the FTP settings saved meanwhile
            press(c.command);
        });
        EXPECT_EQ(s.port, otherPort) << "the account changed while the question was open";
        ASSERT_EQ(seen.size(), 1u) << utf8(seen.back().text);
        EXPECT_EQ(text(IdHistoryStatus), c.status);
        EXPECT_EQ(left(ftp), kept);
        EXPECT_FALSE(findHistoryEntry(ftp.id)->pending);
        const std::string sent = ftpCommandLog().substr(before);
        EXPECT_EQ(sent.find(utf8(fileNameOf(ftp.remote_path))), std::string::npos) << sent;
        if (c.withCloud) {
            EXPECT_EQ(left(cloud), (OnDisk{false, true, true, true, true}));
        }
        if (c.withLocalOnly) {
            EXPECT_EQ(left(localOnly), (OnDisk{false, false, false, false, false}));
        }
        EXPECT_FALSE(historyBulkRunning);
        EXPECT_EQ(activeUploads.load(), 0);
    }
}

TEST_F(BulkDeletion, AnEntryWhoseOwnDeletionStartedDuringTheQuestionIsLeftToIt) {
    const HistoryEntry a = cloudEntry(ProviderBackblazeB2);
    const HistoryEntry b = cloudEntry(ProviderCloudflareR2);
    const int deletes = stand.count("delete.php");
    // Every deletion request waits until the bulk command has returned, so none finishes meanwhile.
    stand.fault({{"endpoint", "delete.php"}, {"hold", 60}, {"times", -1}});
    BoxWatcher watcher;
    watcher.answerWith(IDYES);
    openHistory();
    refreshHistoryList();
    selectOnly({0});
    {
        // "Delete everywhere" on one of them from inside the bulk question.
        AtNextMessageLoop meanwhile([&] { deleteHistory(static_cast<int>(findHistoryEntry(a.id) - history.data())); });
        press(IdHistoryBulkRemote);
    }
    ASSERT_TRUE(findHistoryEntry(a.id) && findHistoryEntry(a.id)->pending) << "its own deletion is under way";
    // Released once both threads' first requests have arrived: a release before that would leave them held.
    const ULONGLONG limit = GetTickCount64() + 20000;
    while (stand.count("delete.php") < deletes + 2 && GetTickCount64() < limit)
        Sleep(50);
    stand.release("delete.php");
    settleDeletions();
    Sleep(100);
    pump();
    std::vector<std::wstring> texts;
    for (const SeenBox& box : watcher.seen())
        texts.push_back(box.text);
    std::vector<std::wstring> asked{bulkQuestion(false, true, 2, 0), deleteQuestion(a)};
    std::sort(texts.begin(), texts.end());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(texts, asked) << "the two questions, nothing else";
    EXPECT_EQ(stand.count("delete.php"), deletes + 2) << "one request for each copy";
    EXPECT_EQ(left(a), (OnDisk{false, false, false, false, false}));
    EXPECT_EQ(left(b), (OnDisk{false, true, true, true, true}));
    EXPECT_EQ(text(IdHistoryStatus), L"Deleted 1 remote and 0 local file(s). 1 skipped.");
}
