// The main window's Settings page: its controls, page switching, the save and the folder picker.
#pragma once
#include "core/common.h"
#include "core/settings.h"

#include <string>
#include <vector>

enum SettingsControlId : int {
    IdFormat = 103,
    IdQuality = 104,
    IdLocal = 105,
    IdFolder = 106,
    IdUpload = 107,
    IdClipboard = 114,
    IdStartup = 116,
    IdContext = 117,
    IdTheme = 130,
    IdSound = 155,
    IdKeepUploads = 156,
    IdNameTemplate = 164,
    IdNamePreview = 165,
    IdNameOriginal = 166,
    IdNameAvoid = 167,
    IdShowResult = 174,
    IdResultButtons = 175,
    IdUploadMethod = 187,
    IdAutoClose = 188,
    IdBrowse = 192,
    IdFtpSettings = 193,
    IdFtpSummary = 194,
    IdHideForCapture = 219, // on the Capture page, saved with the settings
    IdAutoCapture = 223,
};

constexpr wchar_t DefaultNameTemplate[] = L"Shot_{yyyy}{MM}{dd}_{HH}{mm}{ss}_{fff}";

extern std::vector<HWND> settingsControls; // the page's controls, shown only on the Settings page
extern std::vector<HWND> homeControls;     // the Capture page's controls, shown only on that page
extern std::wstring settingsStatus;        // the Settings page's status line

void createSettings();
HWND check(int id, int x, int y, int width, const wchar_t* text, bool checked);
void showPage(AppPage page);
// Restyles every open window for the current darkTheme.
void refreshTheme();
void updateNamePreview();
void updateFtpSummary();
bool saveSettings();
void chooseFolder();

// ---- The page's rules without a window ------------------------------------------------------

// The FTP account line for the settings.
std::wstring ftpSummary(const Settings& settings);
// The quality box's text as 1..100; false for anything else.
bool parseQuality(const std::wstring& text, int& quality);
// The first reason the settings cannot be saved, or empty when they can.
std::wstring settingsProblem(const Settings& settings);
