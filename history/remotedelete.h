// "Delete everywhere" on one entry, the FTP "DELE" both deletions share, and the silent report of
// the uploaded cloud copies to the web service at start-up.
#pragma once
#include "core/settings.h"
#include "history/database.h"

#include <string>
#include <vector>

// The outcome of one remote deletion. The deletion thread allocates it; it belongs to the main window
// once posted with WM_APP_DELETE_DONE, and finishRemoteDelete frees it.
struct HistoryDeleteResult {
    std::wstring id;
    std::wstring message;     // failure text; empty on success
    bool ok = false;          // the remote copy was deleted
    bool unconfirmed = false; // the server has no such file but no listing could prove it: the user decides
};

// Asks, then deletes the entry at the index of history: its server copy on a worker thread first,
// the local files and the entry when that is done. Out-of-range indexes do nothing.
void deleteHistory(int index);
// WM_APP_DELETE_DONE: records the outcome, then removes what is left locally. Owns the result. A copy
// the server could not confirm gone is asked about first, the entry still busy and the deletion still
// counted as running until the answer.
void finishRemoteDelete(HistoryDeleteResult* result);

// ---- Pieces without a window ----------------------------------------------------------------

// "Cloudflare R2", "Backblaze B2", otherwise "Cloudinary".
std::wstring cloudProviderName(int provider);
// The question "Delete everywhere" asks for an entry that is not legacy.
std::wstring deleteQuestion(const HistoryEntry& entry);
// The entry with its uploaded copy forgotten; the FTP account it used stays recorded.
HistoryEntry withoutRemote(const HistoryEntry& entry);
// Sends "DELE " + the recorded path to the recorded FTP server, logged in with the entry's user and
// the password. Absent when the server answered that the file is unavailable, then answers SIZE of the
// same path that way too, and a finished listing with names in it lacks the name: the copy was already
// gone. Unconfirmed when the server answers both that way but no listing can prove it (empty, only "."
// and "..", refused, failed, unfinished, or a path the listing cannot be matched against): only the
// user can tell a copy removed by hand from one in a folder the server cannot read. Failed without
// anything sent when the path, user or password could start a second command; Failed also when the
// server refused otherwise, a listing holds the name, or the server could not be reached.
enum class FtpDelete { Done, Absent, Unconfirmed, Failed, NoHandle };
FtpDelete ftpDeleteRemote(const HistoryEntry& entry, const std::wstring& password);

// ---- The report of uploaded cloud copies ----------------------------------------------------

constexpr size_t CloudSyncBatch = 50;

// The uploaded cloud entries of the list, in its order.
std::vector<HistoryEntry> cloudSyncEntries(const std::vector<HistoryEntry>& entries);
// One sync.php body: the identity and one object per entry, "url" and "created_at" only when set.
std::string cloudSyncBody(const std::wstring& installId, const std::wstring& token,
                          const std::vector<HistoryEntry>& batch);
// A sync.php reply that lets the next batch go.
bool cloudSyncAccepted(long status, const std::string& reply);
// The thread's body: sends the entries in batches of CloudSyncBatch until one fails.
void syncCloudBatches(std::vector<HistoryEntry> entries);
// Once per start, when the history loaded: copies the uploaded cloud entries here, on the UI thread,
// and reports them on a thread of its own.
void syncCloudHistory();
// Stops a report still under way and waits for its thread; shut-down calls it before the database
// and libcurl go.
void stopCloudSync();
