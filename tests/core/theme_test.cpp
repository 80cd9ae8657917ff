#include "core/helpers.h"
#include "support/testing.h"

#include <gtest/gtest.h>

// Renders owner-drawn items into a 32-bit bitmap and reads the colours back.
class Theme : public ::testing::Test {
protected:
    void SetUp() override {
        inst = GetModuleHandleW(nullptr);
        uiDpi = 96;
        darkTheme = true;
        applyThemeBrushes();
        parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 400, 200, nullptr, nullptr, inst, nullptr);
        BITMAPINFO bi{};
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 200, -60, 1, 32, BI_RGB};
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
        old = SelectObject(dc, bitmap);
    }
    void TearDown() override {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
        DestroyWindow(parent);
        tool = ToolSelect;
        appPage = PageCapture;
        darkTheme = true;
        applyThemeBrushes();
    }
    COLORREF pixel(int x, int y) const {
        uint32_t p = bits[y * 200 + x];
        return RGB((p >> 16) & 255, (p >> 8) & 255, p & 255);
    }
    // Draws a push button with the identifier and state into the bitmap at (0,0)-(200,60).
    void drawButton(int id, UINT state, const wchar_t* text = L"") {
        HWND button = child(parent, L"BUTTON", text, BS_PUSHBUTTON, 0, 0, 200, 60, id);
        RECT all{0, 0, 200, 60};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        DRAWITEMSTRUCT d{ODT_BUTTON, static_cast<UINT>(id), 0, ODA_DRAWENTIRE, state, button, dc, {0, 0, 200, 60}, 0};
        ASSERT_TRUE(drawControl(&d));
        DestroyWindow(button);
    }
    // A point on the face, clear of the text, the border and the focus rectangle.
    COLORREF face() const { return pixel(3, 30); }

    HWND parent{};
    HDC dc{};
    HBITMAP bitmap{};
    HGDIOBJ old{};
    uint32_t* bits{};
};

TEST_F(Theme, ButtonFacesFollowIdentifierStateAndTheme) {
    struct Case {
        bool dark;
        int id;
        UINT state;
        int currentTool;
        AppPage page;
        COLORREF expected;
        const char* what;
    } cases[] = {
        {true, 500, 0, ToolSelect, PageCapture, RGB(53, 58, 69), "normal button"},
        {false, 500, 0, ToolSelect, PageCapture, RGB(237, 240, 245), "normal button, light"},
        {true, 500, ODS_SELECTED, ToolSelect, PageCapture, RGB(45, 50, 60), "pressed normal button"},
        {false, 500, ODS_SELECTED, ToolSelect, PageCapture, RGB(224, 228, 235), "pressed normal button, light"},
        {true, IdCaptureRegion, 0, ToolSelect, PageCapture, RGB(59, 130, 246), "accent button"},
        {true, IdSaveSettings, ODS_SELECTED, ToolSelect, PageCapture, RGB(37, 99, 235), "pressed accent"},
        {true, IdCaptureRegion, ODS_DISABLED, ToolSelect, PageCapture, RGB(53, 58, 69), "disabled accent"},
        {true, IdToolArrow, 0, ToolArrow, PageCapture, RGB(59, 130, 246), "lit tool"},
        {true, IdToolArrow, 0, ToolRect, PageCapture, RGB(53, 58, 69), "tool not current"},
        {true, IdToolImageSaved, 0, ToolImage, PageCapture, RGB(59, 130, 246), "second picture button"},
        {true, IdToolArrow, ODS_DISABLED, ToolArrow, PageCapture, RGB(53, 58, 69), "disabled current tool"},
        {true, IdNavCapture, 0, ToolSelect, PageCapture, RGB(59, 130, 246), "active navigation"},
        {true, IdNavCapture, 0, ToolSelect, PageSettings, RGB(22, 24, 30), "inactive navigation"},
        {false, IdNavSettings, 0, ToolSelect, PageCapture, RGB(237, 239, 243), "inactive navigation, light"},
        {true, IdNavHistory, ODS_SELECTED, ToolSelect, PageCapture, RGB(45, 49, 60), "pressed History"},
        {false, IdNavHistory, ODS_SELECTED, ToolSelect, PageCapture, RGB(45, 49, 60), "pressed History, light"},
        {false, IdNavSettings, 0, ToolSelect, PageSettings, RGB(59, 130, 246), "active Settings, light"},
    };
    for (const Case& c : cases) {
        darkTheme = c.dark;
        applyThemeBrushes();
        tool = c.currentTool;
        appPage = c.page;
        drawButton(c.id, c.state);
        EXPECT_EQ(face(), c.expected) << c.what;
    }
}

TEST_F(Theme, NavigationFillsOutsideItsRoundedFaceWithTheSidebar) {
    appPage = PageCapture;
    drawButton(IdNavCapture, 0);
    EXPECT_EQ(pixel(0, 0), RGB(22, 24, 30)); // the corner outside the rounded face
    drawButton(500, 0);
    EXPECT_EQ(pixel(0, 0), RGB(255, 255, 255)); // other buttons leave their surroundings alone
}

TEST_F(Theme, ButtonTextUsesThePaletteAndTheFocusRectangleIsInset) {
    HFONT font = CreateFontW(-40, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0, L"Tahoma");
    uiFont = font;
    auto textColours = [&] {
        std::vector<COLORREF> seen;
        for (int y = 5; y < 55; ++y)
            for (int x = 40; x < 160; ++x) {
                COLORREF c = pixel(x, y);
                bool known = false;
                for (COLORREF k : seen) known = known || k == c;
                if (!known) seen.push_back(c);
            }
        return seen;
    };
    auto contains = [](const std::vector<COLORREF>& v, COLORREF c) {
        for (COLORREF k : v)
            if (k == c) return true;
        return false;
    };
    drawButton(500, ODS_DISABLED, L"WWW");
    EXPECT_TRUE(contains(textColours(), RGB(150, 159, 174))) << "muted text on a disabled button";
    drawButton(IdCaptureRegion, 0, L"WWW");
    EXPECT_TRUE(contains(textColours(), RGB(255, 255, 255))) << "accent text";
    drawButton(IdNavHistory, ODS_SELECTED, L"WWW");
    EXPECT_TRUE(contains(textColours(), RGB(232, 236, 244))) << "palette text on the pressed navigation face";

    drawButton(500, ODS_FOCUS);
    EXPECT_EQ(pixel(2, 30), RGB(53, 58, 69));
    int dotted = 0;
    for (int y = 10; y < 50; ++y) dotted += pixel(4, y) != RGB(53, 58, 69);
    EXPECT_GT(dotted, 5) << "focus rectangle S(4) inside the item";
    EXPECT_EQ(pixel(5, 30), RGB(53, 58, 69));
    uiFont = nullptr;
    DeleteObject(font);
}

TEST_F(Theme, ComboItemsAndOverlongTexts) {
    HWND combo = child(parent, L"COMBOBOX", L"", CBS_DROPDOWNLIST, 0, 0, 200, 300, 600);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"PNG"));
    std::wstring longText(4096, L'W');
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(longText.c_str()));
    auto draw = [&](UINT item, UINT state) {
        DRAWITEMSTRUCT d{ODT_COMBOBOX, 600, item, ODA_DRAWENTIRE, state, combo, dc, {0, 0, 200, 60}, 0};
        EXPECT_TRUE(drawControl(&d));
    };
    draw(0, ODS_SELECTED);
    EXPECT_EQ(pixel(100, 2), RGB(59, 130, 246));
    draw(0, 0);
    EXPECT_EQ(pixel(100, 2), RGB(44, 48, 57));
    draw(1, 0); // 4096 characters: the fill only
    for (int x = 0; x < 200; x += 7) ASSERT_EQ(pixel(x, 30), RGB(44, 48, 57)) << x;
    draw(static_cast<UINT>(-1), ODS_SELECTED);
    EXPECT_EQ(pixel(10, 30), RGB(59, 130, 246));

    DRAWITEMSTRUCT other{ODT_LISTBOX, 600, 0, ODA_DRAWENTIRE, 0, combo, dc, {0, 0, 200, 60}, 0};
    EXPECT_FALSE(drawControl(&other));
    EXPECT_FALSE(drawControl(nullptr));
}

TEST_F(Theme, ChildMakesEveryButtonButCheckBoxesOwnerDrawn) {
    struct Case {
        const wchar_t* cls;
        DWORD style;
        DWORD expected;
    } cases[] = {
        {L"BUTTON", BS_PUSHBUTTON, BS_OWNERDRAW | WS_TABSTOP},
        {L"BUTTON", BS_AUTORADIOBUTTON, BS_OWNERDRAW | WS_TABSTOP},
        {L"BUTTON", BS_GROUPBOX, BS_OWNERDRAW | WS_TABSTOP},
        {L"BUTTON", BS_AUTOCHECKBOX, BS_AUTOCHECKBOX | WS_TABSTOP},
        {L"EDIT", ES_AUTOHSCROLL, ES_AUTOHSCROLL | WS_TABSTOP},
        {L"COMBOBOX", CBS_DROPDOWNLIST, CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP},
        {L"LISTBOX", 0, WS_TABSTOP},
        {L"msctls_hotkey32", 0, WS_TABSTOP},
        {L"STATIC", SS_LEFT, SS_LEFT},
    };
    for (const Case& c : cases) EXPECT_EQ(childStyle(c.cls, c.style), c.expected) << c.cls << " " << c.style;

    uiDpi = 144;
    HWND edit = child(parent, L"EDIT", L"x", 0, 10, 20, 100, 30, 700);
    RECT r;
    GetWindowRect(edit, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 15);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right - r.left, 150);
    EXPECT_EQ(GetDlgCtrlID(edit), 700);
    EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)), GetStockObject(DEFAULT_GUI_FONT));
    uiDpi = 96;
}

TEST_F(Theme, ControlColorAnswersFieldsAndBackgrounds) {
    HWND edit = child(parent, L"EDIT", L"", ES_READONLY, 0, 0, 50, 20, 701);
    HWND label = child(parent, L"STATIC", L"", 0, 0, 0, 50, 20, 702);
    HDC screen = GetDC(nullptr);
    for (bool dark : {true, false}) {
        darkTheme = dark;
        applyThemeBrushes();
        const Palette& p = paletteFor(dark);
        EXPECT_EQ(controlColor(WM_CTLCOLOREDIT, screen, edit), fieldBrush);
        EXPECT_EQ(GetTextColor(screen), p.text);
        EXPECT_EQ(GetBkColor(screen), p.field);
        EXPECT_EQ(controlColor(WM_CTLCOLORSTATIC, screen, edit), fieldBrush) << "read-only edit";
        EXPECT_EQ(controlColor(WM_CTLCOLORSTATIC, screen, label), backgroundBrush);
        EXPECT_EQ(GetBkColor(screen), p.background);
        EXPECT_EQ(controlColor(WM_CTLCOLORBTN, screen, nullptr), backgroundBrush);
    }
    ReleaseDC(nullptr, screen);
}

TEST_F(Theme, BrushesFollowTheTheme) {
    for (bool dark : {true, false}) {
        darkTheme = dark;
        applyThemeBrushes();
        const Palette& p = paletteFor(dark);
        HBRUSH brushes[] = {backgroundBrush, sidebarBrush, fieldBrush, buttonBrush, cardBrush};
        COLORREF colours[] = {p.background, p.sidebar, p.field, p.button, p.card};
        for (int i = 0; i < 5; ++i) {
            LOGBRUSH lb{};
            ASSERT_TRUE(GetObjectW(brushes[i], sizeof lb, &lb));
            EXPECT_EQ(lb.lbColor, colours[i]) << i;
        }
    }
}
