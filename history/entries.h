// Recording new captures in the history, the files of an entry, and removing what is left over.
#pragma once
#include "core/gdiplus_include.h"
#include "core/settings.h"
#include "history/database.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The history window's status line.
constexpr int IdHistoryStatus = 183;

// Records a capture: preview PNG, first thumbnail, entry at index 0 and its row. remotePath is empty
// when no upload follows; settings is the copy the capture used (rotating provider resolved). Returns
// the new id, or empty (after its own message) when the capture was not recorded; empty and silent
// while the history is not ready.
// png, when not empty, is the PNG that saveImage has just written of this very image: the preview would
// be the same bytes, so they are written instead of encoding the image a second time.
// firstThumb, when given, is firstHistoryThumb of this very image, drawn beforehand.
// A capture that is not recorded leaves neither its preview nor its first thumbnail behind.
std::wstring addHistory(Gdiplus::Bitmap* image, const std::wstring& localPath, const std::wstring& remotePath,
                        const Settings& settings, const std::wstring& publicId, const std::string& png = {},
                        Gdiplus::Bitmap* firstThumb = nullptr);
// The first thumbnail of a capture as addHistory draws it, at the current size and in the current
// theme; null when it cannot be drawn.
std::unique_ptr<Gdiplus::Bitmap> firstHistoryThumb(Gdiplus::Bitmap* image);

bool historyHasRemote(const HistoryEntry& entry); // an FTP or a cloud copy is recorded
bool historyOrphaned(const HistoryEntry& entry);  // nothing but its preview is left
std::wstring historyState(const HistoryEntry& entry);
uint64_t historyBytes(const HistoryEntry& entry);
uint64_t historyFileBytes(const std::wstring& path);

// The entry with the id, or null; the pointer is valid until history changes.
HistoryEntry* findHistoryEntry(const std::wstring& id);

std::wstring historyFolder();
std::wstring previewPath(const HistoryEntry& entry);

// Deletes one file, waiting a little while another process holds it. A missing file counts as deleted.
bool deleteLocal(const std::wstring& path);

// 1 the entry was orphaned and is gone; 0 no such entry or not orphaned; -1 orphaned but it could not
// be removed. Does not refresh the list.
int pruneHistoryIfOrphaned(const std::wstring& id);
// The start-up pass over every entry; failures are silent and leave the entry.
void pruneOrphanedHistory();
// Deletes the saved local files of the entries, prunes what is left orphaned and reports the counts,
// ending a clean report with closing.
void deleteLocalIds(const std::vector<std::wstring>& ids, const std::wstring& closing);
