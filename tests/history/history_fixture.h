// Shared by the history and image tests: GDI+ for the whole test program, bitmaps with known pixels,
// a program folder of its own for the history database, and a second connection to read that file.
#pragma once
#include "core/gdiplus_include.h"
#include "history/database.h"
#include "support/testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

using Gdiplus::ARGB;

// A width x height 32-bit ARGB bitmap whose pixel (x, y) is pixel(x, y).
std::unique_ptr<Gdiplus::Bitmap> makeBitmap(int width, int height, ARGB (*pixel)(int x, int y));
// Every pixel of the bitmap as 32-bit ARGB, rows top first.
std::vector<ARGB> pixelsOf(Gdiplus::Bitmap& bitmap);

// An independent connection to a database file, for setting up and checking what is on disk.
class TestDb {
public:
    explicit TestDb(const std::wstring& path, bool utf16 = true);
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    void exec(const char* sql);                            // fails the test on an error
    std::vector<std::vector<std::string>> rows(const char* sql); // every column as text ("NULL" for null)
    std::string one(const char* sql);                     // the first column of the first row, or ""
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The program's folder in a temporary folder: exePath points into it, the history starts empty.
class HistoryFolder : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // loadHistory with its message boxes answered and recorded in boxes; sets historyReady.
    bool load();
    // Closes the connection and loads again, as the next start of the program does.
    bool restart();
    std::wstring file(const std::wstring& name) const { return dir.file(name); }
    TempDir dir;
    std::vector<std::wstring> boxes;
};

// A recorded entry with every field set; suffix makes the texts of several entries differ.
HistoryEntry sampleEntry(const std::wstring& id, const std::wstring& suffix);
std::wstring newGuid();
