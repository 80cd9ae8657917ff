// Pictures placed on a capture. GDI+ may go back to the stream or file a bitmap was decoded from for
// as long as that bitmap lives, so every picture is copied into a bitmap of its own at once: undo steps
// can then keep it as long as they like, and the user's file is never held open.
#include "capture/pictures.h"

#include "core/guards.h"
#include "core/helpers.h"
#include "capture/editor.h"
#include "history/database.h"
#include "history/savedimages.h"

#include <commdlg.h>
#include <shlwapi.h>

#include <algorithm>
#include <cmath>

using namespace Gdiplus;

// ---- Decoding -------------------------------------------------------------------------------

namespace {
// Releases a COM interface when the scope ends.
struct ReleaseOnExit {
    IUnknown *p;
    ~ReleaseOnExit() {
        if (p) p->Release();
    }
};
} // namespace

// The size a decoded picture is kept at: its own, or scaled down to MaxPicturePixels.
static void ownedSize(int w, int h, int &ow, int &oh) {
    ow = w;
    oh = h;
    // The pixel count is taken in double, so a huge width times height cannot overflow int before
    // the comparison.
    const double pixels = double(w) * double(h);
    if (pixels <= double(MaxPicturePixels)) return;
    // One factor for both sides keeps the aspect ratio. For example, 8192 x 4096 is 33,554,432
    // pixels, so scale = sqrt(0.5) ≈ 0.7071. That gives 5792 x 2896, and truncating keeps the
    // product under the limit.
    const double scale = std::sqrt(double(MaxPicturePixels) / pixels);
    ow = std::max(1, static_cast<int>(w * scale));
    oh = std::max(1, static_cast<int>(h * scale));
}

// Decodes the stream and draws it into a new 32-bit ARGB bitmap, shrunk by ownedSize when needed.
// Only the copy is returned; the decoded bitmap is destroyed here, so nothing handed out refers to
// the stream. Any failing step gives null.
static std::shared_ptr<Bitmap> ownedCopy(IStream *stream) {
    std::unique_ptr<Bitmap> decoded(Bitmap::FromStream(stream));
    if (!decoded || decoded->GetLastStatus() != Ok) return nullptr;
    const int w = static_cast<int>(decoded->GetWidth()), h = static_cast<int>(decoded->GetHeight());
    if (w < 1 || h < 1) return nullptr;
    int ow = 0, oh = 0;
    ownedSize(w, h, ow, oh);
    auto copy = std::make_shared<Bitmap>(ow, oh, PixelFormat32bppARGB);
    if (copy->GetLastStatus() != Ok) return nullptr;
    Graphics g(copy.get());
    if (g.GetLastStatus() != Ok) return nullptr;
    // SourceCopy writes the source's alpha as it is instead of blending it onto the new bitmap.
    // NearestNeighbor at 1:1 keeps the copy pixel-exact; bicubic is used only when shrinking.
    g.SetCompositingMode(CompositingModeSourceCopy);
    g.SetPixelOffsetMode(PixelOffsetModeHalf);
    g.SetInterpolationMode(ow == w && oh == h ? InterpolationModeNearestNeighbor : InterpolationModeHighQualityBicubic);
    // A damaged file often decodes its header and fails only here, when the pixels are needed.
    if (g.DrawImage(decoded.get(), Rect(0, 0, ow, oh), 0, 0, w, h, UnitPixel) != Ok) return nullptr;
    // Waits until the drawing is finished before the copy is returned.
    g.Flush(FlushIntentionSync);
    return copy;
}

std::shared_ptr<Bitmap> pictureFromBytes(const void *bytes, size_t size) {
    // SHCreateMemStream takes a UINT size, so larger buffers are refused rather than truncated.
    // Null or empty input gives null too.
    if (!bytes || size == 0 || size > UINT_MAX) return nullptr;
    IStream *stream = SHCreateMemStream(static_cast<const BYTE *>(bytes), static_cast<UINT>(size));
    if (!stream) return nullptr;
    // The guard outlives the call to ownedCopy, so the stream is released only after the decoded
    // bitmap inside it is gone.
    ReleaseOnExit release{stream};
    return ownedCopy(stream);
}

std::shared_ptr<Bitmap> pictureFromFile(const std::wstring &path) {
    IStream *stream = nullptr;
    // Opened read-only without denying other programs any access. fCreate is FALSE, so a missing
    // file fails here and gives null.
    if (FAILED(SHCreateStreamOnFileEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                      nullptr, &stream)) ||
        !stream)
        return nullptr;
    ReleaseOnExit release{stream};
    return ownedCopy(stream);
}

bool readWholeFile(const std::wstring &path, size_t maxBytes, std::string &bytes) {
    bytes.clear();
    // The sharing flags let other programs keep writing, renaming or deleting the file while it is
    // read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandleOnExit close{file};
    LARGE_INTEGER size{};
    // Empty files and files over maxBytes are refused before any memory is allocated.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || static_cast<uint64_t>(size.QuadPart) > maxBytes)
        return false;
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 MiB is read per call, so each chunk fits a DWORD. A 3.5 MiB file takes four
        // reads: 1, 1, 1 and 0.5 MiB.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20)), got = 0;
        // A read of 0 bytes before the expected size means the file shrank. The buffer is cleared
        // so the caller never sees a partial file.
        if (!ReadFile(file, bytes.data() + done, chunk, &got, nullptr) || got == 0) {
            bytes.clear();
            return false;
        }
        done += got;
    }
    return true;
}

// ---- Placing --------------------------------------------------------------------------------

RECT pictureInsertRect(int bw, int bh, POINT centre, int width, int height, int vw, int vh, int minFit) {
    int w = width >= 1 ? width : bw, h = height >= 1 ? height : bh;
    // Example: a 1920 x 1080 view gives limits of 1440 and 810. A 3000 x 1000 bitmap gets scale =
    // min(0.81, 0.48) = 0.48, so it becomes 1440 x 480.
    const double scale = std::min(double(std::max(vh * 3 / 4, minFit)) / std::max(h, 1),
                                  double(std::max(vw * 3 / 4, minFit)) / std::max(w, 1));
    if (scale < 1) {
        w = static_cast<int>(w * scale);
        h = static_cast<int>(h * scale);
    }
    w = std::max(1, w);
    h = std::max(1, h);
    // With the example above centred on (100, 100), x = clamp(-620, 0, 480) = 0. When minFit makes
    // the picture wider than the view, the upper bound 0 pins it to the left edge.
    const int x = std::clamp(static_cast<int>(centre.x) - w / 2, 0, std::max(0, vw - w));
    const int y = std::clamp(static_cast<int>(centre.y) - h / 2, 0, std::max(0, vh - h));
    return {x, y, x + w, y + h};
}

void insertPicture(std::shared_ptr<Bitmap> bitmap, POINT centre, int64_t savedImageId, int width, int height) {
    if (!bitmap || !image) return;
    const int bw = static_cast<int>(bitmap->GetWidth()), bh = static_cast<int>(bitmap->GetHeight());
    if (bw < 1 || bh < 1) return;
    RECT r = pictureInsertRect(bw, bh, centre, width, height, vw, vh, S(40));
    // The snapshot is taken before the picture is added, so undoing returns to the scene without
    // it.
    pushUndoSnapshot();
    pictures.push_back({std::move(bitmap), r, savedImageId});
    tool = ToolImage;
    // The new picture is last in the list, which pictureIndexAt treats as the topmost.
    selectedPicture = static_cast<int>(pictures.size()) - 1;
    // The drag base holds the old scene without this picture.
    releaseDragBase();
    if (editorWnd) InvalidateRect(editorWnd, nullptr, FALSE);
    // The toolbar is erased and repainted because the active tool changed to ToolImage.
    if (toolbarWnd) InvalidateRect(toolbarWnd, nullptr, TRUE);
}

// ---- Hit tests ------------------------------------------------------------------------------

int pictureIndexAt(POINT p) {
    // Walks from the end, so where pictures overlap the later one is hit.
    for (int i = static_cast<int>(pictures.size()) - 1; i >= 0; --i) {
        const RECT &r = pictures[i].rect;
        if (p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom) return i;
    }
    return -1;
}

int pictureResizeHandleAt(int index, POINT p) {
    if (index < 0 || static_cast<size_t>(index) >= pictures.size()) return 0;
    const RECT &r = pictures[index].rect;
    const int reach = std::max(8, S(10));
    const POINT corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    // Corners are tried in handle order. On a picture narrower than twice the reach, a point near
    // both top corners gets 1, not 2.
    for (int i = 0; i < 4; ++i)
        if (std::abs(p.x - corners[i].x) <= reach && std::abs(p.y - corners[i].y) <= reach) return i + 1;
    return 0;
}

void rememberSavedPictureSize(const PictureObject &picture) {
    // Ids below 1 mark pictures not taken from the library; nothing is stored for them, and
    // nothing is stored without a database.
    if (picture.savedImageId < 1 || !historyDb) return;
    const RECT &r = picture.rect;
    storeSavedImageSize(picture.savedImageId, std::max<int>(1, r.right - r.left), std::max<int>(1, r.bottom - r.top));
}

// ---- Drawing --------------------------------------------------------------------------------

void drawPictureObject(Graphics &g, const PictureObject &picture) {
    if (!picture.bitmap) return;
    const RECT &r = picture.rect;
    // The bitmap is stretched to the picture's current rectangle, at least 1 pixel on each side.
    g.DrawImage(picture.bitmap.get(),
                Rect(r.left, r.top, std::max<int>(1, r.right - r.left), std::max<int>(1, r.bottom - r.top)));
}

void drawPictureSelection(Graphics &g) {
    // An index of -1 or one past the list draws nothing.
    if (selectedPicture < 0 || static_cast<size_t>(selectedPicture) >= pictures.size()) return;
    const PictureObject &picture = pictures[selectedPicture];
    if (!picture.bitmap) return;
    const RECT &r = picture.rect;
    const Color blue(0xFF2D91FF);
    Pen dash(blue, 1.5f);
    dash.SetDashStyle(DashStyleDash);
    g.DrawRectangle(&dash, Rect(r.left, r.top, std::max<int>(1, r.right - r.left), std::max<int>(1, r.bottom - r.top)));
    // Each handle is at least 8 pixels square and centred on its corner, so half of it lies
    // outside the picture.
    const int side = std::max(8, S(8));
    Pen outline(blue, 1.5f);
    SolidBrush white(Color(255, 255, 255, 255));
    for (POINT c : {POINT{r.left, r.top}, POINT{r.right, r.top}, POINT{r.right, r.bottom}, POINT{r.left, r.bottom}}) {
        Rect handle(c.x - side / 2, c.y - side / 2, side, side);
        g.FillRectangle(&white, handle);
        g.DrawRectangle(&outline, handle);
    }
}

// ---- Files ----------------------------------------------------------------------------------

bool chooseImageFile(HWND owner, std::wstring &path) {
    // A chosen path longer than this buffer makes GetOpenFileNameW fail, which is reported as
    // false just like a cancel.
    wchar_t buffer[260] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    // Pairs of display name and pattern list, each ending in a null, with an extra null closing
    // the whole filter.
    ofn.lpstrFilter = L"Images (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.tif;*.tiff)\0*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.tif;"
                      L"*.tiff\0All files (*.*)\0*.*\0";
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = 260;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&ofn)) return false;
    path = buffer;
    return true;
}

std::wstring fileNameOnly(const std::wstring &path) { return fileNameOf(path); }
