#include "history/history_fixture.h"

#include "core/helpers.h"
#include "output/images.h"

#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

// Opaque colours everywhere but the first row, which holds every alpha value from 0 to 255.
static ARGB pattern(int x, int y) {
    if (y == 0) return (static_cast<ARGB>(x) << 24) | 0x00336699u;
    return 0xFF000000u | (static_cast<ARGB>((x * 7 + y) & 0xFF) << 16) | (static_cast<ARGB>((y * 5) & 0xFF) << 8) |
           static_cast<ARGB>((x ^ y) & 0xFF);
}

static std::vector<ARGB> decodeWebp(const std::string& bytes, int& width, int& height) {
    uint8_t* out = WebPDecodeBGRA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height);
    std::vector<ARGB> pixels;
    if (!out) return pixels;
    pixels.resize(static_cast<size_t>(width) * height);
    memcpy(pixels.data(), out, pixels.size() * 4); // B, G, R, A bytes are one little-endian ARGB
    WebPFree(out);
    return pixels;
}

// WebP's lossless mode may change the colour under a fully transparent pixel; only its alpha counts.
static void expectSamePixels(const std::vector<ARGB>& got, const std::vector<ARGB>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        bool same = (want[i] >> 24) == 0 ? (got[i] >> 24) == 0 : got[i] == want[i];
        wrong += !same;
    }
    EXPECT_EQ(wrong, 0u) << what;
}

// The JPEG that GDI+ itself writes for the image at the quality, without the program in between.
static std::string rawJpeg(Gdiplus::Bitmap& image, const std::wstring& path, ULONG quality) {
    CLSID clsid{};
    if (encoder(L"image/jpeg", &clsid) < 0) return {};
    Gdiplus::EncoderParameters params{};
    params.Count = 1;
    params.Parameter[0].Guid = Gdiplus::EncoderQuality;
    params.Parameter[0].Type = Gdiplus::EncoderParameterValueTypeLong;
    params.Parameter[0].NumberOfValues = 1;
    params.Parameter[0].Value = &quality;
    return image.Save(path.c_str(), &clsid, &params) == Gdiplus::Ok ? readBytes(path) : std::string();
}

// A save of each format that succeeds, and of the two formats that fail partway: wide is more than JPEG
// and WebP can hold.
struct SaveCase {
    const char* what;
    Gdiplus::Bitmap* image;
    int format;
    bool saved;
};
static std::vector<SaveCase> everySave(Gdiplus::Bitmap* image, Gdiplus::Bitmap* wide) {
    return {{"PNG", image, FormatPng, true},
            {"JPEG", image, FormatJpeg, true},
            {"WebP", image, FormatWebp, true},
            {"JPEG that fails", wide, FormatJpeg, false},
            {"WebP that fails", wide, FormatWebp, false}};
}

// The file at path reads back as an image 64 pixels wide (and 40 high, for WebP) in the format.
static void expectSaved(const std::wstring& path, int format) {
    if (format == FormatWebp) {
        int width = 0, height = 0;
        EXPECT_EQ(decodeWebp(readBytes(path), width, height).size(), 64u * 40u);
        return;
    }
    Gdiplus::Bitmap back(path.c_str());
    EXPECT_EQ(back.GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(back.GetWidth(), 64u);
}

// The names that files take in a folder while the object lives (created, or renamed from or to), as the
// folder's change notifications tell them.
class NamesTaken {
public:
    explicit NamesTaken(const std::wstring& folder) {
        folder_ =
            CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (folder_ != INVALID_HANDLE_VALUE && event_) read();
    }
    ~NamesTaken() {
        if (pending_ && CancelIoEx(folder_, &overlapped_)) {
            DWORD bytes = 0;
            GetOverlappedResult(folder_, &overlapped_, &bytes, TRUE);
        }
        if (folder_ != INVALID_HANDLE_VALUE) CloseHandle(folder_);
        if (event_) CloseHandle(event_);
    }
    NamesTaken(const NamesTaken&) = delete;
    NamesTaken& operator=(const NamesTaken&) = delete;
    // Whether the folder is watched.
    bool ok() const { return pending_; }
    // Every name told once the notifications have stopped for a while; false when some were lost.
    bool names(std::vector<std::wstring>& out) {
        while (pending_ && WaitForSingleObject(event_, 500) == WAIT_OBJECT_0) {
            DWORD bytes = 0;
            pending_ = false;
            if (!GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE) || bytes == 0) return false;
            for (size_t at = 0;;) {
                const auto* told = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
                if (told->Action != FILE_ACTION_REMOVED)
                    names_.emplace_back(told->FileName, told->FileNameLength / sizeof(wchar_t));
                if (told->NextEntryOffset == 0) break;
                at += told->NextEntryOffset;
            }
            read();
        }
        out = names_;
        return true;
    }

private:
    void read() {
        ResetEvent(event_);
        overlapped_ = {};
        overlapped_.hEvent = event_;
        pending_ = ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                                         &overlapped_, nullptr) != FALSE;
    }
    HANDLE folder_ = INVALID_HANDLE_VALUE, event_ = nullptr;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    alignas(DWORD) BYTE buffer_[64 * 1024];
    std::vector<std::wstring> names_;
};

TEST(Encoder, FindsExactMimeTypesOnly) {
    CLSID png{}, jpeg{};
    EXPECT_GE(encoder(L"image/png", &png), 0);
    EXPECT_GE(encoder(L"image/jpeg", &jpeg), 0);
    EXPECT_NE(png, jpeg);
    CLSID untouched{};
    EXPECT_EQ(encoder(L"image/PNG", &untouched), -1);
    EXPECT_EQ(encoder(L"image/png ", &untouched), -1);
    EXPECT_EQ(encoder(L"image/webp-nope", &untouched), -1);
    EXPECT_EQ(untouched, CLSID{});
}

TEST(SaveImage, EachFormatReadsBackTheBitmap) {
    TempDir dir;
    auto image = makeBitmap(256, 40, pattern);
    const std::vector<ARGB> want = pixelsOf(*image);

    ASSERT_TRUE(saveImage(image.get(), dir.file(L"a.png"), FormatPng, 1));
    EXPECT_EQ(readBytes(dir.file(L"a.png")).substr(0, 8), "\x89PNG\r\n\x1A\n");
    Gdiplus::Bitmap png(dir.file(L"a.png").c_str());
    expectSamePixels(pixelsOf(png), want, "PNG");

    ASSERT_TRUE(saveImage(image.get(), dir.file(L"a.webp"), FormatWebp, 1));
    ASSERT_TRUE(saveImage(image.get(), dir.file(L"b.webp"), FormatWebp, 100));
    const std::string webp = readBytes(dir.file(L"a.webp"));
    EXPECT_EQ(webp.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.substr(8, 8), "WEBPVP8L") << "the lossless bitstream";
    EXPECT_TRUE(webp == readBytes(dir.file(L"b.webp"))) << "quality is not used";
    int w = 0, h = 0;
    expectSamePixels(decodeWebp(webp, w, h), want, "WebP");
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 40);

    ASSERT_TRUE(saveImage(image.get(), dir.file(L"best.jpg"), FormatJpeg, 100));
    ASSERT_TRUE(saveImage(image.get(), dir.file(L"worst.jpg"), FormatJpeg, 5));
    EXPECT_EQ(readBytes(dir.file(L"best.jpg")).substr(0, 2), "\xFF\xD8");
    // Windows' encoder honours EncoderQuality; Wine's GDI+ ignores it and writes one fixed quality. Asked
    // directly, GDI+ tells which of the two this is: only where its own files differ can the program's.
    const std::string bestBytes = readBytes(dir.file(L"best.jpg")), worstBytes = readBytes(dir.file(L"worst.jpg"));
    EXPECT_LE(worstBytes.size(), bestBytes.size());
    const std::string rawBest = rawJpeg(*image, dir.file(L"raw best.jpg"), 100);
    const std::string rawWorst = rawJpeg(*image, dir.file(L"raw worst.jpg"), 5);
    ASSERT_FALSE(rawBest.empty() || rawWorst.empty()) << "GDI+ writes JPEG files";
    if (rawBest != rawWorst) {
        EXPECT_FALSE(bestBytes == worstBytes) << "the quality reaches the encoder";
        EXPECT_LT(worstBytes.size(), bestBytes.size());
    } else {
        RecordProperty("jpeg_quality", "not observable: this GDI+ writes the same JPEG for quality 5 and 100");
        std::printf("note: the JPEG quality cannot be observed here; this GDI+ ignores it\n");
    }
    Gdiplus::Bitmap jpeg(dir.file(L"best.jpg").c_str());
    std::vector<ARGB> got = pixelsOf(jpeg);
    ASSERT_EQ(got.size(), want.size());
    double error = 0;
    for (size_t i = 256; i < got.size(); ++i) // the opaque rows; JPEG has no alpha
        for (int shift : {0, 8, 16}) error += std::abs(int((got[i] >> shift) & 0xFF) - int((want[i] >> shift) & 0xFF));
    EXPECT_LT(error / ((got.size() - 256) * 3), 12.0) << "the same picture, colour channels in place";
}

TEST(SaveImage, FailuresReportFalse) {
    TempDir dir;
    auto image = makeBitmap(8, 8, pattern);
    Gdiplus::Bitmap broken(L"Z:\\no such folder\\missing.png");
    for (int format : {FormatPng, FormatJpeg, FormatWebp}) {
        EXPECT_FALSE(saveImage(image.get(), dir.file(L"missing folder\\a.img"), format, 90)) << format;
        EXPECT_FALSE(saveImage(nullptr, dir.file(L"a.img"), format, 90)) << format;
        EXPECT_FALSE(saveImage(&broken, dir.file(L"b.img"), format, 90)) << format;
        EXPECT_FALSE(fileExists(dir.file(L"b.img"))) << format;
    }
}

// A save that fails partway leaves the file it would have replaced as it was, and no temporary file.
// JPEG cannot hold an image 65536 pixels wide (its encoder fails after the output was opened), WebP
// not one wider than 16383; PNG can, and then replaces the old file whole.
TEST(SaveImage, AFailedSaveOverAnExistingFileKeepsIt) {
    TempDir dir;
    Gdiplus::Bitmap wide(65536, 2, PixelFormat32bppARGB);
    ASSERT_EQ(wide.GetLastStatus(), Gdiplus::Ok);
    const std::string old(5000, 'o');
    struct Case {
        int format;
        bool saved;
    } cases[] = {{FormatJpeg, false}, {FormatWebp, false}, {FormatPng, true}};
    for (const Case& c : cases) {
        const std::wstring path = dir.file(L"kept.img");
        writeBytes(path, old);
        EXPECT_EQ(saveImage(&wide, path, c.format, 90), c.saved) << c.format;
        if (c.saved) {
            Gdiplus::Bitmap back(path.c_str());
            EXPECT_EQ(back.GetWidth(), 65536u) << "the whole new image";
        } else {
            EXPECT_TRUE(readBytes(path) == old) << c.format << ": the old file is intact";
        }
        EXPECT_EQ(filesIn(dir.path()).size(), 1u) << c.format << ": no temporary file is left behind";
    }
}

// Every save writes through a temporary file of its own, made new: a file of someone else's beside the
// path, under the name a save once wrote through ("a.img.tmp"), is neither written nor removed, whether
// the save succeeds or fails partway, and a failed save leaves nothing of its own behind.
TEST(SaveImage, AnotherFileUnderATemporaryNameIsLeftAlone) {
    TempDir dir;
    auto image = makeBitmap(64, 40, pattern);
    Gdiplus::Bitmap wide(65536, 2, PixelFormat32bppARGB); // more than JPEG and WebP can hold
    ASSERT_EQ(wide.GetLastStatus(), Gdiplus::Ok);
    const std::wstring path = dir.file(L"a.img"), foreign = path + L".tmp";
    const std::string theirs = "another program's file, written before the save";
    for (const SaveCase& c : everySave(image.get(), &wide)) {
        SCOPED_TRACE(c.what);
        DeleteFileW(path.c_str());
        writeBytes(foreign, theirs);
        EXPECT_EQ(saveImage(c.image, path, c.format, 90), c.saved);
        EXPECT_TRUE(readBytes(foreign) == theirs) << "the other file is as it was";
        if (c.saved) expectSaved(path, c.format);
        const std::vector<std::wstring> left =
            c.saved ? std::vector<std::wstring>{L"a.img", L"a.img.tmp"} : std::vector<std::wstring>{L"a.img.tmp"};
        EXPECT_EQ(filesIn(dir.path()), left) << "nothing of the save's own is left";
    }
}

// The temporary path fits wherever the final path fits: no longer than MAX_PATH - 1 characters for a path
// of that length or less, in the final path's own folder, with a name of at most 255 characters, for every
// depth of folder and every length of name. Where it fits, it is the final path with ".<tag>.tmp" added,
// and another tag gives another name.
TEST(SaveImage, TheTemporaryPathFitsWhereverTheFinalPathFits) {
    auto folderOf = [](const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); };
    auto suffix = [](uint32_t tag) {
        wchar_t text[16];
        swprintf(text, 16, L".%08x.tmp", static_cast<unsigned>(tag));
        return std::wstring(text);
    };
    size_t checked = 0, wrong = 0;
    std::string first;
    auto check = [&](bool ok, const std::wstring& path, const std::wstring& temp, const char* what) {
        ++checked;
        if (ok || wrong++) return;
        first = std::string(what) + ": " + utf8(path) + " -> " + utf8(temp);
    };
    for (const std::wstring& drive : {std::wstring(L"C:\\"), std::wstring(L"\\\\server\\share\\")}) {
        for (size_t folderLength = drive.size(); folderLength < LongestPath; ++folderLength) {
            const std::wstring folder = drive + std::wstring(folderLength - drive.size(), L'f') + L"\\";
            for (size_t name = 1; name <= LongestFileName && folder.size() + name <= LongestPath; ++name) {
                const std::wstring path = folder + std::wstring(name - 1, L'n') + L"g";
                for (uint32_t tag : {0u, 0x1234abcdu, 0xfffffffeu}) {
                    const std::wstring temp = temporaryPath(path, tag), next = temporaryPath(path, tag + 1);
                    check(temp.size() <= LongestPath, path, temp, "longer than the limit");
                    check(folderOf(temp) == folder, path, temp, "in another folder");
                    const size_t tempName = temp.size() - folder.size();
                    check(tempName >= 1 && tempName <= LongestFileName, path, temp,
                          "a name of no or too many characters");
                    check(temp != path && next != temp, path, temp, "the same name as the file or another tag");
                    const bool fits = path.size() + 13 <= LongestPath && name + 13 <= LongestFileName;
                    if (fits) check(temp == path + suffix(tag), path, temp, "not the usual form where it fits");
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "first: " << first;
    EXPECT_GT(checked, 200000u);

    // Shortened, the name keeps the start of the final name and the tag, or the tag's changing end alone,
    // never half of a character written as two.
    const std::wstring deep = L"C:\\" + std::wstring(230, L'd') + L"\\";
    const struct {
        std::wstring path, temp;
    } rows[] = {
        {L"a.png", L"a.png.0000002a.tmp"},
        {L"shots/a.png", L"shots/a.png.0000002a.tmp"},
        {deep + L"Shot_20261213_165703_123.png", deep + L"Shot_2026121.0000002a.tmp"},
        {deep + L"abcdefghij\U0001F600xyzxyzxyz", deep + L"abcdefghij\U0001F600.0000002a.tmp"},
        {deep + L"abcdefghijk\U0001F600xyzxyzxyz", deep + L"abcdefghijk.0000002a.tmp"},
        {L"C:\\" + std::wstring(244, L'd') + L"\\a.png", L"C:\\" + std::wstring(244, L'd') + L"\\0000002a"},
        {L"C:\\" + std::wstring(250, L'd') + L"\\a.png", L"C:\\" + std::wstring(250, L'd') + L"\\0002a"},
        {L"\\\\?\\C:\\" + std::wstring(400, L'd') + L"\\a.png",
         L"\\\\?\\C:\\" + std::wstring(400, L'd') + L"\\a.png.0000002a.tmp"},
        {L"\\\\?\\C:\\x\\" + std::wstring(250, L'n'), L"\\\\?\\C:\\x\\" + std::wstring(242, L'n') + L".0000002a.tmp"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(temporaryPath(row.path, 42), row.temp) << utf8(row.path);
}

// A capture saved at the very limit, by a path of MAX_PATH - 1 characters: in a folder near that long,
// and in a short one with a name near the 255 characters a name may have. Each format is written whole,
// and a save that fails partway leaves the old file as it was and nothing of its own. Every file the saves
// create on the way has a path within the limit and a name within a name's.
TEST(SaveImage, AFilePathAtTheLimitSavesAndFailsCleanly) {
    auto image = makeBitmap(64, 40, pattern);
    Gdiplus::Bitmap wide(65536, 2, PixelFormat32bppARGB); // more than JPEG and WebP can hold
    ASSERT_EQ(wide.GetLastStatus(), Gdiplus::Ok);
    // A folder short enough to leave the final name 245 characters, and folders of 240 and 247.
    TempDir top(L"C:\\ot" + uniqueTag().substr(0, 8)), deep;
    std::vector<std::wstring> folders{top.path(), deep.path()};
    while (folders.back().size() < 247) {
        const size_t length = folders.back().size() < 240 ? 240 : 247;
        folders.push_back(folders.back() + L"\\" +
                          std::wstring(std::min<size_t>(60, length - folders.back().size() - 1), L'd'));
        ASSERT_TRUE(CreateDirectoryW(folders.back().c_str(), nullptr)) << utf8(folders.back());
    }
    folders.erase(folders.begin() + 1, folders.end() - 2);
    ASSERT_EQ(folders.size(), 3u);
    ASSERT_EQ(folders[0].size(), 13u);
    ASSERT_EQ(folders[1].size(), 240u);
    ASSERT_EQ(folders[2].size(), 247u);
    const std::string old = "the file saved before";
    for (const std::wstring& folder : folders) {
        const std::wstring path = folder + L"\\" + std::wstring(LongestPath - folder.size() - 5, L'n') + L".img";
        ASSERT_EQ(path.size(), LongestPath);
        for (const SaveCase& c : everySave(image.get(), &wide)) {
            SCOPED_TRACE(testing::Message() << c.what << ", in a folder of " << folder.size() << " characters");
            writeBytes(path, old);
            ASSERT_TRUE(readBytes(path) == old);
            std::vector<std::wstring> taken;
            {
                NamesTaken watched(folder);
                ASSERT_TRUE(watched.ok());
                EXPECT_EQ(saveImage(c.image, path, c.format, 90), c.saved);
                EXPECT_TRUE(watched.names(taken)) << "every name was told";
            }
            const std::wstring final = path.substr(folder.size() + 1);
            EXPECT_NE(std::count_if(taken.begin(), taken.end(), [&](const std::wstring& n) { return n != final; }), 0)
                << "the save wrote through a temporary file";
            for (const std::wstring& name : taken) {
                EXPECT_LE(folder.size() + 1 + name.size(), LongestPath) << utf8(name);
                EXPECT_LE(name.size(), LongestFileName) << utf8(name);
            }
            if (c.saved) {
                expectSaved(path, c.format);
            } else {
                EXPECT_TRUE(readBytes(path) == old) << "the old file is as it was";
            }
            EXPECT_EQ(filesIn(folder), std::vector<std::wstring>{final}) << "nothing of the save's own is left";
        }
        DeleteFileW(path.c_str());
    }
}

// A capture's own file with a next free path never replaces another: a path taken by the time the file
// is complete moves on to the next one, asked with the taken path, until one is free or none is left.
// Without a next path the file replaces one of its name. The bytes of a PNG are told as they were written.
TEST(SaveImage, ACapturesOwnFileTakesTheNextFreePathAndTellsWhereItWent) {
    TempDir dir;
    auto image = makeBitmap(64, 40, pattern);
    const std::string encoded = pngInMemory(image.get());
    const std::wstring a = dir.file(L"a.png"), b = dir.file(L"b.png"), c = dir.file(L"c.png");
    struct Case {
        const char *what;
        std::vector<std::wstring> taken, offered; // files there before; the paths nextFree gives in turn
        bool replace;                             // no nextFree at all
        std::wstring went;                        // empty: the save fails
        std::vector<std::wstring> asked;          // the taken paths nextFree was asked with
    } cases[] = {
        {"free", {}, {b}, false, a, {}},
        {"taken", {a}, {b}, false, b, {a}},
        {"taken twice", {a, b}, {b, c}, false, c, {a, b}},
        {"none left", {a}, {L""}, false, L"", {a}},
        {"replaced", {a}, {}, true, a, {}},
    };
    for (const Case &t : cases) {
        for (const std::wstring &f : {a, b, c})
            DeleteFileW(f.c_str());
        for (const std::wstring &f : t.taken)
            writeBytes(f, "another capture");
        std::vector<std::wstring> asked;
        size_t next = 0;
        NextFreePath nextFree = [&](const std::wstring &taken) {
            asked.push_back(taken);
            return next < t.offered.size() ? t.offered[next++] : std::wstring();
        };
        SavedFile saved;
        saved.path = L"stale";
        const bool ok = saveImage(image.get(), a, FormatPng, 100, t.replace ? nullptr : nextFree, saved);
        EXPECT_EQ(ok, !t.went.empty()) << t.what;
        EXPECT_EQ(saved.path, t.went) << t.what;
        EXPECT_EQ(asked, t.asked) << t.what;
        for (const std::wstring &f : t.taken) {
            if (f != t.went) {
                EXPECT_TRUE(readBytes(f) == "another capture") << t.what << ": kept " << utf8(f);
            }
        }
        if (ok) {
            EXPECT_TRUE(readBytes(t.went) == encoded) << t.what;
            EXPECT_TRUE(saved.png == encoded) << t.what << ": the bytes written";
        } else {
            EXPECT_TRUE(saved.png.empty()) << t.what;
        }
        EXPECT_FALSE(fileExists(a + L".tmp")) << t.what;
    }
    for (int format : {FormatJpeg, FormatWebp}) {
        SavedFile saved;
        ASSERT_TRUE(saveImage(image.get(), c, format, 90, nullptr, saved)) << format;
        EXPECT_EQ(saved.path, c) << format;
        EXPECT_TRUE(saved.png.empty()) << format << ": only a PNG's bytes are kept";
    }
}

// ---- The CF_DIB form ------------------------------------------------------------------------

TEST(Dib, PixelsAreLaidOverWhite) {
    struct Case {
        BYTE channel, alpha, expected;
    } cases[] = {
        {0, 0, 255},     {200, 0, 255},   // transparent: white whatever the colour
        {0, 255, 0},     {37, 255, 37},   {255, 255, 255}, // opaque: unchanged
        {0, 128, 127},   {255, 128, 255}, {100, 128, 177}, // half: (12800 + 32385 + 127) / 255 = 177.7
        {0, 1, 254},     {10, 254, 11},
    };
    for (const Case& c : cases)
        EXPECT_EQ(overWhite(c.channel, c.alpha), c.expected) << int(c.channel) << " at alpha " << int(c.alpha);
}

TEST(Dib, RowsRunBottomUpAndArePadded) {
    auto image = makeBitmap(3, 2, [](int x, int y) -> ARGB {
        const ARGB row[2][3] = {{0x00FF0000, 0xFF102030, 0x80000000}, {0xFFFFFFFF, 0xFF010203, 0x80FF8000}};
        return row[y][x];
    });
    ASSERT_EQ(dibBytes(3, 2), 40u + 2 * 12);
    std::vector<BYTE> dib(dibBytes(3, 2), 0xAA);
    ASSERT_TRUE(writeDib(image.get(), dib.data()));
    BITMAPINFOHEADER header;
    memcpy(&header, dib.data(), sizeof header);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 3);
    EXPECT_EQ(header.biHeight, 2);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(header.biSizeImage, 24u);
    EXPECT_EQ(header.biXPelsPerMeter | header.biYPelsPerMeter | header.biClrUsed | header.biClrImportant, 0);
    const std::vector<BYTE> rows(dib.begin() + 40, dib.end());
    const std::vector<BYTE> expected = {
        // bottom row first: white, (1,2,3), orange at half alpha over white
        0xFF, 0xFF, 0xFF, 0x03, 0x02, 0x01, 0x7F, 0xBF, 0xFF, 0, 0, 0,
        // top row: transparent red, (0x10,0x20,0x30), black at half alpha
        0xFF, 0xFF, 0xFF, 0x30, 0x20, 0x10, 0x7F, 0x7F, 0x7F, 0, 0, 0};
    EXPECT_EQ(rows, expected);

    EXPECT_EQ(dibBytes(0, 5), 0u);
    EXPECT_EQ(dibBytes(5, -1), 0u);
    EXPECT_EQ(dibBytes(65536, 65536), 0u) << "does not fit in 32 bits";
    EXPECT_EQ(dibBytes(4, 1), 40u + 12) << "12 bytes are already a multiple of four";
}

TEST(Dib, EveryAlphaOfEveryChannelIsLaidOverWhite) {
    // x is the alpha, y picks the colour: opaque pixels are copied as they are, every other one blended.
    auto image = makeBitmap(256, 256, [](int x, int y) -> ARGB {
        return static_cast<ARGB>(x) << 24 | static_cast<ARGB>(y) << 16 | static_cast<ARGB>(255 - y) << 8 |
               static_cast<ARGB>((y * 37) & 255);
    });
    std::vector<BYTE> dib(dibBytes(256, 256));
    ASSERT_TRUE(writeDib(image.get(), dib.data()));
    size_t wrong = 0;
    for (int y = 0; y < 256; ++y) {
        const BYTE* row = dib.data() + 40 + static_cast<size_t>(255 - y) * 256 * 3;
        for (int x = 0; x < 256; ++x) {
            const BYTE a = static_cast<BYTE>(x);
            wrong += row[3 * x] != overWhite(static_cast<BYTE>((y * 37) & 255), a);
            wrong += row[3 * x + 1] != overWhite(static_cast<BYTE>(255 - y), a);
            wrong += row[3 * x + 2] != overWhite(static_cast<BYTE>(y), a);
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// ---- The clipboard --------------------------------------------------------------------------

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        mainWnd = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(mainWnd, nullptr);
    }
    void TearDown() override {
        DestroyWindow(mainWnd);
        mainWnd = nullptr;
    }
    static std::string clipboardBytes(UINT format) {
        std::string bytes;
        if (!OpenClipboard(nullptr)) return bytes;
        if (HANDLE data = GetClipboardData(format)) {
            if (void* p = GlobalLock(data)) {
                bytes.assign(static_cast<const char*>(p), GlobalSize(data));
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        return bytes;
    }
    // Another program keeps the clipboard open for a while. Wine may take seconds to open it while it
    // brings its X11 selection up to date after other processes used the clipboard.
    std::thread holdClipboard(int ms) {
        HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        held = false;
        std::thread t([this, opened, ms] {
            HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
            BOOL ok = OpenClipboard(w);
            held = ok != FALSE;
            SetEvent(opened);
            Sleep(ms);
            if (ok) CloseClipboard();
            DestroyWindow(w);
        });
        WaitForSingleObject(opened, 30000);
        CloseHandle(opened);
        return t;
    }
    std::atomic<bool> held{false};
};

TEST_F(Clipboard, CarriesThePngFileAndTheDib) {
    auto image = makeBitmap(37, 11, pattern);
    ASSERT_TRUE(copyImage(image.get()));
    const UINT pngFormat = RegisterClipboardFormatW(L"PNG");
    const std::string png = clipboardBytes(pngFormat);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1A\n");
    TempDir dir;
    writeBytes(dir.file(L"clip.png"), png);
    Gdiplus::Bitmap decoded(dir.file(L"clip.png").c_str());
    EXPECT_EQ(pixelsOf(decoded), pixelsOf(*image));

    std::vector<BYTE> expected(dibBytes(37, 11));
    ASSERT_TRUE(writeDib(image.get(), expected.data()));
    const std::string dib = clipboardBytes(CF_DIB);
    ASSERT_GE(dib.size(), expected.size());
    EXPECT_EQ(dib.substr(0, expected.size()), std::string(expected.begin(), expected.end()));
    EXPECT_FALSE(copyImage(nullptr));
}

// The PNG that saveImage tells it wrote of the bitmap is the clipboard's PNG, byte for byte, whatever
// becomes of the file afterwards; without those bytes the PNG is encoded.
TEST_F(Clipboard, APngSavedOfTheBitmapIsItsPngPart) {
    auto image = makeBitmap(301, 97, pattern);
    const std::string encoded = pngInMemory(image.get());
    ASSERT_GT(encoded.size(), 8u);
    TempDir dir;
    const std::wstring path = dir.file(L"saved.png");
    SavedFile saved;
    ASSERT_TRUE(saveImage(image.get(), path, FormatPng, 100, nullptr, saved));
    ASSERT_TRUE(saved.png == encoded) << "the file and the encode in memory are the same bytes";
    // Another program rewrites the file at once: the clipboard does not read it.
    writeBytes(path, pngInMemory(makeBitmap(301, 97, [](int, int) -> ARGB { return 0xFF00FF00u; }).get()));
    const UINT pngFormat = RegisterClipboardFormatW(L"PNG");
    struct Case {
        const char* what;
        std::string png;
    } cases[] = {{"the bytes written", saved.png}, {"no bytes", ""}};
    for (const Case& c : cases) {
        EXPECT_TRUE(copyImage(image.get(), c.png)) << c.what;
        EXPECT_TRUE(clipboardBytes(pngFormat) == encoded) << c.what;
    }
}

// The image and a link alike: a clipboard that another program holds for a moment is waited for, one it
// keeps is given up on after the attempts and left as it is.
TEST_F(Clipboard, WaitsForAnotherHolderAndGivesUpWithoutTouchingIt) {
    auto image = makeBitmap(4, 4, pattern);
    const struct {
        const char* what;
        std::function<bool()> copy;
    } copies[] = {{"the image", [&] { return copyImage(image.get()); }},
                  {"a link", [] { return copyText(L"https://example.test/held.png"); }}};
    for (const auto& c : copies) {
        SCOPED_TRACE(c.what);
        {
            std::thread holder = holdClipboard(200);
            if (!held) {
                holder.join();
                FAIL() << "the other holder could not open the clipboard";
            }
            EXPECT_TRUE(c.copy()) << "the clipboard came free within the attempts";
            holder.join();
        }
        {
            std::thread holder = holdClipboard(1500);
            if (!held) {
                holder.join();
                FAIL() << "the other holder could not open the clipboard";
            }
            const DWORD before = GetClipboardSequenceNumber();
            auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(c.copy());
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450))
                << "25 attempts, 20 ms apart";
            EXPECT_EQ(GetClipboardSequenceNumber(), before) << "the clipboard was not changed";
            holder.join();
        }
    }
    Gdiplus::Bitmap broken(L"Z:\\no such folder\\missing.png");
    const DWORD before = GetClipboardSequenceNumber();
    EXPECT_FALSE(copyImage(&broken)) << "neither part can be made";
    EXPECT_EQ(GetClipboardSequenceNumber(), before) << "the clipboard was not opened";
}
