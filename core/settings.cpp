#include "settings.h"

#include "guards.h"
#include "helpers.h"

#include <shlobj.h>
#include <wincrypt.h>

#include <cmath>
#include <cwchar>
#include <limits>
#include <stdexcept>

using nlohmann::json;

Settings s;
std::vector<HotkeyAction> hotkeys;
json storedSettings = json::object();
std::wstring jsonPath, iniPath;
int shapeWidth = 3;

static bool pathMissing(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

static void startupBox(const wchar_t* text) { MessageBoxW(nullptr, text, L"OrvaneShot", MB_OK | MB_ICONERROR); }

// ---- Reading --------------------------------------------------------------------------------

bool parseSettingsText(const std::string& bytes, json& out) {
    if (bytes.size() > MaxSettingsBytes) return false;
    // Copying and writing a document recurse once per level, so a file nested thousands deep would
    // overflow the stack at the first save; it is refused here instead, before anything is built of it.
    bool tooDeep = false;
    auto depthLimit = [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth >= MaxSettingsDepth) tooDeep = true;
        return !tooDeep;
    };
    json document = json::parse(bytes, depthLimit, false, false);
    if (tooDeep || document.is_discarded() || !document.is_object()) return false;
    out = std::move(document);
    return true;
}

bool readSettingsFile() {
    HANDLE file = CreateFileW(jsonPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (pathMissing(jsonPath)) return true;
        startupBox(L"Cannot open OrvaneShot.json. Check file permissions.");
        return false;
    }
    // A folder of that name opens on some systems; it is no settings file either way.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        startupBox(L"Cannot open OrvaneShot.json. Check file permissions.");
        return false;
    }
    std::string bytes;
    bool readError = false;
    {
        CloseHandleOnExit closer{file};
        char chunk[4096];
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
                readError = true;
                break;
            }
            if (got == 0) break;
            bytes.append(chunk, got);
            if (bytes.size() > MaxSettingsBytes) break;
        }
    }
    if (readError || !parseSettingsText(bytes, storedSettings)) {
        startupBox(L"OrvaneShot.json is invalid or unreadable. Fix or rename it before starting; it has not been "
                   L"overwritten.");
        return false;
    }
    return true;
}

static const json* storedMember(const char* key) {
    auto it = storedSettings.find(key);
    return it == storedSettings.end() ? nullptr : &*it;
}

std::wstring config(const char* key, const std::wstring& fallback) {
    if (pathMissing(jsonPath)) {
        std::wstring name = fromUtf8(key);
        wchar_t buffer[4096];
        GetPrivateProfileStringW(L"Settings", name.c_str(), fallback.c_str(), buffer, 4096, iniPath.c_str());
        return buffer;
    }
    const json* v = storedMember(key);
    if (!v) return fallback;
    if (!v->is_string()) throw std::runtime_error("Expected string");
    return fromUtf8(v->get_ref<const std::string&>());
}

int confInt(const char* key, int fallback) {
    if (pathMissing(jsonPath)) {
        std::wstring name = fromUtf8(key);
        return static_cast<int>(GetPrivateProfileIntW(L"Settings", name.c_str(), fallback, iniPath.c_str()));
    }
    const json* v = storedMember(key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) throw std::runtime_error("Integer out of range");
        return static_cast<int>(u);
    }
    if (v->is_number_integer()) {
        auto i = v->get<int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
            throw std::runtime_error("Integer out of range");
        return static_cast<int>(i);
    }
    throw std::runtime_error("Expected integer");
}

static int clampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
static bool confBool(const char* key, bool fallback) { return confInt(key, fallback ? 1 : 0) != 0; }
static uint16_t confWord(const char* key, uint16_t fallback) {
    return static_cast<uint16_t>(static_cast<unsigned>(confInt(key, fallback)) & 0xFFFF);
}

static std::wstring defaultFolder() {
    wchar_t path[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_MYPICTURES, nullptr, SHGFP_TYPE_CURRENT, path))) return path;
    DWORD n = GetCurrentDirectoryW(MAX_PATH, path);
    return n > 0 && n < MAX_PATH ? std::wstring(path) : std::wstring();
}

// A hotkey member that accepts numbers (any fraction dropped) and booleans, saturated to 64 bits.
static int64_t hotkeyNumber(const json& object, const char* key, int64_t fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (it->is_number_float()) {
        double d = std::trunc(it->get<double>());
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    throw std::runtime_error("Expected number");
}

static bool hotkeyBool(const json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) throw std::runtime_error("Expected boolean");
    return it->get<bool>();
}

static int clamp64(int64_t v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : static_cast<int>(v); }

std::vector<HotkeyAction> hotkeysFromJson(const json& array) {
    std::vector<HotkeyAction> list;
    for (const json& element : array) {
        if (list.size() >= MaxHotkeys) break;
        if (!element.is_object()) continue;
        HotkeyAction a;
        a.key = static_cast<uint16_t>(static_cast<uint64_t>(hotkeyNumber(element, "key", 0)) & 0xFFFF);
        a.mode = clamp64(hotkeyNumber(element, "mode", 0), ModeRegion, ModeHistory);
        a.local = hotkeyBool(element, "local", true);
        a.upload = hotkeyBool(element, "upload", false);
        a.clipboard = clamp64(hotkeyNumber(element, "clipboard", 1), ClipboardNone, ClipboardLink);
        a.edit = hotkeyBool(element, "edit", true);
        if (a.key != 0) list.push_back(a);
    }
    return list;
}

// The stored password opened. Lost for good (sealed by another account or on another PC, or damaged),
// it is empty. When opening failed for a reason that may pass, it is empty for this run and its stored
// form is kept, to be written back by every save.
static void loadPassword(const std::wstring& stored, std::wstring& password, std::string& unopened) {
    password.clear();
    unopened.clear();
    if (stored.empty()) return;
    std::wstring opened;
    switch (unprotectText(stored, opened)) {
    case Unsealed::Opened: password = std::move(opened); break;
    case Unsealed::Lost: break;
    case Unsealed::Failed: unopened = utf8(stored); break;
    }
}

void loadSettings() {
    s.folder = config("folder", defaultFolder());
    s.format = clampInt(confInt("format", s.format), 0, 2);
    s.quality = clampInt(confInt("quality", s.quality), 1, 100);
    s.local = confBool("local", s.local);
    s.upload = confBool("upload", s.upload);
    s.upload_method = clampInt(confInt("upload_method", s.upload_method), 0, 4);
    s.plain_ftp = confInt("plain_ftp", 0) == 1;
    s.port = clampInt(confInt("port", s.port), 1, 65535);
    s.host = config("host", s.host);
    s.user = config("user", s.user);
    loadPassword(config("password", L""), s.password, s.password_unopened);
    s.remote = config("remote", s.remote);
    s.url = config("url", s.url);
    s.clipboard = clampInt(confInt("clipboard", s.clipboard), 0, 2);
    s.show_result_popup = confBool("show_result_popup", s.show_result_popup);
    s.result_buttons = clampInt(confInt("result_buttons", s.result_buttons), 0, 2);
    s.result_autoclose = confBool("result_autoclose", s.result_autoclose);
    s.hotkey = confWord("hotkey", s.hotkey);
    s.hotkey_screen = confWord("hotkey_screen", 0);
    s.hotkey_window = confWord("hotkey_window", 0);
    s.hotkey_history = confWord("hotkey_history", 0);
    s.startup = confBool("startup", s.startup);
    s.context = confBool("context", s.context);
    s.dark_theme = confBool("dark_theme", s.dark_theme);
    s.has_position = confBool("has_position", s.has_position);
    s.window_x = confInt("window_x", s.window_x);
    s.window_y = confInt("window_y", s.window_y);
    s.has_toolbar_position = confBool("has_toolbar_position", s.has_toolbar_position);
    s.toolbar_x = confInt("toolbar_x", s.toolbar_x);
    s.toolbar_y = confInt("toolbar_y", s.toolbar_y);
    s.keep_uploads = confBool("keep_uploads", s.keep_uploads);
    s.sound = confBool("sound", s.sound);
    s.name_template = config("name_template", s.name_template);
    s.name_original = confBool("name_original", s.name_original);
    s.name_avoid = confBool("name_avoid", s.name_avoid);
    s.hide_button_capture = confBool("hide_button_capture", s.hide_button_capture);
    s.auto_capture = confBool("auto_capture", s.auto_capture);
    s.shape_width = clampInt(confInt("shape_width", s.shape_width), 1, 40);
    s.text_font = config("text_font", s.text_font);
    s.text_size = clampInt(confInt("text_size", s.text_size), 8, 200);
    s.text_bold = confBool("text_bold", s.text_bold);
    s.text_italic = confBool("text_italic", s.text_italic);
    s.text_underline = confBool("text_underline", s.text_underline);
    s.text_color = static_cast<COLORREF>(confInt("text_color", static_cast<int>(s.text_color)));
    s.text_accent = static_cast<COLORREF>(confInt("text_accent", static_cast<int>(s.text_accent)));
    s.text_effect = clampInt(confInt("text_effect", s.text_effect), 0, 6);
    s.text_align = clampInt(confInt("text_align", s.text_align), 0, 2);

    shapeWidth = s.shape_width;

    hotkeys.clear();
    const json* list = pathMissing(jsonPath) ? nullptr : storedMember("hotkeys");
    if (list && list->is_array()) {
        hotkeys = hotkeysFromJson(*list);
        return;
    }
    const uint16_t words[4] = {confWord("hotkey", s.hotkey), confWord("hotkey_screen", 0),
                               confWord("hotkey_window", 0), confWord("hotkey_history", 0)};
    for (int mode = ModeRegion; mode <= ModeHistory; ++mode) {
        if (!words[mode]) continue;
        HotkeyAction a;
        a.key = words[mode];
        a.mode = mode;
        a.local = s.local;
        a.upload = s.upload;
        a.clipboard = s.clipboard;
        a.edit = true;
        hotkeys.push_back(a);
    }
}

// ---- The protected password -----------------------------------------------------------------

bool protectPassword(const std::wstring& password, std::string& hex) {
    hex.clear();
    if (password.empty()) return true;
    DATA_BLOB in{static_cast<DWORD>((password.size() + 1) * sizeof(wchar_t)),
                 reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password.c_str()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"OrvaneShot", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    LocalFreeOnExit release{out.pbData};
    static const char digits[] = "0123456789abcdef";
    hex.reserve(out.cbData * 2);
    for (DWORD i = 0; i < out.cbData; ++i) {
        hex += digits[out.pbData[i] >> 4];
        hex += digits[out.pbData[i] & 15];
    }
    return true;
}

Unsealed unsealedAfter(DWORD error) {
    switch (error) {
    // Windows' answer for a blob under a master key that this account does not hold: sealed by another
    // account or on another PC, or the account's password was reset.
    case static_cast<DWORD>(NTE_BAD_KEY_STATE):
    // A blob that does not decrypt or fails its integrity check: damaged. Wine answers ERROR_INVALID_DATA
    // for every blob that is not its own for this user, another user's included.
    case static_cast<DWORD>(NTE_BAD_DATA):
    case ERROR_INVALID_DATA: return Unsealed::Lost;
    default: return Unsealed::Failed;
    }
}

Unsealed unprotectText(const std::wstring& hex, std::wstring& text) {
    if (hex.empty() || hex.size() % 2) return Unsealed::Lost;
    std::vector<BYTE> blob;
    blob.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        wchar_t pair[3] = {hex[i], hex[i + 1], 0};
        wchar_t* end = nullptr;
        unsigned long v = wcstoul(pair, &end, 16);
        if (end == pair) return Unsealed::Lost;
        blob.push_back(static_cast<BYTE>(v & 0xFF));
    }
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return unsealedAfter(GetLastError());
    LocalFreeOnExit release{out.pbData};
    // Opened but not a text that protectPassword sealed: no later try reads it differently.
    if (out.cbData <= 1 || out.cbData % 2) return Unsealed::Lost;
    const wchar_t* opened = reinterpret_cast<const wchar_t*>(out.pbData);
    size_t units = out.cbData / 2;
    if (opened[units - 1] != 0) return Unsealed::Lost;
    text.assign(opened, units - 1);
    return Unsealed::Opened;
}

std::wstring unprotectPassword(const std::wstring& hex) {
    std::wstring text;
    return unprotectText(hex, text) == Unsealed::Opened ? text : std::wstring();
}

// ---- Writing --------------------------------------------------------------------------------

json settingsDocument(const json& base, const Settings& v, const std::vector<HotkeyAction>& list,
                      const std::string& protectedPassword) {
    json d = base.is_object() ? base : json::object();
    d["format"] = v.format;
    d["quality"] = v.quality;
    d["port"] = v.port;
    d["clipboard"] = v.clipboard;
    d["result_buttons"] = v.result_buttons;
    d["upload_method"] = v.upload_method;
    d["local"] = v.local;
    d["upload"] = v.upload;
    d["startup"] = v.startup;
    d["context"] = v.context;
    d["plain_ftp"] = v.plain_ftp;
    d["dark_theme"] = v.dark_theme;
    d["has_position"] = v.has_position;
    d["has_toolbar_position"] = v.has_toolbar_position;
    d["keep_uploads"] = v.keep_uploads;
    d["sound"] = v.sound;
    d["name_original"] = v.name_original;
    d["name_avoid"] = v.name_avoid;
    d["show_result_popup"] = v.show_result_popup;
    d["result_autoclose"] = v.result_autoclose;
    d["hide_button_capture"] = v.hide_button_capture;
    d["auto_capture"] = v.auto_capture;
    d["window_x"] = v.window_x;
    d["window_y"] = v.window_y;
    d["toolbar_x"] = v.toolbar_x;
    d["toolbar_y"] = v.toolbar_y;
    d["shape_width"] = v.shape_width;
    d["hotkey"] = static_cast<unsigned>(v.hotkey);
    d["hotkey_screen"] = static_cast<unsigned>(v.hotkey_screen);
    d["hotkey_window"] = static_cast<unsigned>(v.hotkey_window);
    d["hotkey_history"] = static_cast<unsigned>(v.hotkey_history);
    d["folder"] = utf8(v.folder);
    d["host"] = utf8(v.host);
    d["user"] = utf8(v.user);
    d["password"] = protectedPassword;
    d["remote"] = utf8(v.remote);
    d["url"] = utf8(v.url);
    d["name_template"] = utf8(v.name_template);
    d["text_font"] = utf8(v.text_font);
    d["text_size"] = v.text_size;
    d["text_bold"] = v.text_bold;
    d["text_italic"] = v.text_italic;
    d["text_underline"] = v.text_underline;
    d["text_color"] = static_cast<int>(v.text_color);
    d["text_accent"] = static_cast<int>(v.text_accent);
    d["text_effect"] = v.text_effect;
    d["text_align"] = v.text_align;
    json array = json::array();
    for (const HotkeyAction& a : list)
        array.push_back({{"key", static_cast<unsigned>(a.key)},
                         {"mode", a.mode},
                         {"local", a.local},
                         {"upload", a.upload},
                         {"clipboard", a.clipboard},
                         {"edit", a.edit}});
    d["hotkeys"] = std::move(array);
    return d;
}

std::string serializeSettings(const json& document) { return document.dump(2) + "\n"; }

// Writes the bytes to path + ".tmp" and moves that over path; the old file survives any failure.
static bool replaceFile(const std::wstring& path, const std::string& bytes) {
    std::wstring temp = path + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    ok = ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

// The password's stored form for the file: the form read at start-up while it could not be opened and
// no new password has been entered, else the password sealed now.
static bool storedPassword(const Settings& v, std::string& form) {
    if (v.password.empty() && !v.password_unopened.empty()) {
        form = v.password_unopened;
        return true;
    }
    return protectPassword(v.password, form);
}

bool persist() {
    bool ok = false;
    try {
        std::string password;
        if (storedPassword(s, password)) {
            json document = settingsDocument(storedSettings, s, hotkeys, password);
            std::string bytes = serializeSettings(document);
            // Indenting can grow a compact file past what the next start reads; such a file is never written.
            if (bytes.size() <= MaxSettingsBytes && replaceFile(jsonPath, bytes)) {
                storedSettings = std::move(document);
                ok = true;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        error(L"Could not save OrvaneShot.json. Check that the application folder is writable; your previous file has "
              L"been preserved.",
              mainWnd);
    return ok;
}
