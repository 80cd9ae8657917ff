// "Delete everywhere" on one screenshot against the suite's FTP servers and the web-service stand-in:
// the server copy goes first, then the saved file, the preview and the entry, and every failure stops
// at its step in a state the same command can finish.
#include "history/deletion_fixture.h"

#include <sstream>

namespace {

const std::wstring Generic = L"Permanently delete this screenshot from its recorded local path, history preview? This "
                             L"cannot be undone.";
const std::wstring WithFtp = L"Permanently delete this screenshot from its recorded local path, history preview, and "
                             L"FTP server (including any uncertain upload)? This cannot be undone.";
const std::wstring OtherAccount = L"The current FTP account differs from the account used for this image. Restore "
                                  L"its original connection settings before deleting.";
const std::wstring ServerFailed = L"Server deletion failed; local files and the history entry were kept.";
const std::wstring Unconfirmed =
    L"The FTP server did not delete this screenshot and could not confirm that it is gone: it reports no such file, "
    L"but the folder's listing is empty or could not be read. If you removed the file from the server yourself, its "
    L"local file, preview and history entry can be removed now. Remove them?";

std::vector<std::pair<std::wstring, std::wstring>> captionsAndTexts(const std::vector<SeenBox>& seen) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (const SeenBox& b : seen)
        out.emplace_back(b.caption, b.text);
    return out;
}

} // namespace

// ---- The kinds of entry ---------------------------------------------------------------------

TEST_F(DeletionTest, EachKindOfEntryAsksItsQuestionAndEndsInItsState) {
    const OnDisk gone{false, false, false, false, false};
    struct Case {
        const char* what;
        std::function<HistoryEntry()> make;
        std::vector<std::pair<std::wstring, std::wstring>> boxes;
        OnDisk after;
    } cases[] = {
        {"legacy",
         [&] {
             add(L"2025-01-01 00:00:00");
             history.front().legacy = true;
             history.front().url = L"https://example.com/old.png";
             EXPECT_TRUE(dbWrite(history.front()));
             return history.front();
         },
         {{L"Remove legacy history",
           L"This older entry does not record its original local or server paths. Only its history entry, link and "
           L"preview can be removed; any original local and server files must be removed manually. Continue?"}},
         gone},
        {"Cloudflare R2 copy",
         [&] { return cloudEntry(ProviderCloudflareR2); },
         {{L"Delete screenshot",
           L"Permanently delete this screenshot from Cloudflare R2, its saved local path, history "
           L"preview, and history entry? This cannot be undone."}},
         gone},
        {"Cloudinary copy without a local file",
         [&] { return cloudEntry(ProviderCloudinary, false); },
         {{L"Delete screenshot", L"Permanently delete this screenshot from Cloudinary, its saved local path, history "
                                 L"preview, and history entry? This cannot be undone."}},
         gone},
        {"cloud upload without its key",
         [&] {
             add(L"2026-01-01 00:00:00", 64, 0xFFE02020, true);
             history.front().provider = ProviderBackblazeB2;
             EXPECT_TRUE(dbWrite(history.front()));
             return history.front();
         },
         {{L"Delete screenshot", Generic}},
         gone},
        {"FTPS copy with the current account",
         [&] { return ftpEntry(L"ftps.png"); },
         {{L"Delete screenshot", WithFtp}},
         gone},
        {"plain FTP copy with the current account",
         [&] {
             useFtp(L"FTP");
             return ftpEntry(L"plain.png");
         },
         {{L"Delete screenshot", WithFtp}},
         gone},
        {"FTP copy made on another port",
         [&] {
             HistoryEntry e = ftpEntry(L"port.png");
             s.port = 21;
             return e;
         },
         {{L"OrvaneShot", OtherAccount}},
         {true, true, true, true, true}},
        {"FTP copy made by another user",
         [&] {
             HistoryEntry e = ftpEntry(L"user.png");
             s.user = ftpUser + L"x";
             return e;
         },
         {{L"OrvaneShot", OtherAccount}},
         {true, true, true, true, true}},
        {"FTP copy made over plain FTP while FTPS is set",
         [&] {
             HistoryEntry e = ftpEntry(L"security.png");
             s.plain_ftp = true;
             return e;
         },
         {{L"OrvaneShot", OtherAccount}},
         {true, true, true, true, true}},
        {"FTP path with a line break",
         [&] {
             HistoryEntry e = ftpEntry(L"crlf.png");
             history.front().remote_path += L"\r\nDELE shots/other.png";
             EXPECT_TRUE(dbWrite(history.front()));
             return e; // the file on the server is the one without the injected line
         },
         {{L"OrvaneShot", L"The recorded FTP path contains invalid characters."}},
         {true, true, true, true, true}},
        {"local only",
         [&] { return add(L"2026-01-01 00:00:00", 64, 0xFFE02020, true); },
         {{L"Delete screenshot", Generic}},
         gone},
        {"an upload still running",
         [&] {
             HistoryEntry e = ftpEntry(L"pending.png");
             history.front().pending = true;
             return e;
         },
         {{L"OrvaneShot", L"Wait for the upload to finish before deleting this screenshot."}},
         {true, true, true, true, true}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFtp(L"FTPS");
        const HistoryEntry e = c.make();
        const std::string log = ftpCommandLog();
        EXPECT_EQ(captionsAndTexts(deleteEverywhere(e.id)), c.boxes);
        EXPECT_EQ(left(e), c.after);
        EXPECT_EQ(items().size(), history.size()) << "the list follows the deletion";
        const std::string sent = ftpCommandLog().substr(log.size());
        if (!c.after.entry) continue;
        EXPECT_EQ(sent.find(utf8(fileNameOf(e.remote_path.empty() ? L"-" : e.remote_path))), std::string::npos)
            << "nothing reaches the server for an entry that is kept: " << sent;
    }
    EXPECT_EQ(activeUploads.load(), 0);
}

TEST_F(DeletionTest, NoLeavesEverythingAndDeletesNothing) {
    const HistoryEntry ftp = ftpEntry(L"no.png");
    const HistoryEntry cloud = cloudEntry(ProviderBackblazeB2);
    const int deletes = stand.count("delete.php");
    for (const HistoryEntry* e : {&ftp, &cloud}) {
        openHistory();
        EXPECT_EQ(
            answered([&] { deleteHistory(static_cast<int>(findHistoryEntry(e->id) - history.data())); }, IDNO).size(),
            1u);
        EXPECT_EQ(left(*e), (OnDisk{true, true, true, true, true}));
        EXPECT_FALSE(findHistoryEntry(e->id)->pending);
    }
    EXPECT_EQ(stand.count("delete.php"), deletes);
    EXPECT_EQ(activeUploads.load(), 0);
    // Out of range does nothing at all.
    EXPECT_TRUE(answered([] {
                    deleteHistory(-1);
                    deleteHistory(static_cast<int>(history.size()));
                }).empty());
}

// ---- Failures at each step, then the same command again -------------------------------------

TEST_F(DeletionTest, EachFailureStopsAtItsStepAndTheSameCommandFinishesTheJob) {
    const std::string cleared = "||0|0||";
    struct Case {
        const char* what;
        bool cloud;
        std::function<void()> breakIt, mendIt;
        std::wstring box;
        OnDisk after;
        bool rowKeepsRemote; // the row still records the server copy
        bool entryKeepsRemote;
    };
    HANDLE held = INVALID_HANDLE_VALUE;
    const std::wstring password = env(L"ORVANESHOT_TEST_FTP_PASSWORD");
    std::wstring lockedPath;
    Case cases[] = {
        {"wrong password",
         false,
         [&] { s.password = password + L"x"; },
         [&] { s.password = password; },
         ServerFailed,
         {true, true, true, true, true},
         true,
         true},
        {"server down",
         false,
         [&] {
             // The same account on a port where nothing listens.
             s.port = 1;
             history.front().remote_port = 1;
         },
         [&] {
             useFtp(L"FTPS");
             history.front().remote_port = s.port;
         },
         ServerFailed,
         {true, true, true, true, true},
         true,
         true},
        {"cloud service down",
         true,
         [&] {
             SetEnvironmentVariableW(L"ORVANESHOT_WEB_HOST", L"localhost:1");
             readAppConfig();
         },
         [&] { stand.use("web"); },
         L"",
         {true, true, true, true, true},
         true,
         true},
        {"cloud service refuses without a text",
         true,
         [&] {
             stand.fault({{"endpoint", "delete.php"},
                          {"process", false},
                          {"status", 500},
                          {"json", {{"ok", false}, {"error", ""}}}});
         },
         [] {},
         L"",
         {true, true, true, true, true},
         true,
         true},
        {"row rewrite fails",
         false,
         [&] {
             dbExec(
                 "CREATE TRIGGER refuse_update BEFORE UPDATE ON history BEGIN SELECT RAISE(ABORT, 'read only'); END");
         },
         [&] { dbExec("DROP TRIGGER refuse_update"); },
         L"The server file was deleted, but the database could not record that. Local files were kept.",
         {false, true, true, true, true},
         true,
         false},
        {"local file held open",
         false,
         [&] {
             lockedPath = history.front().local_path;
             held = CreateFileW(lockedPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         [&] {
             CloseHandle(held);
             held = INVALID_HANDLE_VALUE;
         },
         L"The server file was deleted, but local deletion failed. Retry from history.",
         {false, true, true, true, true},
         false,
         false},
        {"row removal fails",
         false,
         [&] {
             dbExec("CREATE TRIGGER refuse_delete BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'kept'); END");
         },
         [&] { dbExec("DROP TRIGGER refuse_delete"); },
         L"The files were deleted, but the history entry could not be removed.",
         {false, false, false, true, true},
         false,
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFtp(L"FTPS");
        const HistoryEntry e = c.cloud ? cloudEntry(ProviderBackblazeB2) : ftpEntry(L"fail.png");
        const int index = 0;
        c.breakIt();
        const HistoryEntry recorded = history.front();
        std::vector<SeenBox> seen = answered([&] { deleteHistory(index); });
        ASSERT_EQ(seen.size(), 2u);
        if (c.box.empty()) {
            // The client's text for a dead service; the provider's own text for a refusal without one.
            const std::wstring text = seen[1].text;
            EXPECT_TRUE(text.rfind(L"Storage deletion failed: ", 0) == 0 ||
                        text == L"Backblaze B2 deletion failed; local files and the history entry were kept.")
                << utf8(text);
        } else {
            EXPECT_EQ(seen[1].text, c.box);
        }
        EXPECT_EQ(left(e), c.after);
        EXPECT_EQ(rowRemote(e) == cleared, !c.rowKeepsRemote) << rowRemote(e);
        const HistoryEntry* live = findHistoryEntry(e.id);
        ASSERT_NE(live, nullptr);
        EXPECT_FALSE(live->pending);
        EXPECT_EQ(!live->remote_path.empty() || !live->cloud_public_id.empty(), c.entryKeepsRemote);
        EXPECT_EQ(activeUploads.load(), 0);

        c.mendIt();
        seen = answered([&] { deleteHistory(static_cast<int>(findHistoryEntry(e.id) - history.data())); });
        ASSERT_EQ(seen.size(), 1u) << utf8(seen.back().text);
        EXPECT_EQ(seen[0].text, c.entryKeepsRemote ? (c.cloud ? deleteQuestion(recorded) : WithFtp) : Generic);
        EXPECT_EQ(left(e), (OnDisk{false, false, false, false, false})) << "the retry reaches the end";
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
}

TEST_F(DeletionTest, AnFtpsEntryAgainstAServerWithoutTlsDeletesNothing) {
    // Recorded as FTPS on the port of the plain server: the request stops at AUTH TLS.
    useFtp(L"FTP");
    HistoryEntry e = ftpEntry(L"notls.png");
    s.plain_ftp = false;
    history.front().remote_plain = false;
    ASSERT_TRUE(dbWrite(history.front()));
    std::vector<SeenBox> seen = answered([&] { deleteHistory(0); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, ServerFailed);
    e.remote_plain = true; // where the file really is
    EXPECT_EQ(left(e), (OnDisk{true, true, true, true, true}));
}

TEST_F(DeletionTest, ALineBreakInTheLoginOrPathSendsNothing) {
    const HistoryEntry e = ftpEntry(L"login.png");
    const std::wstring password = s.password;
    struct Case {
        const char* what;
        std::wstring user, password, path;
    } cases[] = {
        {"user", e.remote_user + L"\r\nDELE " + e.remote_path, password, e.remote_path},
        {"password", e.remote_user, password + L"\nDELE " + e.remote_path, e.remote_path},
        {"path", e.remote_user, password, e.remote_path + L"\r"},
        {"NUL in the path", e.remote_user, password, e.remote_path + std::wstring(1, L'\0') + L"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = ftpCommandLog().size();
        HistoryEntry bad = e;
        bad.remote_user = c.user;
        bad.remote_path = c.path;
        EXPECT_EQ(ftpDeleteRemote(bad, c.password), FtpDelete::Failed);
        const std::string sent = ftpCommandLog().substr(before);
        EXPECT_EQ(sent.find(utf8(fileNameOf(e.remote_path))), std::string::npos) << sent;
        EXPECT_TRUE(fileExists(serverFile(e)));
    }
    EXPECT_EQ(ftpDeleteRemote(e, password), FtpDelete::Done);
    EXPECT_FALSE(fileExists(serverFile(e)));
    // The server refuses a file that is gone and has none by that name. Whether a listing then proves it
    // absent depends on the TLS data channel (Windows gives one, Wine does not); without one the user is
    // asked. It is never reported as deleted.
    const FtpDelete again = ftpDeleteRemote(e, password);
    EXPECT_TRUE(again == FtpDelete::Unconfirmed || again == FtpDelete::Absent) << static_cast<int>(again);
}

TEST_F(DeletionTest, LocalDeletionFailuresKeepTheEntryForAnotherTry) {
    HANDLE held = INVALID_HANDLE_VALUE;
    const char* refuseDelete =
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'kept'); END";
    const struct {
        const char* what;
        bool legacy;
        std::function<void(const HistoryEntry&)> breakIt;
        std::wstring box;
        OnDisk after;
    } cases[] = {
        {"local file held open",
         false,
         [&](const HistoryEntry& e) {
             held =
                 CreateFileW(e.local_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         L"Local deletion failed; the history entry was kept.",
         {false, true, true, true, true}},
        {"row removal fails",
         false,
         [&](const HistoryEntry&) { dbExec(refuseDelete); },
         L"Files were deleted but the database entry could not be removed.",
         {false, false, false, true, true}},
        {"legacy row removal fails",
         true,
         [&](const HistoryEntry&) { dbExec(refuseDelete); },
         L"Could not remove the history entry or preview.",
         {false, false, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HistoryEntry e = add(L"2026-01-01 00:00:00", 64, 0xFFE02020, !c.legacy);
        if (c.legacy) {
            history.front().legacy = true;
            ASSERT_TRUE(dbWrite(history.front()));
        }
        c.breakIt(e);
        std::vector<SeenBox> seen = deleteEverywhere(e.id);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].text, c.box);
        EXPECT_EQ(left(e), c.after);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        dbExec("DROP TRIGGER IF EXISTS refuse_delete");
        EXPECT_EQ(deleteEverywhere(e.id).size(), 1u) << "only the question the second time";
        EXPECT_EQ(left(e), (OnDisk{false, false, false, false, false}));
    }
}

TEST_F(DeletionTest, AnFtpCopyIsCheckedAgainstTheAccountWhateverItsProvider) {
    // A cloud upload that never got its key but holds an FTP path, made with another account.
    HistoryEntry e = ftpEntry(L"odd provider.png");
    history.front().provider = ProviderCloudinary;
    history.front().remote_user = L"someone else";
    ASSERT_TRUE(dbWrite(history.front()));
    const size_t before = ftpCommandLog().size();
    std::vector<SeenBox> seen = deleteEverywhere(e.id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, OtherAccount);
    EXPECT_EQ(left(e), (OnDisk{true, true, true, true, true}));
    const std::string sent = ftpCommandLog().substr(before);
    EXPECT_EQ(sent.find(utf8(fileNameOf(e.remote_path))), std::string::npos) << sent;
}

TEST_F(DeletionTest, AnAccountChangedWhileTheQuestionIsOpenGetsNoPassword) {
    const HistoryEntry e = ftpEntry(L"changed.png");
    for (int command : {IdHistoryDeleteEverywhere, IdHistoryBulkRemote}) {
        SCOPED_TRACE(command);
        useFtp(L"FTPS");
        const int portDuringQuestion = s.port + 1;
        const size_t before = ftpCommandLog().size();
        std::vector<SeenBox> seen = answered([&] {
            openHistory();
            refreshHistoryList();
            selectOnly({0});
            // A save of the FTP settings window while the question is open.
            AtNextMessageLoop change([&] { s.port = portDuringQuestion; });
            press(command);
        });
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(s.port, portDuringQuestion) << "the account changed while the question was open";
        if (command == IdHistoryDeleteEverywhere) {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].text, OtherAccount);
        }
        EXPECT_EQ(left(e), (OnDisk{true, true, true, true, true}));
        EXPECT_FALSE(findHistoryEntry(e.id)->pending);
        EXPECT_FALSE(historyBulkRunning);
        const std::string sent = ftpCommandLog().substr(before);
        EXPECT_EQ(sent.find(utf8(fileNameOf(e.remote_path))), std::string::npos) << sent;
    }
}

TEST_F(DeletionTest, TheServiceRefusalIsShownAndNothingLocalGoes) {
    const struct {
        const char* what;
        nlohmann::json fault; // null: no fault, the key itself is refused
        std::wstring box;
    } cases[] = {
        {"refusal without a text",
         {{"endpoint", "delete.php"}, {"process", false}, {"status", 409}, {"json", {{"ok", false}}}},
         L"Storage deletion was rejected."},
        {"refusal with a text",
         {{"endpoint", "delete.php"},
          {"process", false},
          {"status", 409},
          {"json", {{"ok", false}, {"error", "Try again tomorrow."}}}},
         L"Try again tomorrow."},
        {"a key this installation was never given", nullptr, L"This installation has no such upload."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HistoryEntry e = cloudEntry(ProviderBackblazeB2);
        if (c.fault.is_null()) {
            history.front().cloud_public_id = e.cloud_public_id = L"another-installation/" + uniqueTag() + L".png";
            ASSERT_TRUE(dbWrite(history.front()));
        } else {
            stand.fault(c.fault);
        }
        std::vector<SeenBox> seen = deleteEverywhere(e.id);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].text, c.box);
        const OnDisk d = left(e);
        EXPECT_TRUE(d.local && d.preview && d.entry && d.row);
        EXPECT_FALSE(findHistoryEntry(e.id)->pending);
        EXPECT_EQ(findHistoryEntry(e.id)->cloud_public_id, e.cloud_public_id);
        EXPECT_EQ(activeUploads.load(), 0);
    }
}

// ---- Results nobody takes ---------------------------------------------------------------------

// A deletion whose result cannot be posted (the window it was meant for is gone) still ends its count:
// exit and updates wait for zero and would otherwise wait for the rest of the run.
TEST_F(DeletionTest, AResultThatCannotBePostedStillEndsItsCount) {
    const HistoryEntry single = ftpEntry(L"single.png");
    ftpEntry(L"bulk.png");
    openHistory();
    refreshHistoryList();
    HWND gone = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    struct Case {
        const char* what;
        std::function<void()> start;
    } cases[] = {
        {"one deletion",
         [&] {
             const HistoryEntry* e = findHistoryEntry(single.id);
             ASSERT_NE(e, nullptr);
             deleteHistory(static_cast<int>(e - history.data()));
         }},
        // The first entry is still marked busy by the lost result, so the bulk run takes the second.
        {"a bulk deletion", [] { startBulkRemoteDelete(false, {}); }},
    };
    const HWND keep = mainWnd;
    for (const Case& c : cases) {
        BoxWatcher watcher;
        watcher.answerWith(IDYES);
        activeUploads = 0;
        mainWnd = gone;
        c.start();
        mainWnd = keep;
        EXPECT_EQ(watcher.seen().size(), 1u) << c.what << ": only the question";
        const ULONGLONG limit = GetTickCount64() + 60000;
        while (activeUploads.load() != 0 && GetTickCount64() < limit) {
            pump();
            Sleep(20);
        }
        EXPECT_EQ(activeUploads.load(), 0) << c.what;
    }
    // Nothing will report back on the lost bulk result.
    historyBulkRunning = false;
    activeUploads = 0;
}

// ---- A server copy that is not there ----------------------------------------------------------

// The server answers "550" for a file it does not have; a listing tells that apart from a file it will
// not delete. Plain FTP: listings over an FTPS data connection do not work under Wine.
TEST_F(DeletionTest, AnFtpCopyTheServerDoesNotHaveNoLongerBlocksTheDeletion) {
    const std::wstring password = env(L"ORVANESHOT_TEST_FTP_PASSWORD");
    const OnDisk gone{false, false, false, false, false};
    const OnDisk kept{true, true, true, true, true};
    struct Case {
        const char* what;
        std::function<HistoryEntry()> make;
        std::function<void(const HistoryEntry&)> mend; // after the first attempt
        std::vector<std::wstring> boxes;
        OnDisk after;
    } cases[] = {
        {"upload that never arrived",
         [&] {
             HistoryEntry e = ftpEntry(L"never arrived.png");
             EXPECT_TRUE(DeleteFileW(serverFile(e).c_str()));
             return e;
         },
         nullptr,
         {WithFtp},
         gone},
        {"upload into a folder the server does not have",
         [&] {
             HistoryEntry e = ftpEntry(L"no folder.png");
             DeleteFileW(serverFile(e).c_str());
             history.front().remote_path = e.remote_path = L"missing " + uniqueTag() + L"/deeper/no folder.png";
             EXPECT_TRUE(dbWrite(history.front()));
             return e;
         },
         nullptr,
         {WithFtp},
         gone},
        {"path from the server's root",
         [&] {
             HistoryEntry e = ftpEntry(L"rooted.png");
             DeleteFileW(serverFile(e).c_str());
             history.front().remote_path = e.remote_path = L"/" + e.remote_path;
             EXPECT_TRUE(dbWrite(history.front()));
             return e;
         },
         nullptr,
         {WithFtp},
         gone},
        {"wrong password for a file that is gone",
         [&] {
             HistoryEntry e = ftpEntry(L"wrong password.png");
             DeleteFileW(serverFile(e).c_str());
             s.password = password + L"x";
             return e;
         },
         [&](const HistoryEntry&) { s.password = password; },
         {WithFtp, ServerFailed},
         {false, true, true, true, true}},
        // A folder by the file's name: the server refuses to delete a name it has.
        {"a name the server has but will not delete",
         [&] {
             HistoryEntry e = ftpEntry(L"refused.png");
             EXPECT_TRUE(DeleteFileW(serverFile(e).c_str()));
             EXPECT_TRUE(CreateDirectoryW(serverFile(e).c_str(), nullptr));
             return e;
         },
         [&](const HistoryEntry& e) { EXPECT_TRUE(RemoveDirectoryW(serverFile(e).c_str())); },
         {WithFtp, ServerFailed},
         kept},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFtp(L"FTP");
        besideOtherFiles();
        const HistoryEntry e = c.make();
        std::vector<std::wstring> texts;
        for (const SeenBox& b : deleteEverywhere(e.id))
            texts.push_back(b.text);
        EXPECT_EQ(texts, c.boxes);
        EXPECT_EQ(left(e), c.after);
        if (!c.mend) continue;
        ASSERT_NE(findHistoryEntry(e.id), nullptr);
        EXPECT_EQ(findHistoryEntry(e.id)->remote_path, e.remote_path) << "a refusal keeps the record";
        c.mend(e);
        EXPECT_EQ(deleteEverywhere(e.id).size(), 1u) << "once the refusal is gone, the entry goes";
        EXPECT_EQ(left(e), gone);
    }
}

// The server deleted its copy but the row kept recording it; the next start loads it back.
TEST_F(DeletionTest, AServerCopyDeletedBeforeARestartIsNotAskedForAgain) {
    useFtp(L"FTP");
    besideOtherFiles();
    const HistoryEntry e = ftpEntry(L"restart.png");
    dbExec("CREATE TRIGGER refuse_update BEFORE UPDATE ON history BEGIN SELECT RAISE(ABORT, 'read only'); END");
    std::vector<SeenBox> seen = deleteEverywhere(e.id);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text,
              L"The server file was deleted, but the database could not record that. Local files were kept.");
    dbExec("DROP TRIGGER refuse_update");
    if (historyWnd) SendMessageW(historyWnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(restart());
    ASSERT_NE(findHistoryEntry(e.id), nullptr);
    ASSERT_EQ(findHistoryEntry(e.id)->remote_path, e.remote_path) << "the row still records the server copy";
    seen = deleteEverywhere(e.id);
    ASSERT_EQ(seen.size(), 1u) << utf8(seen.back().text);
    EXPECT_EQ(seen[0].text, WithFtp);
    EXPECT_EQ(left(e), (OnDisk{false, false, false, false, false}));
}

TEST_F(DeletionTest, AMissingFileIsAbsentOnlyWhenAListingShowsIt) {
    useFtp(L"FTP");
    besideOtherFiles();
    const std::wstring password = s.password;
    const HistoryEntry e = ftpEntry(L"direct.png");
    EXPECT_EQ(ftpDeleteRemote(e, password), FtpDelete::Done);
    EXPECT_EQ(ftpDeleteRemote(e, password), FtpDelete::Absent);

    HistoryEntry dotted = e;
    dotted.remote_path = L"missing " + uniqueTag() + L"/../" + e.remote_path;
    EXPECT_EQ(ftpDeleteRemote(dotted, password), FtpDelete::Unconfirmed)
        << "a path the server resolves on its own: no listing can be matched against it";

    writeBytes(serverFile(e), "server copy");
    HistoryEntry otherCase = e;
    const size_t name = otherCase.remote_path.rfind(L'/') + 1;
    for (size_t i = name; i < otherCase.remote_path.size(); ++i)
        otherCase.remote_path[i] = static_cast<wchar_t>(towupper(otherCase.remote_path[i]));
    EXPECT_EQ(ftpDeleteRemote(otherCase, password), FtpDelete::Failed)
        << "a name that differs only in case may be the same file to another server";
    EXPECT_TRUE(fileExists(serverFile(e)));
}

// ---- A copy the server keeps and will not delete ----------------------------------------------

// A drop-box account may upload but not delete: the server answers DELE with the same 550 as for a
// file it does not have, and keeps the copy. Some servers then answer the listing that would tell the
// two apart as if all were well while it shows nothing: a folder they could not open as an empty one
// (vsftpd), a 450 that libcurl takes for no files (ProFTPD), a list cut short (Pure-FTPd). Only the
// server saying that no such file exists, and a listing that went through without it, let the copy
// count as gone; when the server says so but its listing shows nothing, the user is asked (answered
// Yes here). Plain FTP: listings over an FTPS data connection do not work under Wine.
TEST_F(DeletionTest, AnFtpCopyIsGoneOnlyWhenTheServerSaysSoAndAListingAgrees) {
    enum class There { Copy, FolderByItsName, Nothing };
    const OnDisk kept{true, true, true, true, true};
    const OnDisk gone{false, false, false, false, false};
    const struct {
        const char* what;
        const wchar_t* server;
        There there;
        OnDisk after;
        bool asked = false;
    } cases[] = {
        {"folder listed as one the server could not open", L"unopened", There::Copy, kept},
        {"NLST answered 450", L"refused", There::Copy, kept},
        {"NLST cut before the name", L"cut", There::Copy, kept},
        {"NLST lines with the folder", L"prefixed", There::Copy, kept},
        // No file by the name, so SIZE finds none: only the listing, with the folder before the name, tells.
        {"NLST lines with the folder, a folder by the name", L"prefixed", There::FolderByItsName, kept},
        // Really gone, beside other files: a listing that proves nothing leaves it to the user.
        {"gone, folder listed as one the server could not open", L"unopened", There::Nothing, gone, true},
        {"gone, NLST answered 450", L"refused", There::Nothing, gone, true},
        {"gone, NLST cut", L"cut", There::Nothing, gone},
        {"gone, NLST lines with the folder", L"prefixed", There::Nothing, gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useFtp(c.server);
        besideOtherFiles();
        const HistoryEntry e = ftpEntry(L"drop box.png");
        if (c.there != There::Copy) {
            ASSERT_TRUE(DeleteFileW(serverFile(e).c_str()));
        }
        if (c.there == There::FolderByItsName) {
            ASSERT_TRUE(CreateDirectoryW(serverFile(e).c_str(), nullptr));
        }
        const size_t before = ftpCommandLog().size();
        std::vector<std::wstring> texts;
        for (const SeenBox& b : deleteEverywhere(e.id))
            texts.push_back(b.text);
        const std::string sent = ftpCommandLog().substr(before);
        EXPECT_NE(sent.find("dropbox-" + utf8(c.server) + " DELE " + utf8(e.remote_path)), std::string::npos)
            << "the refusal is the server's: " << sent;
        const std::vector<std::wstring> refused{WithFtp, ServerFailed}, deleted{WithFtp}, asked{WithFtp, Unconfirmed};
        EXPECT_EQ(texts, c.asked ? asked : c.after.entry ? refused : deleted);
        EXPECT_EQ(left(e), c.after);
        if (c.there == There::FolderByItsName) RemoveDirectoryW(serverFile(e).c_str());
        if (!c.after.entry) continue;
        const HistoryEntry* live = findHistoryEntry(e.id);
        EXPECT_EQ(live ? live->remote_path : L"no entry", e.remote_path) << "a refusal keeps the record";
        EXPECT_EQ(rowRemote(e).substr(0, utf8(e.remote_path).size()), utf8(e.remote_path));
    }
}

// ---- A copy the server cannot confirm gone ----------------------------------------------------

// A file removed from the server by hand leaves its folder empty, and an empty folder lists just like one
// the server cannot read while the copy is still public (vsftpd's "failed to open directory", ProFTPD's
// 450, a listing of only "." and ".."). When the server says it has no such file but no listing can show
// it, the user decides: Yes settles the entry as if its copy were gone, No keeps all of it, and so does
// Enter, since the copy may still be public: the question's default button is No. Until the
// answer the entry stays busy and the deletion counts as running. A copy proven gone, and one the server
// still has, are settled without the question. Plain FTP: listings over an FTPS data connection do not
// work under Wine.
TEST_F(DeletionTest, ACopyTheServerCannotConfirmGoneIsLeftToTheUser) {
    enum class There { Copy, Nothing, FolderByItsName };
    enum class Outcome { Asked, Gone, Refused };
    const struct {
        const char* what;
        const wchar_t* server;
        There there;
        bool neighbour; // another file beside the copy in its folder
        bool listed;    // SIZE found nothing, so the folder was listed
        Outcome outcome;
    } rows[] = {
        {"folder emptied by hand", L"FTP", There::Nothing, false, true, Outcome::Asked},
        {"folder emptied by hand, NLST answered 450", L"emptyrefused", There::Nothing, false, true, Outcome::Asked},
        // The copy is still public: Yes removes the entry and leaves the copy, as the user chose.
        {"unreadable drop box, copy there, SIZE 550", L"unreadable", There::Copy, true, true, Outcome::Asked},
        {"folder listed as only . and .., copy there, SIZE 550", L"dotted", There::Copy, true, true, Outcome::Asked},
        {"gone beside other files", L"FTP", There::Nothing, true, true, Outcome::Gone},
        {"there, SIZE gives its size", L"unopened", There::Copy, true, false, Outcome::Refused},
        {"there, SIZE 550 but the listing holds the name", L"FTP", There::FolderByItsName, true, true,
         Outcome::Refused},
    };
    for (const auto& row : rows) {
        for (int answer : {IDYES, IDNO, AnswerByEnter}) {
            if (answer == AnswerByEnter && row.outcome != Outcome::Asked) continue; // no question to answer
            SCOPED_TRACE(testing::Message() << row.what << ", " << answeredWith(answer));
            useFtp(row.server);
            const HistoryEntry e = ftpEntryInItsOwnFolder(L"by hand.png");
            if (row.neighbour) writeBytes(serverFolder(e) + L"\\neighbour.png", "another copy");
            if (row.there != There::Copy) {
                ASSERT_TRUE(DeleteFileW(serverFile(e).c_str()));
            }
            if (row.there == There::FolderByItsName) {
                ASSERT_TRUE(CreateDirectoryW(serverFile(e).c_str(), nullptr));
            }
            const std::string files = treeOf(serverFolder(e));
            const size_t before = ftpCommandLog().size();
            int running = -1;
            bool busy = false;
            const std::vector<SeenBox> seen = answeredInside(pressDeleteEverywhere(e.id), Unconfirmed, answer, [&] {
                running = activeUploads.load();
                const HistoryEntry* live = findHistoryEntry(e.id);
                busy = live && live->pending;
            });

            std::vector<std::pair<std::wstring, std::wstring>> boxes{{L"Delete screenshot", WithFtp}};
            if (row.outcome == Outcome::Asked) boxes.emplace_back(L"Delete screenshot", Unconfirmed);
            if (row.outcome == Outcome::Refused) boxes.emplace_back(L"OrvaneShot", ServerFailed);
            EXPECT_EQ(captionsAndTexts(seen), boxes);
            for (const SeenBox& b : seen)
                EXPECT_EQ(b.owner, historyWnd) << utf8(b.text);
            if (row.outcome == Outcome::Asked) {
                EXPECT_EQ(running, 1) << "the deletion still counts as running while the question is open";
                EXPECT_TRUE(busy) << "the entry stays busy while the question is open";
            }

            EXPECT_EQ(treeOf(serverFolder(e)), files) << "the server's files stay as they were";
            const std::string server = loggedName(row.server), path = utf8(e.remote_path);
            const std::string folderTag = path.substr(6, path.find('/', 6) - 6); // after "shots/"
            std::vector<std::string> expected{server + " DELE " + path, server + " SIZE " + path};
            if (row.listed) expected.push_back(server + " CWD " + folderTag);
            std::vector<std::string> sent;
            std::istringstream log(ftpCommandLog().substr(before));
            for (std::string line; std::getline(log, line);)
                if (line.find(folderTag) != std::string::npos) sent.push_back(line);
            EXPECT_EQ(sent, expected) << "what reached the server about this copy, and nothing after the answer";

            const bool removed = row.outcome == Outcome::Gone || (row.outcome == Outcome::Asked && answer == IDYES);
            EXPECT_EQ(left(e), (OnDisk{row.there != There::Nothing, !removed, !removed, !removed, !removed}));
            bool inList = false;
            for (const Item& item : items())
                inList = inList || item.id == e.id;
            EXPECT_EQ(inList, !removed);
            EXPECT_EQ(items().size(), history.size()) << "the list follows the deletion";
            EXPECT_EQ(activeUploads.load(), 0);
            if (removed) continue;
            const HistoryEntry* live = findHistoryEntry(e.id);
            ASSERT_NE(live, nullptr);
            EXPECT_FALSE(live->pending);
            EXPECT_EQ(live->remote_path, e.remote_path) << "the record of the copy is kept";
            EXPECT_EQ(rowRemote(e).substr(0, path.size()), path);
        }
    }
}

// ---- A second deletion started while the question is open -------------------------------------

TEST_F(DeletionTest, ADeletionStartedWhileTheQuestionIsOpenIsTheOnlyOne) {
    for (bool cloud : {true, false}) {
        SCOPED_TRACE(cloud ? "cloud copy" : "FTP copy");
        useFtp(L"FTPS");
        const HistoryEntry e = cloud ? cloudEntry(ProviderBackblazeB2) : ftpEntry(L"twice.png");
        const int deletes = stand.count("delete.php");
        const size_t before = ftpCommandLog().size();
        std::vector<SeenBox> seen = answered([&] {
            openHistory();
            refreshHistoryList();
            selectOnly({0});
            // A second "Delete everywhere" from the keyboard while the question is open.
            AtNextMessageLoop second([&] {
                if (const HistoryEntry* live = findHistoryEntry(e.id))
                    deleteHistory(static_cast<int>(live - history.data()));
            });
            press(IdHistoryDeleteEverywhere);
        });
        EXPECT_EQ(captionsAndTexts(seen), (std::vector<std::pair<std::wstring, std::wstring>>(
                                              2, {L"Delete screenshot", deleteQuestion(e)})))
            << "the inner question and the outer one, nothing else";
        EXPECT_EQ(left(e), (OnDisk{false, false, false, false, false}));
        if (cloud) {
            EXPECT_EQ(stand.count("delete.php"), deletes + 1);
        } else {
            const std::string sent = ftpCommandLog().substr(before);
            size_t deletions = 0;
            for (size_t at = sent.find("DELE "); at != std::string::npos; at = sent.find("DELE ", at + 1))
                ++deletions;
            EXPECT_EQ(deletions, 1u) << sent;
        }
    }
}
