/*
 * Checks the main window's drawing in three ways: the text helpers against a table of settings,
 * the background painter by reading pixels back, and the live controls for overlap and clipped
 * text. The Painting fixture starts GDI+ before the base SetUp opens the real main window, and
 * shuts it down only after the base TearDown closes it. reopen rebuilds the window at a chosen DPI
 * and theme and sizes its client area to S(900) by S(740). render then paints only the background
 * into a bitmap that at, logical and count sample, and screenshot copies the window from the
 * screen into a PNG.
 */
#include "app/mainpaint.h"
#include "core/gdiplus_include.h"
#include "mainwindow_fixture.h"

#include <memory>

// Each row sets only the fields the summary reads. For example, the row with local on, upload on,
// method 4 and folder D:\Shots gives "PNG • Save locally • Rotate upload • Copy image", and its
// detail is the folder rather than the rotation list that the upload-only row with method 4 shows.
TEST(OutputSummary, DescribesTheOutputs) {
    const std::wstring dot = L"   \u2022   ";
    struct Case {
        int format;
        bool local, upload, plainFtp, popup;
        int method, clipboard;
        const wchar_t *folder, *host;
        std::wstring summary, detail;
    } cases[] = {
        {FormatPng, false, false, false, false, 4, ClipboardImage, L"", L"", L"PNG" + dot + L"Copy image",
         L"No output configured."},
        {FormatJpeg, false, true, false, false, 0, ClipboardLink, L"", L"",
         L"JPEG" + dot + L"FTPS upload" + dot + L"Copy link", L"No FTP host set."},
        {FormatWebp, false, true, true, true, 0, ClipboardNone, L"", L"ftp.example.test",
         L"WebP" + dot + L"FTP upload" + dot + L"Clipboard off" + dot + L"Result popup", L"ftp.example.test"},
        {FormatPng, true, true, false, false, 4, ClipboardImage, L"D:\\Shots", L"",
         L"PNG" + dot + L"Save locally" + dot + L"Rotate upload" + dot + L"Copy image", L"D:\\Shots"},
        {FormatPng, true, false, false, false, 4, ClipboardImage, L"", L"", L"PNG" + dot + L"Save locally" + dot +
         L"Copy image", L"No local folder selected."},
        {FormatPng, false, true, false, false, 1, ClipboardImage, L"", L"", L"PNG" + dot + L"Cloudinary upload" + dot +
         L"Copy image", L"Cloudinary \u2022 direct link"},
        {FormatPng, false, true, false, false, 2, ClipboardImage, L"", L"", L"PNG" + dot + L"Cloudflare R2 upload" +
         dot + L"Copy image", L"Cloudflare R2 \u2022 API link"},
        {FormatPng, false, true, false, false, 3, ClipboardImage, L"", L"", L"PNG" + dot + L"Backblaze B2 upload" +
         dot + L"Copy image", L"Backblaze B2 \u2022 direct link"},
        {FormatPng, false, true, false, false, 4, ClipboardImage, L"", L"", L"PNG" + dot + L"Rotate upload" + dot +
         L"Copy image", L"Rotate: Cloudinary, Cloudflare R2, Backblaze B2"},
    };
    // A fresh Settings per row keeps every field not set here at its default, so no row leaks into
    // the next.
    for (const Case& c : cases) {
        Settings t;
        t.format = c.format, t.local = c.local, t.upload = c.upload, t.plain_ftp = c.plainFtp;
        t.show_result_popup = c.popup, t.upload_method = c.method, t.clipboard = c.clipboard;
        t.folder = c.folder, t.host = c.host;
        EXPECT_EQ(outputSummary(t), c.summary);
        EXPECT_EQ(outputDetail(t), c.detail);
    }
    // The three numbers are joined with dots after a "v", then the platform follows after a spaced
    // bullet.
    EXPECT_EQ(versionLine(1, 0, 60), L"v1.0.60  \u2022  Windows 10/11");
}

// ---- Painting -------------------------------------------------------------------------------

class Painting : public MainWindowTest {
protected:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr);
        MainWindowTest::SetUp();
    }
    // reopen changes the theme and DPI globals, so they are put back to dark and 96 before the
    // next test's window is created.
    void TearDown() override {
        MainWindowTest::TearDown();
        darkTheme = true;
        applyThemeBrushes();
        uiDpi = 96;
        Gdiplus::GdiplusShutdown(gdiplus);
    }
    // The fields are set here and open is called with resetSettings false, so open keeps this s;
    // hotkeys and storedSettings are therefore left as they were.
    void reopen(int dpi, bool dark) {
        close();
        s = Settings{};
        s.folder = dir.path();
        s.startup = false;
        s.dark_theme = dark;
        open(dpi, false);
        fitToClient();
    }
    // Overlapped windows are limited to about the screen's size; a 144 DPI window is taller than the
    // test display, so the limit is lifted for the test to see the window whole.
    static LRESULT CALLBACK unlimited(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
        // Only the maximum track size is raised; every other message, and the rest of
        // WM_GETMINMAXINFO handling, is left to the window's own procedure.
        if (msg == WM_GETMINMAXINFO) {
            auto* m = reinterpret_cast<MINMAXINFO*>(lParam);
            m->ptMaxTrackSize = {4000, 4000};
            return 0;
        }
        return CallWindowProcW(mainProc, w, msg, wParam, lParam);
    }
    void fitToClient() {
        // The subclass must be in place before SetWindowPos, because the resize asks
        // WM_GETMINMAXINFO for its limits. AdjustWindowRectEx then grows the wanted client
        // rectangle by the frame for this style, with no menu and no extended style.
        SetWindowLongPtrW(mainWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(unlimited));
        RECT r{0, 0, S(900), S(740)};
        AdjustWindowRectEx(&r, GetWindowLongW(mainWnd, GWL_STYLE), FALSE, 0);
        SetWindowPos(mainWnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
        RECT client;
        GetClientRect(mainWnd, &client);
        // If the track limit had clipped the window, the client area would come out smaller and
        // every pixel position below would be off.
        ASSERT_EQ(client.right, S(900));
        ASSERT_EQ(client.bottom, S(740));
    }
    // paintMainBackground alone, into a bitmap of the client's size.
    void render() {
        RECT client;
        GetClientRect(mainWnd, &client);
        width = client.right, height = client.bottom;
        BITMAPINFO bi{};
        // The negative height makes the DIB top-down, so row 0 is the top of the client area, as
        // at() indexes it with y * width + x.
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
        HDC dc = CreateCompatibleDC(nullptr);
        uint32_t* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        HGDIOBJ old = SelectObject(dc, bitmap);
        paintMainBackground(mainWnd, dc);
        // Drawing GDI may still have queued must reach the bits before they are copied.
        GdiFlush();
        pixels.assign(bits, bits + width * height);
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // A 32-bit BI_RGB pixel holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so
    // 0x00112233 becomes RGB(0x11, 0x22, 0x33) to compare with palette COLORREFs.
    COLORREF at(int x, int y) const { // device pixels
        uint32_t p = pixels[static_cast<size_t>(y) * width + x];
        return RGB((p >> 16) & 255, (p >> 8) & 255, p & 255);
    }
    COLORREF logical(int x, int y) const { return at(S(x), S(y)); }
    // The rectangle is half-open in each direction; the comparison adds 1 or 0 per exact match.
    int count(RECT r, COLORREF colour) const { // logical rectangle
        int n = 0;
        for (int y = S(r.top); y < S(r.bottom); ++y)
            for (int x = S(r.left); x < S(r.right); ++x) n += at(x, y) == colour;
        return n;
    }

    // What the screen shows of the window, saved as a PNG beside the test.
    void screenshot(const std::wstring& name) {
        // BitBlt copies from the screen, so the window is put on top and in front first; anything
        // covering it would be captured too.
        SetWindowPos(mainWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(mainWnd);
        RECT r;
        GetWindowRect(mainWnd, &r);
        int w = r.right - r.left, h = r.bottom - r.top;
        int screenHeight = GetSystemMetrics(SM_CYSCREEN);
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
        HGDIOBJ old = SelectObject(dc, bitmap);
        // A window taller than the display is taken in two parts.
        for (int top = 0; top < h; top += screenHeight - 100) {
            int y = -top;
            SetWindowPos(mainWnd, nullptr, 0, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
            RedrawWindow(mainWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
            // Pumping and waiting lets the repaint after the move reach the screen before the
            // copy.
            for (int i = 0; i < 10; ++i) pump(), Sleep(30);
            int part = std::min(h - top, screenHeight - 100);
            BitBlt(dc, 0, top, w, part, screen, 0, 0, SRCCOPY | CAPTUREBLT);
            if (h <= screenHeight) break;
        }
        SetWindowPos(mainWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        // The bitmap is taken out of the DC first, since GDI+ should not be given a bitmap that is
        // selected into a device context.
        SelectObject(dc, old);
        CreateDirectoryW(L"screenshots", nullptr);
        std::wstring path = L"screenshots\\" + name + L".png";
        {
            Gdiplus::Bitmap image(bitmap, nullptr);
            CLSID png{0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
            EXPECT_EQ(image.Save(path.c_str(), &png, nullptr), Gdiplus::Ok);
        }
        DeleteObject(bitmap);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
    }

    ULONG_PTR gdiplus = 0;
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// Flat fills are checked at single points. Text is anti-aliased, so it is checked by counting
// exact-colour pixels above a threshold instead.
TEST_F(Painting, PaletteAtItsPlacesInBothThemesAndScales) {
    for (int dpi : {96, 144}) {
        for (bool dark : {true, false}) {
            reopen(dpi, dark);
            const Palette& p = paletteFor(dark);
            SCOPED_TRACE(testing::Message() << "dpi " << dpi << (dark ? " dark" : " light"));
            showPage(PageCapture);
            render();
            EXPECT_EQ(logical(890, 10), p.background);
            EXPECT_EQ(logical(100, 400), p.sidebar);
            EXPECT_EQ(logical(100, 735), p.sidebar) << "the sidebar reaches the bottom";
            // The separator is one device pixel wide at both scales: sidebar just left of it,
            // background just right.
            EXPECT_EQ(at(S(208), S(400)), p.line);
            EXPECT_EQ(at(S(208) - 1, S(400)), p.sidebar);
            EXPECT_EQ(at(S(208) + 1, S(400)), p.background);
            EXPECT_EQ(logical(20, 40), p.accent) << "logo";
            EXPECT_GT(count({16, 20, 56, 60}, p.accentText), 5) << "the logo's letter";
            EXPECT_EQ(logical(866, 240), p.card) << "output card";
            EXPECT_EQ(at(S(232), S(240)), p.line) << "output card border";
            EXPECT_EQ(at(S(876) - 1, S(240)), p.line);
            EXPECT_EQ(logical(866, 560), p.card) << "hint card";
            EXPECT_EQ(logical(866, 320), p.background) << "between the cards";
            EXPECT_GT(count({232, 24, 876, 66}, p.text), 10) << "title";
            EXPECT_GT(count({252, 219, 856, 267}, p.text), 10) << "output summary";
            EXPECT_GT(count({252, 269, 856, 289}, p.mutedText), 10) << "output detail";
            EXPECT_GT(count({16, 690, 196, 712}, p.mutedText), 10) << "version line";

            // The same window switches pages without reopening, and render reads the new page's
            // background.
            showPage(PageSettings);
            render();
            EXPECT_EQ(logical(100, 400), p.sidebar);
            EXPECT_EQ(logical(20, 40), p.accent);
            EXPECT_EQ(logical(866, 240), p.background) << "no cards on the Settings page";
            EXPECT_EQ(at(S(550), S(300)), p.line) << "column separator";
            EXPECT_EQ(at(S(551), S(300)), p.background);
            EXPECT_EQ(at(S(700), S(516)), p.line);
            EXPECT_EQ(at(S(700), S(660)), p.line);
            EXPECT_EQ(at(S(700), S(661)), p.background);
            EXPECT_GT(count({232, 690, 720, 714}, p.mutedText), 10) << "status line";
        }
    }
}

// The window starts in the dark theme. CB_SETCURSEL sends no notification, so the CBN_SELCHANGE
// command is what makes the window switch palettes.
TEST_F(Painting, SwitchingTheThemeRepaintsWithoutReopening) {
    showPage(PageCapture);
    render();
    EXPECT_EQ(logical(100, 400), paletteFor(true).sidebar);
    select(IdTheme, 1);
    command(IdTheme, CBN_SELCHANGE);
    render();
    EXPECT_EQ(logical(100, 400), paletteFor(false).sidebar);
    EXPECT_EQ(logical(866, 240), paletteFor(false).card);
}

// No two visible controls of a page overlap, and every label, check box and button fits its text.
static void expectTidyLayout(const char* what) {
    // Children are walked in z-order and only visible ones kept, since hidden controls of the
    // other page may share positions.
    std::vector<HWND> visible;
    for (HWND c = GetWindow(mainWnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (IsWindowVisible(c)) visible.push_back(c);
    auto rectOf = [](HWND c) {
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(nullptr, mainWnd, reinterpret_cast<POINT*>(&r), 2);
        if (SendMessageW(c, CB_GETCOUNT, 0, 0) > 0) { // a closed combo box is only its selection field
            RECT field;
            GetWindowRect(c, &field);
            r.bottom = r.top + (field.bottom - field.top);
        }
        return r;
    };
    // Each unordered pair is tested once. Rectangles that only touch at an edge do not intersect,
    // so adjacent controls pass.
    for (size_t i = 0; i < visible.size(); ++i)
        for (size_t j = i + 1; j < visible.size(); ++j) {
            RECT a = rectOf(visible[i]), b = rectOf(visible[j]), both;
            EXPECT_FALSE(IntersectRect(&both, &a, &b))
                << what << ": " << utf8(val(visible[i])) << " overlaps " << utf8(val(visible[j]));
        }
    HDC dc = GetDC(mainWnd);
    for (HWND c : visible) {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        // Only labels and buttons with text are measured.
        if (lstrcmpiW(cls, L"STATIC") && lstrcmpiW(cls, L"BUTTON")) continue;
        std::wstring t = val(c);
        if (t.empty()) continue;
        // The control's own font is selected, so the extent matches how the text is drawn.
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)));
        SIZE size{};
        GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &size);
        SelectObject(dc, old);
        RECT r = rectOf(c);
        LONG style = GetWindowLongW(c, GWL_STYLE);
        bool box = !lstrcmpiW(cls, L"BUTTON") && (style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
        bool wraps = !lstrcmpiW(cls, L"STATIC") && !(style & SS_CENTERIMAGE) && r.bottom - r.top >= 2 * size.cy;
        // Auto check boxes lose S(20) of width to the box and other buttons lose S(8); labels keep
        // the full width. A label at least two text lines tall without SS_CENTERIMAGE may wrap
        // once, so its room doubles: 300 pixels wide gives 600.
        int room = (r.right - r.left) - (box ? S(20) : !lstrcmpiW(cls, L"BUTTON") ? S(8) : 0);
        if (wraps) room *= 2;
        EXPECT_LE(size.cx, room) << what << ": \"" << utf8(t) << "\" is clipped";
    }
    ReleaseDC(mainWnd, dc);
}

// An FTP host and user are set and the summary refreshed, so the output text is filled in before
// layout is checked. Files are named by page, theme and DPI, for example capture-dark-144.
TEST_F(Painting, ScreenshotsOfBothPagesInBothThemes) {
    for (int dpi : {96, 144}) {
        for (bool dark : {true, false}) {
            reopen(dpi, dark);
            s.upload = true;
            s.host = L"ftp.example.test";
            s.user = L"ann";
            updateFtpSummary();
            std::wstring theme = dark ? L"dark" : L"light";
            showPage(PageCapture);
            expectTidyLayout("Capture page");
            screenshot(L"capture-" + theme + L"-" + std::to_wstring(dpi));
            showPage(PageSettings);
            expectTidyLayout("Settings page");
            screenshot(L"settings-" + theme + L"-" + std::to_wstring(dpi));
        }
    }
}
