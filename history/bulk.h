// What the bulk commands of the history window share, and the deletion of many uploaded copies at
// once on one background thread.
#pragma once
#include "core/settings.h"
#include "history/database.h"

#include <cstdint>
#include <string>
#include <vector>

// The outcome of one remote deletion of a bulk run.
struct HistoryBulkItem {
    std::wstring id;
    std::wstring message;     // empty on success
    bool ok = false;          // the remote copy was deleted
    bool unconfirmed = false; // an FTP copy the server has no such file for, but no listing could prove it
};

// What the bulk thread reports. It allocates the result; finishBulkRemote owns and frees it once it is
// posted with WM_APP_BULK_DONE.
struct HistoryBulkResult {
    bool both = false;   // the saved local files go too
    bool all = false;    // over every entry, not a selection (the caption of its questions)
    int32_t skipped = 0; // entries in scope left alone and counted as skipped
    std::vector<HistoryBulkItem> items;
    std::vector<std::wstring> localOnlyIds;
};

// A bulk remote deletion is in flight; the local bulk command and a second remote one wait for it.
extern bool historyBulkRunning;

// An empty list stands for every entry.
bool inBulkScope(const std::wstring& id, const std::vector<std::wstring>& ids);

// The entry's uploaded copy may be deleted with these settings (the live ones by default): never while
// it is pending or legacy; a cloud copy with its key; an FTP copy with a one-line path made with
// exactly this FTP account.
bool historyRemoteEligible(const HistoryEntry& entry, const Settings& settings = s);

// How the entries in scope are sorted before anything is asked.
struct HistoryBulkPlan {
    std::vector<HistoryEntry> remote;    // copies of the entries whose server copy goes
    std::vector<std::wstring> localOnly; // both-copies mode: entries with a local file and nothing else
    int32_t skipped = 0;
};
HistoryBulkPlan classifyBulk(const std::vector<HistoryEntry>& entries, const std::vector<std::wstring>& ids, bool both,
                             const Settings& settings);
std::wstring bulkCaption(bool both, bool all);
std::wstring bulkQuestion(bool both, bool all, size_t count, int32_t skipped);
// The closing report: "Deleted ..." with the removed previews and the skipped entries when there are any.
std::wstring bulkSummary(int remote, int local, int pruned, int32_t skipped);
// The one question of a run about its FTP copies that the server could not confirm gone.
std::wstring bulkUnconfirmedQuestion(size_t count);

// Asks and starts the bulk deletion of the uploaded copies (both: and of the saved local files) of
// the entries with these ids (empty: every entry).
void startBulkRemoteDelete(bool both, const std::vector<std::wstring>& ids);
// Deletes one entry's server copy on the bulk thread; message holds the failure. A copy the server could
// not confirm gone is a failure marked unconfirmed.
bool deleteRemoteForBulk(const Settings& settings, const HistoryEntry& entry, std::wstring& message, bool& unconfirmed);
// WM_APP_BULK_DONE: asks once about the copies the server could not confirm gone, the run still under way
// meanwhile; then writes each outcome back, deletes what is left to delete locally and reports.
void finishBulkRemote(HistoryBulkResult* result);
