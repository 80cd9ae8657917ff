#include "app/mainwindow.h"
#include "preferences/integration.h"
#include "tests/app/mainwindow_fixture.h"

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
