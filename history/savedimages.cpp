// The statements on saved_images. Every value is bound, never pasted into the SQL, and SQLite copies
// texts and blobs before the call returns.
#include "history/savedimages.h"

#include "core/helpers.h"
#include "history/database.h"

#include <sqlite3.h>

#include <climits>

static std::wstring nameColumn(sqlite3_stmt *statement, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    if (!text) return {};
    try {
        return fromUtf8(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))));
    } catch (const std::exception &) {
        return L"Image";
    }
}

std::vector<SavedImageInfo> listSavedImages() {
    std::vector<SavedImageInfo> rows;
    sqlite3_stmt *statement = prepareStatement("SELECT id,name FROM saved_images ORDER BY id");
    if (!statement) return rows;
    FinalizeOnExit finalize{statement};
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(statement, 0), nameColumn(statement, 1)});
    return rows;
}

int savedImageCount() {
    sqlite3_stmt *statement = prepareStatement("SELECT COUNT(*) FROM saved_images");
    if (!statement) return 0;
    FinalizeOnExit finalize{statement};
    return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
}

bool readSavedImage(int64_t id, size_t maxBytes, SavedImageData &out) {
    sqlite3_stmt *statement = prepareStatement("SELECT name,bytes,width,height FROM saved_images WHERE id=?");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    if (sqlite3_bind_int64(statement, 1, id) != SQLITE_OK || sqlite3_step(statement) != SQLITE_ROW) return false;
    const void *blob = sqlite3_column_blob(statement, 1);
    const int size = sqlite3_column_bytes(statement, 1);
    if (!blob || size < 1 || static_cast<size_t>(size) > maxBytes) return false;
    out.bytes.assign(static_cast<const char *>(blob), static_cast<size_t>(size));
    out.width = sqlite3_column_int(statement, 2);
    out.height = sqlite3_column_int(statement, 3);
    return true;
}

bool storeSavedImage(const std::wstring &name, const std::string &bytes, int64_t createdAt) {
    if (bytes.empty() || bytes.size() > INT_MAX) return false;
    sqlite3_stmt *statement =
        prepareStatement("INSERT INTO saved_images(name,bytes,created_at,width,height) VALUES(?,?,?,0,0)");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    // A name without a UTF-8 form (a lone surrogate from the file system) is kept as the name shown for
    // a stored name that cannot be read.
    std::string text = utf8(name);
    if (text.empty() && !name.empty()) text = "Image";
    return sqlite3_bind_text(statement, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK &&
           sqlite3_bind_blob(statement, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK &&
           sqlite3_bind_int64(statement, 3, createdAt) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
}

bool deleteSavedImage(int64_t id) {
    sqlite3_stmt *statement = prepareStatement("DELETE FROM saved_images WHERE id=?");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    return sqlite3_bind_int64(statement, 1, id) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
}

bool storeSavedImageSize(int64_t id, int width, int height) {
    sqlite3_stmt *statement = prepareStatement("UPDATE saved_images SET width=?,height=? WHERE id=?");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    return sqlite3_bind_int(statement, 1, width) == SQLITE_OK && sqlite3_bind_int(statement, 2, height) == SQLITE_OK &&
           sqlite3_bind_int64(statement, 3, id) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
}
