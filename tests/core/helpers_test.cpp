#include "core/helpers.h"
#include "core/settings.h"
#include "support/testing.h"

#include <gtest/gtest.h>

#include <mmsystem.h>

#include <stdexcept>

TEST(UiDpi, LowersToFitTheWorkAreaButNotBelow80) {
    struct Case {
        int screenDpi, workHeight, expected;
    } cases[] = {
        {96, 600, 80},    // MulDiv(96, 600, 780) = 74, raised to 80
        {96, 1040, 96},   // fits already
        {144, 1040, 128}, // lowered to MulDiv(96, 1040, 780)
        {120, 0, 120},    // unknown work area keeps the screen DPI
        {72, 600, 72},    // a screen below 80 keeps its own DPI
        {96, 780, 96},
        {192, 2000, 192},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uiDpiFor(c.screenDpi, c.workHeight), c.expected) << c.screenDpi << " dpi, " << c.workHeight << " px";
}

TEST(Join, InsertsOneSeparatorOnlyWhenNeeded) {
    struct Case {
        const wchar_t *folder, *name;
        wchar_t sep;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\Shots", L"a.png", L'\\', L"C:\\Shots\\a.png"},
        {L"C:\\Shots\\", L"a.png", L'\\', L"C:\\Shots\\a.png"},
        {L"", L"a.png", L'\\', L"a.png"},
        {L"C:\\Shots", L"\\a.png", L'\\', L"C:\\Shots\\a.png"},
        {L"C:\\Shots\\", L"\\a.png", L'\\', L"C:\\Shots\\\\a.png"},
        {L"/pub", L"a.png", L'/', L"/pub/a.png"},
        {L"/pub/", L"a.png", L'/', L"/pub/a.png"},
        {L"C:\\Shots/", L"a.png", L'\\', L"C:\\Shots/\\a.png"}, // only the given separator counts
    };
    for (const Case& c : cases) EXPECT_EQ(join(c.folder, c.name, c.sep), c.expected) << c.folder << " + " << c.name;
}

TEST(Utf8, ConvertsBothWaysAndRejectsInvalidInput) {
    EXPECT_EQ(utf8(L"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"), L"caf\u00e9 \U0001F600");
    EXPECT_EQ(utf8(L""), "");
    EXPECT_EQ(fromUtf8(""), L"");

    EXPECT_EQ(utf8(std::wstring(1, wchar_t(0xD800))), "");                 // lone high surrogate
    EXPECT_EQ(utf8(L"ok" + std::wstring(1, wchar_t(0xDC00)) + L"ok"), ""); // lone low surrogate
    for (const char* bad : {"\xc3", "a\xff" "b", "\xed\xa0\x80", "\xc0\xaf"}) {
        try {
            fromUtf8(bad);
            ADD_FAILURE() << "accepted invalid UTF-8";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-8");
        }
    }
}

TEST(CopyText, PutsUnicodeTextOnTheClipboard) {
    const std::wstring link = L"https://example.test/\u00e9t\u00e9.png";
    ASSERT_TRUE(copyText(link));
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    std::wstring got = static_cast<const wchar_t*>(GlobalLock(data));
    GlobalUnlock(data);
    CloseClipboard();
    EXPECT_EQ(got, link);
}

TEST(Version, ReadsTheFileVersionOrKeepsTheDefaults) {
    int major = 0, minor = 0, patch = 0;
    installedVersion(major, minor, patch); // the test program has no version resource
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10060);

    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    fileVersion(join(system, L"kernel32.dll", L'\\'), major, minor, patch);
    EXPECT_NE(major * 10000 + minor * 100 + patch, 10060) << "the system library's own version";

    fileVersion(builtProgram(), major, minor, patch);
    const int built[] = {ORVANESHOT_VERSION_NUMBERS};
    EXPECT_EQ(major, built[0]);
    EXPECT_EQ(minor, built[1]);
    EXPECT_EQ(patch, built[2]);
}

TEST(Version, ProgramCarriesItsVersionStrings) {
    std::wstring exe = builtProgram();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    auto value = [&](const wchar_t* name) {
        wchar_t* text = nullptr;
        UINT length = 0;
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        return VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) && text
                   ? std::wstring(text)
                   : std::wstring();
    };
    EXPECT_EQ(value(L"FileDescription"), L"OrvaneShot screenshot utility");
    EXPECT_EQ(value(L"FileVersion"), fromUtf8(ORVANESHOT_VERSION));
    EXPECT_EQ(value(L"ProductVersion"), fromUtf8(ORVANESHOT_VERSION));
    EXPECT_EQ(value(L"InternalName"), L"OrvaneShot");
    EXPECT_EQ(value(L"ProductName"), L"OrvaneShot");
    EXPECT_EQ(value(L"OriginalFilename"), L"OrvaneShot.exe");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const int built[] = {ORVANESHOT_VERSION_NUMBERS};
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(built[1], built[0]));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, built[2]));
}

class PlayDone : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path = join(temp, L"OrvaneShot-notification.mp3", L'\\');
        DeleteFileW(path.c_str());
        saved = s;
    }
    void TearDown() override {
        mciSendStringW(L"close OrvaneShotDone", nullptr, 0, nullptr);
        DeleteFileW(path.c_str());
        s = saved;
    }
    std::wstring path;
    Settings saved;
};

TEST_F(PlayDone, DoesNothingWhenSoundIsOff) {
    s.sound = false;
    playDone();
    EXPECT_FALSE(fileExists(path));
}

TEST_F(PlayDone, ExtractsTheChimeOnceAndKeepsAnExistingFile) {
    s.sound = true;
    playDone();
    std::string extracted = readBytes(path);
    ASSERT_EQ(extracted.size(), 34560u);
    EXPECT_EQ(static_cast<unsigned char>(extracted[0]), 0xFF); // an MPEG audio frame header, no tag
    EXPECT_EQ(static_cast<unsigned char>(extracted[1]) & 0xFE, 0xFA);

    mciSendStringW(L"close OrvaneShotDone", nullptr, 0, nullptr);
    writeBytes(path, "not the resource");
    playDone();
    EXPECT_EQ(readBytes(path), "not the resource");
}
