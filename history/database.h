// The history record, the history database "OrvaneShot.db" beside the executable and its statements.
#pragma once
#include "core/common.h"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One recorded capture and one row of the table history.
struct HistoryEntry {
    std::wstring id;   // braced upper-case GUID; the row's primary key
    std::wstring date; // local capture time, "yyyy-MM-dd HH:mm:ss"
    std::wstring path; // the preview's file name; its location always follows from id
    std::wstring url;  // public link, empty until an upload succeeded
    std::wstring local_path;
    std::wstring remote_host;
    std::wstring remote_user;
    std::wstring remote_path; // empty when there is no FTP copy
    std::wstring cloud_public_id;
    int remote_port = 0;
    int provider = 0; // UploadProvider of the upload, 0 also for entries never sent to a cloud store
    int64_t cloud_created_at = 0;
    bool remote_plain = false;
    bool uploaded = false;
    bool legacy = false;
    bool pending = false; // an upload or remote deletion is running; never stored
};

extern std::vector<HistoryEntry> history; // newest first; UI thread only
extern sqlite3* historyDb;                // from loadHistory until closeHistoryDb at exit

// A statement on the history database, or nullptr when there is none or it refuses the SQL.
sqlite3_stmt* prepareStatement(const char* sql);
// Finalises a prepared statement when the scope ends.
struct FinalizeOnExit {
    sqlite3_stmt* statement;
    ~FinalizeOnExit();
};

constexpr size_t MaxLegacyHistoryBytes = 8388608;

// Opens or creates the database, migrates it, imports the legacy history file once and loads every
// row into history. False (after its own message where there is one) means no history this run.
bool loadHistory();
// Closes the connection, whether or not loading succeeded.
void closeHistoryDb();

// Inserts the entry's row or replaces every other column of the row with its id. Shows nothing.
bool dbWrite(const HistoryEntry& entry);
// dbWrite, reporting a failure (or a missing connection) with a message box.
bool saveHistory(const HistoryEntry& entry);
// True also when no row has the id.
bool dbRemove(const std::wstring& id);
// False, leaving value as it was, when the key has no row. A stored value that is not UTF-8 throws.
bool metaGet(const std::wstring& key, std::wstring& value);
bool metaSet(const std::wstring& key, const std::wstring& value);
// metaGet that tells a key without a row from a read that failed (no connection, a busy or broken
// database, a value that is not UTF-8); never throws.
enum class MetaRead { Found, Missing, Failed };
MetaRead metaRead(const std::wstring& key, std::wstring& value);
// Two keys written by one statement: both rows change, or neither does.
bool metaSetPair(const std::wstring& key1, const std::wstring& value1, const std::wstring& key2,
                 const std::wstring& value2);

std::wstring historyDbPath();
std::wstring historyFile(); // the legacy history file "OrvaneShot.history.json"

// ---- Without the database ------------------------------------------------------------------

// A GUID in braced registry form: 38 characters, hexadecimal digits of either case.
bool isGuidText(const std::wstring& text);
// The legacy history file's entries in file order (newest first), each legacy with the four texts.
// Throws std::exception for anything but an array of objects with string "id" (a braced GUID), "date",
// "path" and "url" in UTF-8, or for more than MaxLegacyHistoryBytes.
std::vector<HistoryEntry> parseLegacyHistory(const std::string& bytes);
