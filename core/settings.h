// The settings record, the hotkey list and the settings file beside the executable.
#pragma once
#include "common.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct Settings {
    int format = FormatPng;
    int quality = 100;
    int port = 21;
    int clipboard = ClipboardImage;
    int result_buttons = ButtonsImageAndLink;
    int upload_method = ProviderRotate;
    bool local = true;
    bool upload = false;
    bool startup = true;
    bool context = false;
    bool plain_ftp = false;
    bool dark_theme = true;
    bool has_position = false;
    bool has_toolbar_position = false;
    bool keep_uploads = true;
    bool sound = true;
    bool name_original = true;
    bool name_avoid = true;
    bool show_result_popup = false;
    bool result_autoclose = true;
    bool hide_button_capture = false;
    bool auto_capture = true;
    int window_x = 0, window_y = 0;
    int toolbar_x = 0, toolbar_y = 0;
    int shape_width = 3;
    uint16_t hotkey = 0x0341; // Ctrl+Shift+A
    uint16_t hotkey_screen = 0;
    uint16_t hotkey_window = 0;
    uint16_t hotkey_history = 0;
    std::wstring folder;
    std::wstring host;
    std::wstring user;
    std::wstring password; // plain in memory, protected in the file
    // The password's stored form as it was read, while opening it failed for a reason that may pass:
    // written back unchanged until a new password is entered, so that a save does not erase it.
    std::string password_unopened;
    std::wstring remote;
    std::wstring url;
    std::wstring name_template = L"Shot_{yyyy}{MM}{dd}_{HH}{mm}{ss}_{fff}";
    // The default style of new texts: the same fields, order and widths as a TextStyle.
    std::wstring text_font = L"Segoe UI";
    int text_size = 24;
    bool text_bold = true;
    bool text_italic = false;
    bool text_underline = false;
    COLORREF text_color = RGB(230, 45, 45);
    COLORREF text_accent = RGB(255, 196, 0);
    int text_effect = EffectSolid;
    int text_align = AlignLeft;
};

// One global hotkey. key: low byte the virtual-key code; 0x100 Shift, 0x200 Ctrl, 0x400 Alt.
struct HotkeyAction {
    uint16_t key = 0;
    int mode = ModeRegion;
    bool local = true;
    bool upload = false;
    int clipboard = ClipboardImage;
    bool edit = true;

    bool operator==(const HotkeyAction&) const = default;
};

constexpr size_t MaxHotkeys = 32;
constexpr size_t MaxSettingsBytes = 1048576;
constexpr int MaxSettingsDepth = 512; // levels of nesting a settings file may have

extern Settings s;
extern std::vector<HotkeyAction> hotkeys;
extern nlohmann::json storedSettings; // the file as last read or written; keeps unknown members
extern std::wstring jsonPath, iniPath;
extern int shapeWidth; // the capture editor's stroke width for new shapes; loadSettings seeds it

bool readSettingsFile();
void loadSettings(); // throws on a value of the wrong type
std::wstring config(const char* key, const std::wstring& fallback);
int confInt(const char* key, int fallback);
bool persist();

// ---- The file format, without the file system ----------------------------------------------

// Parses the bytes of a settings file: a strict JSON object (a leading BOM is skipped).
// Returns false for oversized, ill-formed, too deeply nested or non-object input.
bool parseSettingsText(const std::string& bytes, nlohmann::json& out);
// The "hotkeys" array of a settings document, read by the file's rules (at most 32 entries).
// Throws for a member of the wrong type.
std::vector<HotkeyAction> hotkeysFromJson(const nlohmann::json& array);
// The whole document persist writes: base with every key of the record and the hotkey list set.
// protectedPassword is the stored form of the password.
nlohmann::json settingsDocument(const nlohmann::json& base, const Settings& settings,
                                const std::vector<HotkeyAction>& list, const std::string& protectedPassword);
// The file's bytes: two-space indentation, sorted keys, UTF-8, one line feed at the end.
std::string serializeSettings(const nlohmann::json& document);

// The password's stored form: the data-protection blob in lowercase hex ("" for an empty password).
// Returns false when Windows refuses to protect it.
bool protectPassword(const std::wstring& password, std::string& hex);
// Decodes a stored password; any failure gives an empty password.
std::wstring unprotectPassword(const std::wstring& hex);

// What opening a protected value came to. Lost: it will never open for this Windows account (sealed
// by another account or on another PC, or damaged), so whatever it held is gone. Failed: the opening
// itself failed for a passing reason (memory, the protection service, access); a later try may open it.
enum class Unsealed { Opened, Lost, Failed };
// The outcome of a refused CryptUnprotectData, from the GetLastError value it left.
Unsealed unsealedAfter(DWORD error);
// Opens a value that protectPassword wrote; text is set only when Opened.
Unsealed unprotectText(const std::wstring& hex, std::wstring& text);
