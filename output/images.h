// Encoded image files (PNG, JPEG, lossless WebP) and the image on the clipboard.
#pragma once
#include "core/gdiplus_include.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The index of the first GDI+ encoder whose MIME type is exactly mime, storing its class id;
// -1 when there is none or the encoder list cannot be read.
int encoder(const wchar_t* mime, CLSID* clsid);

// Writes the bitmap as an OutputFormat; quality (1..100) is used by JPEG only. True when the whole
// file was written. The file is written beside the path, into a temporary file that this save creates
// new under a name of its own, and then takes its place whole, replacing a file of that name; a failed
// save leaves the path as it was and removes only its own temporary file.
bool saveImage(Gdiplus::Bitmap* image, const std::wstring& path, int format, int quality);

// The temporary file that a save of path writes first, for a tag of the save's own: beside path, in the
// same folder, as "<path>.<8 hex digits of the tag>.tmp" wherever that fits. Where it would not (a path
// near MAX_PATH, which a program without long-path awareness cannot open, or a name near the 255
// characters a file name may have), the end of the final name gives way to the suffix, and in a folder
// too deep even for that the name is the tag's last hex digits: the temporary path fits wherever the
// final path fits. Paths in the long form (\\?\) are held to the name's limit only.
constexpr size_t LongestPath = MAX_PATH - 1, LongestFileName = 255;
std::wstring temporaryPath(const std::wstring& path, uint32_t tag);

// What saveImage tells of a capture's own file.
struct SavedFile {
    std::wstring path; // where the file went
    // A PNG's bytes as they were written, read before the file took its name: another program may
    // rewrite the file as soon as it is there, so what is made of the file elsewhere is made of these.
    // Empty for the other formats, and when they could not be read back.
    std::string png;
};
// The path to try when the file could not take the one given; empty when there is none.
using NextFreePath = std::function<std::wstring(const std::wstring& taken)>;
// saveImage of a capture's own file. Without nextFree the file replaces one of that name. With it the
// file never replaces another: a path that is taken by the time the file is complete moves on to the
// one nextFree gives, and so on until one is free; when nextFree gives none the save fails.
bool saveImage(Gdiplus::Bitmap* image, const std::wstring& path, int format, int quality, const NextFreePath& nextFree,
               SavedFile& saved);

// Puts the bitmap on the clipboard, owned by mainWnd, as the registered "PNG" format and as CF_DIB.
// True when at least one of the two was accepted. png, when given, is the PNG that saveImage has just
// written of this very bitmap: the same encoder on the same pixels, so those bytes are the PNG part
// and the image is not encoded again. dib, when given, is clipboardDib of this very bitmap made
// beforehand; it belongs to the call from then on.
bool copyImage(Gdiplus::Bitmap* image, const std::string& png = {}, HGLOBAL dib = nullptr);
// The CF_DIB form of the bitmap in a movable block of its own; null when it cannot be made.
HGLOBAL clipboardDib(Gdiplus::Bitmap* image);

// ---- The CF_DIB form, without the clipboard ------------------------------------------------

// One colour channel of a pixel laid over white, rounded to the nearest whole value.
inline BYTE overWhite(BYTE channel, BYTE alpha) {
    return static_cast<BYTE>((channel * alpha + 255 * (255 - alpha) + 127) / 255);
}
// Bytes of a BITMAPINFOHEADER and its 24-bit rows for the size; 0 when no DIB can be made for it.
size_t dibBytes(int width, int height);
// Writes the header and the bottom-up rows (each pixel over white) into out, which holds dibBytes.
// False when the bitmap cannot be read.
bool writeDib(Gdiplus::Bitmap* image, BYTE* out);
