// The real main window with a loaded history in a folder of its own, a capture to commit, and the
// pieces the output tests share: the temporary folder redirected, the clipboard read and held.
#pragma once
#include "app/mainwindow_fixture.h"
#include "history/history_fixture.h"
#include "output/pipeline.h"

#include <objbase.h>

#include <atomic>
#include <thread>

inline std::wstring clipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr)) return L"(clipboard busy)";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT))
        if (auto *p = static_cast<const wchar_t *>(GlobalLock(data))) {
            text = p;
            GlobalUnlock(data);
        }
    CloseClipboard();
    return text;
}

inline void emptyClipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

inline void setClipboardText(const std::wstring &text) { ASSERT_TRUE(copyText(text)); }

// GetTempPathW answers with this folder while the object lives.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::wstring &folder) : tmp_(env(L"TMP")), temp_(env(L"TEMP")) {
        SetEnvironmentVariableW(L"TMP", folder.c_str());
        SetEnvironmentVariableW(L"TEMP", folder.c_str());
    }
    ~TemporaryFolder() {
        SetEnvironmentVariableW(L"TMP", tmp_.empty() ? nullptr : tmp_.c_str());
        SetEnvironmentVariableW(L"TEMP", temp_.empty() ? nullptr : temp_.c_str());
    }

  private:
    std::wstring tmp_, temp_;
};

// Another thread keeps the clipboard open, as a busy clipboard viewer does.
class ClipboardHeld {
  public:
    ClipboardHeld() {
        thread_ = std::thread([this] {
            opened_ = OpenClipboard(nullptr) != FALSE;
            ready_ = true;
            while (!release_)
                Sleep(10);
            if (opened_) CloseClipboard();
        });
        while (!ready_)
            Sleep(5);
        EXPECT_TRUE(opened_);
    }
    ~ClipboardHeld() {
        release_ = true;
        thread_.join();
    }

  private:
    std::thread thread_;
    std::atomic<bool> ready_{false}, opened_{false}, release_{false};
};

inline ARGB captureGradient(int x, int y) {
    return 0xFF000000u | static_cast<ARGB>(x * 5) << 16 | static_cast<ARGB>(y * 7) << 8 | 0x40u;
}

class PipelineTest : public MainWindowTest {
  protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        emptyClipboard(); // what a copy puts there is read back, not what an earlier test left
        s.sound = false;
        shots = dir.file(L"shots");
        CreateDirectoryW(shots.c_str(), nullptr);
        s.folder = shots;
        history.clear();
        ASSERT_TRUE(reloadHistory());
        image = makeBitmap(48, 32, captureGradient);
        // The editor only has to be a window that the commit closes or leaves open.
        editor = CreateWindowExW(0, L"STATIC", L"editor", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, inst, nullptr);
        editorWnd = editor;
        activeUploads = 0;
    }
    void TearDown() override {
        if (IsWindow(editor)) DestroyWindow(editor);
        editorWnd = nullptr;
        captureUsesProfile = captureDirect = false;
        closeHistoryDb();
        history.clear();
        historyReady = false;
        MainWindowTest::TearDown();
    }

    // loadHistory with its boxes answered; false also when a box was shown.
    bool reloadHistory() {
        bool ok = false;
        std::vector<std::wstring> boxes = withBoxes([&] { ok = loadHistory(); });
        historyReady = ok;
        EXPECT_EQ(boxes, std::vector<std::wstring>{});
        return ok && boxes.empty();
    }

    // Commits the capture from the editor (when it is still open) and returns the boxes shown.
    std::vector<std::wstring> commit() {
        HWND owner = IsWindow(editor) ? editor : nullptr;
        editorWnd = owner;
        return withBoxes([&] { commitBitmap(image.get(), owner); });
    }

    // Runs the main window until every upload's result was handled.
    static void pumpUntilUploadsEnd() {
        ULONGLONG limit = GetTickCount64() + 90000;
        while (activeUploads.load() > 0 && GetTickCount64() < limit) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            pump();
        }
        EXPECT_EQ(activeUploads.load(), 0) << "the upload did not finish within 90 seconds";
    }

    std::wstring shots;
    std::unique_ptr<Gdiplus::Bitmap> image;
    HWND editor = nullptr;
};
