// What the hotkeys and FTP settings windows show on the screen in both themes. Each look is also
// saved as a PNG under screenshots/ beside the test, to be looked at.
#include "core/gdiplus_include.h"
#include "preferences/ftpwindow.h"
#include "preferences/hotkeyswindow.h"

#include "preferences_fixture.h"

class PreferencesLook : public PreferencesTest {
protected:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr);
        PreferencesTest::SetUp();
    }
    void TearDown() override {
        for (HWND w : {hotkeysWnd, ftpWnd})
            if (w) DestroyWindow(w);
        PreferencesTest::TearDown();
        darkTheme = true;
        applyThemeBrushes();
        Gdiplus::GdiplusShutdown(gdiplus);
    }

    void useTheme(bool dark) {
        darkTheme = dark;
        refreshTheme();
    }
    // The window at the screen's top-left corner, fully painted, copied from the screen.
    void shoot(HWND w, const std::wstring& name) {
        SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(w);
        RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
        pumpFor(300);
        GetWindowRect(w, &shot);
        int width = shot.right - shot.left, height = shot.bottom - shot.top;
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        BITMAPINFO bi{};
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
        uint32_t* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        HGDIOBJ old = SelectObject(dc, bitmap);
        BitBlt(dc, 0, 0, width, height, screen, shot.left, shot.top, SRCCOPY | CAPTUREBLT);
        GdiFlush();
        pixels.assign(bits, bits + static_cast<size_t>(width) * height);
        shotWidth = width;
        SelectObject(dc, old);
        CreateDirectoryW(L"screenshots", nullptr);
        {
            Gdiplus::Bitmap image(bitmap, nullptr);
            CLSID png{0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
            EXPECT_EQ(image.Save((L"screenshots\\" + name + L".png").c_str(), &png, nullptr), Gdiplus::Ok);
        }
        DeleteObject(bitmap);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
    }
    // The colour at a point of a window's client area (logical coordinates), as the screen showed it.
    COLORREF at(HWND w, int x, int y) const {
        POINT p{S(x), S(y)};
        ClientToScreen(w, &p);
        uint32_t v = pixels[static_cast<size_t>(p.y - shot.top) * shotWidth + (p.x - shot.left)];
        return RGB((v >> 16) & 255, (v >> 8) & 255, v & 255);
    }
    // How many points of the client rectangle (logical) show the colour.
    int count(HWND w, RECT r, COLORREF colour) const {
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) n += at(w, x, y) == colour;
        return n;
    }

    ULONG_PTR gdiplus = 0;
    RECT shot{};
    int shotWidth = 0;
    std::vector<uint32_t> pixels;
};

TEST_F(PreferencesLook, BothWindowsInBothThemes) {
    hotkeys = {HotkeyAction{0x0353}, HotkeyAction{0x0448, ModeHistory}};
    ASSERT_TRUE(registerHotkey(hotkeys));
    s.host = L"ftp.example.test";
    s.user = L"shooter";
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const Palette& p = paletteFor(dark);
        useTheme(dark);
        const std::wstring theme = dark ? L"dark" : L"light";

        command(IdHotkeysButton);
        ASSERT_TRUE(hotkeysWnd);
        SendDlgItemMessageW(hotkeysWnd, IdHkList, LB_SETCURSEL, 0, 0);
        SendMessageW(hotkeysWnd, WM_COMMAND, MAKEWPARAM(IdHkList, LBN_SELCHANGE), 0);
        shoot(hotkeysWnd, L"hotkeys-" + theme);
        HWND w = hotkeysWnd;
        EXPECT_EQ(at(w, 800, 80), p.background);
        EXPECT_EQ(at(w, 500, 86), p.line) << "the separator";
        EXPECT_GT(count(w, {24, 16, 300, 52}, p.text), 20) << "the title";
        EXPECT_GT(count(w, {24, 52, 400, 74}, p.mutedText), 10) << "the subtitle";
        EXPECT_GT(count(w, {612, 414, 956, 470}, p.mutedText), 10) << "the status line";
        EXPECT_GT(count(w, {24, 556, 956, 636}, p.mutedText), 50) << "the help text";
        HWND list = GetDlgItem(w, IdHkList);
        RECT inList;
        GetClientRect(list, &inList);
        POINT item{inList.right - 4, 4};
        MapWindowPoints(list, w, &item, 1);
        EXPECT_EQ(at(w, MulDiv(item.x, 96, uiDpi), MulDiv(item.y, 96, uiDpi)), p.accent) << "the selected item";
        EXPECT_EQ(at(w, MulDiv(item.x, 96, uiDpi), MulDiv(item.y, 96, uiDpi) + 50), p.card) << "the other item";
        EXPECT_GT(count(w, {40, 126, 300, 146}, p.accentText), 10) << "the selected item's first line";
        EXPECT_GT(count(w, {40, 176, 300, 196}, p.text), 10) << "the other item's first line";
        EXPECT_GT(count(w, {40, 197, 300, 214}, p.mutedText), 5) << "the other item's second line";
        EXPECT_EQ(at(w, 30, 516), p.button) << "Remove selected";
        DestroyWindow(hotkeysWnd);

        command(IdNavSettings);
        command(IdFtpSettings);
        ASSERT_TRUE(ftpWnd);
        shoot(ftpWnd, L"ftp-" + theme);
        w = ftpWnd;
        EXPECT_EQ(at(w, 600, 100), p.background);
        EXPECT_EQ(at(w, 500, 130), p.field) << "the host box";
        EXPECT_EQ(at(w, 450, 503), p.accent) << "Save FTP settings";
        EXPECT_EQ(at(w, 320, 503), p.button) << "Cancel";
        EXPECT_EQ(at(w, 196, 368), p.button) << "Test login & folder";
        EXPECT_GT(count(w, {24, 14, 300, 44}, p.text), 20) << "the heading";
        EXPECT_GT(count(w, {24, 86, 180, 110}, p.text), 5) << "a label";
        DestroyWindow(ftpWnd);
        command(IdNavCapture);
    }
}
