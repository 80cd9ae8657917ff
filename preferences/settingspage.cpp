/*
 * Builds the settings page of the main window, shows it or the capture page, and turns its
 * controls back into the shared settings s on save. createSettings places each control at fixed
 * coordinates and records it in settingsControls so showPage can toggle the whole set; the name
 * preview and FTP summary lines are refreshed from the controls and s when the page is built or
 * shown. saveSettings reads the page into s, validates it, registers hotkeys and persists,
 * restoring the previous s on any failure, and only then applies the theme, start-up and Explorer
 * integration. chooseFolder fills the folder box but leaves keeping it to the next save.
 */
#include "settingspage.h"

#include "integration.h"

#include "core/helpers.h"
#include "core/hotkeys.h"
#include "core/window.h"
#include "history/historywindow.h"
#include "output/naming.h"
#include "output/result.h"

#include <shlobj.h>
#include <shobjidl.h>

// ---- State ----------------------------------------------------------------------------------

std::vector<HWND> settingsControls;
std::vector<HWND> homeControls;
std::wstring settingsStatus = L"Settings are saved beside the app.";

// ---- Controls -------------------------------------------------------------------------------

static void add(HWND c) {
    // Null handles from failed creation are dropped, so the list holds only controls that exist.
    if (c) settingsControls.push_back(c);
}

static HWND label(const wchar_t* text, int x, int y, int w, int h) {
    return child(mainWnd, L"STATIC", text, SS_LEFT | SS_CENTERIMAGE, x, y, w, h, -1);
}

static HWND note(const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
    HWND c = child(mainWnd, L"STATIC", text, SS_LEFT | style, x, y, w, h, id);
    setControlFont(c, smallFont);
    return c;
}

static HWND combo(int id, std::initializer_list<const wchar_t*> items, int selected, int x, int y, int w, int h) {
    HWND c = child(mainWnd, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, x, y, w, h, id);
    for (const wchar_t* item : items) SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    SendMessageW(c, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    return c;
}

static HWND edit(int id, const std::wstring& text, DWORD style, int x, int y, int w, int h) {
    return child(mainWnd, L"EDIT", text.c_str(), WS_BORDER | ES_AUTOHSCROLL | style, x, y, w, h, id,
                 WS_EX_CLIENTEDGE);
}

HWND check(int id, int x, int y, int width, const wchar_t* text, bool checked) {
    HWND c = child(mainWnd, L"BUTTON", text, BS_AUTOCHECKBOX, x, y, width, 22, id);
    SendMessageW(c, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    return c;
}

void createSettings() {
    settingsControls.clear();
    // Clamps the stored provider index to the combo's five items: a stored 7 selects item 4 and a
    // stored -2 selects item 0.
    int method = s.upload_method < 0 ? 0 : s.upload_method > 4 ? 4 : s.upload_method;
    add(label(L"Format", 232, 112, 96, 28));
    // For a drop-down list the height passed at creation is the height of the open list, so 220
    // leaves room for the items rather than sizing the closed box.
    add(combo(IdFormat, {L"PNG", L"JPEG", L"WebP"}, s.format, 336, 112, 198, 220));
    add(label(L"JPEG quality", 232, 148, 96, 28));
    add(edit(IdQuality, std::to_wstring(s.quality), ES_NUMBER, 336, 148, 90, 28));
    add(label(L"Clipboard", 232, 184, 96, 28));
    add(combo(IdClipboard, {L"Do nothing", L"Copy image", L"Copy uploaded URL"}, s.clipboard, 336, 184, 198, 220));
    add(check(IdShowResult, 232, 220, 300, L"Show upload result window", s.show_result_popup));
    add(label(L"Buttons", 232, 244, 90, 28));
    add(combo(IdResultButtons, {L"Copy image + link", L"Copy link only", L"Copy image only"}, s.result_buttons, 336,
              244, 198, 220));
    // Narrower than its text needs only by a margin, so the box stays clear of the column separator at 550.
    add(check(IdAutoClose, 232, 278, 314, L"Close result window after 8 seconds", s.result_autoclose));
    add(check(IdAutoCapture, 232, 338, 310, L"Auto capture after selecting a region", s.auto_capture));
    add(label(L"Theme", 232, 366, 96, 28));
    // Dark sits at index 0 and Light at 1; readPage maps back with selection != 1, so anything but
    // Light reads as dark.
    add(combo(IdTheme, {L"Dark", L"Light"}, s.dark_theme ? 0 : 1, 336, 366, 130, 160));
    add(check(IdStartup, 232, 394, 300, L"Start with Windows (tray)", s.startup));
    add(check(IdContext, 232, 422, 300, L"Explorer right-click upload", s.context));
    add(check(IdSound, 232, 450, 300, L"Play a sound when finished", s.sound));
    add(check(IdKeepUploads, 232, 478, 300, L"Keep right-click uploads", s.keep_uploads));
    add(check(IdUpload, 566, 112, 140, L"Upload image", s.upload));
    add(combo(IdUploadMethod, {L"FTP", L"Cloudinary", L"Cloudflare R2", L"Backblaze B2", L"Rotate (default)"}, method,
              710, 108, 166, 120));
    add(child(mainWnd, L"BUTTON", L"FTP settings...", BS_PUSHBUTTON, 566, 152, 310, 34, IdFtpSettings));
    add(label(L"FTP account", 566, 198, 110, 28));
    // Left empty here and filled by updateFtpSummary at the end; SS_NOPREFIX keeps an ampersand in
    // a user name or host from being drawn as an underline.
    add(note(L"", SS_NOPREFIX, 566, 228, 310, 40, IdFtpSummary));
    add(note(L"Saved separately and used only when FTP upload is selected.", 0, 566, 274, 310, 40, -1));
    add(check(IdLocal, 566, 350, 300, L"Save locally", s.local));
    add(label(L"Folder", 566, 382, 60, 28));
    // "Browse..." needs about 70 pixels in most fonts; the folder box gives up the room.
    add(edit(IdFolder, s.folder, 0, 634, 382, 156, 28));
    add(child(mainWnd, L"BUTTON", L"Browse...", BS_PUSHBUTTON, 796, 382, 80, 28, IdBrowse));
    add(note(L"Screenshots are saved here when Save locally is enabled.", 0, 566, 418, 310, 32, -1));
    add(label(L"Template", 232, 552, 96, 28));
    add(edit(IdNameTemplate, s.name_template, 0, 336, 552, 540, 28));
    // Filled by updateNamePreview at the end of createSettings.
    add(note(L"", SS_NOPREFIX, 336, 588, 540, 22, IdNamePreview));
    add(note(L"Tokens: {name} {yyyy} {MM} {dd} {HH} {mm} {ss} {fff} {date} {time} {ext}", SS_NOPREFIX, 336, 612, 540,
             20, -1));
    add(check(IdNameOriginal, 232, 638, 300, L"Keep original name for uploads", s.name_original));
    add(check(IdNameAvoid, 566, 638, 310, L"Avoid overwriting local files", s.name_avoid));
    add(child(mainWnd, L"BUTTON", L"Save settings", BS_PUSHBUTTON, 746, 682, 130, 34, IdSaveSettings));
    // Both read controls created above, so they must run after the last add.
    updateNamePreview();
    updateFtpSummary();
}

// ---- Pages and live lines -------------------------------------------------------------------

void showPage(AppPage page) {
    appPage = page;
    // The two groups are toggled as wholes; a page other than these two hides both.
    for (HWND c : homeControls) ShowWindow(c, page == PageCapture ? SW_SHOW : SW_HIDE);
    for (HWND c : settingsControls) ShowWindow(c, page == PageSettings ? SW_SHOW : SW_HIDE);
    if (page == PageSettings) {
        // Refreshed on every show so the lines follow the current controls and s, which may have
        // changed while the page was hidden.
        updateNamePreview();
        updateFtpSummary();
    }
    if (!mainWnd) return;
    // Repaints every control whose id lies from IdNavCapture to IdNavHotkeys so their look follows
    // appPage; ids in that range with no control are skipped.
    for (int id = IdNavCapture; id <= IdNavHotkeys; ++id)
        if (HWND nav = GetDlgItem(mainWnd, id)) InvalidateRect(nav, nullptr, TRUE);
    InvalidateRect(mainWnd, nullptr, TRUE);
    // Paints at once instead of waiting for the queued WM_PAINT.
    UpdateWindow(mainWnd);
}

static HWND item(int id) { return GetDlgItem(mainWnd, id); }

static int selection(int id) { return static_cast<int>(SendMessageW(item(id), CB_GETCURSEL, 0, 0)); }

static bool checked(int id) { return SendMessageW(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

void updateNamePreview() {
    if (!mainWnd) return;
    std::wstring tmpl = val(item(IdNameTemplate));
    // An empty box previews the default template, the same one readPage stores for an empty box.
    if (tmpl.empty()) tmpl = DefaultNameTemplate;
    int format = selection(IdFormat);
    // Index 0 gives .png, 1 gives .jpg, and anything else, including -1 for no selection, gives
    // .webp.
    const wchar_t* ext = format == 0 ? L".png" : format == 1 ? L".jpg" : L".webp";
    SetWindowTextW(item(IdNamePreview), (L"Example: " + buildName(tmpl, L"Shot", ext)).c_str());
}

std::wstring ftpSummary(const Settings& settings) {
    // With a host set, user u, host h, port 21 and FTPS give "u  •  h:21  •  FTPS"; an empty user
    // shows as "Username missing".
    if (settings.host.empty()) return L"No FTP account set.";
    return (settings.user.empty() ? L"Username missing" : settings.user) + L"  \u2022  " + settings.host + L":" +
           std::to_wstring(settings.port) + (settings.plain_ftp ? L"  \u2022  Plain FTP" : L"  \u2022  FTPS");
}

void updateFtpSummary() {
    if (!mainWnd) return;
    SetWindowTextW(item(IdFtpSummary), ftpSummary(s).c_str());
}

// ---- Theme ----------------------------------------------------------------------------------

static void redraw(HWND w) { RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN); }

void refreshTheme() {
    applyThemeBrushes();
    // The comma joins both calls under the one if; each open window gets its title bar themed and
    // is redrawn with all its children.
    if (mainWnd) setTitleTheme(mainWnd), redraw(mainWnd);
    if (editorWnd) setTitleTheme(editorWnd), redraw(editorWnd);
    if (toolbarWnd) redraw(toolbarWnd);
    if (historyWnd) {
        setTitleTheme(historyWnd);
        refreshHistoryList();
        redraw(historyWnd);
    }
    if (hotkeysWnd) setTitleTheme(hotkeysWnd), redraw(hotkeysWnd);
    if (ftpWnd) setTitleTheme(ftpWnd), redraw(ftpWnd);
}

// ---- Save -----------------------------------------------------------------------------------

bool parseQuality(const std::wstring& text, int& quality) {
    // At most nine digits reach 999,999,999, so value * 10 cannot overflow int; leading zeros
    // pass, "007" gives 7.
    if (text.empty() || text.size() > 9) return false;
    int value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + (c - L'0');
    }
    // quality is written only on success and is left untouched on every false return.
    if (value < 1 || value > 100) return false;
    quality = value;
    return true;
}

std::wstring settingsProblem(const Settings& settings) {
    // Checks run in this order and the first failure is the one reported.
    if (settings.local && settings.folder.empty()) return L"Choose a local folder.";
    // The message names FTP's base URL only when FTP is the chosen provider.
    if (!settings.upload && settings.clipboard == ClipboardLink)
        return settings.upload_method != ProviderFtp ? L"Copy link requires upload enabled."
                                                     : L"Copy link requires FTP upload and a public base URL.";
    // A copied image alone counts as an output, so upload off and local off still pass when the
    // clipboard copies the image.
    if (!settings.upload && settings.clipboard == ClipboardNone && !settings.local)
        return L"Select local save, upload, or image clipboard.";
    if (settings.upload && settings.upload_method == ProviderFtp) {
        if (settings.host.empty() || settings.user.empty())
            return L"Open FTP settings and enter a host and username, or choose a cloud provider.";
        // Only FTP is checked for a public base URL; cloud providers pass here with Copy link
        // chosen.
        if (settings.clipboard == ClipboardLink && settings.url.empty())
            return L"Copy link requires FTP upload and a public base URL.";
    }
    return {};
}

// Reads every control of the page into s; false when the quality box holds no valid number.
static bool readPage() {
    // Fields are written one by one, so a failed quality read leaves the earlier fields already
    // changed; saveSettings restores them.
    s.folder = val(item(IdFolder));
    s.format = selection(IdFormat);
    s.clipboard = selection(IdClipboard);
    s.show_result_popup = checked(IdShowResult);
    s.result_buttons = selection(IdResultButtons);
    s.result_autoclose = checked(IdAutoClose);
    int method = selection(IdUploadMethod);
    // The same clamp to 0 through 4 as createSettings.
    s.upload_method = method < 0 ? 0 : method > 4 ? 4 : method;
    int quality = 0;
    if (!parseQuality(val(item(IdQuality)), quality)) return false;
    s.quality = quality;
    s.local = checked(IdLocal);
    s.upload = checked(IdUpload);
    s.startup = checked(IdStartup);
    s.context = checked(IdContext);
    s.keep_uploads = checked(IdKeepUploads);
    s.sound = checked(IdSound);
    s.name_template = val(item(IdNameTemplate));
    if (s.name_template.empty()) s.name_template = DefaultNameTemplate;
    s.name_original = checked(IdNameOriginal);
    s.name_avoid = checked(IdNameAvoid);
    s.hide_button_capture = checked(IdHideForCapture);
    s.auto_capture = checked(IdAutoCapture);
    s.dark_theme = selection(IdTheme) != 1;
    return true;
}

bool saveSettings() {
    // Copied before readPage so every failure below can put s back as it was.
    const Settings old = s;
    if (!readPage()) {
        error(L"JPEG quality must be between 1 and 100.");
        s = old;
        return false;
    }
    std::wstring problem = settingsProblem(s);
    if (!problem.empty()) {
        error(problem);
        s = old;
        return false;
    }
    // Hotkeys are registered before anything is written to disk; if registering or persisting
    // fails, s is restored and registerHotkey runs again after the restore.
    bool saved = registerHotkey(hotkeys);
    if (saved) {
        // The window position is saved just before persist, so it is written in the same save.
        savePosition(mainWnd);
        saved = persist();
    }
    if (!saved) {
        s = old;
        registerHotkey(hotkeys);
        return false;
    }
    darkTheme = s.dark_theme;
    refreshTheme();
    applyResultAutoClose();
    // The registry is touched only when an option is on now or was on before. These run after a
    // successful save, so an integration failure shows a box but leaves the saved settings in
    // place and the result true.
    if (s.startup || old.startup) startupIntegration(s.startup, true);
    if (s.context || old.context) contextIntegration(s.context);
    return true;
}

// ---- Folder picker --------------------------------------------------------------------------

// The shell's folder dialog. Returns false when it could not be used, so that the legacy browser stands in.
static bool pickWithDialog(const std::wstring& current, std::wstring& chosen) {
    IFileOpenDialog* dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
        return false;
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options)))
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    // An empty or unparsable current path is skipped and the dialog opens at its own default
    // folder.
    if (!current.empty()) {
        IShellItem* start = nullptr;
        if (SUCCEEDED(SHCreateItemFromParsingName(current.c_str(), nullptr, IID_PPV_ARGS(&start)))) {
            dialog->SetFolder(start);
            dialog->SetDefaultFolder(start);
            start->Release();
        }
    }
    HRESULT shown = dialog->Show(mainWnd);
    if (SUCCEEDED(shown)) {
        IShellItem* result = nullptr;
        if (SUCCEEDED(dialog->GetResult(&result))) {
            PWSTR path = nullptr;
            // chosen stays empty when the picked item has no file system path.
            if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
                chosen = path;
                CoTaskMemFree(path);
            }
            result->Release();
        }
    }
    dialog->Release();
    // A cancel counts as the dialog having worked, so chooseFolder does not open the legacy
    // browser after it; other failures of Show, and a failed CoCreateInstance, return false and
    // fall back.
    return SUCCEEDED(shown) || shown == HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

static void pickWithBrowser(std::wstring& chosen) {
    BROWSEINFOW info{};
    info.hwndOwner = mainWnd;
    info.lpszTitle = L"Choose a folder for saved screenshots";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (!list) return;
    // SHGetPathFromIDListW writes at most MAX_PATH characters into this buffer.
    wchar_t path[MAX_PATH] = {};
    if (SHGetPathFromIDListW(list, path)) chosen = path;
    CoTaskMemFree(list);
}

void chooseFolder() {
    if (!mainWnd) return;
    std::wstring current = val(item(IdFolder));
    std::wstring chosen;
    // S_FALSE for an already initialized thread also passes SUCCEEDED and is balanced by
    // CoUninitialize; a failed call, such as a thread in another apartment mode, skips the
    // uninitialize.
    bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    if (!pickWithDialog(current, chosen)) pickWithBrowser(chosen);
    if (com) CoUninitialize();
    // An empty result, from a cancel or an item without a path, leaves the box and status line
    // unchanged.
    if (chosen.empty()) return;
    SetWindowTextW(item(IdFolder), chosen.c_str());
    // Only the box changes here; s.folder takes the new path when saveSettings reads the page.
    settingsStatus = L"Folder selected. Save settings to keep it.";
    InvalidateRect(mainWnd, nullptr, TRUE);
}
