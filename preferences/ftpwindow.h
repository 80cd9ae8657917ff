// The FTP settings window, modal to the main window, and the read-only FTP test it starts.
#pragma once
#include "core/common.h"
#include "core/settings.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

// The outcome of one FTP test. The test thread allocates it; once posted with WM_APP_FTP_TEST_DONE
// it belongs to the main window, and finishFtpTest frees it.
struct FtpTestResult {
    bool ok = false;     // login and listing succeeded
    std::wstring report; // the report on success, the reason on failure; the text of the result box
};

enum FtpControlId : int {
    IdFtpHost = 108,
    IdFtpPort = 109,
    IdFtpUser = 110,
    IdFtpPassword = 111,
    IdFtpRemote = 112,
    IdFtpUrl = 113,
    IdFtpSecurity = 129,
    IdFtpTest = 144,
    IdFtpCancel = 196,
    IdFtpSaveNote = 197,
};

constexpr wchar_t FtpTestLabel[] = L"Test login & folder";

// ---- The window -----------------------------------------------------------------------------

// The Settings page's "FTP settings..." button: opens the window, or brings it to the front.
void openFtpSettings();
LRESULT CALLBACK ftpProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
// Reads and checks the form (the test's rules when forTest); a failure is shown in a box owned by the window.
// A password typed into the field replaces a stored one that could not be opened; an empty field keeps it.
bool readFtpForm(HWND w, Settings& out, bool forTest);
void saveFtpSettings(HWND w);
// Starts the read-only test of the typed account on its own thread.
void testFtp(HWND w);
// mainProc's WM_APP_FTP_TEST_DONE: the result box, then the result is freed.
void finishFtpTest(FtpTestResult* result);

// ---- The test -------------------------------------------------------------------------------

// Logs in, lists the remote folder and fills the result (runs on the test thread).
void runFtpTest(const Settings& settings, FtpTestResult& result);
// The options every request of the test sets; the first refused option's code, or CURLE_OK.
CURLcode ftpConfigure(CURL* curl, const Settings& settings, const std::string& url, const std::string& user,
                      const std::string& password, char* errorBuffer);
// libcurl write callback: appends to the std::string in userdata up to 256 KiB, then ends the transfer.
size_t collectListing(char* data, size_t size, size_t count, void* listing);
// The error buffer when it holds a text, else libcurl's text for the code.
std::wstring curlText(CURLcode code, const char* errorBuffer);

// ---- The rules without a window -------------------------------------------------------------

constexpr size_t MaxListingBytes = 262144;

// Where the window opens: centred on the main window, then moved into the work area.
POINT ftpWindowOrigin(const RECT& mainRect, const RECT* workArea, int width, int height);
// The first reason the form cannot be saved (or tested), or empty: the port, the host, a line break in
// the user name or password, a missing host or user name. form is the settings as typed; portRead says
// whether the port box held a number at all.
std::wstring ftpFormProblem(const Settings& form, bool portRead, unsigned port, bool forTest);
// Whether the test can log in with the account at all: a host by the FTP URL rule, a user name, and
// credentials that can be sent (a UTF-8 form, no line break that would end the command early).
bool ftpTestAccountUsable(const Settings& settings);
// The URL of the login (remote folder empty) or of the remote folder's listing.
std::string ftpTestUrl(const Settings& settings, bool listing);
// The report of a test that logged in and listed the folder.
std::wstring ftpListingReport(const Settings& settings, const std::string& listing);
// The report of a test that logged in but could not list the folder.
std::wstring ftpListingFailure(CURLcode code, long responseCode, const char* errorBuffer);
