// Everything of the main window that is not a control: background, sidebar and the two pages' drawing.
#pragma once
#include "core/common.h"
#include "core/settings.h"

#include <string>

// The Capture page's "CURRENT OUTPUT" line and the detail line under it.
std::wstring outputSummary(const Settings& settings);
std::wstring outputDetail(const Settings& settings);
// "v1.0.60  •  Windows 10/11"
std::wstring versionLine(int major, int minor, int patch);

// Paints the whole client area of the main window for the current page and theme.
void paintMainBackground(HWND w, HDC dc);
