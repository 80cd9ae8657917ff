// Pictures placed on a capture: decoding them into bitmaps of our own, placing, hit-testing and
// drawing them, and the file dialog that chooses one.
#pragma once
#include "core/common.h"
#include "core/gdiplus_include.h"
#include "capture/objects.h"

#include <cstdint>
#include <memory>
#include <string>

// The largest file the saved-picture library keeps (and reads back).
constexpr size_t MaxSavedImageBytes = 33554432;
// A decoded picture larger than this many pixels (64 MiB as 32-bit ARGB) is kept scaled down to it: every
// full undo step holds its own copy, and a picture is placed at most three quarters of a screen large.
constexpr int64_t MaxPicturePixels = 4096 * 4096;

// The picture in the bytes, decoded and copied into a 32-bit ARGB bitmap that holds no reference to
// the bytes or to any stream; null when they are not an image GDI+ can decode.
std::shared_ptr<Gdiplus::Bitmap> pictureFromBytes(const void *bytes, size_t size);
// The same from a file, which is closed again before this returns.
std::shared_ptr<Gdiplus::Bitmap> pictureFromFile(const std::wstring &path);
// The whole file as raw bytes: false when it cannot be opened, sized or read completely, is empty,
// or is longer than maxBytes.
bool readWholeFile(const std::wstring &path, size_t maxBytes, std::string &bytes);

// Where a bitmap of bw x bh goes when it is centred on centre: at the requested width and height (each
// below 1 meaning the bitmap's own), never enlarged, shrunk to fit three quarters of the vw x vh screen
// (but at least minFit), and kept on the screen.
RECT pictureInsertRect(int bw, int bh, POINT centre, int width, int height, int vw, int vh, int minFit);
// Places a new picture on the capture as one full undo step and selects it with the Image tool.
void insertPicture(std::shared_ptr<Gdiplus::Bitmap> bitmap, POINT centre, int64_t savedImageId, int width, int height);
// The topmost picture whose rectangle holds p (edges included), or -1.
int pictureIndexAt(POINT p);
// The corner of picture index within reach of p: 1 top-left, 2 top-right, 3 bottom-right,
// 4 bottom-left; 0 for none or an invalid index.
int pictureResizeHandleAt(int index, POINT p);
// After a resize: a picture from the library is placed at its new size next time.
void rememberSavedPictureSize(const PictureObject &picture);
void drawPictureObject(Gdiplus::Graphics &g, const PictureObject &picture);
// The dashed frame and corner handles of the selected picture.
void drawPictureSelection(Gdiplus::Graphics &g);
// The open-file dialog for images; false when it was cancelled.
bool chooseImageFile(HWND owner, std::wstring &path);
// The part of a path after its last backslash or slash, or the whole path without either.
std::wstring fileNameOnly(const std::wstring &path);
