// What the bulk commands of the history window share.
#pragma once
#include <string>
#include <vector>

// A bulk remote deletion is in flight; the local bulk command and a second remote one wait for it.
extern bool historyBulkRunning;

// An empty list stands for every entry.
bool inBulkScope(const std::wstring& id, const std::vector<std::wstring>& ids);
