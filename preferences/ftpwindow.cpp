#include "ftpwindow.h"

#include "settingspage.h"

#include "core/environment.h"
#include "core/guards.h"
#include "core/helpers.h"
#include "output/upload.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// ---- The rules without a window -------------------------------------------------------------

POINT ftpWindowOrigin(const RECT& mainRect, const RECT* workArea, int width, int height) {
    int x = mainRect.left + ((mainRect.right - mainRect.left) - width) / 2;
    int y = mainRect.top + ((mainRect.bottom - mainRect.top) - height) / 2;
    if (workArea) {
        x = std::max(x, static_cast<int>(workArea->left));
        x = std::min(x, std::max(static_cast<int>(workArea->right) - width, static_cast<int>(workArea->left)));
        y = std::max(y, static_cast<int>(workArea->top));
        y = std::min(y, std::max(static_cast<int>(workArea->bottom) - height, static_cast<int>(workArea->top)));
    }
    return POINT{x, y};
}

std::wstring ftpFormProblem(const Settings& form, bool portRead, unsigned port, bool forTest) {
    if (!portRead || port < 1 || port > 65535) return L"FTP port must be between 1 and 65535.";
    if (!form.host.empty() && !ftpHostAllowed(utf8(form.host)))
        return L"Enter a host name or IP address without ftp://.";
    // Refused here, where the user can still correct it, rather than only when an upload fails.
    if (hasLineBreak(form.user)) return L"The FTP username cannot contain a line break.";
    if (hasLineBreak(form.password)) return L"The FTP password cannot contain a line break.";
    bool missing = form.host.empty() || form.user.empty();
    if (forTest) return missing ? L"Enter an FTP host and username to test." : L"";
    if (missing && form.upload && form.upload_method == ProviderFtp)
        return L"Enter an FTP host and username, or choose a cloud provider.";
    return {};
}

// A line break in a user name or password would end the USER or PASS command early and let the rest
// of the text reach the server as a command of its own.
static bool sendable(const std::wstring& text, const std::string& asUtf8) {
    if (!text.empty() && asUtf8.empty()) return false;
    return asUtf8.find_first_of("\r\n") == std::string::npos;
}

bool ftpTestAccountUsable(const Settings& settings) {
    std::string host = utf8(settings.host), user = utf8(settings.user), password = utf8(settings.password);
    return ftpHostAllowed(host) && !user.empty() && sendable(settings.user, user) &&
           sendable(settings.password, password);
}

std::string ftpTestUrl(const Settings& settings, bool listing) {
    std::string path;
    if (listing && !settings.remote.empty()) {
        path = ftpPath(settings.remote);
        if (settings.remote.back() != L'/') path += '/';
    }
    return ftpUrl(utf8(settings.host), settings.port, path);
}

// A listed name that is not UTF-8 is still one entry: its stray bytes show as replacement characters
// rather than ending the test.
static std::wstring listedName(const std::string& line) {
    try {
        return fromUtf8(line);
    } catch (const std::runtime_error&) {
        int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), n);
        return out;
    }
}

std::wstring ftpListingReport(const Settings& settings, const std::string& listing) {
    constexpr size_t MaxShown = 20, MaxCounted = 5000;
    std::vector<std::wstring> shown;
    size_t count = 0;
    size_t start = 0;
    while (start < listing.size() && count < MaxCounted) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::wstring name = listedName(line);
        if (name == L"." || name == L"..") continue;
        ++count;
        if (shown.size() < MaxShown) shown.push_back(name.size() > 90 ? name.substr(0, 87) + L"..." : name);
    }

    std::wstring report = L"Login succeeded using ";
    report += settings.plain_ftp ? L"plain FTP (unencrypted)." : L"encrypted FTPS.";
    report += L"\r\n\r\nFolder: " + (settings.remote.empty() ? std::wstring(L"/") : settings.remote) + L"\r\n";
    if (count == 0) {
        report += L"The folder is empty.";
    } else {
        report += std::to_wstring(count) + (count == 1 ? L" entry found." : L" entries found.");
        if (shown.size() < count) report += L" Showing the first " + std::to_wstring(shown.size()) + L".";
        report += L"\r\n\r\n";
        for (const std::wstring& name : shown) report += L"  " + name + L"\r\n";
    }
    report += L"\r\nThis was a read-only check; nothing was uploaded, changed or deleted.";
    return report;
}

std::wstring ftpListingFailure(CURLcode code, long responseCode, const char* errorBuffer) {
    std::wstring report = L"Login succeeded, but the remote folder could not be listed. Check that it exists and that "
                          L"this account can read it.";
    if (responseCode == 550) return report + L" The server reported that the folder was not found.";
    return report + L" " + curlText(code, errorBuffer);
}

// ---- The test -------------------------------------------------------------------------------

std::wstring curlText(CURLcode code, const char* errorBuffer) {
    const char* text = errorBuffer && errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    return listedName(text);
}

size_t collectListing(char* data, size_t size, size_t count, void* listing) {
    auto* buffer = static_cast<std::string*>(listing);
    size_t n = size * count;
    if (buffer->size() + n > MaxListingBytes) return 0;
    buffer->append(data, n);
    return n;
}

CURLcode ftpConfigure(CURL* curl, const Settings& settings, const std::string& url, const std::string& user,
                      const std::string& password, char* errorBuffer) {
    // Without plain FTP the server must take AUTH TLS before the user name is sent. appConfig is
    // fixed before any window exists, so the test thread may read it.
    CURLcode first =
        ftpSessionOptions(curl, url, user, password, settings.plain_ftp, utf8(appConfig.caFile), errorBuffer);
    auto set = [&](CURLoption option, auto value) {
        CURLcode code = curl_easy_setopt(curl, option, value);
        if (code != CURLE_OK && first == CURLE_OK) first = code;
    };
    set(CURLOPT_TIMEOUT, 45L);
    set(CURLOPT_NOBODY, 0L);
    set(CURLOPT_DIRLISTONLY, 0L);
    return first;
}

void runFtpTest(const Settings& settings, FtpTestResult& result) {
    result.ok = false;
    if (!ftpTestAccountUsable(settings)) {
        result.report = L"Enter a valid FTP host name or IP address (without ftp://) and a username.";
        return;
    }
    std::string user = utf8(settings.user), password = utf8(settings.password);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.report = L"Could not initialize FTP networking.";
        return;
    }
    OnExit cleanup([curl] { curl_easy_cleanup(curl); });

    CURLcode code = ftpConfigure(curl, settings, ftpTestUrl(settings, false), user, password, errorBuffer);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (code == CURLE_OK) code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        result.report = L"Login failed. " + curlText(code, errorBuffer);
        return;
    }

    // The listing reuses the logged-in connection.
    std::string listing;
    errorBuffer[0] = '\0';
    code = ftpConfigure(curl, settings, ftpTestUrl(settings, true), user, password, errorBuffer);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectListing);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&listing));
    if (code == CURLE_OK) code = curl_easy_perform(curl);
    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    if (code != CURLE_OK) {
        result.report = ftpListingFailure(code, response, errorBuffer);
        return;
    }
    result.report = ftpListingReport(settings, listing);
    result.ok = true;
}

static void testWorker(Settings settings, HWND target) {
    auto* result = new FtpTestResult;
    try {
        runFtpTest(settings, *result);
    } catch (const std::exception&) {
        // Out of memory is the only way here; the button must still come back.
        result->ok = false;
        result->report = L"Could not initialize FTP networking.";
    }
    if (target && PostMessageW(target, WM_APP_FTP_TEST_DONE, 0, reinterpret_cast<LPARAM>(result))) return;
    // No window takes the result, so nobody else will settle its count: exit and updates wait for zero.
    delete result;
    activeUploads.fetch_sub(1);
}

// ---- Save and test --------------------------------------------------------------------------

static int selection(HWND w, int id) { return static_cast<int>(SendDlgItemMessageW(w, id, CB_GETCURSEL, 0, 0)); }

bool readFtpForm(HWND w, Settings& out, bool forTest) {
    Settings form = s;
    form.host = val(GetDlgItem(w, IdFtpHost));
    form.user = val(GetDlgItem(w, IdFtpUser));
    form.password = val(GetDlgItem(w, IdFtpPassword));
    form.remote = val(GetDlgItem(w, IdFtpRemote));
    form.url = val(GetDlgItem(w, IdFtpUrl));
    form.plain_ftp = selection(w, IdFtpSecurity) == 1;
    BOOL read = FALSE;
    UINT port = GetDlgItemInt(w, IdFtpPort, &read, FALSE);
    std::wstring problem = ftpFormProblem(form, read != FALSE, port, forTest);
    if (!problem.empty()) {
        error(problem, w);
        return false;
    }
    form.port = static_cast<int>(port);
    // A stored password that could not be opened shows as an empty field: a password typed there replaces
    // it, and a field left empty keeps it rather than erasing a password the user was never shown. It
    // belongs to the account it was stored with, though: another host, port, user or security gets the
    // empty password the field showed, never the old account's.
    const bool sameAccount =
        form.host == s.host && form.port == s.port && form.user == s.user && form.plain_ftp == s.plain_ftp;
    if (!form.password.empty() || !sameAccount) form.password_unopened.clear();
    out = std::move(form);
    return true;
}

void saveFtpSettings(HWND w) {
    Settings form;
    if (!readFtpForm(w, form, false)) return;
    const Settings previous = s;
    s = form;
    if (!persist()) {
        s = previous;
        // persist's box belongs to the main window and may enable it on closing; this window is still open.
        if (mainWnd && IsWindow(w)) EnableWindow(mainWnd, FALSE);
        return;
    }
    updateFtpSummary();
    settingsStatus = L"FTP settings saved.";
    if (mainWnd) InvalidateRect(mainWnd, nullptr, TRUE);
    DestroyWindow(w);
}

void testFtp(HWND w) {
    HWND button = GetDlgItem(w, IdFtpTest);
    if (button && !IsWindowEnabled(button)) return;
    Settings form;
    if (!readFtpForm(w, form, true)) return;
    EnableWindow(button, FALSE);
    SetWindowTextW(button, L"Testing...");
    activeUploads.fetch_add(1);
    try {
        std::thread(testWorker, std::move(form), mainWnd).detach();
    } catch (const std::system_error&) {
        activeUploads.fetch_sub(1);
        EnableWindow(button, TRUE);
        SetWindowTextW(button, FtpTestLabel);
        error(L"Could not start the FTP test.", w);
    }
}

void finishFtpTest(FtpTestResult* result) {
    std::unique_ptr<FtpTestResult> owned(result);
    activeUploads.fetch_sub(1);
    if (ftpWnd) {
        HWND button = GetDlgItem(ftpWnd, IdFtpTest);
        EnableWindow(button, TRUE);
        SetWindowTextW(button, FtpTestLabel);
    }
    if (!owned) return;
    const wchar_t* caption = owned->ok ? L"FTP test succeeded" : L"FTP test failed";
    MessageBoxW(ftpWnd ? ftpWnd : mainWnd, owned->report.c_str(), caption,
                MB_OK | (owned->ok ? MB_ICONINFORMATION : MB_ICONERROR));
}

// ---- The window -----------------------------------------------------------------------------

void openFtpSettings() {
    if (ftpWnd) {
        SetForegroundWindow(ftpWnd);
        return;
    }
    int width = S(660), height = S(580);
    RECT owner{};
    if (mainWnd) GetWindowRect(mainWnd, &owner);
    RECT work{};
    bool haveWork = SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    POINT at = ftpWindowOrigin(owner, haveWork ? &work : nullptr, width, height);
    ftpWnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, L"OrvaneFtp", L"OrvaneShot - FTP settings",
                             WS_VISIBLE | WS_CAPTION | WS_SYSMENU, at.x, at.y, width, height, mainWnd, nullptr, inst,
                             nullptr);
    if (!ftpWnd) return;
    if (mainWnd) EnableWindow(mainWnd, FALSE);
    SetForegroundWindow(ftpWnd);
    SetFocus(GetDlgItem(ftpWnd, IdFtpHost));
}

static HWND smallText(HWND w, const wchar_t* text, int x, int y, int width, int height, int id) {
    HWND c = child(w, L"STATIC", text, SS_LEFT, x, y, width, height, id);
    setControlFont(c, smallFont);
    return c;
}

static void field(HWND w, const wchar_t* label, int id, const std::wstring& text, DWORD style, int y, int width) {
    smallText(w, label, 24, y + 4, 150, 24, -1);
    child(w, L"EDIT", text.c_str(), WS_BORDER | ES_AUTOHSCROLL | style, 190, y, width, 28, id, WS_EX_CLIENTEDGE);
}

static void onFtpCreate(HWND w) {
    setTitleTheme(w);
    setControlFont(child(w, L"STATIC", L"FTP settings", SS_LEFT, 24, 14, 500, 30, -1), sectionFont);
    smallText(w, L"These details are used only when Upload image is set to FTP.", 24, 46, 600, 20, -1);
    smallText(w, L"Security", 24, 86, 150, 24, -1);
    HWND security = child(w, L"COMBOBOX", L"", WS_VSCROLL | CBS_DROPDOWNLIST, 190, 82, 330, 180, IdFtpSecurity);
    SendMessageW(security, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"FTPS (encrypted)"));
    SendMessageW(security, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Plain FTP (unencrypted)"));
    SendMessageW(security, CB_SETCURSEL, s.plain_ftp ? 1 : 0, 0);
    field(w, L"FTP host", IdFtpHost, s.host, 0, 120, 330);
    field(w, L"Port", IdFtpPort, std::to_wstring(s.port), ES_NUMBER, 158, 90);
    field(w, L"Username", IdFtpUser, s.user, 0, 196, 330);
    field(w, L"Password", IdFtpPassword, s.password, ES_PASSWORD, 234, 330);
    field(w, L"Remote folder", IdFtpRemote, s.remote, 0, 272, 330);
    field(w, L"Public URL", IdFtpUrl, s.url, 0, 310, 330);
    child(w, L"BUTTON", FtpTestLabel, BS_PUSHBUTTON, 190, 352, 330, 32, IdFtpTest);
    smallText(w, L"FTPS verifies the server certificate. Plain FTP sends credentials and images unencrypted.", 24, 398,
              600, 38, -1);
    smallText(w, L"Save here to update the FTP account used by uploads.", 24, 446, 600, 20, IdFtpSaveNote);
    child(w, L"BUTTON", L"Cancel", BS_PUSHBUTTON, 314, 486, 120, 34, IdFtpCancel);
    child(w, L"BUTTON", L"Save FTP settings", BS_PUSHBUTTON, 444, 486, 180, 34, IdSaveFtp);
}

static void onFtpDestroy(HWND w) {
    if (ftpWnd == w) ftpWnd = nullptr;
    if (mainWnd && IsWindow(mainWnd)) {
        EnableWindow(mainWnd, TRUE);
        SetForegroundWindow(mainWnd);
    }
}

static LRESULT onFtpCommand(HWND w, WORD id) {
    switch (id) {
    case IDOK:
    case IdSaveFtp: saveFtpSettings(w); break;
    case IDCANCEL:
    case IdFtpCancel: DestroyWindow(w); break;
    case IdFtpTest: testFtp(w); break;
    }
    return 0;
}

static LRESULT onFtpMeasure(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
    if (m->CtlType != ODT_COMBOBOX) return DefWindowProcW(w, msg, wParam, lParam);
    m->itemHeight = S(24);
    return TRUE;
}

LRESULT CALLBACK ftpProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: onFtpCreate(w); return 0;
    case WM_DESTROY: onFtpDestroy(w); return 0;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE) {
            DestroyWindow(w);
            return 0;
        }
        break;
    case WM_COMMAND: return onFtpCommand(w, LOWORD(wParam));
    case WM_ERASEBKGND: fillBackground(w, reinterpret_cast<HDC>(wParam)); return 1;
    case WM_MEASUREITEM: return onFtpMeasure(w, msg, wParam, lParam);
    }
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
