#include "history/bulk.h"

#include <algorithm>

bool historyBulkRunning = false;

bool inBulkScope(const std::wstring& id, const std::vector<std::wstring>& ids) {
    return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}
