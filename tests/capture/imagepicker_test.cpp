// The "Insert image" window and the saved-picture library in a real history database file.
#include "capture/capture_support.h"

#include "capture/imagepicker.h"
#include "capture/pictures.h"
#include "history/database.h"
#include "output/images.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace Gdiplus;

namespace {
class PickerTest : public EditorTest {
  protected:
    void SetUp() override {
        EditorTest::SetUp();
        exePath = dir.file(L"OrvaneShot.exe");
        history.clear();
        ASSERT_TRUE(restart());
    }
    void TearDown() override {
        EditorTest::TearDown();
        closeHistoryDb();
        historyReady = false;
    }
    // Closes the database and opens it again, as the next run of the program does.
    bool restart() {
        closeHistoryDb();
        withBoxes([&] { historyReady = loadHistory(); });
        return historyReady;
    }
    // A capture with the picker opened by the toolbar's Saved button.
    HWND openPicker() {
        if (!editorWnd) capture(ModeRegion, nullptr, false);
        EXPECT_TRUE(toolbarWnd);
        SendMessageW(toolbarWnd, WM_COMMAND, IdToolImageSaved, 0);
        return imagePickerWnd;
    }
    std::wstring png(const std::wstring &name, int w, int h, ARGB colour) {
        auto b = std::make_unique<Bitmap>(w, h, PixelFormat32bppARGB);
        {
            Graphics g(b.get());
            g.Clear(Color(colour));
        }
        EXPECT_TRUE(saveImage(b.get(), dir.file(name), FormatPng, 0));
        return dir.file(name);
    }
};

std::wstring status(HWND picker) {
    wchar_t text[300] = {};
    GetDlgItemTextW(picker, IdPickerStatus, text, 300);
    return text;
}

std::vector<std::wstring> listed(HWND picker) {
    std::vector<std::wstring> names;
    HWND list = GetDlgItem(picker, IdPickerList);
    const int n = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        wchar_t text[300] = {};
        SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
        names.push_back(text);
    }
    return names;
}

void choose(HWND picker, int row) { SendDlgItemMessageW(picker, IdPickerList, LB_SETCURSEL, row, 0); }

std::vector<std::wstring> click(HWND picker, int id) {
    return withBoxes([&] { SendMessageW(picker, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); });
}

std::vector<std::wstring> saveFile(HWND picker, const std::wstring &path) {
    return withBoxes([&] { imagePickerSaveFile(picker, path); });
}

std::vector<std::wstring> one(const wchar_t *text) { return {text}; }

// Runs work while another thread answers the file dialog it opens: the path typed into the name field,
// or cancelled for an empty path. Boxes shown after the dialog are answered with OK; their texts are
// returned.
std::vector<std::wstring> withFileDialog(const std::wstring &path, const std::function<void()> &work) {
    std::atomic<bool> done{false}, dialogSeen{false};
    std::mutex lock;
    std::vector<std::wstring> texts;
    std::thread helper([&] {
        HWND answered = nullptr;
        while (!done) {
            HWND d = findWindowOf(GetCurrentProcessId(), L"#32770");
            if (d && d != answered && IsWindowVisible(d)) {
                Sleep(150);
                if (!dialogSeen) {
                    HWND name = GetDlgItem(d, 0x47C) ? GetDlgItem(d, 0x47C) : GetDlgItem(d, 0x480);
                    if (path.empty() || !name) {
                        PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
                    } else {
                        SetWindowTextW(name, path.c_str());
                        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                    }
                    dialogSeen = true;
                } else {
                    std::lock_guard<std::mutex> g(lock);
                    texts.push_back(messageBoxText(d));
                    PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                }
                answered = d;
            }
            Sleep(25);
        }
    });
    work();
    done = true;
    helper.join();
    EXPECT_TRUE(dialogSeen) << "the file dialog was shown";
    return texts;
}
} // namespace

TEST_F(PickerTest, TheLibraryKeepsTenPicturesAcrossRestarts) {
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    EXPECT_FALSE(IsWindowEnabled(editorWnd));
    EXPECT_FALSE(IsWindowVisible(toolbarWnd));
    EXPECT_EQ(imagePickerPoint.x, vw / 2) << "the screen's centre without a selection";
    EXPECT_EQ(status(picker), L"0 of 10 saved images are stored.");

    for (int i = 1; i <= 10; ++i) {
        std::wstring path = png(L"stamp " + std::to_wstring(i) + L".png", 10 + i, 10, 0xFF000000 + i);
        ASSERT_TRUE(saveFile(picker, path).empty()) << i;
    }
    EXPECT_EQ(status(picker), L"Saved \"stamp 10.png\" for later. It stays available after restarting OrvaneShot.");
    EXPECT_EQ(savedImageCount(), 10);
    EXPECT_EQ(saveFile(picker, png(L"eleventh.png", 5, 5, 0xFFFFFFFF)),
              one(L"All 10 saved-image slots are used. Delete one before saving another."));
    EXPECT_EQ(savedImageCount(), 10);

    DestroyWindow(picker);
    EXPECT_FALSE(imagePickerWnd);
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
    EXPECT_TRUE(IsWindowVisible(toolbarWnd));
    DestroyWindow(editorWnd);

    ASSERT_TRUE(restart());
    picker = openPicker();
    ASSERT_TRUE(picker);
    std::vector<std::wstring> names = listed(picker);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), L"stamp 1.png");
    EXPECT_EQ(names.back(), L"stamp 10.png");
    EXPECT_EQ(status(picker), L"10 of 10 saved images are stored.");
    SavedImageData stored;
    ASSERT_TRUE(readSavedImage(savedImageEntries[2].id, MaxSavedImageBytes, stored));
    EXPECT_EQ(stored.bytes, readBytes(dir.file(L"stamp 3.png"))) << "the file's bytes as read";
    EXPECT_EQ(stored.width, 0);
}

TEST_F(PickerTest, FilesTheLibraryCannotKeepAndPicturesItCannotShow) {
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    const wchar_t *unreadable = L"That file could not be read, or it is larger than 32 MB.";
    writeBytes(dir.file(L"empty.png"), "");
    writeBytes(dir.file(L"over.png"), std::string(MaxSavedImageBytes + 1, 'x'));
    EXPECT_EQ(saveFile(picker, dir.file(L"empty.png")), one(unreadable));
    EXPECT_EQ(saveFile(picker, dir.file(L"over.png")), one(unreadable));
    EXPECT_EQ(saveFile(picker, dir.file(L"missing.png")), one(unreadable));
    EXPECT_EQ(savedImageCount(), 0);

    // Stored as read, whatever they hold; what they are shows only when they are inserted.
    const std::string good = readBytes(png(L"good.png", 30, 20, 0xFF00FF00));
    writeBytes(dir.file(L"notes.txt"), "Remember the milk.\r\n");
    writeBytes(dir.file(L"cut.png"), good.substr(0, good.size() / 2));
    writeBytes(dir.file(L"full.png"), std::string(MaxSavedImageBytes, 'y'));
    for (const wchar_t *name : {L"notes.txt", L"cut.png", L"full.png"})
        EXPECT_TRUE(saveFile(picker, dir.file(name)).empty()) << name;
    EXPECT_EQ(savedImageCount(), 3);

    const wchar_t *damaged = L"That saved file is not a supported image, or it is damaged.";
    choose(picker, 0);
    EXPECT_EQ(click(picker, IdPickerInsert), one(damaged)) << "the text file";
    choose(picker, 2);
    EXPECT_EQ(click(picker, IdPickerInsert), one(damaged)) << "32 MiB of letters";
    choose(picker, 1);
    std::vector<std::wstring> shown = click(picker, IdPickerInsert);
    if (!shown.empty()) {
        EXPECT_EQ(shown, one(damaged)) << "the cut-off PNG";
        EXPECT_TRUE(pictures.empty());
    } else {
        ASSERT_EQ(pictures.size(), 1u) << "or it is inserted as far as it goes";
        EXPECT_FALSE(imagePickerWnd);
        picker = openPicker();
    }
    EXPECT_EQ(undoStack.size(), pictures.size()) << "failures change nothing";

    // A row written by something else: a name with a lone surrogate, which has no UTF-8 form in this
    // UTF-16 database, and bytes past the limit. A file name like that is stored under the shown name.
    {
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(historyDb,
                                     "INSERT INTO saved_images(name,bytes,created_at) VALUES(CAST(X'4C006F0000D8' AS "
                                     "TEXT),zeroblob(33554433),1)",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }
    EXPECT_TRUE(storeSavedImage(std::wstring(L"stamp") + wchar_t(0xDC00) + L".png", "bytes", 2));
    imagePickerRefresh(picker);
    std::vector<std::wstring> names = listed(picker);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[3], L"Image");
    EXPECT_EQ(names[4], L"Image");
    choose(picker, 3);
    EXPECT_EQ(click(picker, IdPickerInsert), one(L"That saved image could not be read."));
    EXPECT_TRUE(imagePickerWnd);
}

TEST_F(PickerTest, SavedPicturesInsertAtThePointAndRememberTheirResize) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({100, 100}, {700, 600});
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    EXPECT_EQ(imagePickerPoint.x, 400);
    EXPECT_EQ(imagePickerPoint.y, 350);
    ASSERT_TRUE(saveFile(picker, png(L"logo.png", 120, 60, 0xFFFF0000)).empty());
    ASSERT_TRUE(saveFile(picker, png(L"seal.png", 40, 40, 0xFF0000FF)).empty());
    choose(picker, 1);
    EXPECT_TRUE(click(picker, IdPickerInsert).empty());
    EXPECT_FALSE(imagePickerWnd) << "the picker closes after inserting";
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].rect.left, 380);
    EXPECT_EQ(pictures[0].rect.top, 330);
    EXPECT_EQ(pictures[0].savedImageId, savedImageEntries[1].id);
    const int64_t sealId = pictures[0].savedImageId;

    // Resizing it by its corner stores the size; moving it does not.
    press(420, 370);
    ASSERT_EQ(dragMode, 9);
    move(500, 400);
    move(680, 530);
    release(680, 530);
    EXPECT_EQ(pictures[0].rect.right - pictures[0].rect.left, 300);
    EXPECT_EQ(pictures[0].rect.bottom - pictures[0].rect.top, 200);
    press(450, 400);
    ASSERT_EQ(dragMode, 8);
    move(300, 200);
    release(300, 200);
    SavedImageData row;
    ASSERT_TRUE(readSavedImage(sealId, MaxSavedImageBytes, row));
    EXPECT_EQ(row.width, 300);
    EXPECT_EQ(row.height, 200);
    DestroyWindow(editorWnd);

    // The next capture, after a restart, inserts it at that size by a press of the Image tool.
    ASSERT_TRUE(restart());
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    tool = ToolImage;
    press(1000, 500);
    picker = imagePickerWnd;
    ASSERT_TRUE(picker) << "a press on an empty spot opens the picker there";
    EXPECT_EQ(imagePickerPoint.x, 1000);
    choose(picker, 1);
    SendMessageW(picker, WM_COMMAND, MAKEWPARAM(IdPickerList, LBN_DBLCLK), 0);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].rect.left, 850);
    EXPECT_EQ(pictures[0].rect.right - pictures[0].rect.left, 300);
    EXPECT_EQ(pictures[0].rect.bottom - pictures[0].rect.top, 200);
    undoCapture();
    EXPECT_TRUE(pictures.empty());
}

TEST_F(PickerTest, DeletingAsksFirstAndLeavesInsertedPictures) {
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(saveFile(picker, png(L"a.png", 10, 10, 0xFF112233)).empty());
    ASSERT_TRUE(saveFile(picker, png(L"b.png", 10, 10, 0xFF445566)).empty());
    choose(picker, 1);
    click(picker, IdPickerInsert);
    ASSERT_EQ(pictures.size(), 1u);
    picker = openPicker();
    ASSERT_TRUE(picker);

    choose(picker, 1);
    std::vector<std::wstring> asked;
    {
        BoxWatcher watcher;
        watcher.answerWith(IDNO);
        SendMessageW(picker, WM_COMMAND, IdPickerDelete, 0);
        asked = watcher.texts();
    }
    EXPECT_EQ(asked, one(L"Delete the saved image \"b.png\"? This cannot be undone."));
    EXPECT_EQ(savedImageCount(), 2) << "No keeps it";
    {
        BoxWatcher watcher;
        watcher.answerWith(IDYES);
        SendMessageW(picker, WM_COMMAND, IdPickerDelete, 0);
    }
    EXPECT_EQ(listed(picker), std::vector<std::wstring>{L"a.png"});
    EXPECT_EQ(status(picker), L"1 of 10 saved images are stored.");
    ASSERT_EQ(pictures.size(), 1u) << "the inserted picture stays";
    EXPECT_GE(pictures[0].savedImageId, 1);

    SendDlgItemMessageW(picker, IdPickerList, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(click(picker, IdPickerDelete), one(L"Choose a saved image first."));
    EXPECT_EQ(click(picker, IdPickerInsert), one(L"Choose a saved image first."));
}

TEST_F(PickerTest, WithoutTheDatabaseTheLibraryIsEmptyAndSavingFails) {
    closeHistoryDb();
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(listed(picker).empty());
    EXPECT_EQ(status(picker), L"0 of 10 saved images are stored.");
    EXPECT_EQ(savedImageCount(), 0);
    EXPECT_EQ(saveFile(picker, png(L"a.png", 10, 10, 0xFF112233)),
              one(L"The image could not be saved in the local database."));
    EXPECT_EQ(click(picker, IdPickerInsert), one(L"Choose a saved image first."));

    // A picture from a file still goes in, and the file can go at once.
    const std::wstring path = png(L"from disk.png", 64, 32, 0xFF00FFFF);
    EXPECT_EQ(withBoxes([&] { imagePickerInsertFile(picker, dir.file(L"notes.txt")); }),
              one(L"That file could not be loaded as an image. Supported: PNG, JPG, GIF, BMP, TIFF."));
    EXPECT_TRUE(withBoxes([&] { imagePickerInsertFile(picker, path); }).empty());
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].savedImageId, 0);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(PickerTest, ThePickerClosesEveryWayAndGivesTheEditorBack) {
    struct Way {
        const char *name;
        UINT msg;
        WPARAM wParam;
    };
    const Way ways[] = {
        {"Cancel", WM_COMMAND, IdPickerCancel},
        {"cancel command", WM_COMMAND, IDCANCEL},
        {"close", WM_CLOSE, 0},
        {"Esc", WM_KEYDOWN, VK_ESCAPE},
    };
    for (const Way &way : ways) {
        HWND picker = openPicker();
        ASSERT_TRUE(picker) << way.name;
        EXPECT_FALSE(IsWindowEnabled(editorWnd));
        SendMessageW(picker, way.msg, way.wParam, 0);
        EXPECT_FALSE(imagePickerWnd) << way.name;
        EXPECT_FALSE(IsWindow(picker)) << way.name;
        EXPECT_TRUE(IsWindowEnabled(editorWnd)) << way.name;
        EXPECT_TRUE(IsWindowVisible(toolbarWnd)) << way.name;
    }

    // A second open brings the first picker forward and keeps its point.
    HWND picker = openPicker();
    openImagePicker({5, 5});
    EXPECT_EQ(imagePickerWnd, picker);
    EXPECT_NE(imagePickerPoint.x, 5);

    // The editor going away takes the picker with it.
    DestroyWindow(editorWnd);
    EXPECT_FALSE(imagePickerWnd);
    EXPECT_FALSE(IsWindow(picker));

    // A picker that cannot be made says so and leaves the editor as it was.
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(UnregisterClassW(L"OrvaneImages", inst));
    std::vector<std::wstring> shown = withBoxes([] { openImagePicker({100, 100}); });
    WNDCLASSW wc{};
    wc.lpfnWndProc = imagePickerProc;
    wc.hInstance = inst;
    wc.lpszClassName = L"OrvaneImages";
    RegisterClassW(&wc);
    EXPECT_EQ(shown, one(L"Could not open the image picker."));
    EXPECT_FALSE(imagePickerWnd);
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
    EXPECT_TRUE(IsWindowVisible(toolbarWnd));
}

TEST_F(PickerTest, TheFileButtonsChooseThroughTheOpenDialog) {
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    const std::wstring path = png(L"badge.png", 30, 30, 0xFF808000);
    auto pressButton = [&](int id) { return [=] { SendMessageW(picker, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }; };

    EXPECT_TRUE(withFileDialog(L"", pressButton(IdPickerSaveFile)).empty());
    EXPECT_EQ(savedImageCount(), 0) << "a cancelled dialog does nothing";
    EXPECT_TRUE(withFileDialog(path, pressButton(IdPickerSaveFile)).empty());
    EXPECT_EQ(listed(picker), std::vector<std::wstring>{L"badge.png"});
    EXPECT_EQ(withFileDialog(dir.file(L"OrvaneShot.db"), pressButton(IdPickerOpenFile)),
              one(L"That file could not be loaded as an image. Supported: PNG, JPG, GIF, BMP, TIFF."));
    EXPECT_TRUE(imagePickerWnd);
    EXPECT_TRUE(withFileDialog(path, pressButton(IdPickerOpenFile)).empty());
    EXPECT_FALSE(imagePickerWnd);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].rect.right - pictures[0].rect.left, 30);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(PickerTest, AFileAnotherProgramHoldsOpenForWritingIsStillSavedAndInserted) {
    HWND picker = openPicker();
    ASSERT_TRUE(picker);
    const std::wstring path = png(L"being-edited.png", 24, 16, 0xFF2060A0);
    // As a drawing program keeps the picture it works on: open for writing, sharing reads and writes.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(saveFile(picker, path).empty());
    EXPECT_EQ(listed(picker), std::vector<std::wstring>{L"being-edited.png"});
    EXPECT_TRUE(withBoxes([&] { imagePickerInsertFile(picker, path); }).empty());
    CloseHandle(writer);
    EXPECT_FALSE(imagePickerWnd) << "inserted, the picker closes";
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].rect.right - pictures[0].rect.left, 24);
    EXPECT_EQ(bitmapPixels(pictures[0].bitmap.get()).rgb(23, 15), RGB(0x20, 0x60, 0xA0));
}

namespace {
// A real key pressed and released, then this thread's messages until done() holds.
bool typeUntil(WORD vk, const std::function<bool()> &done) {
    typeKey(vk);
    return pumpUntil(done);
}

// The ink laid over a colour with the Highlighter's alpha of 100 of 255.
COLORREF highlighted(COLORREF ink, COLORREF under) {
    auto mix = [](int over, int below) { return below + (over - below) * 100 / 255; };
    return RGB(mix(GetRValue(ink), GetRValue(under)), mix(GetGValue(ink), GetGValue(under)),
               mix(GetBValue(ink), GetBValue(under)));
}

std::string rgbOf(COLORREF c) {
    return std::to_string(GetRValue(c)) + "," + std::to_string(GetGValue(c)) + "," + std::to_string(GetBValue(c));
}

bool closeTo(COLORREF a, COLORREF b) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= 3 && std::abs(GetGValue(a) - GetGValue(b)) <= 3 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 3;
}
} // namespace

// A shape tool prepares the drag base of its first draw in advance. A picture inserted from a file after that
// must be in the base that a Highlighter stroke is drawn over, or it vanishes for as long as the stroke lasts.
TEST_F(PickerTest, APictureInsertedAfterAShapeToolStaysVisibleDuringAHighlightStroke) {
    // The capture starts over a window with a caption, as from any program but a full-screen game (with
    // no window in front, Wine reports the desktop window itself, which the editor takes for a game).
    struct Work {
        HWND w = CreateWindowExW(0, L"STATIC", L"Work", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 300, 300, 200, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        ~Work() {
            if (editorWnd) DestroyWindow(editorWnd);
            if (w) DestroyWindow(w);
            pump();
        }
    } work;
    ASSERT_TRUE(work.w);
    SetForegroundWindow(work.w);
    ASSERT_TRUE(pumpUntil([&] { return GetForegroundWindow() == work.w; }));
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    ASSERT_FALSE(gameOverlayMode);
    const COLORREF grey = RGB(128, 128, 128), blue = RGB(0, 0, 200);
    {
        Graphics g(image);
        SolidBrush fill(Color(255, 128, 128, 128));
        g.FillRectangle(&fill, 0, 0, vw, vh);
    }
    refreshCaptureBackground();
    InvalidateRect(editorWnd, nullptr, FALSE);
    ink = RGB(255, 255, 0);

    // The tools from the keyboard, the picture through the picker's file button and the open dialog.
    ASSERT_TRUE(pumpUntil([] { return GetFocus() == editorWnd; }));
    ASSERT_TRUE(typeUntil('R', [] { return tool == ToolRect; }));
    ASSERT_TRUE(dragBaseReady) << "the Rect tool prepared its base";
    ASSERT_TRUE(typeUntil('I', [] { return imagePickerWnd != nullptr; }));
    const std::wstring path = png(L"stamp.png", 200, 120, 0xFF0000C8);
    HWND picker = imagePickerWnd;
    EXPECT_TRUE(withFileDialog(path, [&] {
                    SendMessageW(picker, WM_COMMAND, MAKEWPARAM(IdPickerOpenFile, BN_CLICKED), 0);
                }).empty());
    ASSERT_FALSE(imagePickerWnd);
    ASSERT_EQ(pictures.size(), 1u);
    const RECT placed = pictures[0].rect;
    ASSERT_EQ(placed.left, vw / 2 - 100) << "at the screen's centre without a selection";
    ASSERT_EQ(placed.top, vh / 2 - 60);
    ASSERT_TRUE(pumpUntil([] { return GetFocus() == editorWnd; }));
    ASSERT_TRUE(typeUntil('H', [] { return tool == ToolHighlight; }));

    // The stroke runs from left of the picture into it, as the mouse's messages to the editor (through the
    // real pointer, Wine now and then hands the window one more move at the pointer's old place). The
    // points read lie clear of the picture's frame, one beside the Highlight's box but inside the area its
    // paint covers. Where the stroke crosses the picture, the ink may lie over it or not: it is burnt into
    // the image under the pictures at the release.
    const POINT from{placed.left - 200, placed.top + 20}, to{placed.left + 120, placed.top + 80};
    const POINT crossed{placed.left + 60, placed.top + 50}, strokeOnly{placed.left - 100, placed.top + 50};
    const POINT pictureOnly{to.x + 6, to.y + 6};
    press(from.x, from.y);
    ASSERT_EQ(dragMode, 1) << "the stroke began";
    move((from.x + to.x) / 2, (from.y + to.y) / 2);
    move(to.x, to.y);
    const long dragPaints = paintCounts.drag;
    UpdateWindow(editorWnd);
    ASSERT_GT(paintCounts.drag, dragPaints) << "painted over the drag base";
    const Pixels during = editorPixels();
    const COLORREF atCrossed = during.rgb(crossed.x, crossed.y);
    EXPECT_TRUE(closeTo(atCrossed, blue) || closeTo(atCrossed, highlighted(ink, blue)))
        << "the picture shows where the stroke crosses it: " << rgbOf(atCrossed);
    EXPECT_EQ(rgbOf(during.rgb(pictureOnly.x, pictureOnly.y)), rgbOf(blue)) << "the picture beside the stroke";
    EXPECT_TRUE(closeTo(during.rgb(strokeOnly.x, strokeOnly.y), highlighted(ink, grey)))
        << "the stroke beside the picture: " << rgbOf(during.rgb(strokeOnly.x, strokeOnly.y));
    release(to.x, to.y);
    EXPECT_EQ(dragMode, 0);
    EXPECT_EQ(undoStack.size(), 2u) << "the insertion and the Highlight";
    UpdateWindow(editorWnd);
    EXPECT_EQ(rgbOf(editorPixels().rgb(pictureOnly.x, pictureOnly.y)), rgbOf(blue)) << "the picture after the stroke";
}

TEST(PickerPlacement, BesideThePointInsideTheWorkArea) {
    struct Case {
        const char *name;
        POINT q;
        RECT work;
        POINT expected;
    };
    const Case cases[] = {
        {"below right", {100, 100}, {0, 0, 1920, 1040}, {118, 118}},
        {"left of a point near the right edge", {1800, 100}, {0, 0, 1920, 1040}, {1222, 118}},
        {"above a point near the bottom", {100, 1000}, {0, 0, 1920, 1040}, {118, 562}},
        {"a work area too small", {300, 300}, {0, 0, 500, 400}, {0, 0}},
        {"a work area that does not start at 0", {-700, 60}, {-1280, 40, 0, 1024}, {-682, 78}},
        {"kept inside on the left", {400, 100}, {0, 0, 900, 1040}, {0, 118}},
    };
    for (const Case &c : cases) {
        POINT at = imagePickerPlacement(c.q, c.work, 560, 420, 18);
        EXPECT_EQ(at.x, c.expected.x) << c.name;
        EXPECT_EQ(at.y, c.expected.y) << c.name;
    }
}
