// What the editor shows: the frozen screen undimmed, the selection frame with its handles, the
// toolbar; and a drag that repaints only the moving part over the prepared base.
#include "capture/capture_support.h"

#include <cstdio>

using namespace Gdiplus;

static bool savePng(HDC dc, int w, int h, const std::wstring &path) {
    HDC copy = CreateCompatibleDC(dc);
    HBITMAP shot = CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ old = SelectObject(copy, shot);
    BitBlt(copy, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    SelectObject(copy, old);
    DeleteDC(copy);
    bool saved = false;
    {
        Bitmap b(shot, nullptr);
        UINT count = 0, size = 0;
        GetImageEncodersSize(&count, &size);
        std::vector<BYTE> buffer(size);
        auto *codecs = reinterpret_cast<ImageCodecInfo *>(buffer.data());
        GetImageEncoders(count, size, codecs);
        for (UINT i = 0; i < count; ++i)
            if (wcscmp(codecs[i].MimeType, L"image/png") == 0)
                saved = b.Save(path.c_str(), &codecs[i].Clsid, nullptr) == Ok;
    }
    DeleteObject(shot);
    return saved;
}

TEST_F(EditorTest, SelectionFrameAndHandlesOverAnUndimmedScreenWithTheToolbar) {
    darkTheme = true;
    applyThemeBrushes();
    createFonts();
    Scene scene;
    ASSERT_TRUE(scene.ready());
    Pixels reference = screenPixels();
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({300, 200}, {820, 560});
    ASSERT_TRUE(hasSelection);
    ASSERT_TRUE(toolbarWnd && IsWindowVisible(toolbarWnd));
    RedrawWindow(editorWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    RedrawWindow(toolbarWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    pump();
    Pixels shown = screenPixels();
    HDC screen = GetDC(nullptr);
    savePng(screen, vw, vh, dir.file(L"editor.png"));
    // Kept beside the test program for a person to look at.
    CopyFileW(dir.file(L"editor.png").c_str(), L"capture-editor.png", FALSE);
    ReleaseDC(nullptr, screen);

    EXPECT_EQ(shown.rgb(300, 300), RGB(25, 170, 255)) << "frame on the left edge";
    EXPECT_EQ(shown.rgb(560, 560), RGB(255, 255, 255)) << "bottom handle's face";
    EXPECT_EQ(shown.rgb(820, 200), RGB(255, 255, 255)) << "top-right handle's face";
    for (POINT p : {POINT{400, 300}, POINT{700, 450}, POINT{1500, 150}, POINT{150, 900}})
        EXPECT_EQ(shown.at(p.x, p.y) & 0xFFFFFF, reference.at(p.x, p.y) & 0xFFFFFF) << "not dimmed at " << p.x;
    RECT bar{};
    GetWindowRect(toolbarWnd, &bar);
    EXPECT_EQ(bar.left, 308);
    EXPECT_EQ(bar.top, 568);
    EXPECT_EQ(shown.rgb(bar.left + 300, bar.top + 4), RGB(22, 24, 29)) << "title strip";
    EXPECT_EQ(shown.rgb(bar.left + 400, bar.top + 70), palette().background) << "toolbar background";
    DestroyWindow(editorWnd);
    deleteThemeResources();
}

TEST_F(EditorTest, ADragRepaintsOnlyOverThePreparedBase) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({200, 200}, {900, 700});
    key('H');
    UpdateWindow(editorWnd);
    PaintCounts before = paintCounts;
    press(300, 300);
    EXPECT_TRUE(dragBaseReady);
    for (int i = 1; i <= 20; ++i) {
        move(300 + 10 * i, 300 + 5 * i);
        UpdateWindow(editorWnd);
    }
    EXPECT_EQ(paintCounts.scene, before.scene) << "no full scene during the drag";
    EXPECT_GE(paintCounts.drag - before.drag, 20);
    release(500, 400);
    EXPECT_FALSE(dragBaseReady);
    UpdateWindow(editorWnd);
    EXPECT_EQ(paintCounts.scene, before.scene + 1) << "the release paints the scene once";
}
