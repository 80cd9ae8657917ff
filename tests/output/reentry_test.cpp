// Work that runs inside a message box: the box pumps messages, so a hand-over, a hotkey or an upload
// result can arrive while a commit or an upload result waits for its box. The history database is held
// by a second connection (a real SQLite lock) so that saving fails and shows its box, whose own message
// loop is the first to take the other work.
#include "capture/capture.h"
#include "capture/editor.h"
#include "history/entries.h"
#include "output/images.h"
#include "output/pipeline_fixture.h"
#include "output/upload.h"

namespace {

const std::wstring NotSaved = L"Could not save screenshot history.";

class Reentry : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // Uploads go nowhere: nothing listens on the port, and each upload fails with its own box.
        s.upload_method = ProviderFtp;
        s.host = L"127.0.0.1";
        s.port = 1;
        s.plain_ftp = true;
        s.user = L"user";
        s.remote = L"/shots";
        s.keep_uploads = true;
        other = std::make_unique<TestDb>(dir.file(L"OrvaneShot.db"));
        handed = dir.file(L"handed.png");
        ASSERT_TRUE(saveImage(image.get(), handed, FormatPng, 100));
    }
    void TearDown() override {
        other.reset();
        PipelineTest::TearDown();
    }

    // What a second start sends to the running copy.
    void handOver() {
        DWORD_PTR answer = 0;
        EXPECT_NE(sendHandOver(mainWnd, handed, answer), 0);
        EXPECT_EQ(answer, 1u);
    }

    // Entry by entry, newest first: what the program holds is what the file holds.
    void expectHistoryMatchesTheDatabase() {
        auto rows = other->rows("SELECT id, url, uploaded FROM history ORDER BY rowid DESC");
        ASSERT_EQ(rows.size(), history.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], utf8(history[i].id)) << i;
            EXPECT_EQ(rows[i][1], utf8(history[i].url)) << i;
            EXPECT_EQ(rows[i][2], history[i].uploaded ? "1" : "0") << i;
        }
    }

    std::unique_ptr<TestDb> other;
    std::wstring handed;
};

// A capture whose row cannot be written is taken out again by its id: a hand-over recorded while
// its box was up stays, with its row.
TEST_F(Reentry, AFailedRecordRemovesOnlyItsOwnEntry) {
    other->exec("BEGIN EXCLUSIVE");
    std::wstring id = L"(not run)";
    std::vector<std::wstring> boxes = withBoxes([&] {
        AtNextMessageLoop meanwhile([&] {
            other->exec("ROLLBACK");
            handOver();
        });
        id = addHistory(image.get(), L"", L"", s, L"");
        pumpUntilUploadsEnd();
    });
    EXPECT_EQ(id, L"");
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], NotSaved);
    ASSERT_EQ(history.size(), 1u) << "the handed file's entry";
    EXPECT_EQ(history[0].remote_path, L"/shots/handed.png");
    EXPECT_FALSE(history[0].pending);
    expectHistoryMatchesTheDatabase();
}

// An upload result whose entry cannot be saved looks its entry up again after the box: a hand-over
// recorded meanwhile moved it, and only the uploaded entry's fields may change.
TEST_F(Reentry, AnUploadResultKeepsToItsOwnEntryAcrossTheBox) {
    std::wstring uploaded = addHistory(image.get(), L"", L"/shots/first.png", s, L"");
    ASSERT_FALSE(uploaded.empty());
    history.reserve(8); // the entries move within the same storage: a stale pointer meets the wrong entry
    other->exec("BEGIN EXCLUSIVE");
    auto *result = new UploadResult;
    result->ok = true;
    result->url = L"https://img.example.test/i/first.png";
    result->historyId = uploaded;
    result->imagePath = handed;
    std::vector<std::wstring> boxes = withBoxes([&] {
        AtNextMessageLoop meanwhile([&] {
            other->exec("ROLLBACK");
            handOver();
        });
        ++activeUploads;
        SendMessageW(mainWnd, WM_APP_UPLOAD_DONE, 0, reinterpret_cast<LPARAM>(result));
        pumpUntilUploadsEnd();
    });
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], NotSaved);
    ASSERT_EQ(history.size(), 2u);
    const HistoryEntry *first = findHistoryEntry(uploaded);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->url, L"") << "its link was not saved, so it is not shown";
    EXPECT_FALSE(first->uploaded);
    EXPECT_FALSE(first->pending);
    EXPECT_EQ(history[0].remote_path, L"/shots/handed.png");
    EXPECT_FALSE(history[0].pending);
    expectHistoryMatchesTheDatabase();
}

// A hotkey pressed while a direct capture's commit shows its box starts no capture: the commit's end
// would free its images and close its editor under it.
TEST_F(Reentry, AHotkeyDuringADirectCapturesBoxStartsNoCapture) {
    DestroyWindow(editor);
    editorWnd = nullptr;
    s.local = true;
    s.upload = false;
    s.name_avoid = false;
    s.name_template = L"held";
    // Another program holds the file without letting it be replaced: the save fails with its box.
    const std::wstring held = join(shots, L"held.png", L'\\');
    writeBytes(held, "older");
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HotkeyAction region;
    region.key = 0x0341;
    region.mode = ModeRegion;
    hotkeys = {region};
    Settings profile = s;

    bool hotkeyHandled = false;
    std::vector<std::wstring> boxes = withBoxes([&] {
        AtNextMessageLoop meanwhile([&] {
            SendMessageW(mainWnd, WM_HOTKEY, 1, 0);
            hotkeyHandled = true;
        });
        capture(ModeFullScreen, &profile, true);
    });
    CloseHandle(holder);
    HWND opened = editorWnd;
    if (opened) DestroyWindow(opened);
    EXPECT_TRUE(hotkeyHandled) << "the hotkey arrived inside the box";
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not save the image."});
    EXPECT_EQ(opened, nullptr) << "no editor was opened for the hotkey";
    EXPECT_EQ(captureBitmap, nullptr);
    EXPECT_EQ(readBytes(held), "older");
}

} // namespace
