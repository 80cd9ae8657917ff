#include "app/mainwindow.h"
#include "preferences/integration.h"
#include "app/mainwindow_fixture.h"

#include <shlwapi.h>

#include <optional>

// Reads a string value under HKEY_CURRENT_USER; nothing when the key or value is missing.
static std::optional<std::wstring> readValue(const std::wstring& key, const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD bytes = sizeof data, type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &type, data, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(bytes, (wcslen(data) + 1) * sizeof(wchar_t)) << "written with its terminating zero";
    return std::wstring(data);
}

static bool keyExists(const std::wstring& key) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

static DWORD valueCount(const std::wstring& key) {
    HKEY k;
    DWORD n = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    return n;
}

class Integration : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        clean();
        command(IdNavSettings);
    }
    void TearDown() override {
        clean();
        MainWindowTest::TearDown();
    }
    // Leaves no entry behind for other tests.
    static void clean() {
        for (const wchar_t* ext : VerbExtensions) {
            SHDeleteKeyW(HKEY_CURRENT_USER, (verbBase(ext) + VerbName).c_str());
            SHDeleteKeyW(HKEY_CURRENT_USER, (verbBase(ext) + L"OrvaneShot").c_str());
        }
        HKEY run;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, RunKey, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
            RegDeleteValueW(run, RunValue);
            RegCloseKey(run);
        }
    }
    static void setRun(const wchar_t* data) {
        HKEY run;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(run, RunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                       static_cast<DWORD>((wcslen(data) + 1) * 2));
        RegCloseKey(run);
    }
};

TEST(IntegrationText, CommandLines) {
    EXPECT_EQ(verbCommand(L"C:\\Program Files\\OrvaneShot\\OrvaneShot.exe"),
              L"\"C:\\Program Files\\OrvaneShot\\OrvaneShot.exe\" --upload \"%1\"");
    EXPECT_EQ(startupCommand(L"C:\\A B\\OrvaneShot.exe"), L"\"C:\\A B\\OrvaneShot.exe\" --tray");
    EXPECT_EQ(verbBase(L".png"), L"Software\\Classes\\SystemFileAssociations\\.png\\shell\\");
}

TEST_F(Integration, TheStartupEntryFollowsTheSavedSetting) {
    // Off to off does not touch the registry.
    setRun(L"left alone");
    setCheck(IdStartup, false);
    EXPECT_TRUE(save().empty());
    EXPECT_EQ(readValue(RunKey, RunValue), L"left alone");

    setCheck(IdStartup, true);
    EXPECT_TRUE(save().empty());
    EXPECT_EQ(readValue(RunKey, RunValue), L"\"" + exePath + L"\" --tray");

    setCheck(IdStartup, false);
    EXPECT_TRUE(save().empty());
    EXPECT_FALSE(readValue(RunKey, RunValue).has_value());

    // Turning it off when the value is already missing counts as success: no box.
    s.startup = true;
    EXPECT_TRUE(save().empty());
    EXPECT_FALSE(readValue(RunKey, RunValue).has_value());
    EXPECT_TRUE(startupIntegration(false, true));
}

TEST_F(Integration, TheExplorerVerbIsWrittenAndRemovedForFourExtensions) {
    for (const wchar_t* ext : VerbExtensions) {
        HKEY old;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (verbBase(ext) + L"OrvaneShot\\command").c_str(), 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &old, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(old);
    }
    setCheck(IdContext, true);
    EXPECT_TRUE(save().empty());
    EXPECT_TRUE(s.context);
    for (const wchar_t* ext : {L".png", L".jpg", L".jpeg", L".webp"}) {
        std::wstring verb = verbBase(ext) + L"Upload using OrvaneShot";
        EXPECT_EQ(readValue(verb, nullptr), L"Upload using OrvaneShot");
        EXPECT_EQ(valueCount(verb), 1u) << "no icon and no other values";
        EXPECT_EQ(readValue(verb + L"\\command", nullptr), L"\"" + exePath + L"\" --upload \"%1\"");
        EXPECT_FALSE(keyExists(verbBase(ext) + L"OrvaneShot")) << "the older key is removed";
    }

    // An older version's key left behind is removed when the verb is turned off too.
    for (const wchar_t* ext : VerbExtensions) {
        HKEY old;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (verbBase(ext) + L"OrvaneShot\\command").c_str(), 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &old, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(old);
    }
    setCheck(IdContext, false);
    EXPECT_TRUE(save().empty());
    for (const wchar_t* ext : VerbExtensions) {
        EXPECT_FALSE(keyExists(verbBase(ext) + VerbName));
        EXPECT_FALSE(keyExists(verbBase(ext) + L"OrvaneShot"));
        EXPECT_TRUE(keyExists(verbBase(ext))) << "the shell key itself stays";
    }
}

TEST_F(Integration, AFailedSaveTouchesNoEntry) {
    setCheck(IdStartup, true);
    setCheck(IdContext, true);
    setText(IdQuality, L"0");
    EXPECT_EQ(save().size(), 1u);
    EXPECT_FALSE(readValue(RunKey, RunValue).has_value());
    EXPECT_FALSE(keyExists(verbBase(L".png") + VerbName));
}

// Every control of the Settings page reaches its own field and its own key of the file: each one is
// changed alone, saved, and only its field and key change (two controls read into each other's
// field would fail here).
TEST_F(Integration, EachControlIsSavedToItsOwnFieldAndKey) {
    using nlohmann::json;
    enum Kind { Check, Combo, Text };
    const std::wstring otherFolder = dir.file(L"other");
    CreateDirectoryW(otherFolder.c_str(), nullptr);
    struct Case {
        int id;
        Kind kind;
        int value; // the check state or the combo index
        std::wstring text;
        const char* key;
        json expected;
        std::function<json()> field;
    } cases[] = {
        {IdShowResult, Check, 1, L"", "show_result_popup", true, [] { return json(s.show_result_popup); }},
        {IdAutoClose, Check, 0, L"", "result_autoclose", false, [] { return json(s.result_autoclose); }},
        {IdAutoCapture, Check, 0, L"", "auto_capture", false, [] { return json(s.auto_capture); }},
        {IdStartup, Check, 1, L"", "startup", true, [] { return json(s.startup); }},
        {IdContext, Check, 1, L"", "context", true, [] { return json(s.context); }},
        {IdSound, Check, 0, L"", "sound", false, [] { return json(s.sound); }},
        {IdKeepUploads, Check, 0, L"", "keep_uploads", false, [] { return json(s.keep_uploads); }},
        {IdUpload, Check, 1, L"", "upload", true, [] { return json(s.upload); }},
        {IdLocal, Check, 0, L"", "local", false, [] { return json(s.local); }},
        {IdNameOriginal, Check, 0, L"", "name_original", false, [] { return json(s.name_original); }},
        {IdNameAvoid, Check, 0, L"", "name_avoid", false, [] { return json(s.name_avoid); }},
        {IdHideForCapture, Check, 1, L"", "hide_button_capture", true, [] { return json(s.hide_button_capture); }},
        {IdFormat, Combo, 2, L"", "format", 2, [] { return json(s.format); }},
        {IdClipboard, Combo, 0, L"", "clipboard", 0, [] { return json(s.clipboard); }},
        {IdResultButtons, Combo, 2, L"", "result_buttons", 2, [] { return json(s.result_buttons); }},
        {IdUploadMethod, Combo, 3, L"", "upload_method", 3, [] { return json(s.upload_method); }},
        {IdTheme, Combo, 1, L"", "dark_theme", false, [] { return json(s.dark_theme); }},
        {IdQuality, Text, 0, L"37", "quality", 37, [] { return json(s.quality); }},
        {IdFolder, Text, 0, otherFolder, "folder", utf8(otherFolder), [] { return json(utf8(s.folder)); }},
        {IdNameTemplate, Text, 0, L"x {name}", "name_template", "x {name}", [] { return json(utf8(s.name_template)); }},
    };
    // The window's own place is saved with every save; it is not a control of the page.
    auto withoutPlace = [](json d) {
        for (const char* key : {"has_position", "window_x", "window_y"}) d.erase(key);
        return d;
    };
    ASSERT_TRUE(save().empty());
    const json baseline = withoutPlace(json::parse(readBytes(jsonPath)));
    for (const Case& c : cases) {
        HWND control = item(c.id);
        ASSERT_NE(control, nullptr) << c.key;
        int checkBefore = static_cast<int>(SendMessageW(control, BM_GETCHECK, 0, 0));
        int indexBefore = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
        std::wstring textBefore = val(control);
        if (c.kind == Check) setCheck(c.id, c.value != 0);
        if (c.kind == Combo) select(c.id, c.value);
        if (c.kind == Text) setText(c.id, c.text);

        EXPECT_EQ(save(), std::vector<std::wstring>{}) << c.key;
        EXPECT_EQ(c.field(), c.expected) << c.key << ": the settings field";
        json saved = withoutPlace(json::parse(readBytes(jsonPath)));
        EXPECT_EQ(saved[c.key], c.expected) << c.key << ": the file's key";
        json expected = baseline;
        expected[c.key] = c.expected;
        EXPECT_EQ(saved, expected) << c.key << ": nothing else changed";

        if (c.kind == Check) SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(checkBefore), 0);
        if (c.kind == Combo) select(c.id, indexBefore);
        if (c.kind == Text) setText(c.id, textBefore);
        ASSERT_TRUE(save().empty()) << c.key;
    }
}

// A verb whose command cannot be written is not written either: Explorer would show a verb that does
// nothing. A volatile key in the verb's place refuses the lasting command key below it.
TEST_F(Integration, AVerbWithoutItsCommandIsNotWritten) {
    const std::wstring verb = verbBase(L".png") + VerbName;
    RefusedExplorerVerb refused;
    ASSERT_TRUE(refused.ok());
    setCheck(IdContext, true);
    std::vector<std::wstring> boxes = save();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0], L"Could not update Windows integration.");
    EXPECT_FALSE(keyExists(verb + L"\\command"));
    EXPECT_FALSE(readValue(verb, nullptr).has_value()) << "no verb name without its command";
    EXPECT_EQ(readValue(verbBase(L".jpg") + VerbName, nullptr), L"Upload using OrvaneShot") << "the other types have it";
}
