// The text editor window driven through the editor: presses, its controls, real keys, the settings
// file it writes, undo, the text drag and the commit.
#include "capture/capture_support.h"
#include "capture/textwindow.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

using namespace Gdiplus;

namespace {

// The pixel checks' family: installed in the test prefix (none of the listed fonts is, under Wine).
std::wstring installedFont() {
    // The first of the three families for which GDI+ constructs a FontFamily with status Ok. If
    // none does, the name DejaVu Sans is returned even though its family did not load.
    for (const wchar_t *name : {L"Segoe UI", L"Arial", L"DejaVu Sans"}) {
        FontFamily family(name);
        if (family.GetLastStatus() == Ok) return name;
    }
    return L"DejaVu Sans";
}

// Null when no text window exists.
HWND control(int id) { return textWnd ? GetDlgItem(textWnd, id) : nullptr; }

// As typed or pasted: a multi-line edit reports no change for text set from outside.
void setText(int id, const wchar_t *text) {
    // A selection from 0 to -1 covers all the text, so the replace leaves exactly the given text;
    // TRUE lets the edit undo the change.
    SendMessageW(control(id), EM_SETSEL, 0, -1);
    SendMessageW(control(id), EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text));
}

// BM_CLICK runs the button as a real click would, notifying the window as a click does.
void click(int id) { SendMessageW(control(id), BM_CLICK, 0, 0); }

// A press and release with the Text tool: a new text at the point, or the text under it.
void clickWithText(POINT p) {
    // The tool is set directly rather than through a key, so no tool command runs first.
    tool = ToolText;
    press(p.x, p.y);
    release(p.x, p.y);
}

// Adds a text through the window and returns its index.
int addText(POINT p, const wchar_t *text) {
    clickWithText(p);
    EXPECT_TRUE(textWnd);
    setText(IdTextBox, text);
    click(IdTextAdd);
    EXPECT_FALSE(textWnd);
    // The new text is the last one in the list, since the window was open for a new text, not for
    // editing one.
    return static_cast<int>(textObjects.size()) - 1;
}

// The message loop's own handling: the dialog manager of the text window first.
void pumpLikeTheProgram(std::chrono::milliseconds span) {
    // A paced message loop for the given time. The short sleep lets posted and real input arrive
    // between drains. IsDialogMessageW gives the text window's controls the keyboard handling of a
    // dialog before anything else is dispatched.
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (textWnd && IsDialogMessageW(textWnd, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A settings file that cannot be parsed fails the test and gives an empty object, so the lookups
// after it fail as well.
nlohmann::json settingsFile() {
    nlohmann::json file;
    EXPECT_TRUE(parseSettingsText(readBytes(jsonPath), file));
    return file;
}

// Exact matches only, within the area clamped to the pixels.
int countColour(const Pixels &p, COLORREF c, const RECT &area) {
    int n = 0;
    for (int y = std::max<LONG>(area.top, 0); y < std::min<LONG>(area.bottom, p.h); ++y)
        for (int x = std::max<LONG>(area.left, 0); x < std::min<LONG>(area.right, p.w); ++x)
            n += p.rgb(x, y) == c;
    return n;
}

// The pixels within 48 of the colour in every channel.
std::function<bool(COLORREF)> closeTo(COLORREF c) {
    // (220, 30, 240) is close to Magenta (250, 0, 250): the differences 30, 30 and 10 are each
    // within 48.
    return [c](COLORREF q) {
        return std::abs(GetRValue(q) - GetRValue(c)) <= 48 && std::abs(GetGValue(q) - GetGValue(c)) <= 48 &&
               std::abs(GetBValue(q) - GetBValue(c)) <= 48;
    };
}

// The fonts the window's list offers, in its order.
std::vector<std::wstring> listedFonts() {
    std::vector<std::wstring> names;
    HWND list = control(IdTextFont);
    const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // CB_GETLBTEXTLEN gives the length without the terminator, or a negative error code, which
        // is taken as 0.
        std::wstring name(static_cast<size_t>(std::max<LRESULT>(SendMessageW(list, CB_GETLBTEXTLEN, i, 0), 0)), L'\0');
        SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(name.data()));
        names.push_back(name);
    }
    return names;
}

// Chooses the list's entry as the keyboard does: Home, then Down to it, each step announced to the window.
void chooseFontByKeys(int index) {
    // The list gets the focus first, so the key messages reach it as if they had been typed.
    HWND list = control(IdTextFont);
    SetFocus(list);
    SendMessageW(list, WM_KEYDOWN, VK_HOME, 1);
    // Each Down moves the selection one entry from the first, so index 2 takes two presses.
    for (int i = 0; i < index; ++i)
        SendMessageW(list, WM_KEYDOWN, VK_DOWN, 1);
}

// The text colour for every test here; the pixel checks count it exactly or within the tolerance
// of closeTo.
constexpr COLORREF Magenta = RGB(250, 0, 250);

class TextWindowTest : public EditorTest {
  protected:
    // The settings are set after the base SetUp, so every capture in these tests starts with this
    // font, size 30, Magenta and the solid effect.
    void SetUp() override {
        EditorTest::SetUp();
        s.text_font = installedFont();
        s.text_size = 30;
        s.text_color = Magenta;
        s.text_effect = EffectSolid;
        // The toolbar's text, with which a new text's window opens.
        annotation = L"Text";
    }
};

} // namespace

// Size field entries that are too small, too large, empty, not a number or valid. The result must
// be the same in the text, in s.text_size and in the file: 7 becomes 8, 250 becomes 200, an empty
// or invalid field keeps 30, and 64 stays 64.
TEST_F(TextWindowTest, TheSizeFieldIsLimitedOrKeepsThePreviousSize) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    struct Case {
        const wchar_t *field;
        int applied;
    } cases[] = {{L"7", 8}, {L"250", 200}, {L"", 30}, {L"12a", 30}, {L"64", 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(utf8(c.field));
        // Reset in each pass, since the previous case changed it; so the window always opens
        // showing 30.
        s.text_size = 30;
        clickWithText({100, 100});
        ASSERT_TRUE(textWnd);
        EXPECT_EQ(val(control(IdTextSize)), L"30");
        setText(IdTextSize, c.field);
        click(IdTextAdd);
        ASSERT_FALSE(textWnd);
        EXPECT_EQ(textObjects.back().style.size, c.applied);
        EXPECT_EQ(s.text_size, c.applied);
        EXPECT_EQ(settingsFile()["text_size"], c.applied);
        undoCapture(); // the next press must not land on this text
        ASSERT_TRUE(textObjects.empty());
    }
}

// Every control of the window is changed, then the text is applied. The style must be stored in
// the text and written to the file as the default, and the next new text must open with it.
TEST_F(TextWindowTest, ApplyingWritesTheStyleAsTheDefaultOfNewTexts) {
    s.text_accent = RGB(1, 2, 3);
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({300, 200});
    ASSERT_TRUE(textWnd);
    EXPECT_EQ(val(control(IdTextBox)), L"Text") << "a new text starts from the toolbar's text";
    EXPECT_EQ(val(textWnd), L"Add text");
    EXPECT_EQ(val(control(IdTextAdd)), L"Add text");
    // The test expects list index 2 to be stored as Georgia, effect index 4 as Effect3D and align
    // index 2 as AlignRight.
    SendMessageW(control(IdTextFont), CB_SETCURSEL, 2, 0);
    SendMessageW(control(IdTextEffect), CB_SETCURSEL, 4, 0);
    SendMessageW(control(IdTextAlign), CB_SETCURSEL, 2, 0);
    setText(IdTextSize, L"40");
    // Bold starts ticked, so this click clears it, and the file and the style must say false.
    click(IdTextBold); // on by default
    click(IdTextItalic);
    click(IdTextUnderline);
    setText(IdTextBox, L"Two\r\nlines");
    click(IdTextAdd);
    ASSERT_EQ(textObjects.size(), 1u);
    const TextObject &t = textObjects[0];
    EXPECT_EQ(t.text, L"Two\r\nlines");
    EXPECT_EQ(t.anchor.x, 300);
    EXPECT_EQ(t.anchor.y, 200);
    // The accent is written as set before the capture, though the window never touched it.
    nlohmann::json file = settingsFile();
    EXPECT_EQ(file["text_font"], "Georgia");
    EXPECT_EQ(file["text_size"], 40);
    EXPECT_EQ(file["text_bold"], false);
    EXPECT_EQ(file["text_italic"], true);
    EXPECT_EQ(file["text_underline"], true);
    EXPECT_EQ(file["text_color"], static_cast<int>(Magenta));
    EXPECT_EQ(file["text_accent"], static_cast<int>(RGB(1, 2, 3)));
    EXPECT_EQ(file["text_effect"], 4);
    EXPECT_EQ(file["text_align"], 2);
    EXPECT_EQ(t.style.font, L"Georgia");
    EXPECT_EQ(t.style.effect, Effect3D);
    EXPECT_EQ(t.style.align, AlignRight);
    EXPECT_FALSE(t.style.bold);
    EXPECT_EQ(undoStack.size(), 1u);
    EXPECT_TRUE(undoStack[0].image) << "a full step";

    // The next new text starts in that style.
    clickWithText({600, 500});
    ASSERT_TRUE(textWnd);
    EXPECT_EQ(SendMessageW(control(IdTextFont), CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(SendMessageW(control(IdTextEffect), CB_GETCURSEL, 0, 0), 4);
    EXPECT_EQ(IsDlgButtonChecked(textWnd, IdTextUnderline), BST_CHECKED);
    // Cancel closes the window and must leave the one text as it is.
    click(IdTextCancel);
    EXPECT_FALSE(textWnd);
    EXPECT_EQ(textObjects.size(), 1u) << "cancel adds nothing";

    // The only undo step, which was pushed by Add, removes the text again.
    undoCapture();
    EXPECT_TRUE(textObjects.empty());
}

// Underline is a style of its own: ticked alone or beside Bold, with Italic off, the text is drawn with a
// line under it and the next new text opens with it ticked. A plain text shows that the pixels tell an
// underline from the letters. Clear of the toolbar, which comes back at the top left.
TEST_F(TextWindowTest, UnderlineTickedWithoutItalicIsDrawnAndKeptForTheNextText) {
    // Each case resets bold to on, italic and underline to off, so no case inherits a style from
    // the one before.
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    struct Case {
        const char *name;
        bool bold, underline;
    } cases[] = {{"underline alone", false, true}, {"bold and underline", true, true}, {"plain", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s.text_bold = true;
        s.text_italic = false;
        s.text_underline = false;
        // The style of a new text as applied, and as the editor window shows it.
        auto check = [&](int index) {
            const TextObject &t = textObjects[index];
            EXPECT_EQ(t.style.underline, c.underline);
            EXPECT_EQ(t.style.bold, c.bold);
            EXPECT_FALSE(t.style.italic);
            UpdateWindow(editorWnd);
            const InkRuns ink = inkRuns(editorPixels(), richTextBounds(t.text, t.style, t.anchor), closeTo(Magenta));
            ASSERT_GT(ink.extent, 100) << "the text is drawn";
            if (c.underline)
                EXPECT_GE(ink.longest, ink.extent * 9 / 10) << "a line runs under the whole text";
            else
                EXPECT_LT(ink.longest, ink.extent / 2) << "no line runs under the text";
        };

        clickWithText({300, 200});
        ASSERT_TRUE(textWnd);
        EXPECT_EQ(IsDlgButtonChecked(textWnd, IdTextUnderline), BST_UNCHECKED);
        // Bold is ticked when the window opens, so a click clears it for the cases without bold.
        if (!c.bold) click(IdTextBold);
        if (c.underline) click(IdTextUnderline);
        EXPECT_EQ(IsDlgButtonChecked(textWnd, IdTextItalic), BST_UNCHECKED);
        setText(IdTextBox, L"Underlined");
        click(IdTextAdd);
        ASSERT_FALSE(textWnd);
        ASSERT_EQ(textObjects.size(), 1u);
        check(0);
        // Applying writes the ticks into the settings and into the file, where the next window
        // reads them.
        EXPECT_EQ(s.text_underline, c.underline);
        EXPECT_FALSE(s.text_italic);
        nlohmann::json file = settingsFile();
        EXPECT_EQ(file["text_underline"], c.underline);
        EXPECT_EQ(file["text_bold"], c.bold);
        EXPECT_EQ(file["text_italic"], false);

        // The next new text opens with the same boxes ticked and, applied as it is, is drawn the same.
        clickWithText({300, 500});
        ASSERT_TRUE(textWnd);
        EXPECT_EQ(IsDlgButtonChecked(textWnd, IdTextUnderline), c.underline ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(IsDlgButtonChecked(textWnd, IdTextBold), c.bold ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(IsDlgButtonChecked(textWnd, IdTextItalic), BST_UNCHECKED);
        setText(IdTextBox, L"Underlined");
        click(IdTextAdd);
        ASSERT_EQ(textObjects.size(), 2u);
        check(1);
        // Two undo steps, one for each text added in this pass.
        undoCapture(); // the next case's presses must not land on these texts
        undoCapture();
        ASSERT_TRUE(textObjects.empty());
    }
}

// The test is about the list and the stored name: it reads no pixels, so a font missing from the
// test prefix changes nothing.
TEST_F(TextWindowTest, EveryListedFontIsShownAndStoredAgainForTheNextText) {
    // Each entry of the list chosen by keys in a fresh window. The preview, the text, the settings
    // and the file must all carry its name, and the next window must open on the same entry.
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    // The list is read from a window that is then cancelled, so the loop starts with no text.
    const std::vector<std::wstring> listed = listedFonts();
    click(IdTextCancel);
    // The list must offer the entries of textFonts, in their order.
    ASSERT_EQ(listed, std::vector<std::wstring>(std::begin(textFonts), std::end(textFonts)));
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::wstring &font = listed[i];
        SCOPED_TRACE(utf8(font));
        clickWithText({100, 100});
        ASSERT_TRUE(textWnd);
        // By keys, as a person would, rather than by CB_SETCURSEL, so that the window hears of
        // each step.
        chooseFontByKeys(static_cast<int>(i));
        EXPECT_EQ(val(control(IdTextFont)), font);
        EXPECT_EQ(textStyle.font, font) << "the preview follows the choice";
        click(IdTextAdd);
        ASSERT_EQ(textObjects.size(), 1u);
        EXPECT_EQ(textObjects[0].style.font, font);
        EXPECT_EQ(settingsFile()["text_font"], utf8(font));

        // The next text opens in it and, applied as it is, keeps it.
        clickWithText({600, 500});
        ASSERT_TRUE(textWnd);
        EXPECT_EQ(SendMessageW(control(IdTextFont), CB_GETCURSEL, 0, 0), static_cast<LRESULT>(i));
        EXPECT_EQ(val(control(IdTextFont)), font) << "shown";
        click(IdTextAdd);
        ASSERT_EQ(textObjects.size(), 2u);
        EXPECT_EQ(textObjects[1].style.font, font) << "stored with the text";
        EXPECT_EQ(s.text_font, font);
        EXPECT_EQ(settingsFile()["text_font"], utf8(font)) << "stored as the default";
        // Both texts are removed, so the next pass's presses at the same points open new texts.
        undoCapture(); // the next presses must not land on these texts
        undoCapture();
        ASSERT_TRUE(textObjects.empty());
    }
}

// A font name not in the list opens the window on entry 0, which shows Segoe UI, and applying
// stores that name. The text still gets a non-empty bounding box even if the family is missing on
// the machine.
TEST_F(TextWindowTest, AFontOutsideTheListShowsAndStoresTheFirstOne) {
    s.text_font = L"Some Font Nobody Has";
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    EXPECT_EQ(SendMessageW(control(IdTextFont), CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(val(control(IdTextFont)), L"Segoe UI");
    click(IdTextAdd);
    EXPECT_EQ(s.text_font, L"Segoe UI");
    EXPECT_EQ(settingsFile()["text_font"], "Segoe UI");
    RECT bounds = richTextBounds(textObjects[0].text, textObjects[0].style, textObjects[0].anchor);
    EXPECT_FALSE(IsRectEmpty(&bounds)) << "drawn in a substitute when the family is missing";
}

// An empty new text cannot be added: the window stays open with the focus in its box. An existing
// text emptied and updated is deleted, with its own undo step, and that undo brings it back.
TEST_F(TextWindowTest, EmptyApplyKeepsANewTextOpenAndDeletesAnExistingOneUndoably) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({200, 200});
    ASSERT_TRUE(textWnd);
    setText(IdTextBox, L"");
    // The preview is off once the box is empty.
    EXPECT_FALSE(textPreviewActive);
    click(IdTextAdd);
    EXPECT_TRUE(textWnd && IsWindow(textWnd)) << "an empty new text keeps the window open";
    EXPECT_EQ(GetFocus(), control(IdTextBox));
    EXPECT_TRUE(textObjects.empty());
    EXPECT_TRUE(undoStack.empty());
    setText(IdTextBox, L"Keep me");
    click(IdTextAdd);
    ASSERT_EQ(textObjects.size(), 1u);

    // A click on the text with the Select tool opens it for editing.
    tool = ToolSelect;
    // With the Select tool, a press on the text gives dragMode 5, and the release without movement
    // opens it for editing.
    press(205, 210);
    EXPECT_EQ(dragMode, 5);
    release(205, 210);
    ASSERT_TRUE(textWnd);
    EXPECT_EQ(val(textWnd), L"Edit text");
    EXPECT_EQ(val(control(IdTextAdd)), L"Update text");
    EXPECT_EQ(textEditingIndex, 0);
    EXPECT_EQ(val(control(IdTextBox)), L"Keep me");
    EXPECT_TRUE(undoStack.size() == 1u) << "a click is no move";
    setText(IdTextBox, L"");
    click(IdTextAdd);
    EXPECT_FALSE(textWnd);
    EXPECT_TRUE(textObjects.empty());
    EXPECT_EQ(textEditingIndex, -1);
    // The deletion pushes the second step, so the text can be undone back.
    ASSERT_EQ(undoStack.size(), 2u);
    undoCapture();
    ASSERT_EQ(textObjects.size(), 1u);
    EXPECT_EQ(textObjects[0].text, L"Keep me");
}

// A new text inside a selection opens its window beside the selection, and the editor is disabled
// and the toolbar hidden meanwhile. The draft shows as a live preview. While a text is edited, the
// text itself is not drawn, only the preview. Cancel shows it again, and Update changes it in
// place.
TEST_F(TextWindowTest, EditingDrawsOnlyThePreviewAndUpdatesInPlace) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    // A selection, so that a new text clicked in it opens its window beside it, clear of the text.
    tool = ToolSelect;
    dragMouse({40, 40}, {700, 500});
    ASSERT_TRUE(hasSelection);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    RECT window{};
    GetWindowRect(textWnd, &window);
    // The expected left edge is 12 pixels past the selection's right edge at 700, shifted by vx;
    // the top matches the selection's top at 40, shifted by vy.
    EXPECT_EQ(window.left, 700 + vx + 12) << "beside the selection";
    EXPECT_EQ(window.top, 40 + vy);
    EXPECT_FALSE(IsWindowEnabled(editorWnd)) << "the editor waits for the text window";
    EXPECT_FALSE(IsWindowVisible(toolbarWnd));
    setText(IdTextBox, L"Preview");
    UpdateWindow(editorWnd);
    RECT preview = textPreviewBounds;
    EXPECT_TRUE(textPreviewActive);
    // More than 30 exact Magenta pixels in the preview's bounds.
    EXPECT_GT(countColour(screenPixels(), Magenta, preview), 30) << "the live preview";
    click(IdTextAdd);
    ASSERT_EQ(textObjects.size(), 1u);
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
    EXPECT_TRUE(IsWindowVisible(toolbarWnd));

    // Editing: the text itself is left out, the preview shows the draft.
    tool = ToolText;
    // The press lands on the text added at (100, 100), so it opens that text for editing.
    press(110, 110);
    release(110, 110);
    ASSERT_TRUE(textWnd);
    setText(IdTextBox, L"P");
    UpdateWindow(editorWnd);
    RECT shorter = textPreviewBounds;
    // From 2 pixels right of the short draft's preview up to the full text's right edge: without
    // the text being drawn, nothing Magenta may remain there.
    RECT beyond{shorter.right + 2, preview.top, preview.right, preview.bottom};
    EXPECT_EQ(countColour(screenPixels(), Magenta, beyond), 0) << "the text being edited is not drawn";
    click(IdTextCancel);
    UpdateWindow(editorWnd);
    EXPECT_GT(countColour(screenPixels(), Magenta, beyond), 10) << "cancel shows the whole text again";
    EXPECT_EQ(textObjects[0].text, L"Preview");

    press(110, 110);
    release(110, 110);
    ASSERT_TRUE(textWnd);
    setText(IdTextBox, L"Changed");
    click(IdTextAdd);
    ASSERT_EQ(textObjects.size(), 1u);
    EXPECT_EQ(textObjects[0].text, L"Changed");
    // The anchor stays at 100: an update keeps the text where it was.
    EXPECT_EQ(textObjects[0].anchor.x, 100);
    EXPECT_EQ(undoStack.size(), 2u);
}

// Real key input through the program's own loop. Q replaces the selected initial text, Ctrl+A
// selects all, so H replaces that q, and Enter breaks the line. Ctrl+Enter applies, giving hi, a
// line break and x, with nothing added by the Enter itself. In a second window, Esc cancels and
// gives the editor and the toolbar back.
TEST_F(TextWindowTest, CtrlEnterAppliesAndEscCancelsFromTheKeyboard) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({150, 150});
    ASSERT_TRUE(textWnd);
    // The window needs a pass of the loop before the focus is in its box.
    pumpLikeTheProgram(std::chrono::milliseconds(200));
    ASSERT_EQ(GetFocus(), control(IdTextBox));
    typeKey('Q'); // replaces the selected initial text
    keyInput(VK_CONTROL, true);
    typeKey('A');
    keyInput(VK_CONTROL, false);
    typeKey('H'); // replaces the q that Ctrl+A selected
    typeKey('I');
    // A plain Enter in the box adds a line break and does not apply.
    typeKey(VK_RETURN);
    typeKey('X');
    keyInput(VK_CONTROL, true);
    typeKey(VK_RETURN);
    keyInput(VK_CONTROL, false);
    // The loop runs long enough for the typed input to be dispatched, so the checks after it see
    // the results.
    pumpLikeTheProgram(std::chrono::milliseconds(500));
    EXPECT_FALSE(textWnd);
    ASSERT_EQ(textObjects.size(), 1u);
    EXPECT_EQ(textObjects[0].text, L"hi\r\nx")
        << "Ctrl+A selects all, Enter breaks the line, Ctrl+Enter applies and adds nothing";

    clickWithText({400, 400});
    ASSERT_TRUE(textWnd);
    pumpLikeTheProgram(std::chrono::milliseconds(200));
    typeKey('Q');
    typeKey(VK_ESCAPE);
    pumpLikeTheProgram(std::chrono::milliseconds(500));
    EXPECT_FALSE(textWnd);
    EXPECT_EQ(textObjects.size(), 1u);
    EXPECT_FALSE(textPreviewActive);
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
    EXPECT_TRUE(IsWindowVisible(toolbarWnd));
}

// Both colour dialogs are confirmed by withBoxes. The accent leaves the ink alone, while the text
// colour becomes the ink too. The confirmed colour is Magenta, the current text colour. The window
// stays open after each.
TEST_F(TextWindowTest, TheTextColourBecomesTheInkOfTheNextShape) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    ink = RGB(9, 9, 9);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    EXPECT_EQ(withBoxes([] { click(IdTextAccent); }).size(), 1u) << "the colour dialog, confirmed";
    EXPECT_EQ(ink, RGB(9, 9, 9)) << "the accent is the text's own";
    EXPECT_EQ(withBoxes([] { click(IdTextColor); }).size(), 1u);
    EXPECT_EQ(ink, Magenta);
    EXPECT_TRUE(textWnd) << "the window stays open";
}

TEST_F(TextWindowTest, ADraggedTextShowsOnceAtItsNewPlaceWithOneUndoStep) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    // A size of 40 gives the text bounds large enough for the pixel counts.
    s.text_size = 40;
    addText({100, 300}, L"Moving");
    RECT before = richTextBounds(textObjects[0].text, textObjects[0].style, textObjects[0].anchor);
    // A shape tool builds its base in advance, with the text in it.
    handleCaptureCommand(IdToolRect);
    // The Rect command prepares the drag base with the text in it; Select then lets the press grab
    // the text.
    handleCaptureCommand(IdToolSelect);
    press(110, 310);
    // A move of 3 by 2 leaves the anchor at 100, so the text has not moved yet.
    move(113, 312);
    EXPECT_EQ(textObjects[0].anchor.x, 100) << "not before max(S(6), 8)";
    // From the press at (110, 310) to (400, 610) is 290 by 300, so the anchor goes from (100, 300)
    // to (390, 600).
    move(300, 500);
    move(400, 610);
    UpdateWindow(editorWnd);
    Pixels shown = screenPixels();
    RECT after = before;
    OffsetRect(&after, 290, 300);
    EXPECT_GT(countColour(shown, Magenta, after), 30) << "at its new place";
    // None of the text may stay at its old place while it is dragged.
    EXPECT_EQ(countColour(shown, Magenta, before), 0) << "and not at its old one";
    release(400, 610);
    EXPECT_EQ(textObjects[0].anchor.x, 390);
    EXPECT_EQ(textObjects[0].anchor.y, 600);
    // After the drag there are two undo steps, Add and the move, and undo puts the anchor back at
    // 100.
    EXPECT_FALSE(textWnd) << "a drag opens no window";
    EXPECT_EQ(undoStack.size(), 2u);
    undoCapture();
    EXPECT_EQ(textObjects[0].anchor.x, 100);
}

// The settings are set for a local PNG named crop in the test folder and nothing else. A text is
// added in a 500 by 300 selection, then Enter commits. The saved file must be 500 wide, and its
// Magenta must lie only inside the text's bounds, moved by the selection's corner at (100, 100).
TEST_F(TextWindowTest, TheCommitCarriesTheAppliedTexts) {
    s.local = true;
    s.upload = false;
    s.folder = dir.path();
    s.name_template = L"crop";
    s.format = FormatPng;
    s.clipboard = ClipboardNone;
    s.sound = false;
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    tool = ToolSelect;
    dragMouse({100, 100}, {600, 400});
    ASSERT_TRUE(hasSelection);
    s.text_size = 48;
    addText({150, 150}, L"Kept");
    ASSERT_EQ(textObjects.size(), 1u);
    RECT text = richTextBounds(textObjects[0].text, textObjects[0].style, textObjects[0].anchor);
    // Image coordinates become coordinates in the crop by subtracting the selection's top-left
    // corner.
    OffsetRect(&text, -100, -100);
    // No box may appear while Enter commits.
    EXPECT_TRUE(withBoxes([] { key(VK_RETURN); }).empty());
    EXPECT_FALSE(editorWnd) << "the capture went out";
    Bitmap file(dir.file(L"crop.png").c_str());
    ASSERT_EQ(file.GetLastStatus(), Ok);
    Pixels saved = bitmapPixels(&file);
    EXPECT_EQ(saved.w, 500);
    const int inside = countColour(saved, Magenta, text);
    EXPECT_GT(inside, 100);
    // The Magenta in the whole file must equal the count inside the text's bounds.
    EXPECT_EQ(countColour(saved, Magenta, {0, 0, saved.w, saved.h}), inside) << "only where the text lies";
}

// Destroying the editor with a text window open must destroy that window and clear the preview and
// the editing index. With no editor, openTextEditor must open nothing.
TEST_F(TextWindowTest, TheEditorsEndClosesTheTextWindow) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    HWND window = textWnd;
    EXPECT_TRUE(textPreviewActive);
    DestroyWindow(editorWnd);
    // The window's end is only seen after its messages are dispatched.
    pump();
    EXPECT_FALSE(textWnd);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(textPreviewActive);
    EXPECT_EQ(textEditingIndex, -1);
    openTextEditor({10, 10}, -1);
    EXPECT_FALSE(textWnd) << "no editor, no text window";
}

// Placement of the text window in a 1920 by 1040 work area at 96 dpi. A click at (100, 100) gives
// (114, 118), and a click at (1800, 1000) is limited to (1920 - 600, 1040 - 380) = (1320, 660).
// Beside a selection, the gap is 12: right is 800 + 12 = 812, left is 1000 - 12 - 600 = 388, below
// is 600 + 12 = 612, and above is 500 - 12 - 380 = 108. Where no side has room, the window is
// limited to (0, 0).
TEST(TextPlacement, BelowTheClickOrBesideTheSelectionInsideTheWorkArea) {
    // The gaps in the cases are at 96 dpi.
    uiDpi = 96;
    const RECT work{0, 0, 1920, 1040};
    const int w = 600, h = 380;
    struct Case {
        POINT click;
        bool beside;
        RECT sel;
        POINT expected;
    } cases[] = {
        {{100, 100}, false, {}, {114, 118}},
        {{1800, 1000}, false, {}, {1320, 660}},                 // limited to the work area
        {{300, 300}, true, {200, 200, 800, 600}, {812, 200}},   // right of the selection
        {{300, 300}, true, {1000, 200, 1700, 600}, {388, 200}}, // left of it
        {{300, 300}, true, {100, 200, 1700, 600}, {100, 612}},  // below it
        {{300, 300}, true, {100, 500, 1700, 900}, {100, 108}},  // above it
        {{300, 300}, true, {1500, 100, 1910, 300}, {888, 100}}, // left again, fits
        {{300, 300}, true, {-50, 0, 1900, 1040}, {0, 0}},       // nowhere: limited
    };
    for (const Case &c : cases) {
        POINT at = textEditorPlacement(c.click, c.beside, c.sel, work, w, h);
        EXPECT_EQ(at.x, c.expected.x) << c.sel.left << "," << c.sel.top;
        EXPECT_EQ(at.y, c.expected.y) << c.sel.left << "," << c.sel.top;
    }
}

// A toolbar text of 5000 characters opens cut to 4000, and a further character typed at the end is
// refused, so the applied text is exactly the first 4000.
TEST_F(TextWindowTest, ATextHoldsAtMostFourThousandCharacters) {
    annotation = std::wstring(5000, L'a');
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    EXPECT_EQ(GetWindowTextLengthW(control(IdTextBox)), 4000);
    // The caret goes to the end, where typing would add a character if the box allowed more.
    SendMessageW(control(IdTextBox), EM_SETSEL, 4000, 4000);
    SendMessageW(control(IdTextBox), WM_CHAR, L'b', 1);
    click(IdTextAdd);
    ASSERT_EQ(textObjects.size(), 1u);
    EXPECT_EQ(textObjects[0].text, std::wstring(4000, L'a'));
}

// The settings path points into a folder that does not exist. Add shows one box saying the file
// could not be saved, yet still closes the window, adds the text with its undo step and gives the
// editor back.
TEST_F(TextWindowTest, AFailedSaveOfTheStyleStillAppliesTheText) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    clickWithText({100, 100});
    ASSERT_TRUE(textWnd);
    jsonPath = dir.file(L"no such folder\\OrvaneShot.json");
    std::vector<std::wstring> shown = withBoxes([] { click(IdTextAdd); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find(L"Could not save OrvaneShot.json"), std::wstring::npos);
    EXPECT_FALSE(textWnd);
    ASSERT_EQ(textObjects.size(), 1u);
    EXPECT_EQ(undoStack.size(), 1u);
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
}

// Real mouse and key input while a text is edited. A drag over the editor, right of the window,
// and a Ctrl+Z must change nothing: no selection, no drag, the window still open on text 0, and
// the text and the one undo step as they were.
TEST_F(TextWindowTest, WhileATextIsEditedTheEditorTakesNoMouseOrKeys) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    addText({100, 300}, L"Edited");
    handleCaptureCommand(IdToolSelect);
    press(110, 310);
    release(110, 310);
    ASSERT_TRUE(textWnd);
    ASSERT_EQ(textEditingIndex, 0);
    pumpLikeTheProgram(std::chrono::milliseconds(200));
    // A real drag over the editor, clear of the window, would select a region and take the focus;
    // Ctrl+Z would then undo in the editor.
    RECT window{};
    GetWindowRect(textWnd, &window);
    // The window must end left of x = 1400 relative to vx, so the drag from 1500 never touches it.
    ASSERT_LT(window.right, vx + 1400);
    // A move without buttons first puts the cursor in place, so the press lands there.
    mouseInput({vx + 1500, vy + 200}, 0);
    mouseInput({vx + 1500, vy + 200}, MOUSEEVENTF_LEFTDOWN);
    pumpLikeTheProgram(std::chrono::milliseconds(100));
    mouseInput({vx + 1650, vy + 350}, 0);
    pumpLikeTheProgram(std::chrono::milliseconds(100));
    mouseInput({vx + 1700, vy + 400}, MOUSEEVENTF_LEFTUP);
    keyInput(VK_CONTROL, true);
    typeKey('Z');
    keyInput(VK_CONTROL, false);
    // The loop runs long enough for all of the input to be dispatched before the checks.
    pumpLikeTheProgram(std::chrono::milliseconds(300));
    EXPECT_FALSE(hasSelection);
    EXPECT_EQ(dragMode, 0);
    EXPECT_TRUE(textWnd);
    EXPECT_EQ(textEditingIndex, 0) << "undo did not run under the window";
    EXPECT_EQ(textObjects.size(), 1u);
    EXPECT_EQ(undoStack.size(), 1u);
    // Cancel closes the window, and the editor must be enabled again afterwards.
    click(IdTextCancel);
    EXPECT_TRUE(IsWindowEnabled(editorWnd));
}

// The cursor over a text or beside it, with and without a selection, for three tools. Both points
// lie inside the selection {100, 100, 900, 900}. With a selection, Select shows the I-beam over
// the text and the move cursor beside it, while the Arrow tool shows the cross even over the text.
TEST_F(TextWindowTest, TheCursorShowsTheIBeamOverATextWithTextOrSelect) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    addText({300, 300}, L"Cursor");
    const POINT over{310, 310}, beside{600, 600};
    // LoadCursorW with no instance gives shared system cursors, so handles can be compared with
    // what GetCursor returns.
    HCURSOR ibeam = LoadCursorW(nullptr, IDC_IBEAM), cross = LoadCursorW(nullptr, IDC_CROSS),
            all = LoadCursorW(nullptr, IDC_SIZEALL);
    struct Case {
        bool selected;
        int tool;
        POINT p;
        HCURSOR expected;
    } cases[] = {
        {false, ToolText, beside, ibeam}, {false, ToolSelect, over, cross}, {true, ToolText, over, ibeam},
        {true, ToolText, beside, cross},  {true, ToolSelect, over, ibeam},  {true, ToolSelect, beside, all},
        {true, ToolArrow, over, cross},
    };
    for (const Case &c : cases) {
        hasSelection = c.selected;
        selection = c.selected ? RECT{100, 100, 900, 900} : RECT{};
        tool = c.tool;
        // captureCursor sets the cursor for the point from the globals just set, and GetCursor
        // reads it back.
        captureCursor(c.p);
        EXPECT_EQ(GetCursor(), c.expected) << c.selected << " tool " << c.tool << " at " << c.p.x;
    }
}
