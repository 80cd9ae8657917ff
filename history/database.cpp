#include "history/database.h"

#include "core/guards.h"
#include "core/helpers.h"

#include <nlohmann/json.hpp>
#include <objbase.h>
#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

std::vector<HistoryEntry> history;
sqlite3* historyDb;

// ---- Statements -----------------------------------------------------------------------------

constexpr char CreateTables[] =
    "CREATE TABLE IF NOT EXISTS history(id TEXT PRIMARY KEY,date TEXT NOT NULL,path TEXT NOT NULL,url TEXT NOT "
    "NULL,local_path TEXT NOT NULL,remote_host TEXT NOT NULL,remote_user TEXT NOT NULL,remote_path TEXT NOT "
    "NULL,remote_port INTEGER NOT NULL,remote_plain INTEGER NOT NULL,uploaded INTEGER NOT NULL,legacy INTEGER NOT "
    "NULL,provider INTEGER NOT NULL DEFAULT 0,cloud_public_id TEXT NOT NULL DEFAULT '',cloud_created_at INTEGER NOT "
    "NULL DEFAULT 0); CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY,value TEXT NOT NULL); CREATE TABLE IF NOT "
    "EXISTS saved_images(id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,bytes BLOB NOT NULL,created_at "
    "INTEGER NOT NULL,width INTEGER NOT NULL DEFAULT 0,height INTEGER NOT NULL DEFAULT 0);";

// Columns added since the first release; on an up-to-date file SQLite refuses each one, which is expected.
constexpr const char* Migrations[] = {
    "ALTER TABLE history ADD COLUMN provider INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE history ADD COLUMN cloud_public_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE history ADD COLUMN cloud_created_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE saved_images ADD COLUMN width INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE saved_images ADD COLUMN height INTEGER NOT NULL DEFAULT 0",
};

constexpr char WriteEntry[] =
    "INSERT INTO history(id,date,path,url,local_path,remote_host,remote_user,remote_path,remote_port,remote_plain,"
    "uploaded,legacy,provider,cloud_public_id,cloud_created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) "
    "DO UPDATE SET date=excluded.date,path=excluded.path,url=excluded.url,local_path=excluded.local_path,remote_host="
    "excluded.remote_host,remote_user=excluded.remote_user,remote_path=excluded.remote_path,remote_port=excluded."
    "remote_port,remote_plain=excluded.remote_plain,uploaded=excluded.uploaded,legacy=excluded.legacy,provider="
    "excluded.provider,cloud_public_id=excluded.cloud_public_id,cloud_created_at=excluded.cloud_created_at";

constexpr char ReadEntries[] =
    "SELECT id,date,path,url,local_path,remote_host,remote_user,remote_path,remote_port,remote_plain,uploaded,legacy,"
    "provider,cloud_public_id,cloud_created_at FROM history ORDER BY rowid DESC";

FinalizeOnExit::~FinalizeOnExit() { sqlite3_finalize(statement); }

sqlite3_stmt* prepareStatement(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (!historyDb || sqlite3_prepare_v2(historyDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

static int exec(const char* sql) { return sqlite3_exec(historyDb, sql, nullptr, nullptr, nullptr); }

// Binds the text as UTF-8 for SQLite to copy. A text that has no UTF-8 form is refused rather than
// stored empty: an empty local_path or remote_path would later make the entry look orphaned.
static bool bindText(sqlite3_stmt* statement, int index, const std::wstring& text) {
    std::string bytes = utf8(text);
    if (bytes.empty() && !text.empty()) return false;
    return sqlite3_bind_text(statement, index, bytes.c_str(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// A text column as a wide string; NULL is empty. Throws for bytes that are not UTF-8.
static std::wstring columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (!text) return {};
    return fromUtf8(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))));
}

// ---- Paths ----------------------------------------------------------------------------------

std::wstring historyDbPath() { return appFolder() + L"OrvaneShot.db"; }
std::wstring historyFile() { return appFolder() + L"OrvaneShot.history.json"; }

// ---- Rows -----------------------------------------------------------------------------------

bool dbWrite(const HistoryEntry& e) {
    sqlite3_stmt* statement = prepareStatement(WriteEntry);
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    bool texts = bindText(statement, 1, e.id) && bindText(statement, 2, e.date) && bindText(statement, 3, e.path) &&
                 bindText(statement, 4, e.url) && bindText(statement, 5, e.local_path) &&
                 bindText(statement, 6, e.remote_host) && bindText(statement, 7, e.remote_user) &&
                 bindText(statement, 8, e.remote_path);
    sqlite3_bind_int(statement, 9, e.remote_port);
    sqlite3_bind_int(statement, 10, e.remote_plain ? 1 : 0);
    sqlite3_bind_int(statement, 11, e.uploaded ? 1 : 0);
    sqlite3_bind_int(statement, 12, e.legacy ? 1 : 0);
    sqlite3_bind_int(statement, 13, e.provider);
    texts = texts && bindText(statement, 14, e.cloud_public_id);
    sqlite3_bind_int64(statement, 15, e.cloud_created_at);
    return texts && sqlite3_step(statement) == SQLITE_DONE;
}

bool saveHistory(const HistoryEntry& entry) {
    if (historyDb && dbWrite(entry)) return true;
    error(L"Could not save screenshot history.");
    return false;
}

bool dbRemove(const std::wstring& id) {
    sqlite3_stmt* statement = prepareStatement("DELETE FROM history WHERE id=?");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    return bindText(statement, 1, id) && sqlite3_step(statement) == SQLITE_DONE;
}

bool metaGet(const std::wstring& key, std::wstring& value) {
    sqlite3_stmt* statement = prepareStatement("SELECT value FROM meta WHERE key=?");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    if (!bindText(statement, 1, key) || sqlite3_step(statement) != SQLITE_ROW) return false;
    value = columnText(statement, 0);
    return true;
}

bool metaSet(const std::wstring& key, const std::wstring& value) {
    sqlite3_stmt* statement =
        prepareStatement("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    return bindText(statement, 1, key) && bindText(statement, 2, value) && sqlite3_step(statement) == SQLITE_DONE;
}

MetaRead metaRead(const std::wstring& key, std::wstring& value) {
    sqlite3_stmt* statement = prepareStatement("SELECT value FROM meta WHERE key=?");
    if (!statement) return MetaRead::Failed;
    FinalizeOnExit finalize{statement};
    if (!bindText(statement, 1, key)) return MetaRead::Failed;
    int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) return MetaRead::Missing;
    if (step != SQLITE_ROW) return MetaRead::Failed;
    try {
        value = columnText(statement, 0);
    } catch (const std::runtime_error&) {
        return MetaRead::Failed;
    }
    return MetaRead::Found;
}

bool metaSetPair(const std::wstring& key1, const std::wstring& value1, const std::wstring& key2,
                 const std::wstring& value2) {
    sqlite3_stmt* statement = prepareStatement(
        "INSERT INTO meta(key,value) VALUES(?,?),(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    return bindText(statement, 1, key1) && bindText(statement, 2, value1) && bindText(statement, 3, key2) &&
           bindText(statement, 4, value2) && sqlite3_step(statement) == SQLITE_DONE;
}

// ---- The legacy history file ----------------------------------------------------------------

bool isGuidText(const std::wstring& text) {
    // Checked by shape rather than by CLSIDFromString alone, which also accepts registered ProgIDs;
    // the id names the preview file, so nothing but a GUID may reach a path.
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        wchar_t c = text[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != L'-') return false;
        } else if (c > 0x7F || !iswxdigit(c)) {
            return false;
        }
    }
    CLSID parsed;
    return SUCCEEDED(CLSIDFromString(text.c_str(), &parsed));
}

static std::wstring legacyText(const nlohmann::json& element, const char* key) {
    return fromUtf8(element.at(key).get_ref<const std::string&>());
}

std::vector<HistoryEntry> parseLegacyHistory(const std::string& bytes) {
    if (bytes.size() > MaxLegacyHistoryBytes) throw std::runtime_error("Legacy history too large");
    nlohmann::json document = nlohmann::json::parse(bytes);
    if (!document.is_array()) throw std::runtime_error("Legacy history is not an array");
    std::vector<HistoryEntry> entries;
    entries.reserve(document.size());
    for (const nlohmann::json& element : document) {
        if (!element.is_object()) throw std::runtime_error("Legacy history element is not an object");
        HistoryEntry e;
        e.id = legacyText(element, "id");
        e.date = legacyText(element, "date");
        e.path = legacyText(element, "path");
        e.url = legacyText(element, "url");
        if (!isGuidText(e.id)) throw std::runtime_error("Legacy history id is not a GUID");
        e.legacy = true;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Reads the whole legacy file and closes it; fails for a read error or more than the limit.
static bool readLegacyFile(FILE* f, std::string& bytes) {
    CloseFileOnExit closing{f};
    char chunk[4096];
    while (bytes.size() <= MaxLegacyHistoryBytes) {
        size_t n = fread(chunk, 1, sizeof chunk, f);
        if (n == 0) break;
        bytes.append(chunk, n);
    }
    return !ferror(f) && bytes.size() <= MaxLegacyHistoryBytes;
}

// One transaction: every element's row and the marker, or nothing.
static bool importLegacyHistory(FILE* f) {
    try {
        std::string bytes;
        if (!readLegacyFile(f, bytes)) throw std::runtime_error("Legacy history unreadable");
        std::vector<HistoryEntry> entries = parseLegacyHistory(bytes);
        if (exec("BEGIN IMMEDIATE") != SQLITE_OK) throw std::runtime_error("No transaction");
        // Oldest first, so that the file's first element gets the highest rowid and loads first.
        for (auto e = entries.rbegin(); e != entries.rend(); ++e)
            if (!dbWrite(*e)) throw std::runtime_error("Row not written");
        if (exec("INSERT INTO meta VALUES('json_imported','1'); COMMIT") != SQLITE_OK)
            throw std::runtime_error("Not committed");
        return true;
    } catch (const std::exception&) {
        exec("ROLLBACK");
        error(L"Existing history could not be imported. It has not been changed.");
        return false;
    }
}

// The import runs once in the life of a database file; true when it is done (now or before).
static bool importOnce() {
    sqlite3_stmt* marker = prepareStatement("SELECT value FROM meta WHERE key='json_imported'");
    if (!marker) return false;
    bool imported = sqlite3_step(marker) == SQLITE_ROW;
    sqlite3_finalize(marker);
    if (imported) return true;

    const std::wstring path = historyFile();
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) {
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                return exec("INSERT INTO meta VALUES('json_imported','1')") == SQLITE_OK;
        }
        error(L"Could not read existing history.");
        return false;
    }
    return importLegacyHistory(f);
}

// ---- Opening and loading --------------------------------------------------------------------

static HistoryEntry entryFromRow(sqlite3_stmt* row) {
    HistoryEntry e;
    e.id = columnText(row, 0);
    e.date = columnText(row, 1);
    e.path = columnText(row, 2);
    e.url = columnText(row, 3);
    e.local_path = columnText(row, 4);
    e.remote_host = columnText(row, 5);
    e.remote_user = columnText(row, 6);
    e.remote_path = columnText(row, 7);
    e.remote_port = sqlite3_column_int(row, 8);
    e.remote_plain = sqlite3_column_int(row, 9) != 0;
    e.uploaded = sqlite3_column_int(row, 10) != 0;
    e.legacy = sqlite3_column_int(row, 11) != 0;
    e.provider = sqlite3_column_int(row, 12);
    e.cloud_public_id = columnText(row, 13);
    e.cloud_created_at = sqlite3_column_int64(row, 14);
    if (!isGuidText(e.id)) throw std::runtime_error("History id is not a GUID");
    return e;
}

static bool readRows() {
    sqlite3_stmt* statement = prepareStatement(ReadEntries);
    if (!statement) return false;
    FinalizeOnExit finalize{statement};
    history.clear();
    try {
        for (;;) {
            int step = sqlite3_step(statement);
            if (step == SQLITE_DONE) return true;
            if (step != SQLITE_ROW) break;
            history.push_back(entryFromRow(statement));
        }
    } catch (const std::exception&) {
    }
    error(L"Could not read screenshot database.");
    return false;
}

bool loadHistory() {
    closeHistoryDb();
    const std::wstring path = historyDbPath();
    if (sqlite3_open16(path.c_str(), &historyDb) != SQLITE_OK) {
        error(L"Could not open the screenshot database.");
        return false;
    }
    sqlite3_busy_timeout(historyDb, 5000);
    if (exec(CreateTables) != SQLITE_OK) {
        error(L"Could not initialize the screenshot database.");
        return false;
    }
    for (const char* migration : Migrations) exec(migration);
    return importOnce() && readRows();
}

void closeHistoryDb() {
    if (historyDb) sqlite3_close(historyDb);
    historyDb = nullptr;
}
