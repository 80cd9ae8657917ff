// GDI+ under MinGW needs std::min/std::max visible in its namespace before its headers.
#pragma once
#include "common.h"

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
} // namespace Gdiplus
#include <objidl.h>
#include <gdiplus.h>
