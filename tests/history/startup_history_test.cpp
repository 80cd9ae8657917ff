#include "history/history_fixture.h"

#include "core/helpers.h"
#include "history/entries.h"

// The real program started in a folder of its own, with a history prepared beside it.
class HistoryAtStartUp : public HistoryFolder {
protected:
    std::wstring exe = installProgram(dir);
    std::wstring dbPath() const { return dir.file(L"OrvaneShot.db"); }

    // Starts the program hidden, answers and returns its boxes, and ends it through the tray menu.
    std::vector<std::wstring> runOnce(size_t boxesExpected) {
        Program program(exe, L"--tray");
        HWND main = program.window(L"OrvaneMain");
        EXPECT_NE(main, nullptr) << "the program runs on";
        if (boxesExpected) {
            EXPECT_TRUE(program.waitForBoxes(boxesExpected));
        }
        if (main) PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
        ProgramEnd end = program.wait();
        EXPECT_TRUE(end.ended);
        EXPECT_EQ(end.exitCode, 0u);
        return end.boxes;
    }
    HistoryEntry entry(const wchar_t* local, const wchar_t* remote, bool legacy) {
        HistoryEntry e;
        e.id = newGuid();
        e.date = L"2026-01-01 00:00:00";
        e.path = e.id + L".png";
        e.local_path = local;
        e.remote_path = remote;
        e.legacy = legacy;
        EXPECT_TRUE(dbWrite(e));
        writeBytes(previewPath(e), "preview");
        return e;
    }
};

TEST_F(HistoryAtStartUp, OrphansArePrunedAndTheRestIsKept) {
    ASSERT_TRUE(load());
    CreateDirectoryW(historyFolder().c_str(), nullptr);
    HistoryEntry orphan = entry(L"", L"", false);
    HistoryEntry legacy = entry(L"", L"", true);
    HistoryEntry local = entry(L"C:\\Shots\\a.png", L"", false);
    HistoryEntry ftp = entry(L"", L"/shots/b.png", false);
    closeHistoryDb();

    EXPECT_TRUE(runOnce(0).empty());
    EXPECT_FALSE(fileExists(previewPath(orphan)));
    for (const HistoryEntry* kept : {&legacy, &local, &ftp}) EXPECT_TRUE(fileExists(previewPath(*kept)));
    TestDb db(dbPath());
    std::vector<std::vector<std::string>> expected = {{utf8(ftp.id)}, {utf8(local.id)}, {utf8(legacy.id)}};
    EXPECT_EQ(db.rows("SELECT id FROM history ORDER BY rowid DESC"), expected);
}

TEST_F(HistoryAtStartUp, UnusableDatabaseIsReportedAndLeftAlone) {
    const std::string junk(4096, 'x');
    writeBytes(dbPath(), junk);
    EXPECT_EQ(runOnce(1), std::vector<std::wstring>{L"Could not initialize the screenshot database."});
    EXPECT_TRUE(readBytes(dbPath()) == junk);
}

TEST_F(HistoryAtStartUp, FailedLegacyImportIsRetriedAtTheNextStart) {
    const std::wstring id = newGuid();
    const std::string good =
        R"({"id": ")" + utf8(id) + R"(", "date": "2019-01-01 10:00:00", "path": "a.png", "url": ""})";
    writeBytes(dir.file(L"OrvaneShot.history.json"), "[" + good + R"(, {"id": "x"}])");
    EXPECT_EQ(runOnce(1),
              std::vector<std::wstring>{L"Existing history could not be imported. It has not been changed."});
    EXPECT_EQ(TestDb(dbPath()).one("SELECT count(*) FROM history"), "0");

    writeBytes(dir.file(L"OrvaneShot.history.json"), "[" + good + "]");
    EXPECT_TRUE(runOnce(0).empty());
    TestDb db(dbPath());
    EXPECT_EQ(db.rows("SELECT id,legacy FROM history"), (std::vector<std::vector<std::string>>{{utf8(id), "1"}}));
    EXPECT_EQ(db.one("SELECT value FROM meta WHERE key='json_imported'"), "1");
}
