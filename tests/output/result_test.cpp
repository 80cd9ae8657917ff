// The end of an upload on the UI thread and the upload result window, driven with the results an
// upload worker posts, in the test process with the real main window and a loaded history.
#include "output/result.h"

#include "history/entries.h"
#include "history/historywindow.h"
#include "output/images.h"
#include "output/pipeline_fixture.h"
#include "output/upload.h"

#include <ctime>

// ---- Rules ----------------------------------------------------------------------------------

TEST(ResultRules, ButtonsAndFocusFollowImageLinkAndSetting) {
    const int I = IdResultCopyImage, L = IdResultCopyLink;
    struct Case {
        bool image, link;
        int buttons, imageX, linkX, focus;
    } cases[] = {
        {true, true, 0, 20, 200, L},  {true, true, 1, -1, 20, L},   {true, true, 2, 20, -1, I},
        {true, false, 0, 20, -1, I},  {true, false, 2, 20, -1, I},  {true, false, 1, -1, -1, 0},
        {false, true, 0, -1, 20, L},  {false, true, 1, -1, 20, L},  {false, true, 2, -1, -1, 0},
        {false, false, 0, -1, -1, 0}, {false, false, 1, -1, -1, 0}, {false, false, 2, -1, -1, 0},
    };
    for (const Case &c : cases) {
        ResultLayout l = resultLayout(c.image, c.link, c.buttons);
        EXPECT_EQ(l.copyImageX, c.imageX) << c.image << c.link << c.buttons;
        EXPECT_EQ(l.copyLinkX, c.linkX) << c.image << c.link << c.buttons;
        EXPECT_EQ(l.focus, c.focus) << c.image << c.link << c.buttons;
    }
}

TEST(ResultRules, CountdownText) {
    struct Case {
        int seconds;
        const wchar_t *text;
    } cases[] = {{-3, L"Stays open until closed"},
                 {0, L"Stays open until closed"},
                 {1, L"Closing in 1s"},
                 {8, L"Closing in 8s"},
                 {12, L"Closing in 12s"}};
    for (const Case &c : cases) {
        resultSecondsLeft = c.seconds;
        EXPECT_EQ(resultCountdownText(), c.text);
    }
    resultSecondsLeft = 0;
}

// ---- The window -----------------------------------------------------------------------------

namespace {

struct Control {
    int id;
    std::wstring cls, text;
    RECT place;
    bool operator==(const Control &o) const {
        return id == o.id && cls == o.cls && text == o.text && EqualRect(&place, &o.place);
    }
};

std::ostream &operator<<(std::ostream &out, const Control &c) {
    return out << c.id << " " << utf8(c.cls) << " \"" << utf8(c.text) << "\" " << c.place.left << "," << c.place.top
               << " " << c.place.right - c.place.left << "x" << c.place.bottom - c.place.top;
}

Control at(int id, const wchar_t *cls, const std::wstring &text, int x, int y, int w, int h) {
    return {id, cls, text, {x, y, x + w, y + h}};
}

std::wstring textOf(HWND w) {
    wchar_t text[1024] = {};
    GetWindowTextW(w, text, 1024);
    return text;
}

// The window's controls in creation order; controls without an id read as -1.
std::vector<Control> controlsOf(HWND w) {
    std::vector<Control> out;
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[64] = {};
        GetClassNameW(c, cls, 64);
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(nullptr, w, reinterpret_cast<POINT *>(&r), 2);
        int id = GetDlgCtrlID(c);
        out.push_back({id == 0xFFFF ? -1 : id, cls, textOf(c), r});
    }
    return out;
}

class ResultWindowTest : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        s.show_result_popup = true;
        s.result_autoclose = true;
        s.result_buttons = ButtonsImageAndLink;
    }
    void TearDown() override {
        if (resultWnd) DestroyWindow(resultWnd);
        PipelineTest::TearDown();
    }

    // A real image file at the path.
    std::wstring imageFile(const std::wstring &name) {
        std::wstring path = dir.file(name);
        EXPECT_TRUE(saveImage(image.get(), path, FormatPng, 100));
        return path;
    }

    // What the FTP worker posts after a successful upload; finishUpload takes it over.
    static UploadResult *success(const std::wstring &url, const std::wstring &imagePath, bool isTemp,
                                 const std::wstring &historyId = L"", bool copyLink = false) {
        auto *r = new UploadResult;
        r->ok = true;
        r->copyLink = copyLink;
        r->url = url;
        r->imagePath = imagePath;
        r->isTemp = isTemp;
        r->tempPath = isTemp ? imagePath : L"";
        r->historyId = historyId;
        return r;
    }

    // finishUpload as the main window runs it, with its boxes answered and returned.
    static std::vector<std::wstring> finish(UploadResult *r) {
        ++activeUploads;
        std::vector<std::wstring> boxes =
            withBoxes([&] { SendMessageW(mainWnd, WM_APP_UPLOAD_DONE, 0, reinterpret_cast<LPARAM>(r)); });
        EXPECT_EQ(activeUploads.load(), 0);
        return boxes;
    }

    static std::wstring textAt(int id) { return textOf(GetDlgItem(resultWnd, id)); }
    static std::wstring balloon() { return tray.szInfo; }
};

const std::wstring Link = L"https://img.example.test/i/Shot%201.png";

} // namespace

TEST_F(ResultWindowTest, ASuccessfulUploadOpensTheResultWindowAtTheBottomRight) {
    std::wstring temp = imageFile(L"upload-only.png");
    EXPECT_EQ(finish(success(Link, temp, true)), std::vector<std::wstring>{});

    ASSERT_TRUE(resultWnd);
    EXPECT_EQ(findWindowOf(GetCurrentProcessId(), L"OrvaneResult"), resultWnd);
    EXPECT_EQ(textOf(resultWnd), L"OrvaneShot - Upload complete");
    EXPECT_TRUE(IsWindowVisible(resultWnd));
    EXPECT_EQ(GetWindow(resultWnd, GW_OWNER), nullptr);
    LONG ex = GetWindowLongW(resultWnd, GWL_EXSTYLE);
    EXPECT_TRUE((ex & WS_EX_TOPMOST) && (ex & WS_EX_TOOLWINDOW));
    RECT client, frame, work;
    GetClientRect(resultWnd, &client);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 196);
    GetWindowRect(resultWnd, &frame);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_EQ(frame.right, work.right - 24);
    EXPECT_EQ(frame.bottom, work.bottom - 24);

    EXPECT_EQ(controlsOf(resultWnd),
              (std::vector<Control>{
                  at(-1, L"Static", L"Upload complete", 20, 14, 400, 30),
                  at(-1, L"Static", L"Choose what to put on the clipboard.", 20, 44, 420, 20),
                  at(189, L"Static", L"Closing in 8s", 450, 42, 170, 22),
                  at(176, L"Edit", Link, 20, 70, 600, 28),
                  at(177, L"Button", L"Copy Image", 20, 110, 170, 34),
                  at(178, L"Button", L"Copy Link", 200, 110, 170, 34),
                  at(179, L"Button", L"Close", 520, 110, 100, 34),
                  at(180, L"Static", L"Uploaded. Choose a copy button, or close this window.", 20, 154, 600, 20),
              }));
    HWND edit = GetDlgItem(resultWnd, IdResultLink);
    EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & ES_READONLY);
    EXPECT_TRUE(GetWindowLongW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendDlgItemMessageW(resultWnd, IdResultCountdown, WM_GETFONT, 0, 0)), smallFont);
    EXPECT_EQ(GetFocus(), GetDlgItem(resultWnd, IdResultCopyLink));
    EXPECT_EQ(balloon(), L"The upload result window is open.");
    EXPECT_EQ(std::wstring(tray.szInfoTitle), L"Upload complete");
    EXPECT_TRUE(fileExists(temp)) << "the window offers the temporary file";

    SendMessageW(resultWnd, WM_TIMER, 1, 0);
    EXPECT_EQ(textAt(IdResultCountdown), L"Closing in 7s");

    emptyClipboard();
    SendMessageW(resultWnd, WM_COMMAND, IdResultCopyLink, 0);
    EXPECT_EQ(textAt(IdResultStatus), L"Link copied to the clipboard.");
    EXPECT_EQ(clipboardText(), Link);
    SendMessageW(resultWnd, WM_COMMAND, IdResultCopyImage, 0);
    EXPECT_EQ(textAt(IdResultStatus), L"Image copied to the clipboard.");
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));

    // Escape reaches the window through the main loop's dialog navigation.
    MSG escape{GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0x00010001, 0, {}};
    EXPECT_TRUE(IsDialogMessageW(resultWnd, &escape));
    EXPECT_EQ(resultWnd, nullptr);
    EXPECT_FALSE(fileExists(temp)) << "the window deletes the temporary file it offered";
    EXPECT_EQ(resultUrl, L"");
    EXPECT_EQ(resultImagePath, L"");
}

TEST_F(ResultWindowTest, ANewerResultReplacesTheWindowAndDeletesItsTemporaryImage) {
    std::wstring first = imageFile(L"first.png"), second = imageFile(L"second.png");
    finish(success(Link, first, true));
    HWND firstWindow = resultWnd;
    SendMessageW(firstWindow, WM_TIMER, 1, 0);
    finish(success(L"https://img.example.test/i/second.png", second, true));

    EXPECT_FALSE(IsWindow(firstWindow));
    ASSERT_TRUE(IsWindow(resultWnd));
    EXPECT_FALSE(fileExists(first));
    EXPECT_TRUE(fileExists(second));
    EXPECT_EQ(textAt(IdResultLink), L"https://img.example.test/i/second.png");
    EXPECT_EQ(textAt(IdResultCountdown), L"Closing in 8s") << "the countdown starts anew";
    SendMessageW(resultWnd, WM_COMMAND, IdResultClose, 0);
    EXPECT_EQ(resultWnd, nullptr);
    EXPECT_FALSE(fileExists(second));
}

TEST_F(ResultWindowTest, TheHistoryPreviewIsOfferedInsteadOfTheTemporaryCopy) {
    for (bool previewKept : {true, false}) {
        std::wstring id = addHistory(image.get(), L"", L"/shots/x.png", s, L"");
        ASSERT_FALSE(id.empty());
        const std::wstring preview = previewPath(history[0]);
        if (!previewKept) {
            ASSERT_TRUE(DeleteFileW(preview.c_str()));
        }
        std::wstring temp = imageFile(L"upload-only.png");

        EXPECT_EQ(finish(success(Link, temp, true, id)), std::vector<std::wstring>{});
        ASSERT_TRUE(resultWnd);
        EXPECT_EQ(resultImagePath, previewKept ? preview : temp);
        EXPECT_EQ(resultImageTemp, !previewKept);
        EXPECT_EQ(fileExists(temp), !previewKept) << "deleted at once only when the window offers the preview";
        EXPECT_EQ(history[0].url, Link);
        EXPECT_TRUE(history[0].uploaded);
        EXPECT_FALSE(history[0].pending);
        if (previewKept) {
            SendMessageW(resultWnd, WM_COMMAND, IdResultCopyImage, 0);
            EXPECT_EQ(textAt(IdResultStatus), L"Image copied to the clipboard.");
        }

        SendMessageW(resultWnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(resultWnd, nullptr);
        EXPECT_FALSE(fileExists(temp));
        EXPECT_EQ(fileExists(preview), previewKept) << "the preview belongs to the history";
    }
    TestDb db(dir.file(L"OrvaneShot.db"));
    EXPECT_EQ(db.one("SELECT count(*) FROM history WHERE uploaded = 1 AND url = "
                     "'https://img.example.test/i/Shot%201.png'"),
              "2");
}

TEST_F(ResultWindowTest, ACloudUploadWritesItsFieldsIntoTheEntry) {
    s.show_result_popup = false;
    std::wstring id = addHistory(image.get(), L"", L"shots/x.png", s, L"");
    ASSERT_FALSE(id.empty());
    UploadResult *r = success(Link, imageFile(L"mine.png"), false, id, true);
    r->provider = ProviderCloudflareR2;
    r->remoteKey = L"shots/key.png";
    long long before = time(nullptr);

    EXPECT_EQ(finish(r), std::vector<std::wstring>{});
    const HistoryEntry &e = history[0];
    EXPECT_EQ(e.url, Link);
    EXPECT_EQ(e.cloud_public_id, L"shots/key.png");
    EXPECT_EQ(e.provider, ProviderCloudflareR2);
    EXPECT_TRUE(e.uploaded);
    EXPECT_GE(e.cloud_created_at, before);
    EXPECT_LE(e.cloud_created_at, before + 5);
    EXPECT_EQ(TestDb(dir.file(L"OrvaneShot.db")).one("SELECT provider || ' ' || cloud_public_id FROM history"),
              "2 shots/key.png");
    EXPECT_EQ(clipboardText(), Link);
    EXPECT_EQ(balloon(), L"The public link was copied to the clipboard.");
    EXPECT_EQ(resultWnd, nullptr);
}

TEST_F(ResultWindowTest, WithoutALinkOnlyTheImageIsOffered) {
    setClipboardText(L"the user's own text");
    std::wstring mine = imageFile(L"mine.png");
    // An Explorer upload always asks for the link; an FTP account without a public base URL has none.
    EXPECT_EQ(finish(success(L"", mine, false, L"{00000000-0000-0000-0000-000000000000}", true)),
              std::vector<std::wstring>{});
    ASSERT_TRUE(resultWnd);
    std::vector<int> ids;
    for (const Control &c : controlsOf(resultWnd))
        ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<int>{-1, -1, 189, 176, 177, 179, 180}));
    EXPECT_EQ(textAt(IdResultLink), L"No public link configured.");
    EXPECT_EQ(textAt(IdResultStatus), L"No public link is configured. Copy the image instead.");
    EXPECT_EQ(GetFocus(), GetDlgItem(resultWnd, IdResultCopyImage));
    EXPECT_EQ(clipboardText(), L"the user's own text") << "nothing to copy: the clipboard is left alone";
    EXPECT_EQ(withBoxes([] { SendMessageW(resultWnd, WM_COMMAND, IdResultCopyLink, 0); }),
              std::vector<std::wstring>{L"This upload has no public link."});
    SendMessageW(resultWnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(fileExists(mine)) << "the user's own file is never deleted";

    s.show_result_popup = false;
    EXPECT_EQ(finish(success(L"", mine, false, L"", true)), std::vector<std::wstring>{});
    EXPECT_EQ(balloon(), L"Image uploaded successfully.");
    EXPECT_EQ(clipboardText(), L"the user's own text");
}

// Every value of the result-buttons setting, with and without a public link: whatever the window
// offers works, and without a link it always offers the image, whatever the setting asked for.
TEST_F(ResultWindowTest, EveryButtonsSettingOffersWhatTheUploadHas) {
    const std::wstring withLink = L"Uploaded. Choose a copy button, or close this window.";
    const std::wstring withoutLink = L"No public link is configured. Copy the image instead.";
    struct Case {
        int setting;
        bool link;
        int imageX, linkX, focus; // -1: no such button
    } cases[] = {
        {ButtonsImageAndLink, true, 20, 200, IdResultCopyLink},
        {ButtonsLinkOnly, true, -1, 20, IdResultCopyLink},
        {ButtonsImageOnly, true, 20, -1, IdResultCopyImage},
        {ButtonsImageAndLink, false, 20, -1, IdResultCopyImage},
        {ButtonsLinkOnly, false, 20, -1, IdResultCopyImage},
        {ButtonsImageOnly, false, 20, -1, IdResultCopyImage},
        // Out of range in the settings file: limited to 0..2.
        {-1, true, 20, 200, IdResultCopyLink},
        {3, true, 20, -1, IdResultCopyImage},
        {-1, false, 20, -1, IdResultCopyImage},
        {3, false, 20, -1, IdResultCopyImage},
    };
    std::wstring mine = imageFile(L"mine.png");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "result_buttons " << c.setting << (c.link ? " with" : " without")
                                        << " a link");
        s.result_buttons = c.setting;
        EXPECT_EQ(finish(success(c.link ? Link : L"", mine, false)), std::vector<std::wstring>{});
        ASSERT_TRUE(resultWnd);

        std::vector<Control> expected{
            at(-1, L"Static", L"Upload complete", 20, 14, 400, 30),
            at(-1, L"Static", L"Choose what to put on the clipboard.", 20, 44, 420, 20),
            at(189, L"Static", L"Closing in 8s", 450, 42, 170, 22),
            at(176, L"Edit", c.link ? Link : L"No public link configured.", 20, 70, 600, 28),
        };
        if (c.imageX >= 0) expected.push_back(at(177, L"Button", L"Copy Image", c.imageX, 110, 170, 34));
        if (c.linkX >= 0) expected.push_back(at(178, L"Button", L"Copy Link", c.linkX, 110, 170, 34));
        expected.push_back(at(179, L"Button", L"Close", 520, 110, 100, 34));
        expected.push_back(at(180, L"Static", c.link ? withLink : withoutLink, 20, 154, 600, 20));
        EXPECT_EQ(controlsOf(resultWnd), expected);
        EXPECT_EQ(GetFocus(), GetDlgItem(resultWnd, c.focus));

        // The window's own copy buttons, pressed as the user presses them.
        if (c.linkX >= 0) {
            emptyClipboard();
            SendMessageW(GetDlgItem(resultWnd, IdResultCopyLink), BM_CLICK, 0, 0);
            EXPECT_EQ(textAt(IdResultStatus), L"Link copied to the clipboard.");
            EXPECT_EQ(clipboardText(), Link);
        }
        if (c.imageX >= 0) {
            emptyClipboard();
            SendMessageW(GetDlgItem(resultWnd, IdResultCopyImage), BM_CLICK, 0, 0);
            EXPECT_EQ(textAt(IdResultStatus), L"Image copied to the clipboard.");
            EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
        }
        SendMessageW(resultWnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(resultWnd, nullptr);
    }
    EXPECT_TRUE(fileExists(mine)) << "the user's own file is never deleted";
}

TEST_F(ResultWindowTest, TheUploadRunOpensNoWindow) {
    uploadMode = true;
    std::wstring temp = imageFile(L"upload-only.png");
    EXPECT_EQ(finish(success(Link, temp, true, L"{00000000-0000-0000-0000-000000000000}", true)),
              std::vector<std::wstring>{});
    uploadMode = false;
    EXPECT_EQ(resultWnd, nullptr);
    EXPECT_EQ(findWindowOf(GetCurrentProcessId(), L"OrvaneResult"), nullptr);
    EXPECT_FALSE(fileExists(temp));
    EXPECT_EQ(clipboardText(), Link);
    EXPECT_EQ(balloon(), L"The public link was copied to the clipboard.");
}

TEST_F(ResultWindowTest, TheCountdownFollowsTheSetting) {
    finish(success(Link, imageFile(L"a.png"), false));
    HWND w = resultWnd;
    s.result_autoclose = false;
    applyResultAutoClose();
    EXPECT_EQ(textAt(IdResultCountdown), L"Stays open until closed");
    SendMessageW(w, WM_TIMER, 1, 0);
    EXPECT_TRUE(IsWindow(w));

    s.result_autoclose = true;
    applyResultAutoClose();
    EXPECT_EQ(textAt(IdResultCountdown), L"Closing in 8s");
    for (int tick = 1; tick <= 7; ++tick) {
        SendMessageW(w, WM_TIMER, 1, 0);
        EXPECT_EQ(textAt(IdResultCountdown), L"Closing in " + std::to_wstring(8 - tick) + L"s");
    }
    SendMessageW(w, WM_TIMER, 1, 0);
    EXPECT_FALSE(IsWindow(w)) << "closed on the eighth tick";
    EXPECT_EQ(resultWnd, nullptr);
    applyResultAutoClose(); // nothing open: nothing happens
}

TEST_F(ResultWindowTest, AnEntryThatCannotBeSavedGetsItsFieldsBackAndTheRestStillRuns) {
    s.show_result_popup = false;
    std::wstring id = addHistory(image.get(), L"", L"shots/x.png", s, L"");
    ASSERT_FALSE(id.empty());
    closeHistoryDb(); // the database went away while the upload ran
    UploadResult *r = success(Link, imageFile(L"mine.png"), false, id, true);
    r->provider = ProviderCloudinary;
    r->remoteKey = L"public-id";

    EXPECT_EQ(finish(r), std::vector<std::wstring>{L"Could not save screenshot history."});
    const HistoryEntry &e = history[0];
    EXPECT_EQ(e.url, L"");
    EXPECT_FALSE(e.uploaded);
    EXPECT_EQ(e.cloud_public_id, L"");
    EXPECT_EQ(e.provider, ProviderFtp);
    EXPECT_EQ(e.cloud_created_at, 0);
    EXPECT_FALSE(e.pending) << "the upload is over either way";
    EXPECT_EQ(clipboardText(), Link);
    EXPECT_EQ(balloon(), L"The public link was copied to the clipboard.");
}

// The history window shows an entry as uploading until its result comes back; a result whose entry
// cannot be saved still ends that state in the list, not only in memory.
TEST_F(ResultWindowTest, TheHistoryListStopsShowingTheUploadWhetherOrNotItsEntryIsSaved) {
    s.show_result_popup = false;
    s.upload_method = ProviderFtp;
    auto labelOfFirstItem = [] {
        wchar_t text[256] = {};
        LVITEMW it{};
        it.pszText = text;
        it.cchTextMax = 256;
        SendDlgItemMessageW(historyWnd, IdHistoryList, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&it));
        return std::wstring(text);
    };
    struct Case {
        bool databaseGone;
        const wchar_t* state;
        std::vector<std::wstring> boxes;
    };
    const Case cases[] = {{false, L"Uploaded", {}},
                          {true, L"Upload unconfirmed", {L"Could not save screenshot history."}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.databaseGone ? "database gone" : "database open");
        history.clear();
        ASSERT_TRUE(reloadHistory());
        std::wstring id = addHistory(image.get(), L"", L"shots/x.png", s, L"");
        ASSERT_FALSE(id.empty());
        openHistory();
        ASSERT_NE(historyWnd, nullptr);
        EXPECT_NE(labelOfFirstItem().find(L"Uploading"), std::wstring::npos);
        if (c.databaseGone) closeHistoryDb();

        EXPECT_EQ(finish(success(Link, imageFile(L"mine.png"), false, id)), c.boxes);
        const std::wstring label = labelOfFirstItem();
        EXPECT_EQ(label.find(L"Uploading"), std::wstring::npos) << utf8(label);
        EXPECT_NE(label.find(c.state), std::wstring::npos) << utf8(label);
        DestroyWindow(historyWnd);
        stopHistoryThumbWorker();
        closeHistoryDb();
        // Each case starts from an empty history.
        DeleteFileW(dir.file(L"OrvaneShot.db").c_str());
    }
}

// Another program holds the clipboard: the upload still counts as done, and the link that could not be
// copied is reported in its own box rather than claimed by the balloon.
TEST_F(ResultWindowTest, ALinkThatCannotBeCopiedIsReported) {
    s.show_result_popup = false;
    std::wstring holder = L"Z:";
    for (const char *c = HOLDER_EXE; *c; ++c) holder += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    Program other(holder, L"clipboard");
    ASSERT_TRUE(other.started());
    ULONGLONG limit = GetTickCount64() + 10000;
    auto held = [] {
        if (!OpenClipboard(nullptr)) return true;
        CloseClipboard();
        return false;
    };
    while (!held() && GetTickCount64() < limit) Sleep(20);
    ASSERT_TRUE(held()) << "the other program holds the clipboard";

    EXPECT_EQ(finish(success(Link, imageFile(L"mine.png"), false, L"", true)),
              std::vector<std::wstring>{L"Uploaded, but could not copy the URL to the clipboard."});
    EXPECT_EQ(balloon(), L"Image uploaded successfully.");
    EXPECT_EQ(resultWnd, nullptr);
}
