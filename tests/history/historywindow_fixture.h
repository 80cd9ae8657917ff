// The real history window in the test process, over a history of its own with preview files on disk.
#pragma once
#include "core/helpers.h"
#include "app/startup.h"
#include "history/bulk.h"
#include "history/entries.h"
#include "history/historywindow.h"
#include "history/history_fixture.h"
#include "output/images.h"

#include <chrono>

class HistoryWindowTest : public HistoryFolder {
  protected:
    void SetUp() override {
        HistoryFolder::SetUp();
        ASSERT_TRUE(inputAtRest());
        inst = GetModuleHandleW(nullptr);
        ASSERT_TRUE(load());
        ASSERT_TRUE(CreateDirectoryW(historyFolder().c_str(), nullptr));
        applyThemeBrushes();
        createFonts();
        registerWindowClasses();
    }
    void TearDown() override {
        if (historyWnd) SendMessageW(historyWnd, WM_CLOSE, 0, 0);
        stopHistoryThumbWorker();
        pump();
        historyBulkRunning = false;
        historySort = 0;
        deleteThemeResources();
        HistoryFolder::TearDown();
    }

    // An entry recorded before every other one: a preview of the size and colour (none when width is
    // 0), a saved local file of localBytes bytes when local is set, a remote path when remote is set.
    HistoryEntry add(const std::wstring& date, int width = 64, ARGB colour = 0xFFE02020, bool local = false,
                     const std::wstring& remote = L"", size_t localBytes = 10) {
        HistoryEntry e;
        e.id = newGuid();
        e.date = date;
        e.path = e.id + L".png";
        if (local) {
            e.local_path = file(e.id + L" saved.png");
            writeBytes(e.local_path, std::string(localBytes, 'x'));
        }
        e.remote_path = remote;
        if (width > 0) writePreview(e, width, colour);
        EXPECT_TRUE(dbWrite(e));
        history.insert(history.begin(), e);
        return e;
    }
    static void writePreview(const HistoryEntry& e, int width, ARGB colour) {
        static ARGB fill;
        fill = colour;
        auto image = makeBitmap(width, width / 2 + 1, [](int, int) { return fill; });
        ASSERT_TRUE(saveImage(image.get(), previewPath(e), FormatPng, 100));
    }

    // Handles what is queued; counts the worker's notifications among it.
    int pump() {
        int ready = 0;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ready += msg.message == WM_APP_THUMBS_READY;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return ready;
    }
    // Pumps until no worker runs and nothing is queued; the number of notifications handled.
    int settle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        int ready = 0;
        auto end = std::chrono::steady_clock::now() + limit;
        do {
            ready += pump();
            if (!historyThumbRunning.load()) {
                // The worker lowers its flag before its last notification, so that the refresh answering
                // that one may start the next worker: only its end says that all it posts is queued.
                if (historyThumbThread.joinable()) historyThumbThread.join();
                int more = pump();
                ready += more;
                if (more == 0 && !historyThumbRunning.load()) break;
            }
            Sleep(5);
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_FALSE(historyThumbRunning.load()) << "the worker did not finish in time";
        return ready;
    }

    static HWND list() { return GetDlgItem(historyWnd, IdHistoryList); }
    static std::wstring text(int id) {
        wchar_t buffer[512] = {};
        GetDlgItemTextW(historyWnd, id, buffer, 512);
        return buffer;
    }
    struct Item {
        std::wstring id;
        int image;
        bool selected, focused;
    };
    // The list's items in display order with the entries they stand for.
    static std::vector<Item> items() {
        std::vector<Item> out;
        const int n = static_cast<int>(SendMessageW(list(), LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            LVITEMW it{};
            it.mask = LVIF_PARAM | LVIF_IMAGE | LVIF_STATE;
            it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            it.iItem = i;
            SendMessageW(list(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
            const int index = historyItemIndex(it.lParam);
            out.push_back({index >= 0 ? history[static_cast<size_t>(index)].id : L"", it.iImage,
                           (it.state & LVIS_SELECTED) != 0, (it.state & LVIS_FOCUSED) != 0});
        }
        return out;
    }
    // Selects exactly the items at these display positions, the first one focused.
    static void selectOnly(std::initializer_list<int> positions) {
        LVITEMW none{};
        none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list(), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
        bool first = true;
        for (int p : positions) {
            LVITEMW it{};
            it.state = LVIS_SELECTED | (first ? LVIS_FOCUSED : 0);
            it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(list(), LVM_SETITEMSTATE, static_cast<WPARAM>(p), reinterpret_cast<LPARAM>(&it));
            first = false;
        }
    }
    static void press(int id) { SendMessageW(GetDlgItem(historyWnd, id), BM_CLICK, 0, 0); }
    // The colour at the middle of an image of the image list, as 0xRRGGBB.
    static COLORREF imageMiddle(int image) {
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP target = CreateCompatibleBitmap(screen, historyThumbW, historyThumbH);
        HGDIOBJ old = SelectObject(dc, target);
        ImageList_Draw(historyThumbs, image, dc, 0, 0, ILD_NORMAL);
        COLORREF c = GetPixel(dc, historyThumbW / 2, historyThumbH / 2);
        SelectObject(dc, old);
        DeleteObject(target);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
        return c;
    }
};
