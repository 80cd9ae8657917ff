// Pictures on a capture: where they go, their corners, decoding files of every kind without holding
// them open, and moving, resizing, committing and undoing them through the editor.
#include "capture/capture_support.h"

#include "capture/pictures.h"
#include "output/images.h"

#include <cstring>
#include <sstream>

using namespace Gdiplus;

// ---- Files to decode ------------------------------------------------------------------------

static std::shared_ptr<Bitmap> plainBitmap(int w, int h, ARGB colour) {
    // The Graphics object is destroyed on return, after Clear has filled every pixel with the one
    // colour.
    auto b = std::make_shared<Bitmap>(w, h, PixelFormat32bppARGB);
    Graphics g(b.get());
    g.Clear(Color(colour));
    return b;
}

// A PNG file of one colour; its bytes are returned too.
static std::string writePng(const std::wstring &path, int w, int h, ARGB colour) {
    // A save failure is reported through EXPECT but does not stop the caller, which then gets
    // whatever bytes the file holds.
    auto b = plainBitmap(w, h, colour);
    EXPECT_TRUE(saveImage(b.get(), path, FormatPng, 0));
    return readBytes(path);
}

// This is the reflected CRC-32 with polynomial 0xEDB88320, which PNG chunks use, taken over
// bytes[from, from+count). The mask 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, so the polynomial is XORed in only on a set bit. The caller must keep from+count
// within the string.
static uint32_t crc32(const std::string &bytes, size_t from, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < from + count; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The value is written most significant byte first into the four bytes at at, so 0x01020304
// becomes 01 02 03 04; at+4 must not exceed the size.
static void putBigEndian(std::string &bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 255);
}

// A valid small PNG whose header claims w x h, with a correct header checksum.
static std::string pngClaiming(const std::string &png, uint32_t w, uint32_t h) {
    // The IHDR chunk's 4-byte length takes offsets 8..11 and its type 12..15. Width is at 16 and
    // height at 20. The five one-byte fields take 24..28, so the CRC is at 29.
    std::string bytes = png;
    // The header chunk follows the 8-byte signature: length, "IHDR", width, height, ..., CRC.
    putBigEndian(bytes, 16, w);
    putBigEndian(bytes, 20, h);
    // The checksum covers the type and the 13 data bytes, which is 17 bytes from offset 12. A
    // fixed-up header therefore fails only on the size it claims.
    putBigEndian(bytes, 29, crc32(bytes, 12, 17));
    return bytes;
}

// A decoded picture must not depend on its source. The file can be deleted or renamed right after
// decoding. A bitmap decoded from memory must keep its pixels after the buffer is zeroed and
// freed.
TEST_F(EditorTest, PicturesAreOwnCopiesAndLeaveTheirFileFree) {
    const std::wstring path = dir.file(L"stamp.png");
    writePng(path, 64, 48, 0xFF10A040);
    std::shared_ptr<Bitmap> picture = pictureFromFile(path);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(DeleteFileW(path.c_str())) << "the file is closed once decoded";
    Pixels pixels = bitmapPixels(picture.get());
    ASSERT_EQ(pixels.w, 64);
    ASSERT_EQ(pixels.h, 48);
    // The bottom-right pixel must carry the exact opaque ARGB value written, so nothing was lost
    // or scaled.
    EXPECT_EQ(pixels.at(63, 47), 0xFF10A040u);

    const std::wstring held = dir.file(L"held.png");
    std::string png = writePng(held, 20, 10, 0xFF0000FF);
    picture = pictureFromFile(held);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(MoveFileW(held.c_str(), dir.file(L"moved.png").c_str())) << "renaming works at once too";

    std::string buffer = png;
    picture = pictureFromBytes(buffer.data(), buffer.size());
    // Zeroing and then releasing the buffer means any bitmap still reading from it would show
    // different pixels.
    std::fill(buffer.begin(), buffer.end(), '\0');
    buffer.clear();
    buffer.shrink_to_fit();
    ASSERT_TRUE(picture);
    EXPECT_EQ(bitmapPixels(picture.get()).at(19, 9), 0xFF0000FFu) << "nothing refers back to the bytes";
}

TEST_F(EditorTest, DamagedOrStrangePictureBytesGiveNoBitmapOrAFittingOne) {
    const std::string png = writePng(dir.file(L"good.png"), 40, 30, 0xFFFF8000);
    ASSERT_GT(png.size(), 60u);
    struct Case {
        const char *name;
        std::string bytes;
        bool decodes;
    };
    // "header without pixels" is 33 bytes: the 8-byte signature plus the 25-byte IHDR chunk (4
    // length, 4 type, 13 data, 4 CRC), with no image data.
    const Case cases[] = {
        {"empty", "", false},
        {"text", "This is a plain text file, not a picture.\r\n", false},
        {"signature only", png.substr(0, 8), false},
        {"header without pixels", png.substr(0, 33), false},
        {"zero width", pngClaiming(png, 0, 30), false},
        {"intact", png, true},
    };
    for (const Case &c : cases) {
        std::shared_ptr<Bitmap> b = pictureFromBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(static_cast<bool>(b), c.decodes) << c.name;
    }
    // A cut-off file or a header claiming a huge size: either no bitmap, or one of at most
    // MaxPicturePixels that keeps the shape it claims; never a crash.
    struct Claim {
        const char *name;
        std::string bytes;
        double aspect;
    };
    const Claim claims[] = {
        {"truncated", png.substr(0, png.size() - 20), 40.0 / 30.0},
        {"100000 x 100000", pngClaiming(png, 100000, 100000), 1.0},
        {"30000 x 20000", pngClaiming(png, 30000, 20000), 1.5},
        {"2^31-1 x 1", pngClaiming(png, 0x7FFFFFFF, 1), 0},
    };
    for (const Claim &c : claims) {
        std::shared_ptr<Bitmap> b = pictureFromBytes(c.bytes.data(), c.bytes.size());
        // Giving no bitmap is an accepted outcome here; only bitmaps that are returned are
        // checked.
        if (!b) continue;
        const double w = b->GetWidth(), h = b->GetHeight();
        // The area is computed in double so the product cannot overflow.
        EXPECT_LE(w * h, double(MaxPicturePixels)) << c.name;
        if (c.aspect > 0) {
            EXPECT_NEAR(w / h, c.aspect, 0.01) << c.name;
        }
    }
}

// 6000x3000 is 18 million pixels, so the picture must come back scaled to within 0.1% under
// MaxPicturePixels. It must keep its 2:1 shape and its colour.
TEST_F(EditorTest, VeryLargePicturesAreKeptScaledDown) {
    const std::wstring path = dir.file(L"wide.png");
    writePng(path, 6000, 3000, 0xFF204060); // 18 million pixels
    std::shared_ptr<Bitmap> b = pictureFromFile(path);
    ASSERT_TRUE(b);
    const double w = b->GetWidth(), h = b->GetHeight();
    EXPECT_LE(w * h, double(MaxPicturePixels));
    EXPECT_GT(w * h, double(MaxPicturePixels) * 0.999);
    EXPECT_NEAR(w / h, 2.0, 0.001);
    EXPECT_EQ(bitmapPixels(b.get()).rgb(static_cast<int>(w) / 2, static_cast<int>(h) / 2), RGB(0x20, 0x40, 0x60));
}

TEST_F(EditorTest, WholeFilesAreReadUpTo32MiB) {
    struct Case {
        const wchar_t *name;
        size_t size; // SIZE_MAX: no such file
        bool read;
    };
    const Case cases[] = {
        {L"missing.png", SIZE_MAX, false},
        {L"empty.png", 0, false},
        {L"one.png", 1, true},
        {L"full.png", MaxSavedImageBytes, true},
        {L"over.png", MaxSavedImageBytes + 1, false},
    };
    for (const Case &c : cases) {
        // SIZE_MAX marks the case where no file is written, so readWholeFile meets a missing file.
        if (c.size != SIZE_MAX) writeBytes(dir.file(c.name), std::string(c.size, 'x'));
        // The string starts non-empty so the check below shows that a failed read leaves it empty.
        std::string bytes = "left over";
        EXPECT_EQ(readWholeFile(dir.file(c.name), MaxSavedImageBytes, bytes), c.read) << c.name;
        EXPECT_EQ(bytes.size(), c.read ? c.size : 0u) << c.name;
    }
    // A file another program holds open without sharing cannot be read.
    const std::wstring locked = dir.file(L"locked.png");
    writeBytes(locked, "abc");
    // A share mode of 0 makes every other open of the file fail until this handle is closed.
    HANDLE h = CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string bytes;
    EXPECT_FALSE(readWholeFile(locked, MaxSavedImageBytes, bytes));
    CloseHandle(h);
    // Once the handle is closed, the same call must succeed and return the bytes.
    EXPECT_TRUE(readWholeFile(locked, MaxSavedImageBytes, bytes));
    EXPECT_EQ(bytes, "abc");
}

// ---- Placing and corners --------------------------------------------------------------------

static std::string show(const RECT &r) {
    // The rectangle is formatted as "left,top WxH" so a mismatch prints readably in the failure
    // message.
    std::ostringstream out;
    out << r.left << "," << r.top << " " << r.right - r.left << "x" << r.bottom - r.top;
    return out.str();
}

// The expectations keep a fitted picture within three quarters of the screen on each axis. For
// example, 4000x3000 scaled by 0.27 is 1080x810, where 810 is 0.75 of 1080. Centred at (960,540)
// that gives 420,135. A picture is shifted back on screen rather than cut, so centre 1915 gives
// 1820..1920. A width given alone changes only the width. On a 20x20 screen minFit gives 40x40 at
// 0,0. A 5x3 picture centred at (10,10) starts at 10-5/2 = 8 and 10-3/2 = 9.
TEST(PicturePlacement, InsertedPicturesFitTheScreenWithoutGrowing) {
    struct Case {
        const char *name;
        int bw, bh;
        POINT centre;
        int width, height, vw, vh, minFit;
        RECT expected;
    };
    const Case cases[] = {
        {"shrunk to 0.27", 4000, 3000, {960, 540}, 0, 0, 1920, 1080, 40, {420, 135, 1500, 945}},
        {"kept", 100, 50, {960, 540}, 0, 0, 1920, 1080, 40, {910, 515, 1010, 565}},
        {"moved off the right edge", 100, 50, {1915, 540}, 0, 0, 1920, 1080, 40, {1820, 515, 1920, 565}},
        {"moved off the top-left corner", 100, 50, {-50, 3}, 0, 0, 1920, 1080, 40, {0, 0, 100, 50}},
        {"requested size", 100, 50, {960, 540}, 300, 200, 1920, 1080, 40, {810, 440, 1110, 640}},
        {"requested width only", 100, 50, {960, 540}, 300, 0, 1920, 1080, 40, {810, 515, 1110, 565}},
        {"requested size still fitted", 100, 50, {960, 540}, 3000, 500, 1920, 1080, 40, {240, 420, 1680, 660}},
        {"thin line keeps one pixel", 1, 10000, {960, 540}, 0, 0, 1920, 1080, 40, {960, 135, 961, 945}},
        {"tiny screen uses the minimum", 100, 100, {10, 10}, 0, 0, 20, 20, 40, {0, 0, 40, 40}},
        {"odd sizes centre down", 5, 3, {10, 10}, 0, 0, 1920, 1080, 40, {8, 9, 13, 12}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show(pictureInsertRect(c.bw, c.bh, c.centre, c.width, c.height, c.vw, c.vh, c.minFit)),
                  show(c.expected))
            << c.name;
}

// Handles are numbered 1 top-left, 2 top-right, 3 bottom-right and 4 bottom-left, with 0 for none.
// At 96 dpi the reach is 10, so (90,90) hits and (89,100), 11 away, misses. At 144 dpi the reach
// is 15, so 86 hits and 84 misses. At 48 dpi it would be 5 but is raised to 8, so 108 hits and 109
// misses. On the 4x4 picture, (514,502) is 10 from the right edge and 14 from the left, so it
// gives 2. Indexes -1 and 2 (past the end) give 0.
TEST(PicturePlacement, CornersAreWithinTenPixelsOrEightAtLeast) {
    // uiDpi and pictures are globals, so both are restored at the end for the tests that follow.
    const int savedDpi = uiDpi;
    pictures = {{plainBitmap(10, 10, 0xFF000000), {100, 100, 300, 200}, 0},
                {plainBitmap(10, 10, 0xFF000000), {500, 500, 504, 504}, 0}};
    struct Case {
        int dpi, index;
        POINT p;
        int expected;
    };
    const Case cases[] = {
        {96, 0, {100, 100}, 1}, {96, 0, {90, 90}, 1},   {96, 0, {89, 100}, 0},   {96, 0, {310, 90}, 2},
        {96, 0, {300, 211}, 0}, {96, 0, {295, 205}, 3}, {96, 0, {110, 190}, 4},  {96, 0, {200, 150}, 0},
        {144, 0, {86, 115}, 1}, {144, 0, {84, 100}, 0}, {48, 0, {108, 92}, 1},   {48, 0, {109, 100}, 0},
        {96, 1, {502, 502}, 1}, {96, 1, {514, 502}, 2}, {96, -1, {100, 100}, 0}, {96, 2, {100, 100}, 0},
    };
    for (const Case &c : cases) {
        uiDpi = c.dpi;
        EXPECT_EQ(pictureResizeHandleAt(c.index, c.p), c.expected)
            << "dpi " << c.dpi << " picture " << c.index << " at " << c.p.x << "," << c.p.y;
    }
    EXPECT_EQ(pictureIndexAt({502, 502}), 1);
    EXPECT_EQ(pictureIndexAt({300, 200}), 0) << "edges included";
    EXPECT_EQ(pictureIndexAt({301, 200}), -1);
    pictures.push_back({plainBitmap(10, 10, 0xFF000000), {250, 150, 260, 160}, 0});
    // The picture at index 2 overlaps picture 0 at (255,155), and the later index wins.
    EXPECT_EQ(pictureIndexAt({255, 155}), 2) << "the later picture lies on top";
    pictures.clear();
    uiDpi = savedDpi;
}

// ---- In the editor --------------------------------------------------------------------------

// A picture of one colour placed through insertPicture, as the picker places it.
static void placePicture(int w, int h, ARGB colour, POINT centre, int64_t savedId = 0) {
    insertPicture(plainBitmap(w, h, colour), centre, savedId, 0, 0);
}

// The pointer is moved first, so the editor sets its cursor. The handle is compared with each
// shared system cursor, and nullptr is returned when none matches.
static LPCWSTR cursorAt(int x, int y) {
    move(x, y);
    HCURSOR shown = GetCursor();
    for (LPCWSTR id : {IDC_SIZENWSE, IDC_SIZENESW, IDC_SIZEALL, IDC_CROSS, IDC_SIZENS, IDC_SIZEWE})
        if (shown == LoadCursorW(nullptr, id)) return id;
    return nullptr;
}

// The picture spans 300,250..500,350. The cursor checks hit each corner's reach, its inside and
// the selection's own top-left corner at (50,50).
TEST_F(EditorTest, PicturesAreSelectedMovedAndResizedByPressesAndCursorsSayHow) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({50, 50}, {900, 700});
    ASSERT_TRUE(hasSelection);
    placePicture(200, 100, 0xFF00C864, {400, 300}); // 300,250 .. 500,350
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(tool, ToolImage);
    EXPECT_EQ(selectedPicture, 0);
    EXPECT_EQ(undoStack.size(), 1u);
    EXPECT_TRUE(undoStack.back().image) << "insertion is a full step";

    handleCaptureCommand(IdToolSelect);
    struct Where {
        POINT p;
        LPCWSTR cursor;
    };
    const Where cursors[] = {{{292, 243}, IDC_SIZENWSE}, {{505, 245}, IDC_SIZENESW}, {{500, 350}, IDC_SIZENWSE},
                             {{300, 358}, IDC_SIZENESW}, {{400, 300}, IDC_SIZEALL},  {{50, 50}, IDC_SIZENWSE}};
    for (const Where &w : cursors)
        EXPECT_EQ(cursorAt(w.p.x, w.p.y), w.cursor) << w.p.x << "," << w.p.y;

    // A move: nothing before the threshold, then one objects-only step; the picture stays on the screen.
    press(400, 300);
    ASSERT_EQ(dragMode, 8);
    // An offset of (4,3), 5 pixels in all, is still under the move threshold.
    move(404, 303);
    EXPECT_EQ(show(pictures[0].rect), "300,250 200x100");
    // An offset of (50,20) moves the picture from 300,250 to 350,270.
    move(450, 320);
    EXPECT_EQ(show(pictures[0].rect), "350,270 200x100");
    // The picture is clamped to 0,0, unlike shapes, which may leave the screen.
    move(-5000, -5000);
    release(-5000, -5000);
    EXPECT_EQ(show(pictures[0].rect), "0,0 200x100");
    EXPECT_EQ(dragMode, 0);
    EXPECT_EQ(undoStack.size(), 2u);
    EXPECT_FALSE(undoStack.back().image);

    // A press just outside the bottom-right corner resizes instead of starting a selection.
    press(208, 108);
    ASSERT_EQ(dragMode, 9);
    EXPECT_EQ(dragPictureHandle, 3);
    // An offset of (92,42) grows 200x100 to 292x142.
    move(300, 150);
    release(300, 150);
    EXPECT_EQ(show(pictures[0].rect), "0,0 292x142");
    EXPECT_EQ(undoStack.size(), 3u);

    // With the Image tool a press on a corner of the picture resizes it too.
    tool = ToolImage;
    // (10,10) is within 10 pixels of the top-left corner, giving handle 1.
    press(10, 10);
    EXPECT_EQ(dragMode, 9);
    EXPECT_EQ(dragPictureHandle, 1);
    release(10, 10);
    EXPECT_EQ(undoStack.size(), 3u) << "a click is no step";

    // The three undos go back through the resize, then the move, then the insertion.
    undoCapture();
    EXPECT_EQ(show(pictures[0].rect), "0,0 200x100");
    EXPECT_EQ(selectedPicture, -1);
    undoCapture();
    undoCapture();
    EXPECT_TRUE(pictures.empty()) << "the insertion is undone";
}

// The rectangle tool prepares a drag base that already holds the picture at 340,360..460,440.
// Moving it to 640,360..760,440 must show it at (700,400) and no longer at (350,400).
TEST_F(EditorTest, ADraggedPictureIsNotLeftInAnEarlierDragBase) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    placePicture(120, 80, 0xFFFA00FA, {400, 400}); // 340,360 .. 460,440
    handleCaptureCommand(IdToolRect);              // makes a drag base with the picture in it
    handleCaptureCommand(IdToolSelect);
    press(400, 400);
    move(700, 400);
    UpdateWindow(editorWnd);
    Pixels shown = screenPixels();
    // Subtracting the editor coordinates of the screen's origin turns editor points into screen
    // pixels for the checks below.
    const POINT origin = editorPoint({0, 0});
    EXPECT_EQ(shown.rgb(700 - origin.x, 400 - origin.y), RGB(250, 0, 250)) << "at its new place";
    EXPECT_NE(shown.rgb(350 - origin.x, 400 - origin.y), RGB(250, 0, 250)) << "not at its old place";
    release(700, 400);
}

// The selection starts at (100,100), so each crop pixel is its editor point minus 100. The
// file-based picture covers 125,130..175,170, and the yellow one 160,140..180,160 lies on top. The
// file is deleted and its bitmap released before flattening, so the crop must come from the
// picture's own copy.
TEST_F(EditorTest, TheCommitCarriesPicturesAndUndoStepsKeepTheirOwnCopies) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    dragMouse({100, 100}, {500, 400});
    const std::wstring path = dir.file(L"logo.png");
    writePng(path, 50, 40, 0xFF3050F0);
    std::shared_ptr<Bitmap> fromFile = pictureFromFile(path);
    ASSERT_TRUE(fromFile);
    insertPicture(fromFile, {150, 150}, 0, 0, 0); // 125,130 .. 175,170
    placePicture(20, 20, 0xFFFFFF00, {170, 150}); // 160,140 .. 180,160, on top
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    fromFile.reset();

    std::unique_ptr<Bitmap> crop = flattenSelection();
    ASSERT_TRUE(crop);
    Pixels out = bitmapPixels(crop.get());
    EXPECT_EQ(out.rgb(126 - 100, 131 - 100), RGB(0x30, 0x50, 0xF0));
    // (173,168) lies inside the first picture but below the yellow one, whose bottom is at 160.
    EXPECT_EQ(out.rgb(173 - 100, 168 - 100), RGB(0x30, 0x50, 0xF0));
    EXPECT_EQ(out.rgb(170 - 100, 150 - 100), RGB(255, 255, 0)) << "the later picture on top";
    EXPECT_NE(out.rgb(190 - 100, 180 - 100), RGB(0x30, 0x50, 0xF0)) << "nothing outside the pictures";

    // The second insertion's step holds its own copy of the first picture, which draws after the live
    // pictures are gone.
    ASSERT_EQ(undoStack.size(), 2u);
    ASSERT_EQ(undoStack.back().pictures.size(), 1u);
    EXPECT_NE(undoStack.back().pictures[0].bitmap, pictures[0].bitmap);
    // Clearing the live pictures before the undo means the restored picture can only come from the
    // undo step's own copy.
    pictures.clear();
    undoCapture();
    ASSERT_EQ(pictures.size(), 1u);
    crop = flattenSelection();
    ASSERT_TRUE(crop);
    out = bitmapPixels(crop.get());
    // With the second insertion undone, the overlap point shows the first picture's blue.
    EXPECT_EQ(out.rgb(170 - 100, 150 - 100), RGB(0x30, 0x50, 0xF0));
}

TEST_F(EditorTest, TheSelectedPictureIsFramedOnScreen) {
    capture(ModeRegion, nullptr, false);
    ASSERT_TRUE(editorWnd);
    const POINT o = editorPoint({0, 0});
    UpdateWindow(editorWnd);
    // The pixel is sampled before the picture is placed, to compare with after its undo.
    const COLORREF before = screenPixels().rgb(600 - o.x, 500 - o.y);
    placePicture(200, 100, 0xFF000000, {600, 500}); // 500,450 .. 700,550
    UpdateWindow(editorWnd);
    Pixels shown = screenPixels();
    // (501,451) lies one pixel inside the picture's top-left corner, where the white handle is
    // drawn.
    EXPECT_EQ(shown.rgb(501 - o.x, 451 - o.y), RGB(255, 255, 255)) << "the white corner handle";
    EXPECT_EQ(shown.rgb(600 - o.x, 500 - o.y), RGB(0, 0, 0)) << "the picture";
    undoCapture();
    UpdateWindow(editorWnd);
    EXPECT_EQ(screenPixels().rgb(600 - o.x, 500 - o.y), before) << "gone with its undo";
}
