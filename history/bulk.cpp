/*
 * Deletes the uploaded copies of history entries in bulk, and in both-copies mode their local
 * files too. classifyBulk sorts the entries into remote deletions, local-only ids and a skipped
 * count. startBulkRemoteDelete asks the user, checks again after the box, marks the remote entries
 * pending, sets historyBulkRunning, raises activeUploads and runs bulkThread on a detached thread
 * with a copy of the settings. The thread posts a HistoryBulkResult as WM_APP_BULK_DONE to the
 * main window. finishBulkRemote takes ownership of that result, asks about unconfirmed FTP
 * deletions and clears the running state, and settleBulk writes each outcome to the database,
 * deletes local files, prunes emptied entries and reports.
 */
#include "history/bulk.h"

#include "core/helpers.h"
#include "history/entries.h"
#include "history/historywindow.h"
#include "history/remotedelete.h"
#include "output/webservice.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

// True from the moment a thread is about to start until finishBulkRemote. refusedWhileRunning
// checks it, so a second run cannot begin while one is under way.
bool historyBulkRunning = false;

// An empty id list puts every entry in scope. Otherwise only listed ids count: with ids {a, b},
// entry c is out.
bool inBulkScope(const std::wstring& id, const std::vector<std::wstring>& ids) {
    return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A cloud entry needs only its public id. An FTP entry must match the current host, user, port and
// plain-FTP flag, because its deletion sends settings.password.
bool historyRemoteEligible(const HistoryEntry& e, const Settings& settings) {
    if (e.pending || e.legacy) return false;
    if (isCloudProvider(e.provider)) return !e.cloud_public_id.empty();
    return !e.remote_path.empty() && !hasLineBreak(e.remote_path) && e.remote_host == settings.host &&
           e.remote_user == settings.user && e.remote_port == settings.port && e.remote_plain == settings.plain_ftp;
}

// Each in-scope entry goes to the remote list, the local-only ids, the skipped count or nowhere.
// An FTP entry with neither copy in both-copies mode is not counted at all.
HistoryBulkPlan classifyBulk(const std::vector<HistoryEntry>& entries, const std::vector<std::wstring>& ids, bool both,
                             const Settings& settings) {
    HistoryBulkPlan plan;
    for (const HistoryEntry& e : entries) {
        if (!inBulkScope(e.id, ids)) continue;
        const bool local = !e.local_path.empty();
        if (e.pending || e.legacy) {
            // A pending or legacy entry counts as skipped only when it holds something the run
            // would otherwise have deleted.
            if (!e.remote_path.empty() || !e.cloud_public_id.empty() || (both && local)) ++plan.skipped;
            continue;
        }
        // Whether a remote copy exists is judged separately from eligibility. An entry of another
        // FTP account is therefore skipped, never treated as local-only.
        const bool remote = isCloudProvider(e.provider) ? !e.cloud_public_id.empty() : !e.remote_path.empty();
        if (remote) {
            if (historyRemoteEligible(e, settings))
                plan.remote.push_back(e);
            else
                ++plan.skipped;
        } else if (both && local) {
            // Only both-copies mode deletes entries that have a local file and no remote copy.
            plan.localOnly.push_back(e.id);
        } else if (!both || isCloudProvider(e.provider)) {
            // Remote-only mode skips whatever has no copy to delete; both-copies mode still counts a
            // cloud upload that never got its key, an FTP entry with nothing left is not looked at.
            ++plan.skipped;
        }
    }
    return plan;
}

std::wstring bulkCaption(bool both, bool all) {
    if (both) return all ? L"Delete both copies" : L"Delete selected copies";
    return all ? L"Delete all remote images" : L"Delete selected remote images";
}

// The question states count, the number of entries the run will touch. A skipped count of 1 reads
// "1 entry", more read "entries".
std::wstring bulkQuestion(bool both, bool all, size_t count, int32_t skipped) {
    std::wstring text = both ? L"Delete both saved local and uploaded copies for " : L"Delete uploaded copies for ";
    text += std::to_wstring(count);
    text += all ? L" screenshot(s)?" : L" selected screenshot(s)?";
    text += both ? L" Saved local files will also be deleted for those entries. Entries with no remaining local or "
                   L"uploaded copy will be removed from history, including their previews."
                 : L" Local files will stay. Entries with no remaining local file will be removed from history, "
                   L"including their previews.";
    text += L" This cannot be undone.";
    if (skipped > 0)
        text += L"\n\n" + std::to_wstring(skipped) + (skipped == 1 ? L" entry" : L" entries") +
                L" will be skipped because they are pending, legacy, have no eligible uploaded copy, or use another "
                L"FTP account.";
    return text;
}

// Zero pruned and skipped counts are left out: (2, 1, 0, 0) gives "Deleted 2 remote and 1 local
// file(s)."
std::wstring bulkSummary(int remote, int local, int pruned, int32_t skipped) {
    std::wstring text =
        L"Deleted " + std::to_wstring(remote) + L" remote and " + std::to_wstring(local) + L" local file(s).";
    if (pruned != 0) text += L" Removed " + std::to_wstring(pruned) + L" history preview(s).";
    if (skipped != 0) text += L" " + std::to_wstring(skipped) + L" skipped.";
    return text;
}

std::wstring bulkUnconfirmedQuestion(size_t count) {
    return std::to_wstring(count) +
           L" screenshot(s) were not found on the FTP server, but the server could not confirm it: their folders' "
           L"listings are empty or could not be read. If you removed them from the server yourself, they can be "
           L"treated as deleted now. Treat them as deleted?";
}

// ---- The bulk thread ------------------------------------------------------------------------

bool deleteRemoteForBulk(const Settings& settings, const HistoryEntry& e, std::wstring& message, bool& unconfirmed) {
    // Cloud entries return straight from their provider's deletion, so only FTP entries reach the
    // switch. An exception from a cloud call becomes a failure message instead of leaving the
    // thread.
    unconfirmed = false;
    try {
        if (e.provider == ProviderCloudinary) return deleteCloudAsset(e.cloud_public_id, message);
        if (isCloudProvider(e.provider)) return deleteObjectAsset(e.provider, e.cloud_public_id, message);
    } catch (const std::exception&) {
        message = cloudProviderName(e.provider) + L" deletion failed; local files and the history entry were kept.";
        return false;
    }
    // Absent counts as success because the file is already gone. Unconfirmed gets the same failure
    // message but sets the flag, so finishBulkRemote can ask about it.
    switch (ftpDeleteRemote(e, settings.password)) {
    case FtpDelete::Done:
    case FtpDelete::Absent: return true;
    case FtpDelete::NoHandle: message = L"Could not initialize FTP deletion."; return false;
    case FtpDelete::Unconfirmed: unconfirmed = true; break;
    case FtpDelete::Failed: break;
    }
    message = L"Server deletion failed. The history entry and local file were kept.";
    return false;
}

namespace {
// The thread's whole input, held by value. The settings copy fixes the account and password as
// they were when the run started.
struct BulkJob {
    Settings settings;
    std::vector<HistoryEntry> remote;
    std::vector<std::wstring> localOnly;
    bool both = false, all = false;
    int32_t skipped = 0;
    HWND target = nullptr;
};
} // namespace

// Tries each remote entry in order, and a success carries an empty message. The result is
// allocated here and is owned by finishBulkRemote once it arrives.
static void bulkThread(BulkJob job) {
    auto* result = new HistoryBulkResult;
    result->both = job.both;
    result->all = job.all;
    result->skipped = job.skipped;
    result->localOnlyIds = job.localOnly;
    for (const HistoryEntry& e : job.remote) {
        HistoryBulkItem item;
        item.id = e.id;
        item.ok = deleteRemoteForBulk(job.settings, e, item.message, item.unconfirmed);
        if (item.ok) item.message.clear();
        result->items.push_back(std::move(item));
    }
    postCountedResult(job.target, WM_APP_BULK_DONE, result);
}

// ---- Asking and reporting -------------------------------------------------------------------

static bool refusedWhileRunning() {
    if (!historyBulkRunning) return false;
    error(L"A remote deletion is already running. Wait for it to finish.", historyWnd);
    return true;
}

// Writes each outcome back, deletes what is left to delete locally and reports (below).
static void settleBulk(const HistoryBulkResult& r);

// An empty id list means the whole history. s is the live settings record.
void startBulkRemoteDelete(bool both, const std::vector<std::wstring>& ids) {
    if (refusedWhileRunning()) return;
    const bool all = ids.empty();
    HistoryBulkPlan plan = classifyBulk(history, ids, both, s);
    if (plan.remote.empty() && plan.localOnly.empty()) {
        error(all ? L"No eligible images were found. Pending uploads, legacy entries, and images using a different "
                    L"FTP account are skipped."
                  : L"None of the selected screenshots has an eligible uploaded copy. Pending uploads, legacy "
                    L"entries, and images using a different FTP account are skipped.",
              historyWnd);
        return;
    }
    // Skipped entries are left out of the count: 3 remote and 2 local-only in both-copies mode ask
    // about 5.
    const size_t count = plan.remote.size() + (both ? plan.localOnly.size() : 0);
    if (MessageBoxW(historyWnd, bulkQuestion(both, all, count, plan.skipped).c_str(), bulkCaption(both, all).c_str(),
                    MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return;
    // The box let messages through: a run started meanwhile, or entries that became busy, are left alone.
    if (refusedWhileRunning()) return;
    // The FTP settings too may have been saved meanwhile: the password must only go to its own account.
    // What is left out now was in the count the question gave, so the report counts it as skipped.
    const size_t asked = plan.remote.size();
    // Drops snapshot entries that are gone from history, have become pending, or no longer fit the
    // current settings.
    std::erase_if(plan.remote, [](const HistoryEntry& e) {
        const HistoryEntry* live = findHistoryEntry(e.id);
        return !live || live->pending || !historyRemoteEligible(e, s);
    });
    // For example, 4 asked with 3 left gives 1, which is added to the skipped count.
    const auto dropped = static_cast<int32_t>(asked - plan.remote.size());
    plan.skipped += dropped;
    if (plan.remote.empty()) {
        // When nothing was dropped, the local-only ids are deleted directly. Otherwise settleBulk
        // runs with no items, so its report still shows the skipped entries.
        if (dropped == 0) {
            if (!plan.localOnly.empty())
                deleteLocalIds(plan.localOnly, L"Remote copies were not present for these entries.");
        } else {
            HistoryBulkResult nothingRemote;
            nothingRemote.both = both;
            nothingRemote.skipped = plan.skipped;
            nothingRemote.localOnlyIds = std::move(plan.localOnly);
            settleBulk(nothingRemote);
        }
        return;
    }
    // Pending marks the entries busy until settleBulk clears them, so the recheck above and the
    // local-only pass leave them alone.
    for (const HistoryEntry& e : plan.remote)
        if (HistoryEntry* live = findHistoryEntry(e.id)) live->pending = true;
    historyBulkRunning = true;
    refreshHistoryList();
    // Settled as failures when no thread can start, so that the entries do not stay busy; kept aside
    // because starting a thread moves the job away even when it fails.
    auto unstarted = std::make_unique<HistoryBulkResult>();
    unstarted->both = both;
    unstarted->skipped = plan.skipped;
    unstarted->localOnlyIds = plan.localOnly;
    for (const HistoryEntry& e : plan.remote)
        unstarted->items.push_back({e.id, L"Could not start the remote deletion.", false});
    BulkJob job{s, std::move(plan.remote), std::move(plan.localOnly), both, all, plan.skipped, mainWnd};
    // Raised before the thread starts. finishBulkRemote lowers it on both the finished path and
    // the unstarted path.
    activeUploads.fetch_add(1);
    try {
        std::thread(bulkThread, std::move(job)).detach();
    } catch (const std::system_error&) {
        // The failure result takes the same route as a finished run, so the pending flags, the
        // counter and historyBulkRunning are all cleared.
        postCountedResult(mainWnd, WM_APP_BULK_DONE, unstarted.release());
    }
}

// The local file of an entry whose server copy is settled; false after noting the failure.
static bool deleteBulkLocal(HistoryEntry& e, const wchar_t* fileFailed, const wchar_t* rowFailed,
                            std::wstring& failure) {
    // The database row is written from a copy, so the entry in memory changes only when both the
    // file deletion and the write succeed.
    if (!deleteLocal(e.local_path)) {
        failure = fileFailed;
        return false;
    }
    HistoryEntry changed = e;
    changed.local_path.clear();
    if (!dbWrite(changed)) {
        failure = rowFailed;
        return false;
    }
    e = std::move(changed);
    return true;
}

// Counts every failure but keeps only the first message for the report.
static void settleBulk(const HistoryBulkResult& r) {
    int remote = 0, local = 0, pruned = 0, failed = 0;
    std::wstring firstFailure;
    auto fail = [&](const std::wstring& text) {
        ++failed;
        if (firstFailure.empty()) firstFailure = text;
    };
    auto prune = [&](const std::wstring& id, const wchar_t* failure) {
        // Outcome 1 counts as pruned and -1 as a failure. Any other value counts as neither.
        const int outcome = pruneHistoryIfOrphaned(id);
        if (outcome == 1) ++pruned;
        if (outcome == -1) fail(failure);
    };

    for (const HistoryBulkItem& item : r.items) {
        HistoryEntry* e = findHistoryEntry(item.id);
        // Entries that left history while the thread ran are ignored.
        if (!e) continue;
        // Cleared before any other check, so that even failed entries stop being busy.
        e->pending = false;
        if (!item.ok) {
            fail(item.message);
            continue;
        }
        // The database is written first, and the entry in memory loses its remote fields only when
        // that write succeeds.
        HistoryEntry cleared = withoutRemote(*e);
        if (!dbWrite(cleared)) {
            fail(L"The server file was deleted, but the database could not record it.");
            continue;
        }
        *e = std::move(cleared);
        ++remote;
        // If the local deletion fails in both-copies mode, the entry is not pruned.
        if (r.both && !e->local_path.empty()) {
            std::wstring failure;
            if (!deleteBulkLocal(*e, L"The server file was deleted, but the local file could not be removed.",
                                 L"The server file was deleted, but the local path could not be updated.", failure)) {
                fail(failure);
                continue;
            }
            ++local;
        }
        // Pruned only when the entry has no local file, remote path or cloud id left.
        if (!e->local_path.empty() || !e->remote_path.empty() || !e->cloud_public_id.empty()) continue;
        prune(item.id, L"The copies were deleted, but the history preview could not be removed.");
    }

    for (const std::wstring& id : r.localOnlyIds) {
        HistoryEntry* e = findHistoryEntry(id);
        // Skips entries that became busy or lost their file since the plan was made.
        if (!e || e->pending || e->local_path.empty()) continue;
        std::wstring failure;
        if (!deleteBulkLocal(*e, L"A local file could not be removed.",
                             L"A local path could not be updated in the database.", failure)) {
            fail(failure);
            continue;
        }
        ++local;
        prune(id, L"The local copy was deleted, but the history preview could not be removed.");
    }

    refreshHistoryList();
    const std::wstring summary = bulkSummary(remote, local, pruned, r.skipped);
    if (failed != 0) {
        if (firstFailure.empty()) firstFailure = L"Some files could not be deleted.";
        // Any failure shows an error box. Otherwise the summary goes to the history window's
        // status line, and only if that window exists.
        error(summary + L"\n\n" + std::to_wstring(failed) + L" operation(s) failed. " + firstFailure, historyWnd);
    } else if (historyWnd) {
        SetDlgItemTextW(historyWnd, IdHistoryStatus, summary.c_str());
    }
}

// Asks once about the copies of the run that the server could not confirm gone; "Yes" lets them go as
// deleted ones, "No" leaves them failures. Entries that went meanwhile are not asked about.
static void askAboutUnconfirmed(HistoryBulkResult& r) {
    // Only unconfirmed items whose entries are still in history are counted in the question.
    size_t count = 0;
    for (const HistoryBulkItem& item : r.items)
        if (item.unconfirmed && findHistoryEntry(item.id)) ++count;
    if (count == 0 ||
        MessageBoxW(historyWnd ? historyWnd : mainWnd, bulkUnconfirmedQuestion(count).c_str(),
                    bulkCaption(r.both, r.all).c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return;
    // Every unconfirmed item is marked ok. settleBulk then skips any whose entry is gone.
    for (HistoryBulkItem& item : r.items) {
        if (!item.unconfirmed) continue;
        item.ok = true;
        item.message.clear();
    }
}

void finishBulkRemote(HistoryBulkResult* result) {
    std::unique_ptr<HistoryBulkResult> r(result);
    // While the question is open the run is still under way: its entries stay busy, a second run is
    // refused, and Exit and an update's restart wait for it.
    if (r) askAboutUnconfirmed(*r);
    // Lowered only after the question has closed, so the run counts as active until the user
    // answers, and before settleBulk writes the outcomes.
    --activeUploads;
    historyBulkRunning = false;
    if (r) settleBulk(*r);
}
