#include "output/images.h"

#include "core/guards.h"
#include "core/helpers.h"

#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

// ---- Encoders -------------------------------------------------------------------------------

int encoder(const wchar_t* mime, CLSID* clsid) {
    UINT count = 0, bytes = 0;
    if (!mime || Gdiplus::GetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || count == 0 || bytes == 0) return -1;
    std::vector<BYTE> buffer(bytes);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    if (Gdiplus::GetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return -1;
    for (UINT i = 0; i < count; ++i) {
        if (codecs[i].MimeType && wcscmp(codecs[i].MimeType, mime) == 0) {
            if (clsid) *clsid = codecs[i].Clsid;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- Files ----------------------------------------------------------------------------------

// The bitmap as packed rows of B, G, R, A bytes, top row first; empty when it cannot be read.
static std::vector<uint8_t> packedBgra(Gdiplus::Bitmap* image, UINT width, UINT height) {
    // Allocated before the lock: a capture too large for the memory left must not stay locked.
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> pixels(row * height);
    Gdiplus::Rect whole(0, 0, static_cast<INT>(width), static_cast<INT>(height));
    Gdiplus::BitmapData data{};
    if (image->LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok) return {};
    const auto* source = static_cast<const uint8_t*>(data.Scan0);
    if (data.Stride == static_cast<INT>(row)) {
        memcpy(pixels.data(), source, pixels.size());
    } else {
        for (UINT y = 0; y < height; ++y)
            memcpy(&pixels[y * row], source + static_cast<ptrdiff_t>(y) * data.Stride, row);
    }
    image->UnlockBits(&data);
    return pixels;
}

// Writes a lossless WebP through the open file.
static bool writeWebp(Gdiplus::Bitmap* image, HANDLE file) {
    UINT width = image->GetWidth(), height = image->GetHeight();
    if (width == 0 || height == 0 || width > INT_MAX / 4) return false;
    std::vector<uint8_t> pixels = packedBgra(image, width, height);
    if (pixels.empty()) return false;
    uint8_t* encoded = nullptr;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    size_t size = WebPEncodeLosslessBGRA(pixels.data(), w, h, w * 4, &encoded);
    bool ok = size != 0 && size <= MAXDWORD;
    DWORD written = 0;
    ok = ok && WriteFile(file, encoded, static_cast<DWORD>(size), &written, nullptr) && written == size;
    WebPFree(encoded);
    return ok;
}

// Writes a PNG or a JPEG through GDI+, which opens the file by its name.
static bool writeGdiplus(Gdiplus::Bitmap* image, const std::wstring& path, int format, int quality) {
    CLSID clsid;
    if (format == FormatJpeg) {
        if (encoder(L"image/jpeg", &clsid) < 0) return false;
        ULONG value = static_cast<ULONG>(quality < 1 ? 1 : quality > 100 ? 100 : quality);
        Gdiplus::EncoderParameters params{};
        params.Count = 1;
        params.Parameter[0].Guid = Gdiplus::EncoderQuality;
        params.Parameter[0].Type = Gdiplus::EncoderParameterValueTypeLong;
        params.Parameter[0].NumberOfValues = 1;
        params.Parameter[0].Value = &value;
        return image->Save(path.c_str(), &clsid, &params) == Gdiplus::Ok;
    }
    if (encoder(L"image/png", &clsid) < 0) return false;
    return image->Save(path.c_str(), &clsid, nullptr) == Gdiplus::Ok;
}

std::wstring temporaryPath(const std::wstring& path, uint32_t tag) {
    wchar_t hex[9];
    swprintf(hex, 9, L"%08x", static_cast<unsigned>(tag));
    const std::wstring suffix = std::wstring(L".") + hex + L".tmp";
    const size_t start = path.find_last_of(L"\\/:") + 1; // npos + 1 is 0: a bare name
    const size_t name = path.size() - start;
    // The room for the temporary name: a file name of at most 255 characters, and without the long-path
    // form a whole path of fewer than MAX_PATH, the limit of a program that declares no long-path
    // awareness. At least one character, so that a path that cannot fit anyway still gets a name.
    size_t room = LongestFileName;
    if (path.rfind(L"\\\\?\\", 0) != 0) room = std::min(room, LongestPath > start ? LongestPath - start : 1);
    if (name + suffix.size() <= room) return path + suffix;
    // Near the limit the final name gives up its end to the suffix; in a folder too deep even for the
    // suffix the name is the tag's last digits alone, those that change from one save to the next.
    if (room >= suffix.size()) {
        size_t keep = start + room - suffix.size();
        if (keep > start && IS_HIGH_SURROGATE(path[keep - 1])) --keep; // never half a character
        return path.substr(0, keep) + suffix;
    }
    return path.substr(0, start) + (hex + 8 - std::min<size_t>(room, 8));
}

// A temporary file of this save's own beside path, created new so that no other file is ever opened or
// overwritten: another save of the same name, in this or another process or on another PC writing to a
// shared folder, or an unrelated file of such a name. A name that is taken moves on to another. The file
// is returned open for writing, with nobody else allowed in, and its name in temp; temp is set only
// for a file this call created.
static HANDLE newTemporaryFile(const std::wstring& path, std::wstring& temp) {
    static std::atomic<uint32_t> next{static_cast<uint32_t>(GetTickCount64()) ^ (GetCurrentProcessId() << 16)};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = temporaryPath(path, next++);
        // A shortened name could be the final one itself, which is no temporary file.
        if (CompareStringOrdinal(name.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) continue;
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            temp = std::move(name);
            return file;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Writes the image as the format into the temporary file made for it, and closes the file. WebP goes
// through the open file; GDI+ writes only to a file it opens itself, so for PNG and JPEG the file is
// closed first and keeps its name meanwhile.
static bool writeImage(Gdiplus::Bitmap* image, CloseHandleOnExit& file, const std::wstring& temp, int format,
                       int quality) {
    bool ok = format != FormatWebp || writeWebp(image, file.h);
    ok = CloseHandle(std::exchange(file.h, nullptr)) && ok;
    return ok && (format == FormatWebp || writeGdiplus(image, temp, format, quality));
}

// The file's bytes, or empty when it cannot be read whole. Nobody may write it while it is read.
static std::string fileBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    CloseHandleOnExit closed{file};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFFF) return {};
    std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size())
        return {};
    return bytes;
}

// The one way every file is saved; saved, when given, is told what became of a capture's own file.
static bool save(Gdiplus::Bitmap* image, const std::wstring& path, int format, int quality,
                 const NextFreePath& nextFree, SavedFile* saved) {
    if (!image) return false;
    // The encoders truncate their file first: a failure partway (a full disk, an image the format cannot
    // hold) would destroy a file saved over. They write beside it instead, and the complete file takes its
    // place. Only this save's own temporary file is ever removed, once it is closed.
    std::wstring temp;
    OnExit removeTemp([&] {
        if (!temp.empty()) DeleteFileW(temp.c_str());
    });
    CloseHandleOnExit file{newTemporaryFile(path, temp)};
    if (file.h == INVALID_HANDLE_VALUE) return false;
    if (!writeImage(image, file, temp, format, quality)) return false;
    std::string png;
    if (saved && format == FormatPng) png = fileBytes(temp);
    // Without a next name the file replaces one of its name. With one the last step never replaces: the
    // name was free when it was chosen, but another program, or another PC writing to a shared folder, may
    // have taken it while the file was encoded.
    const DWORD flags = (nextFree ? 0 : MOVEFILE_REPLACE_EXISTING) | MOVEFILE_WRITE_THROUGH;
    std::wstring target = path;
    while (!MoveFileExW(temp.c_str(), target.c_str(), flags)) {
        const DWORD code = GetLastError();
        if (!nextFree || (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)) return false;
        target = nextFree(target);
        if (target.empty()) return false;
    }
    removeTemp.dismiss();
    if (saved) *saved = {std::move(target), std::move(png)};
    return true;
}

bool saveImage(Gdiplus::Bitmap* image, const std::wstring& path, int format, int quality) {
    return save(image, path, format, quality, nullptr, nullptr);
}

bool saveImage(Gdiplus::Bitmap* image, const std::wstring& path, int format, int quality, const NextFreePath& nextFree,
               SavedFile& saved) {
    saved = {};
    return save(image, path, format, quality, nextFree, &saved);
}

// ---- Clipboard ------------------------------------------------------------------------------

size_t dibBytes(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const unsigned long long stride = (static_cast<unsigned long long>(width) * 3 + 3) & ~3ull;
    const unsigned long long image = stride * static_cast<unsigned long long>(height);
    if (image > 0xFFFFFFFFull - sizeof(BITMAPINFOHEADER)) return 0;
    return sizeof(BITMAPINFOHEADER) + static_cast<size_t>(image);
}

bool writeDib(Gdiplus::Bitmap* image, BYTE* out) {
    const int width = static_cast<int>(image->GetWidth()), height = static_cast<int>(image->GetHeight());
    const size_t total = dibBytes(width, height);
    if (total == 0) return false;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height; // positive: the rows run bottom-up
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(total - sizeof header);

    Gdiplus::Rect whole(0, 0, width, height);
    Gdiplus::BitmapData data{};
    if (image->LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok) return false;
    memcpy(out, &header, sizeof header);
    BYTE* rows = out + sizeof header;
    for (int y = 0; y < height; ++y) {
        const BYTE* source = static_cast<const BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
        BYTE* target = rows + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x, source += 4, target += 3) {
            const BYTE alpha = source[3];
            if (alpha == 255) {
                // An opaque pixel over white is itself; a capture is opaque throughout.
                target[0] = source[0];
                target[1] = source[1];
                target[2] = source[2];
                continue;
            }
            target[0] = overWhite(source[0], alpha);
            target[1] = overWhite(source[1], alpha);
            target[2] = overWhite(source[2], alpha);
        }
        // The padding that makes each row a multiple of four bytes is zero rather than left over.
        memset(target, 0, stride - static_cast<size_t>(width) * 3);
    }
    image->UnlockBits(&data);
    return true;
}

// The bytes in a movable block of their own, or null.
static HGLOBAL bytesBlock(const std::string& bytes) {
    if (bytes.empty()) return nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void* target = block ? GlobalLock(block) : nullptr;
    if (!target) {
        if (block) GlobalFree(block);
        return nullptr;
    }
    memcpy(target, bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

// The PNG file's bytes in a movable block of their own, or null.
static HGLOBAL pngPart(Gdiplus::Bitmap* image) {
    CLSID clsid;
    if (encoder(L"image/png", &clsid) < 0) return nullptr;
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) || !stream) return nullptr;
    HGLOBAL part = nullptr;
    STATSTG stat{};
    HGLOBAL streamBlock = nullptr;
    if (image->Save(stream, &clsid, nullptr) == Gdiplus::Ok && SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) &&
        stat.cbSize.QuadPart > 0 && stat.cbSize.QuadPart <= SIZE_MAX &&
        SUCCEEDED(GetHGlobalFromStream(stream, &streamBlock))) {
        const size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
        part = GlobalAlloc(GMEM_MOVEABLE, size);
        void* target = part ? GlobalLock(part) : nullptr;
        void* source = target ? GlobalLock(streamBlock) : nullptr;
        if (source) {
            memcpy(target, source, size);
            GlobalUnlock(streamBlock);
        }
        if (target) GlobalUnlock(part);
        if (!source && part) {
            GlobalFree(part);
            part = nullptr;
        }
    }
    stream->Release();
    return part;
}

HGLOBAL clipboardDib(Gdiplus::Bitmap* image) {
    if (!image) return nullptr;
    const size_t bytes = dibBytes(static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()));
    if (bytes == 0) return nullptr;
    HGLOBAL part = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!part) return nullptr;
    bool ok = false;
    if (auto* out = static_cast<BYTE*>(GlobalLock(part))) {
        ok = writeDib(image, out);
        GlobalUnlock(part);
    }
    if (!ok) {
        GlobalFree(part);
        return nullptr;
    }
    return part;
}

static void freePart(HGLOBAL& part) {
    if (part) GlobalFree(part);
    part = nullptr;
}

bool copyImage(Gdiplus::Bitmap* image, const std::string& pngBytes, HGLOBAL dib) {
    if (!image) {
        freePart(dib);
        return false;
    }
    HGLOBAL png = bytesBlock(pngBytes);
    if (!png) png = pngPart(image);
    if (!dib) dib = clipboardDib(image);
    if (!png && !dib) return false;

    const bool opened = openClipboardForCopy();
    if (!opened || !EmptyClipboard()) {
        freePart(png);
        freePart(dib);
        if (opened) CloseClipboard();
        return false;
    }
    bool set = false;
    UINT pngFormat = RegisterClipboardFormatW(L"PNG");
    if (pngFormat && png && SetClipboardData(pngFormat, png)) {
        png = nullptr; // the clipboard owns it now
        set = true;
    }
    freePart(png);
    if (dib && SetClipboardData(CF_DIB, dib)) {
        dib = nullptr;
        set = true;
    }
    freePart(dib);
    CloseClipboard();
    return set;
}
