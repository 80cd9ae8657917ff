// Benchmark figures for the README: saving a 4K capture in each format against its encoder called
// directly, and loading or growing a history of 10,000 entries against a bare SELECT of the same rows.
// Every figure is a ratio measured in the same run, so that it means the same under Wine and Windows.
#include "core/gdiplus_include.h"
#include "core/helpers.h"
#include "history/database.h"
#include "history/entries.h"
#include "output/images.h"
#include "support/testing.h"

#include <objbase.h>
#include <sqlite3.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// Times one call of work on the steady clock and returns the elapsed milliseconds as a fraction,
// so sub-millisecond differences survive.
static double milliseconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value so the sort leaves the caller's samples in their order; an odd count
// returns the middle value and an even count averages the two middle ones, e.g. {4, 1, 3, 2} gives
// 2.5.
static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the two alternately, each going first in every other round, so that both see the same machine
// state; returns their medians.
static std::pair<double, double> compare(int rounds, const std::function<void()>& measured,
                                         const std::function<void()>& bare) {
    // a collects the measured side's times and b the bare side's, one sample each per round.
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        // Even rounds time the bare side first and odd rounds the measured side first, so with 9
        // rounds the bare side leads five times and the measured side four.
        if (i % 2) {
            a.push_back(milliseconds(measured));
            b.push_back(milliseconds(bare));
        } else {
            b.push_back(milliseconds(bare));
            a.push_back(milliseconds(measured));
        }
    }
    return {median(a), median(b)};
}

// Set by any failed check; the run still prints every figure, and main turns this into exit code
// 1.
static bool failed = false;
static void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        failed = true;
    }
}

// ---- A capture-like image -------------------------------------------------------------------

// A desktop at 3840 x 2160: flat backgrounds, window frames, lines of real text and one photo-like area.
static std::unique_ptr<Gdiplus::Bitmap> captureLike(int width, int height) {
    BITMAPINFO info{};
    // A negative height makes the DIB top-down, so row 0 is the top line and pixels[y * width + x]
    // below addresses the same pixel GDI drew at (x, y).
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ oldBitmap = SelectObject(dc, dib);
    // Each fill makes, uses and deletes its own brush, so no brush outlives the call.
    auto fill = [&](int l, int t, int r, int b, COLORREF c) {
        RECT rc{l, t, r, b};
        HBRUSH brush = CreateSolidBrush(c);
        FillRect(dc, &rc, brush);
        DeleteObject(brush);
    };
    fill(0, 0, width, height, RGB(32, 70, 120));
    fill(0, height - 60, width, height, RGB(22, 24, 30));
    HFONT font = CreateFontW(-18, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    const wchar_t* line = L"The quick brown fox jumps over the lazy dog; 0123456789 (Shot_20260307_090504_007.png) ";
    const RECT windows[] = {{80, 60, 1900, 1400}, {1700, 300, 3700, 1900}, {300, 1200, 1500, 2050}};
    for (const RECT& w : windows) {
        fill(w.left, w.top, w.right, w.bottom, RGB(249, 250, 252));
        fill(w.left, w.top, w.right, w.top + 40, RGB(237, 239, 243));
        SetTextColor(dc, RGB(27, 32, 41));
        // Lines are 26 pixels apart and stop once the next would reach the window's bottom edge;
        // each is shortened by y % 40 characters so the right edges vary, e.g. the first line at y
        // = 120 is drawn whole and the next at y = 146 loses 26 characters.
        for (int y = w.top + 60; y + 24 < w.bottom; y += 26)
            TextOutW(dc, w.left + 20, y, line, static_cast<int>(wcslen(line)) - (y % 40));
    }
    SelectObject(dc, oldFont);
    DeleteObject(font);
    // GDI may batch drawing calls; flushing makes sure every fill and text line is in the bits
    // before they are written directly below.
    GdiFlush();
    auto* pixels = static_cast<uint32_t*>(bits);
    uint32_t noise = 12345;
    for (int y = 1300; y < 2000; ++y) { // a photo: smooth gradients with sensor noise
        for (int x = 2000; x < 3500; ++x) {
            // A multiply-add step from a fixed seed, so the noise, and with it the image, is the
            // same in every run.
            noise = noise * 1103515245u + 12345u;
            // Takes 4 bits of the state and centres them, giving noise from -8 to 7.
            int n = static_cast<int>((noise >> 16) & 15) - 8;
            auto clamp = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
            // A 32-bit pixel lies in memory as blue, green, red, alpha, so red is shifted by 16;
            // across the area red runs from 0 to 249 with x, green from 0 to 233 with y and blue
            // from 180 down to 31, each plus noise and clamped to 0-255.
            pixels[static_cast<size_t>(y) * width + x] =
                (clamp((x - 2000) / 6 + n) << 16) | (clamp((y - 1300) / 3 + n) << 8) | clamp(180 - (x - 2000) / 10 + n);
        }
    }
    // Sets the alpha byte of every pixel, so the 32bppARGB bitmap made from these bits is fully
    // opaque rather than taking whatever alpha the GDI drawing left.
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) pixels[i] |= 0xFF000000u; // opaque, as a capture
    auto image = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppARGB);
    Gdiplus::Rect whole(0, 0, width, height);
    Gdiplus::BitmapData data{};
    image->LockBits(&whole, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data);
    // Copies row by row because the GDI+ stride can differ from width * 4.
    for (int y = 0; y < height; ++y)
        memcpy(static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
               pixels + static_cast<size_t>(y) * width, static_cast<size_t>(width) * 4);
    image->UnlockBits(&data);
    // The copy is done, so the DIB and its DC are released; only the GDI+ bitmap is returned.
    SelectObject(dc, oldBitmap);
    DeleteObject(dib);
    DeleteDC(dc);
    return image;
}

// ---- Saving ---------------------------------------------------------------------------------

static void benchSaving(Gdiplus::Bitmap& image, const std::wstring& folder) {
    CLSID png, jpeg;
    // encoder fills the CLSID for a MIME type and a negative result counts as failure; the bare
    // PNG and JPEG saves below use these CLSIDs.
    check(encoder(L"image/png", &png) >= 0 && encoder(L"image/jpeg", &jpeg) >= 0, "encoders");
    // saveImage always writes a and the bare encoder always writes b, each overwriting its own
    // file every round.
    const std::wstring a = folder + L"\\a.img", b = folder + L"\\b.img";

    // Nine rounds, an odd count, so each median is one actual run; the bare PNG save passes no
    // encoder parameters.
    auto [pngSave, pngBare] = compare(
        9, [&] { check(saveImage(&image, a, FormatPng, 100), "PNG save"); },
        [&] { check(image.Save(b.c_str(), &png, nullptr) == Gdiplus::Ok, "PNG encoder"); });

    ULONG quality = 90;
    Gdiplus::EncoderParameters params{};
    params.Count = 1;
    // One parameter giving JPEG quality 90, the same quality saveImage is asked for, so both sides
    // encode alike.
    params.Parameter[0] = {Gdiplus::EncoderQuality, 1, Gdiplus::EncoderParameterValueTypeLong, &quality};
    auto [jpegSave, jpegBare] = compare(
        9, [&] { check(saveImage(&image, a, FormatJpeg, 90), "JPEG save"); },
        [&] { check(image.Save(b.c_str(), &jpeg, &params) == Gdiplus::Ok, "JPEG encoder"); });

    // The bare WebP encoder gets its pixels ready-made; saveImage reads them out of the bitmap itself.
    const int w = static_cast<int>(image.GetWidth()), h = static_cast<int>(image.GetHeight());
    // Room for every pixel at 4 bytes with no row padding: 3840 x 2160 x 4 = 33,177,600 bytes.
    std::vector<uint8_t> packed(static_cast<size_t>(w) * h * 4);
    {
        Gdiplus::Rect whole(0, 0, w, h);
        Gdiplus::BitmapData data{};
        // 32bppARGB pixels lie in memory as B, G, R, A, the order WebPEncodeLosslessBGRA reads;
        // the copy drops the stride so rows are exactly w * 4 bytes apart, the stride passed to
        // the encoder.
        image.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data);
        for (int y = 0; y < h; ++y)
            memcpy(&packed[static_cast<size_t>(y) * w * 4],
                   static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                   static_cast<size_t>(w) * 4);
        image.UnlockBits(&data);
    }
    // Five rounds here; the median of five is the third-fastest run.
    auto [webpSave, webpBare] = compare(
        5, [&] { check(saveImage(&image, a, FormatWebp, 100), "WebP save"); },
        [&] {
            uint8_t* out = nullptr;
            // Returns the encoded size, 0 on failure, and hands back a buffer that WebPFree
            // releases.
            size_t size = WebPEncodeLosslessBGRA(packed.data(), w, h, w * 4, &out);
            FILE* f = _wfopen(b.c_str(), L"wb");
            // Counts a failure if encoding gave nothing, the file did not open or fewer bytes were
            // written than encoded.
            check(size > 0 && f && fwrite(out, 1, size, f) == size, "WebP encoder");
            if (f) fclose(f);
            WebPFree(out);
        });

    std::printf("saveImage of a %dx%d capture (median; bare = the same encoder called directly)\n", w, h);
    std::printf("  %-5s %9s %9s %8s\n", "", "saveImage", "bare", "overhead");
    for (auto [name, mine, bare] : {std::tuple{"PNG", pngSave, pngBare}, std::tuple{"JPEG", jpegSave, jpegBare},
                                    std::tuple{"WebP", webpSave, webpBare}}) {
        // Overhead is the ratio minus one as a percentage, e.g. 110 ms against 100 ms prints
        // +10.0%.
        std::printf("  %-5s %7.0fms %7.0fms %+7.1f%%\n", name, mine, bare, (mine / bare - 1) * 100);
    }
}

// ---- The history store ----------------------------------------------------------------------

static std::wstring guid() {
    // Each call makes a fresh GUID; StringFromGUID2 writes it in braces with its terminating null,
    // which fits in the 40 characters.
    GUID g;
    CoCreateGuid(&g);
    wchar_t text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

static void fillHistory(int count) {
    // loadHistory must succeed on the empty store before historyDb is used directly below.
    check(loadHistory(), "new database");
    // All inserts share one transaction, so the count rows are committed once rather than one by
    // one.
    sqlite3_exec(historyDb, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        HistoryEntry e;
        e.id = guid();
        e.date = L"2026-03-07 09:05:04";
        e.path = e.id + L".png";
        e.local_path = L"C:\\Users\\someone\\Pictures\\Shot_20260307_090504_" + std::to_wstring(i) + L".png";
        // Rows cycle through three kinds: i % 3 == 0 carries upload fields, 1 carries cloud fields
        // and 2 only the local file, so 10,000 rows give 3,334, 3,333 and 3,333.
        if (i % 3 == 0) {
            e.url = L"https://img.example.com/shots/Shot_" + std::to_wstring(i) + L".png";
            e.remote_host = L"ftp.example.com", e.remote_user = L"someone", e.remote_port = 21;
            e.remote_path = L"/public_html/shots/Shot_" + std::to_wstring(i) + L".png";
            e.uploaded = true;
        } else if (i % 3 == 1) {
            e.provider = 1 + i % 3;
            e.cloud_public_id = L"orvaneshot/" + e.id;
            e.cloud_created_at = 1772870704 + i;
        }
        check(dbWrite(e), "row");
    }
    sqlite3_exec(historyDb, "COMMIT", nullptr, nullptr, nullptr);
    // Leaves the database closed, the state the timed loads in benchHistory start from.
    closeHistoryDb();
}

// The same rows read by a SELECT alone: no conversion, no records.
static void bareSelect() {
    sqlite3* db = nullptr;
    // Opens its own connection to the same file, so nothing the history code has open is reused.
    sqlite3_open16(historyDbPath().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    // The fifteen columns named here are the 15 the loop below reads; rows come newest rowid
    // first.
    sqlite3_prepare_v2(db,
                       "SELECT id,date,path,url,local_path,remote_host,remote_user,remote_path,remote_port,"
                       "remote_plain,uploaded,legacy,provider,cloud_public_id,cloud_created_at FROM history ORDER BY "
                       "rowid DESC",
                       -1, &st, nullptr);
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < 15; ++c) {
            // Asking for text first makes sqlite3_column_bytes report the length of that text
            // form, so every column is converted to text.
            sqlite3_column_text(st, c);
            bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // An empty result counts as failure, so a floor measured on nothing is flagged.
    check(rows > 0 && bytes > 0, "bare select");
}

static void benchHistory(Gdiplus::Bitmap& capture, int count) {
    fillHistory(count);
    auto [load, bare] = compare(
        7,
        [&] {
            // Closing before each load makes every timed loadHistory reopen the file and read all
            // rows again.
            closeHistoryDb();
            // Each load must bring back at least the count rows written.
            check(loadHistory() && history.size() >= static_cast<size_t>(count), "loadHistory");
        },
        bareSelect);
    historyReady = true;
    Settings settings;
    // The same add with a 64 x 64 image shows the part of the cost that does not grow with image
    // size.
    auto tiny = std::make_unique<Gdiplus::Bitmap>(64, 64, PixelFormat32bppARGB);
    std::vector<double> adds, tinyAdds;
    // Five rounds of each; every call adds one entry, so the history grows by ten during this
    // loop.
    for (int i = 0; i < 5; ++i) {
        adds.push_back(milliseconds(
            [&] { check(!addHistory(&capture, L"C:\\Shots\\a.png", L"", settings, L"").empty(), "addHistory"); }));
        tinyAdds.push_back(milliseconds(
            [&] { check(!addHistory(tiny.get(), L"C:\\Shots\\b.png", L"", settings, L"").empty(), "addHistory"); }));
    }
    // Both adds are set against the bare SELECT floor from the load comparison above.
    const double add = median(adds), tinyAdd = median(tinyAdds);
    std::printf("history of %d entries (median; bare = a SELECT of the same rows on its own connection)\n", count);
    std::printf("  loadHistory                %7.1fms   bare SELECT %6.1fms   ratio %.2f\n", load, bare, load / bare);
    std::printf("  addHistory, 3840x2160      %7.1fms   ratio to bare SELECT %.2f (mostly the full-size preview PNG)\n",
                add, add / bare);
    std::printf("  addHistory, 64x64          %7.1fms   ratio to bare SELECT %.2f (folders, thumbnail, row)\n", tinyAdd,
                tinyAdd / bare);
    // Leaves the database closed before main shuts GDI+ down.
    closeHistoryDb();
}

int main() {
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    // GDI+ must be running before any Bitmap is made; if it cannot start, the benchmark exits with
    // 1.
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return 1;
    TempDir dir; // the benchmark's files, removed at the end
    const std::wstring& folder = dir.path();
    // Set before any history call runs.
    exePath = folder + L"\\OrvaneShot.exe";
    uiDpi = 96;
    {
        // The scope ends the capture's life before GdiplusShutdown, which must come after every
        // GDI+ object is gone.
        auto capture = captureLike(3840, 2160);
        benchSaving(*capture, folder);
        benchHistory(*capture, 10000);
    }
    // Empties the global history before GDI+ shuts down.
    history.clear();
    Gdiplus::GdiplusShutdown(token);
    // Exit code 1 when any check failed, 0 otherwise.
    return failed ? 1 : 0;
}
