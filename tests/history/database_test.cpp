/*
 * Exercises the history database through the HistoryFolder fixture: each test calls load() or
 * restart() to open the database file in the test folder, then checks the in-memory history list,
 * the messages recorded in boxes, and the file itself through a separate TestDb connection. The
 * first group covers the schema of a new file, writing, updating and removing rows, migration of
 * an older schema, unusable files and meta keys. LegacyImport covers the one-time import of the
 * legacy JSON history into the database, which the json_imported meta key guards. Where a test
 * inspects, rewrites or deletes the file after a load, it calls closeHistoryDb() first.
 * LegacyParse checks isGuidText alone, without a fixture.
 */
#include "history/history_fixture.h"

#include "core/helpers.h"

#include <functional>

using Database = HistoryFolder;

// The exact texts the tests expect in boxes. Failure paths are told apart by which one is
// recorded, so the wording shown by the program and these strings must match character for
// character.
static const wchar_t OpenMessage[] = L"Could not open the screenshot database.";
static const wchar_t InitMessage[] = L"Could not initialize the screenshot database.";
static const wchar_t ReadMessage[] = L"Could not read screenshot database.";
static const wchar_t ImportMessage[] = L"Existing history could not be imported. It has not been changed.";

// Compares field by field rather than with one equality test, so a failure names the column that
// differs. pending is checked on its own because the expected entry may have it set (c in the
// round-trip test), while a row read back must not.
static void expectSameEntry(const HistoryEntry& got, const HistoryEntry& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.date, want.date);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.url, want.url);
    EXPECT_EQ(got.local_path, want.local_path);
    EXPECT_EQ(got.remote_host, want.remote_host);
    EXPECT_EQ(got.remote_user, want.remote_user);
    EXPECT_EQ(got.remote_path, want.remote_path);
    EXPECT_EQ(got.cloud_public_id, want.cloud_public_id);
    EXPECT_EQ(got.remote_port, want.remote_port);
    EXPECT_EQ(got.provider, want.provider);
    EXPECT_EQ(got.cloud_created_at, want.cloud_created_at);
    EXPECT_EQ(got.remote_plain, want.remote_plain);
    EXPECT_EQ(got.uploaded, want.uploaded);
    EXPECT_EQ(got.legacy, want.legacy);
    EXPECT_FALSE(got.pending) << "never stored";
}

static std::vector<std::string> columnsOf(TestDb& db, const char* table) {
    std::vector<std::string> names;
    std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "')";
    for (auto& row : db.rows(sql.c_str())) names.push_back(row[0]);
    return names;
}

TEST_F(Database, NewFileIsUtf16WithThreeTablesAndTheImportMarker) {
    ASSERT_TRUE(load());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(history.empty());
    ASSERT_TRUE(fileExists(file(L"OrvaneShot.db")));
    TestDb db(file(L"OrvaneShot.db"));
    // A new file is created in UTF-16le; the migration test shows that an existing file keeps its
    // own encoding.
    EXPECT_EQ(db.one("PRAGMA encoding"), "UTF-16le");
    EXPECT_EQ(columnsOf(db, "history"),
              (std::vector<std::string>{"id", "date", "path", "url", "local_path", "remote_host", "remote_user",
                                        "remote_path", "remote_port", "remote_plain", "uploaded", "legacy", "provider",
                                        "cloud_public_id", "cloud_created_at"}));
    EXPECT_EQ(columnsOf(db, "meta"), (std::vector<std::string>{"key", "value"}));
    EXPECT_EQ(columnsOf(db, "saved_images"),
              (std::vector<std::string>{"id", "name", "bytes", "created_at", "width", "height"}));
    // No legacy JSON file exists here, yet the marker is still written, so a later start never
    // attempts the import.
    EXPECT_EQ(db.one("SELECT value FROM meta WHERE key='json_imported'"), "1");
    // Counts only explicit indexes: SQLite's automatic PRIMARY KEY indexes have NULL sql, so a
    // result of 0 means no CREATE INDEX was issued.
    EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), "0");

    ASSERT_TRUE(restart()) << "the migrations fail quietly on an up-to-date file";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Database, RowsRoundTripNewestFirstAndUpsertsKeepTheirPlace) {
    ASSERT_TRUE(load());
    HistoryEntry a = sampleEntry(newGuid(), L"1"), b = sampleEntry(newGuid(), L"2"), c = sampleEntry(newGuid(), L"3");
    // b uses false flags, provider 0 and a negative cloud_created_at, so zero, false and negative
    // values must survive the round trip as well as a's values.
    b.remote_plain = b.uploaded = false;
    b.legacy = true;
    b.provider = 0;
    b.cloud_created_at = -1;
    // Set only to show that pending is not stored: expectSameEntry requires it to be false once
    // read back.
    c.pending = true;
    for (auto* e : {&a, &b, &c}) ASSERT_TRUE(dbWrite(*e));

    // Several columns change at once, one of them cleared to empty, so the check below shows that
    // the update rewrote each of them.
    a.url = L"https://img.example.test/changed.png";
    a.local_path.clear();
    a.remote_port = 21;
    ASSERT_TRUE(dbWrite(a)) << "an existing id is updated";

    ASSERT_TRUE(restart());
    ASSERT_EQ(history.size(), 3u);
    // Rows come back in reverse write order: c, written last, is first.
    expectSameEntry(history[0], c);
    expectSameEntry(history[1], b);
    expectSameEntry(history[2], a); // written first, so it stays last after its update

    EXPECT_TRUE(dbRemove(b.id));
    EXPECT_TRUE(dbRemove(newGuid())) << "no row with that id is not a failure";
    TestDb db(file(L"OrvaneShot.db"));
    EXPECT_EQ(db.one("SELECT count(*) FROM history"), "2");
    // The doubled quote is SQL's escape for one quote inside a literal. Both remaining rows match,
    // so the remote_user text from sampleEntry was stored verbatim and the table still exists.
    EXPECT_EQ(db.one("SELECT count(*) FROM history WHERE remote_user='user''; DROP TABLE history; --'"), "2")
        << "texts are bound, never spliced into the statement";
}

TEST_F(Database, OlderSchemaGainsTheNewColumnsWithItsRowsIntact) {
    const std::wstring first = newGuid(), second = newGuid();
    {
        TestDb old(file(L"OrvaneShot.db"), false); // an older version's file, in UTF-8
        // Twelve history columns, a saved_images table without width and height, and a
        // json_imported value other than 1.
        old.exec("CREATE TABLE history(id TEXT PRIMARY KEY,date TEXT NOT NULL,path TEXT NOT NULL,url TEXT NOT NULL,"
                 "local_path TEXT NOT NULL,remote_host TEXT NOT NULL,remote_user TEXT NOT NULL,remote_path TEXT NOT "
                 "NULL,remote_port INTEGER NOT NULL,remote_plain INTEGER NOT NULL,uploaded INTEGER NOT NULL,legacy "
                 "INTEGER NOT NULL); CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL); CREATE TABLE "
                 "saved_images(id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,bytes BLOB NOT NULL,created_at "
                 "INTEGER NOT NULL); INSERT INTO meta VALUES('json_imported','yes');"
                 "INSERT INTO saved_images(name,bytes,created_at) VALUES('logo',X'89504E47',5);");
        // The first row carries non-ASCII text in local_path and a port of 990, so the checks
        // below show that values pass through the migration unchanged.
        std::string rows = "INSERT INTO history VALUES('" + utf8(first) +
                           "','2020-01-02 03:04:05','a.png','https://x.test/a.png','C:\\Bilder\\Größe.png','h','u',"
                           "'/a.png',990,1,1,0); INSERT INTO history VALUES('" +
                           utf8(second) + "','2020-01-02 03:04:06','b.png','','','','','',0,0,0,1);";
        old.exec(rows.c_str());
    }
    ASSERT_TRUE(load());
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(history.size(), 2u);
    // second, inserted after first, is read back first.
    EXPECT_EQ(history[0].id, second);
    EXPECT_TRUE(history[0].legacy);
    const HistoryEntry& e = history[1];
    EXPECT_EQ(e.id, first);
    EXPECT_EQ(e.local_path, L"C:\\Bilder\\Größe.png");
    EXPECT_EQ(e.remote_port, 990);
    EXPECT_TRUE(e.remote_plain && e.uploaded && !e.legacy);
    // Columns added by the migration read back as defaults: provider 0, empty cloud_public_id,
    // cloud_created_at 0.
    EXPECT_EQ(e.provider, 0);
    EXPECT_EQ(e.cloud_public_id, L"");
    EXPECT_EQ(e.cloud_created_at, 0);

    TestDb db(file(L"OrvaneShot.db"));
    EXPECT_EQ(db.one("PRAGMA encoding"), "UTF-8") << "an existing file keeps its encoding";
    EXPECT_EQ(columnsOf(db, "history").size(), 15u);
    // The width and height columns added to saved_images hold 0 for the image that already
    // existed.
    EXPECT_EQ(db.rows("SELECT name,width,height FROM saved_images"),
              (std::vector<std::vector<std::string>>{{"logo", "0", "0"}}));
    EXPECT_EQ(db.one("SELECT value FROM meta WHERE key='json_imported'"), "yes") << "any value marks the import";
}

TEST_F(Database, UnusableFileLeavesTheProgramWithoutHistoryAndIsKept) {
    const std::wstring path = file(L"OrvaneShot.db");
    // A real database with three rows whose middle row's id was edited into something else.
    auto editedId = [&] {
        {
            TestDb db(path);
            db.exec("CREATE TABLE history(id TEXT PRIMARY KEY,date TEXT NOT NULL,path TEXT NOT NULL,url TEXT NOT "
                    "NULL,local_path TEXT NOT NULL,remote_host TEXT NOT NULL,remote_user TEXT NOT NULL,remote_path "
                    "TEXT NOT NULL,remote_port INTEGER NOT NULL,remote_plain INTEGER NOT NULL,uploaded INTEGER NOT "
                    "NULL,legacy INTEGER NOT NULL); CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
                    "INSERT INTO meta VALUES('json_imported','1');");
            // The rows are read newest first, so the last inserted row loads and the middle one
            // then fails. That is why this case expects one entry in history and three rows still
            // on disk.
            std::string rows = "INSERT INTO history VALUES('" + utf8(newGuid()) +
                               "','d','p','','','','','',0,0,0,0);"
                               "INSERT INTO history VALUES('..\\..\\evil','d','p','','','','','',0,0,0,0);"
                               "INSERT INTO history VALUES('" +
                               utf8(newGuid()) + "','d','p','','','','','',0,0,0,0);";
            db.exec(rows.c_str());
        }
        return readBytes(path);
    };
    // The same, with an unpaired surrogate stored in the newest row's date (no UTF-8 form).
    auto badText = [&] {
        {
            TestDb db(path);
            db.exec("CREATE TABLE history(id TEXT PRIMARY KEY,date TEXT NOT NULL,path TEXT NOT NULL,url TEXT NOT "
                    "NULL,local_path TEXT NOT NULL,remote_host TEXT NOT NULL,remote_user TEXT NOT NULL,remote_path "
                    "TEXT NOT NULL,remote_port INTEGER NOT NULL,remote_plain INTEGER NOT NULL,uploaded INTEGER NOT "
                    "NULL,legacy INTEGER NOT NULL); CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
                    "INSERT INTO meta VALUES('json_imported','1');");
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db.handle(), "INSERT INTO history VALUES(?,?,'p','','','','','',0,0,0,0)", -1, &st,
                               nullptr);
            std::wstring id = newGuid(), date = L"2026-01-01 \xD800";
            sqlite3_bind_text16(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text16(st, 2, date.c_str(), -1, SQLITE_TRANSIENT);
            // Storing succeeds; only reading the row back fails. The case therefore expects a read
            // error, no entries loaded and the row still on disk.
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
        return readBytes(path);
    };
    // One unusable-file scenario: make builds it, message is the single box load() must record,
    // and rowsLoaded is how many entries reached history before the failure.
    struct Case {
        const char* what;
        std::function<std::string()> make; // writes the file and returns its bytes
        const wchar_t* message;
        size_t rowsLoaded;
        const char* rowsOnDisk; // a database keeps its rows (migrating it is fine); nullptr: bytes unchanged
    } cases[] = {
        {"not a database",
         [&] {
             // 8192 bytes with no SQLite header. The case expects the init message, not the open
             // message, so the failure is reported after the open.
             std::string junk(8192, '\x5A');
             junk.replace(0, 20, "This is no database.");
             writeBytes(path, junk);
             return junk;
         },
         InitMessage, 0, nullptr},
        {"a folder in its place",
         [&] {
             // A directory at the database path makes the open fail. The empty string returned
             // here is compared with readBytes of the same path afterwards.
             CreateDirectoryW(path.c_str(), nullptr);
             return std::string();
         },
         OpenMessage, 0, nullptr},
        {"a row id that is not a GUID", editedId, ReadMessage, 1, "3"},
        {"a text without a UTF-8 form", badText, ReadMessage, 0, "1"},
    };
    for (const Case& c : cases) {
        std::string before = c.make();
        EXPECT_FALSE(load()) << c.what;
        // After each of these failures historyReady stays false, so the rest of the program runs
        // without history.
        EXPECT_FALSE(historyReady) << c.what;
        EXPECT_EQ(boxes, std::vector<std::wstring>{c.message}) << c.what;
        EXPECT_EQ(history.size(), c.rowsLoaded) << c.what;
        // The program's connection is closed before the file is inspected and removed, so the next
        // case starts with no handle on the path.
        closeHistoryDb();
        if (c.rowsOnDisk)
            EXPECT_EQ(TestDb(path).one("SELECT count(*) FROM history"), c.rowsOnDisk) << c.what;
        else
            EXPECT_TRUE(readBytes(path) == before) << c.what << ": the file is not destroyed";
        // Both removals are tried because a case may leave either a directory or a file at the
        // path; the call that does not match simply fails.
        RemoveDirectoryW(path.c_str());
        DeleteFileW(path.c_str());
        // Cleared by hand because a failed load can leave entries behind, one of them in the
        // edited-id case.
        history.clear();
    }
}

TEST_F(Database, FileHeldOpenByAnotherProgramIsReportedAndKept) {
    ASSERT_TRUE(load());
    ASSERT_TRUE(dbWrite(sampleEntry(newGuid(), L"1")));
    closeHistoryDb();
    const std::wstring path = file(L"OrvaneShot.db");
    const std::string before = readBytes(path);
    // Share mode 0 denies every other open of the file while this handle exists, including the one
    // SQLite makes.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(load());
    ASSERT_EQ(boxes.size(), 1u);
    // Either message is accepted, since the lock may surface when the file is opened or only when
    // it is first used.
    EXPECT_TRUE(boxes[0] == OpenMessage || boxes[0] == InitMessage) << boxes[0];
    closeHistoryDb();
    CloseHandle(held);
    EXPECT_TRUE(readBytes(path) == before) << "the file is not touched";
    EXPECT_TRUE(restart()) << "the next start reads it again";
    EXPECT_EQ(history.size(), 1u);
}

TEST_F(Database, TextWithoutUtf8FormIsRefusedRatherThanStoredEmpty) {
    ASSERT_TRUE(load());
    HistoryEntry e = sampleEntry(newGuid(), L"1");
    e.local_path = L"C:\\Shots\\\xDC00.png"; // an unpaired surrogate: a valid NTFS name, no UTF-8 form
    // dbWrite alone returns false without recording a box. saveHistory, run inside withBoxes to
    // capture what it shows, returns false and shows exactly one message.
    EXPECT_FALSE(dbWrite(e));
    std::vector<std::wstring> shown = withBoxes([&] { EXPECT_FALSE(saveHistory(e)); });
    EXPECT_EQ(shown, std::vector<std::wstring>{L"Could not save screenshot history."});
    // metaSet and dbRemove refuse such text too, even a remove whose id matches no row, which
    // otherwise succeeds.
    EXPECT_FALSE(metaSet(L"cloud_install_id", L"\xD800"));
    EXPECT_FALSE(dbRemove(L"{\xD800}"));
    TestDb db(file(L"OrvaneShot.db"));
    // Nothing partial reached the file: no history row and no cloud_install_id key.
    EXPECT_EQ(db.one("SELECT count(*) FROM history"), "0");
    EXPECT_EQ(db.one("SELECT count(*) FROM meta WHERE key='cloud_install_id'"), "0");
}

TEST_F(Database, MetaKeysAreReadAndWrittenAsBoundTexts) {
    std::wstring value = L"untouched";
    EXPECT_FALSE(metaGet(L"cloud_install_id", value)) << "no connection";
    EXPECT_FALSE(metaSet(L"cloud_install_id", L"x")) << "no connection";
    ASSERT_TRUE(load());
    // On a fresh file the key is absent, so metaGet returns false and leaves value unchanged.
    EXPECT_FALSE(metaGet(L"cloud_install_id", value));
    EXPECT_EQ(value, L"untouched");

    const std::wstring hostile = L"'); DELETE FROM meta; --";
    // Setting the same key twice replaces its value instead of adding a row. The count of 3 below
    // is cloud_install_id, the hostile key and json_imported.
    ASSERT_TRUE(metaSet(L"cloud_install_id", L"first"));
    ASSERT_TRUE(metaSet(L"cloud_install_id", L"zweite Größe"));
    ASSERT_TRUE(metaSet(hostile, hostile));
    EXPECT_TRUE(metaGet(L"cloud_install_id", value));
    EXPECT_EQ(value, L"zweite Größe");
    EXPECT_TRUE(metaGet(hostile, value));
    EXPECT_EQ(value, hostile);
    EXPECT_TRUE(metaGet(L"json_imported", value));
    EXPECT_EQ(value, L"1");

    {
        TestDb db(file(L"OrvaneShot.db"));
        EXPECT_EQ(db.one("SELECT count(*) FROM meta"), "3");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(), "INSERT INTO meta VALUES('cloud_delete_token',?)", -1, &st, nullptr);
        // The lone surrogate is inserted directly, bypassing metaSet, to leave a stored value that
        // cannot be converted when it is read.
        sqlite3_bind_text16(st, 1, L"\xDBFF", -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    value = L"untouched";
    // Unlike a missing key, an unreadable value throws std::runtime_error, and value is still left
    // unchanged.
    EXPECT_THROW(metaGet(L"cloud_delete_token", value), std::runtime_error);
    EXPECT_EQ(value, L"untouched");
    EXPECT_TRUE(metaSet(L"cloud_delete_token", L"fine")) << "the statement was finalised after the throw";
}

// ---- The legacy history file ----------------------------------------------------------------

class LegacyImport : public HistoryFolder {
protected:
    // The legacy JSON file sits next to the database in the same test folder.
    std::wstring legacy() const { return file(L"OrvaneShot.history.json"); }
    // Builds one array element. n goes into the month, path and url so each element can be
    // recognised, and the extra file member is one the import ignores.
    std::string element(const std::wstring& id, const std::string& n) {
        return R"({"id": ")" + utf8(id) + R"(", "date": "2019-0)" + n + R"(-01 10:00:00", "path": "old)" + n +
               R"(.png", "url": "https://old.example.test/)" + n + R"(.png", "file": "C:\\kept.png"})";
    }
    // Nothing of a failed attempt is in the file: no row and no marker.
    void expectNothingImported(const char* what) {
        TestDb db(file(L"OrvaneShot.db"));
        EXPECT_EQ(db.one("SELECT count(*) FROM history"), "0") << what;
        EXPECT_EQ(db.one("SELECT count(*) FROM meta"), "0") << what;
    }
};

TEST_F(LegacyImport, ValidFileImportsOnceInItsOrder) {
    const std::wstring a = newGuid(), b = newGuid(), c = newGuid();
    // The duplicate id is written in lower case; history[2] shows that the import keeps it as
    // written.
    std::wstring lower = b;
    for (auto& ch : lower) ch = towlower(ch);
    // b appears twice: the element nearer the start gives the texts, the later one the place.
    const std::string text = "\xEF\xBB\xBF[" + element(a, "1") + ", " + element(lower, "2") + ", " + element(c, "3") +
                             ", " + element(lower, "4") + "]";
    writeBytes(legacy(), text);
    ASSERT_TRUE(load());
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(history.size(), 3u);
    // The file's first element comes out first in history, so the file's order becomes the display
    // order.
    EXPECT_EQ(history[0].id, a);
    EXPECT_EQ(history[1].id, c);
    EXPECT_EQ(history[2].id, lower);
    // Month 02 comes from element 2, not from element 4.
    EXPECT_EQ(history[2].date, L"2019-02-01 10:00:00");
    const HistoryEntry& e = history[0];
    EXPECT_EQ(e.path, L"old1.png");
    EXPECT_EQ(e.url, L"https://old.example.test/1.png");
    EXPECT_TRUE(e.legacy);
    EXPECT_TRUE(e.local_path.empty() && e.remote_path.empty() && e.cloud_public_id.empty()) << "extra members ignored";
    EXPECT_FALSE(e.uploaded || e.remote_plain);
    EXPECT_EQ(readBytes(legacy()), text) << "the program never writes the legacy file";

    // Garbage in the legacy file shows that the second start does not read it at all once
    // json_imported is set.
    writeBytes(legacy(), "not even JSON");
    ASSERT_TRUE(restart()) << "the marker stops a second import";
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(history.size(), 3u);
}

TEST_F(LegacyImport, EmptyArrayAndExactLimitAreImported) {
    // Whitespace around an empty array is accepted, and the marker is still written.
    writeBytes(legacy(), " [ ] ");
    ASSERT_TRUE(load());
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(TestDb(file(L"OrvaneShot.db")).one("SELECT value FROM meta WHERE key='json_imported'"), "1");

    closeHistoryDb();
    // Deleting the database also removes the marker, so the next load imports again.
    DeleteFileW(file(L"OrvaneShot.db").c_str());
    std::string exact = "[" + element(newGuid(), "1") + "]";
    // Padded with spaces to exactly MaxLegacyHistoryBytes; the next test pads to one byte more,
    // which is refused.
    exact.resize(MaxLegacyHistoryBytes, ' ');
    writeBytes(legacy(), exact);
    ASSERT_TRUE(load());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(history.size(), 1u);
}

TEST_F(LegacyImport, BadFileIsRolledBackKeptAndRetriedAtTheNextStart) {
    const std::wstring id = newGuid();
    std::string tooLarge = "[" + element(id, "1") + "]";
    tooLarge.resize(MaxLegacyHistoryBytes + 1, ' ');
    const std::string good = element(id, "1");
    // Each text must fail the whole import. Most cases put a valid element first, so the failure
    // comes after part of the file has already been parsed.
    const std::string cases[] = {
        tooLarge,
        "",
        "{\"id\": \"" + utf8(id) + "\"}",
        "[" + good + ", 7]",
        "[" + good + R"(, {"id": ")" + utf8(newGuid()) + R"(", "date": "d", "path": "p"}])",
        "[" + good + R"(, {"id": ")" + utf8(newGuid()) + R"(", "date": "d", "path": "p", "url": 5}])",
        "[" + good + R"(, {"id": "Paint.Picture", "date": "d", "path": "p", "url": ""}])",
        "[" + good + R"(, {"id": "{not-a-guid}", "date": "d", "path": "p", "url": ""}])",
        "[" + good + R"(, {"id": ")" + utf8(newGuid()) + "\", \"date\": \"\xC3\x28\", \"path\": \"p\", \"url\": \"\"}]",
        "[" + good + "] // comment",
    };
    // The database file stays between cases. Because a failed import leaves no marker, each load
    // attempts the import again.
    for (const std::string& text : cases) {
        writeBytes(legacy(), text);
        EXPECT_FALSE(load()) << text.substr(0, 80);
        EXPECT_EQ(boxes, std::vector<std::wstring>{ImportMessage}) << text.substr(0, 80);
        EXPECT_FALSE(historyReady);
        closeHistoryDb();
        expectNothingImported(text.substr(0, 80).c_str());
        EXPECT_TRUE(readBytes(legacy()) == text) << "the file is kept as it was";
    }
    // The id carried by every failing case imports once the file is valid, so nothing left by the
    // failed attempts blocks it.
    writeBytes(legacy(), "[" + good + "]");
    ASSERT_TRUE(load()) << "fixed, the next start imports it";
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, id);
}

TEST_F(LegacyImport, FailedRowWriteUndoesTheRowsBeforeIt) {
    ASSERT_TRUE(load()); // no legacy file: the marker is written
    closeHistoryDb();
    const std::wstring first = newGuid(), second = newGuid();
    {
        TestDb db(file(L"OrvaneShot.db"));
        // Removing the marker makes the next load import again; the trigger aborts only the insert
        // for first.
        db.exec("DELETE FROM meta");
        std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON history WHEN new.id='" + utf8(first) +
                              "' BEGIN SELECT RAISE(ABORT,'refused'); END";
        db.exec(trigger.c_str());
    }
    // The file's last element is written first and succeeds; the first element then fails.
    writeBytes(legacy(), "[" + element(first, "1") + ", " + element(second, "2") + "]");
    EXPECT_FALSE(load());
    EXPECT_EQ(boxes, std::vector<std::wstring>{ImportMessage});
    // The live connection left its transaction: the file is not write-locked for anyone else.
    ASSERT_NE(historyDb, nullptr);
    // sqlite3_get_autocommit is nonzero only when no transaction is open, so the import's
    // transaction was rolled back rather than left pending.
    EXPECT_NE(sqlite3_get_autocommit(historyDb), 0) << "back in autocommit";
    {
        TestDb other(file(L"OrvaneShot.db"));
        // BEGIN IMMEDIATE takes the write lock at once, and it would fail with SQLITE_BUSY if the
        // program's connection still held that lock.
        EXPECT_EQ(sqlite3_exec(other.handle(), "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK)
            << "another connection can write";
    }
    closeHistoryDb();
    {
        TestDb db(file(L"OrvaneShot.db"));
        EXPECT_EQ(db.one("SELECT count(*) FROM history"), "0") << "the row written before the failure is rolled back";
        EXPECT_EQ(db.one("SELECT count(*) FROM meta"), "0");
        db.exec("DROP TRIGGER refuse");
    }
    ASSERT_TRUE(load());
    ASSERT_EQ(history.size(), 2u);
    // With the trigger dropped, both rows import, and first is again at the top.
    EXPECT_EQ(history[0].id, first);
}

TEST_F(LegacyImport, PathThatCannotBeOpenedIsReported) {
    // A directory at the legacy path cannot be read as a file. It gets its own message, distinct
    // from the one for a bad file.
    ASSERT_TRUE(CreateDirectoryW(legacy().c_str(), nullptr));
    EXPECT_FALSE(load());
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not read existing history."});
    closeHistoryDb();
    // No marker is written, so the import is attempted again at the next start.
    EXPECT_EQ(TestDb(file(L"OrvaneShot.db")).one("SELECT count(*) FROM meta"), "0");
}

TEST(LegacyParse, GuidShapeIsCheckedStrictly) {
    struct Case {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
        {L"{6b29fc40-ca47-1067-b31d-00dd010662da}", true},
        {L"6B29FC40-CA47-1067-B31D-00DD010662DA", false},
        {L"{6B29FC40-CA47-1067-B31D-00DD010662D}", false},
        {L"{6B29FC40+CA47-1067-B31D-00DD010662DA}", false},
        {L"{6B29FC40-CA47-1067-B31D-00DD010662DG}", false},
        {L"{6B29FC40-CA47-1067-B31D-00DD010662D\xFF11}", false}, // a full-width digit
        {L"{..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\...}", false},
        {L"Paint.Picture", false},
        {L"", false},
    };
    // The cases cover both letter cases, missing braces, a short last group, a wrong separator, a
    // non-hex letter, a non-ASCII digit, a path-like text in braces, a non-GUID name and the empty
    // string.
    for (const Case& c : cases) EXPECT_EQ(isGuidText(c.text), c.ok) << utf8(c.text);
}
