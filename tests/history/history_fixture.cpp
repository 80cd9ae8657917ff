/*
 * Sets up shared test support: a global test environment starts GDI+ before any test runs and
 * shuts it down after the last one. Helpers write and read 32-bit ARGB bitmaps row by row through
 * LockBits. TestDb keeps its own SQLite connection to a database file, and its failures are
 * reported as non-fatal test failures. HistoryFolder resets the program's global history state
 * around each test, and sampleEntry builds entries with every field filled.
 */
#include "history/history_fixture.h"

#include "core/helpers.h"

#include <objbase.h>

// ---- GDI+ for the whole program -------------------------------------------------------------

namespace {
class GdiplusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    }
    void TearDown() override { Gdiplus::GdiplusShutdown(token_); }

private:
    ULONG_PTR token_ = 0;
};
// A namespace-scope initializer registers the environment before any test runs, and gtest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const gdiplusEnvironment =
    ::testing::AddGlobalTestEnvironment(new GdiplusEnvironment);
} // namespace

// ---- Bitmaps --------------------------------------------------------------------------------

std::unique_ptr<Gdiplus::Bitmap> makeBitmap(int width, int height, ARGB (*pixel)(int x, int y)) {
    auto bitmap = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppARGB);
    Gdiplus::Rect whole(0, 0, width, height);
    Gdiplus::BitmapData data{};
    EXPECT_EQ(bitmap->LockBits(&whole, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data), Gdiplus::Ok);
    for (int y = 0; y < height; ++y) {
        // Row y starts y * Stride bytes after Scan0. Stepping in bytes rather than in ARGB units
        // stays correct for any stride the lock reports.
        auto* row = reinterpret_cast<ARGB*>(static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride);
        for (int x = 0; x < width; ++x) row[x] = pixel(x, y);
    }
    bitmap->UnlockBits(&data);
    return bitmap;
}

std::vector<ARGB> pixelsOf(Gdiplus::Bitmap& bitmap) {
    const int width = static_cast<int>(bitmap.GetWidth()), height = static_cast<int>(bitmap.GetHeight());
    std::vector<ARGB> pixels;
    Gdiplus::Rect whole(0, 0, width, height);
    Gdiplus::BitmapData data{};
    // If the lock fails, the result is an empty vector, so any comparison with expected pixels
    // fails instead of reading an unlocked buffer.
    if (bitmap.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok) return pixels;
    pixels.reserve(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        auto* row =
            reinterpret_cast<const ARGB*>(static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride);
        pixels.insert(pixels.end(), row, row + width);
    }
    bitmap.UnlockBits(&data);
    return pixels;
}

// ---- A second connection --------------------------------------------------------------------

TestDb::TestDb(const std::wstring& path, bool utf16) {
    // utf16 picks the wide-path open or the UTF-8 open, so a test can reach the same file by
    // either route.
    int rc = utf16 ? sqlite3_open16(path.c_str(), &db_) : sqlite3_open(utf8(path).c_str(), &db_);
    EXPECT_EQ(rc, SQLITE_OK);
}

TestDb::~TestDb() { sqlite3_close(db_); }

void TestDb::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    // The error message may be null, so an empty text is printed in its place.
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

std::vector<std::vector<std::string>> TestDb::rows(const char* sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    // If prepare failed, statement stays null and the loop is skipped, so the result is empty.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            // A NULL column and a stored text "NULL" read the same here.
            row.emplace_back(text ? text : "NULL");
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
}

std::string TestDb::one(const char* sql) {
    auto all = rows(sql);
    // Gives "" for no rows or no columns, so a missing value compares as an empty string.
    return all.empty() || all[0].empty() ? std::string() : all[0][0];
}

// ---- The program's folder -------------------------------------------------------------------

void HistoryFolder::SetUp() {
    // These globals outlive each test, so every one the history code reads is reset here: 96 dpi,
    // dark theme, no windows, an empty and unready history.
    exePath = dir.file(L"OrvaneShot.exe");
    history.clear();
    historyReady = false;
    uiDpi = 96;
    darkTheme = true;
    mainWnd = nullptr;
    historyWnd = nullptr;
}

void HistoryFolder::TearDown() {
    // Closes the connection first so the database file is no longer held open when the temporary
    // folder goes away.
    closeHistoryDb();
    history.clear();
    historyReady = false;
}

bool HistoryFolder::load() {
    bool ok = false;
    // historyReady mirrors loadHistory's result, so a failed load leaves the history marked not
    // ready.
    boxes = withBoxes([&] { ok = loadHistory(); });
    historyReady = ok;
    return ok;
}

bool HistoryFolder::restart() {
    // Closing first makes load open the file anew instead of reusing the live connection.
    closeHistoryDb();
    return load();
}

std::wstring newGuid() {
    GUID g;
    CoCreateGuid(&g);
    wchar_t text[40];
    // 40 wide characters hold the 38-character braced GUID and its terminator.
    StringFromGUID2(g, text, 40);
    return text;
}

HistoryEntry sampleEntry(const std::wstring& id, const std::wstring& suffix) {
    HistoryEntry e;
    e.id = id;
    // The suffix follows the seconds digit: suffix "1" gives "2026-03-07 09:05:01".
    e.date = L"2026-03-07 09:05:0" + suffix;
    e.path = id + L".png";
    e.url = L"https://img.example.test/Größe " + suffix + L".png";
    e.local_path = L"C:\\Bilder\\Größe 😀 " + suffix + L".png";
    e.remote_host = L"ftp.example.test";
    e.remote_user = L"user'; DROP TABLE history; --";
    e.remote_path = L"/shots/" + suffix + L".png";
    e.cloud_public_id = L"public/" + suffix;
    e.remote_port = 2121;
    e.provider = 3;
    e.cloud_created_at = 4102444800123LL;
    e.remote_plain = true;
    e.uploaded = true;
    e.legacy = false;
    return e;
}
