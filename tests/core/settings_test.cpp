/*
 * Exercises the settings reader, loader and saver end to end inside a temporary folder. Each test
 * writes OrvaneShot.json, or the legacy INI, as raw bytes and runs the same read-then-load path a
 * start takes. It then checks the resulting Settings values, the hotkey list and any message boxes
 * captured by withBoxes. Saves go through persist, and the result is checked as file bytes or
 * through storedSettings. The settings, hotkey list, stored JSON and paths live outside the
 * fixture, so SetUp resets them, and looping tests call it again before each case.
 */
#include "core/helpers.h"
#include "core/settings.h"
#include "support/testing.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <optional>

using nlohmann::json;

// Gives each test one temporary folder and a fresh copy of the shared state; boxes holds the
// messages raised during the last loadCurrent call.
class SettingsFile : public ::testing::Test {
protected:
    // Looping tests also call this inside one test: it clears the shared state between cases but
    // keeps the same TempDir, so each case overwrites the same OrvaneShot.json.
    void SetUp() override {
        // The settings, hotkeys and stored JSON are not fixture members, so values from an earlier
        // test or case would leak into the next load without this reset.
        s = Settings{};
        hotkeys.clear();
        storedSettings = json::object();
        jsonPath = dir.file(L"OrvaneShot.json");
        // Both paths point into the temporary folder; the tests show the INI path only matters
        // while no JSON file exists there.
        iniPath = dir.file(L"OrvaneShot.ini");
    }
    // Writes the settings file, reads and loads it; false when either step refused it.
    bool load(const std::string& text) {
        writeBytes(jsonPath, text);
        return loadCurrent();
    }
    // Runs a start's two stages in order. readSettingsFile parses and validates the bytes and
    // shows its own box on refusal. loadSettings then applies the members and throws on a wrong
    // member type; that throw becomes false here with no box.
    bool loadCurrent() {
        bool ok = false;
        // Every box raised by either stage lands in boxes, so tests can tell a refusal the reader
        // reported from one left to the caller.
        boxes = withBoxes([&] {
            // A refused file skips loadSettings entirely, leaving ok false.
            if (!readSettingsFile()) return;
            try {
                loadSettings();
                ok = true;
            } catch (const std::exception&) {
            }
        });
        return ok;
    }
    TempDir dir;
    std::vector<std::wstring> boxes;
};

// Gives the expected default folder as the shell reports it. EXPECT is used instead of ASSERT
// because an ASSERT cannot return from a function that yields a value.
static std::wstring picturesFolder() {
    wchar_t path[MAX_PATH];
    EXPECT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_MYPICTURES, nullptr, SHGFP_TYPE_CURRENT, path)));
    return path;
}

// With neither a JSON nor an INI file, the load succeeds silently and every field keeps its
// default. It also builds a single region hotkey, and loading alone creates no file.
TEST_F(SettingsFile, FirstRunTakesEveryDefaultAndWritesNothing) {
    ASSERT_TRUE(loadCurrent());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(s.folder, picturesFolder());
    EXPECT_EQ(s.format, FormatPng);
    EXPECT_EQ(s.quality, 100);
    EXPECT_EQ(s.port, 21);
    EXPECT_EQ(s.upload_method, ProviderRotate);
    EXPECT_TRUE(s.local && s.startup && s.dark_theme && s.sound && s.auto_capture);
    EXPECT_FALSE(s.upload || s.context || s.plain_ftp || s.show_result_popup);
    EXPECT_EQ(s.name_template, L"Shot_{yyyy}{MM}{dd}_{HH}{mm}{ss}_{fff}");
    EXPECT_EQ(s.text_color, RGB(230, 45, 45));
    EXPECT_EQ(s.text_accent, RGB(255, 196, 0));
    ASSERT_EQ(hotkeys.size(), 1u);
    // 0x0341 is 3 * 256 + 0x41 = 833, the key the persisting test later expects to be written as
    // "key": 833.
    EXPECT_EQ(hotkeys[0].key, 0x0341);
    EXPECT_EQ(hotkeys[0].mode, ModeRegion);
    EXPECT_TRUE(hotkeys[0].local);
    EXPECT_FALSE(hotkeys[0].upload);
    EXPECT_EQ(hotkeys[0].clipboard, ClipboardImage);
    EXPECT_TRUE(hotkeys[0].edit);
    EXPECT_FALSE(fileExists(jsonPath));
}

// Each case loads a one-member file and checks one rule. Numbers out of range are clamped instead
// of refused. Bool fields take any integer, except plain_ftp, where only 1 or true turn it on.
TEST_F(SettingsFile, ValuesAreClampedAndBoolsFollowTheirRule) {
    struct Case {
        const char* json;
        // The checks are capture-less lambdas, which works because they only read the global state
        // that the load fills.
        std::function<bool()> check;
        const char* what;
    } cases[] = {
        {R"({"quality": 0})", [] { return s.quality == 1; }, "quality 0 -> 1"},
        {R"({"quality": 250})", [] { return s.quality == 100; }, "quality 250 -> 100"},
        {R"({"port": 70000})", [] { return s.port == 65535; }, "port -> 65535"},
        {R"({"port": -4})", [] { return s.port == 1; }, "port -> 1"},
        {R"({"shape_width": 0})", [] { return s.shape_width == 1; }, "shape width -> 1"},
        {R"({"shape_width": 99})", [] { return s.shape_width == 40; }, "shape width -> 40"},
        {R"({"text_size": 4})", [] { return s.text_size == 8; }, "text size -> 8"},
        {R"({"upload_method": -3})", [] { return s.upload_method == 0; }, "upload method -> 0"},
        {R"({"format": 7, "clipboard": 9, "result_buttons": -1})",
         [] { return s.format == 2 && s.clipboard == 2 && s.result_buttons == 0; }, "enums clamped"},
        {R"({"text_effect": 12, "text_align": 3})", [] { return s.text_effect == 6 && s.text_align == 2; }, "style"},
        {R"({"local": 2})", [] { return s.local; }, "local 2 is true"},
        {R"({"local": 0, "sound": false})", [] { return !s.local && !s.sound; }, "zero and false"},
        {R"({"plain_ftp": 2})", [] { return !s.plain_ftp; }, "plain_ftp 2 means FTPS"},
        {R"({"plain_ftp": 1})", [] { return s.plain_ftp; }, "plain_ftp 1"},
        {R"({"plain_ftp": true})", [] { return s.plain_ftp; }, "plain_ftp true"},
        {R"({"quality": true})", [] { return s.quality == 1; }, "a boolean in an integer field"},
        {R"({"hotkey": 70465})", [] { return s.hotkey == 0x1341; }, "hotkey cut to 16 bits"},
        {R"({"window_x": -2147483648, "window_y": 2147483647})",
         [] { return s.window_x == INT_MIN && s.window_y == INT_MAX; }, "32-bit limits"},
        {R"({"folder": ""})", [] { return s.folder.empty(); }, "an empty folder stays empty"},
        {R"({"name_template": "", "host": "ftp.\u00e9.test"})",
         [] { return s.name_template.empty() && s.host == L"ftp.\u00e9.test"; }, "strings"},
        {"\xEF\xBB\xBF{\"quality\": 42}", [] { return s.quality == 42; }, "byte-order mark skipped"},
        {R"({"text_color": 255, "unknown": [1, {"x": null}]})", [] { return s.text_color == RGB(255, 0, 0); },
         "unknown members are fine"},
    };
    // SetUp before each case puts every field back to its default, so no case inherits a value
    // from the one before. For example, "hotkey": 70465 is 0x11341, and only its low 16 bits,
    // 0x1341, survive.
    for (const Case& c : cases) {
        SetUp();
        // ASSERT stops at the first refused case, since its check would then only see defaults.
        ASSERT_TRUE(load(c.json)) << c.what;
        EXPECT_TRUE(c.check()) << c.what;
        // Clamping is silent: none of these values may raise a box.
        EXPECT_TRUE(boxes.empty()) << c.what;
    }
}

// Any member of the wrong JSON type fails the whole load. That includes a whole-valued float such
// as 90.0 or 1e2 in an integer field, a number beyond 32 bits, null, a string for a number, and a
// non-boolean in a hotkey entry's bool members.
TEST_F(SettingsFile, WrongTypesStopTheStart) {
    const char* cases[] = {
        R"({"quality": 90.5})",
        R"({"quality": 90.0})",
        R"({"quality": 1e2})",
        R"({"quality": "90"})",
        R"({"folder": 5})",
        R"({"port": 4294967296})",
        R"({"port": -2147483649})",
        R"({"sound": null})",
        R"({"local": [true]})",
        R"({"host": {"name": "x"}})",
        R"({"hotkeys": [{"key": 833, "local": 1}]})",
        R"({"hotkeys": [{"key": "833"}]})",
        R"({"hotkeys": [{"key": 833, "edit": null}]})",
    };
    for (const char* text : cases) {
        SetUp();
        EXPECT_FALSE(load(text)) << text;
        // Such a refusal comes only as the exception from loadSettings, which loadCurrent turns
        // into false, so no box is expected at this level.
        EXPECT_TRUE(boxes.empty()) << "start-up shows the invalid-settings box itself: " << text;
    }
}

// readSettingsFile judges the raw bytes alone. It wants strict JSON with an object at the top: no
// comments, no trailing commas, valid UTF-8, at most MaxSettingsBytes bytes and MaxSettingsDepth
// levels. Every refusal shows the same box and leaves the file byte for byte as it was.
TEST_F(SettingsFile, UnreadableFilesAreRefusedWithTheirBox) {
    const std::wstring invalid = L"OrvaneShot.json is invalid or unreadable. Fix or rename it before starting; it has "
                                 L"not been overwritten.";
    // Padding with spaces builds a valid file of exactly MaxSettingsBytes bytes, so the size limit
    // is shown to be inclusive: one more space is refused.
    std::string exactly(MaxSettingsBytes, ' ');
    exactly.replace(0, 2, "{}");
    // n levels of nesting: the object itself and n - 1 arrays inside it.
    auto nested = [](int n) {
        // For n = 3 this gives {"deep":[[]]}, the object plus two arrays.
        return "{\"deep\":" + std::string(static_cast<size_t>(n - 1), '[') + std::string(static_cast<size_t>(n - 1), ']') +
               "}";
    };
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"", false},
        {"[]", false},
        {"{} /* note */", false},
        {"{\"a\": 1} // note", false},
        {"{\"host\": \"\xff\"}", false},
        {"{\"quality\": 1,}", false},
        {"42", false},
        {exactly, true},
        {exactly + " ", false},
        {nested(MaxSettingsDepth), true},
        {nested(MaxSettingsDepth + 1), false},
        {nested(16000), false},
        {"{\"brackets\": \"" + std::string(16000, '[') + "\"}", true},
    };
    // Brackets inside a string value do not count toward depth, so the 16000-bracket string passes
    // while 16000 real levels are refused.
    for (const Case& c : cases) {
        SetUp();
        writeBytes(jsonPath, c.text);
        // On failure only the text's size is printed, since some of these texts are very long.
        std::vector<std::wstring> shown = withBoxes([&] { EXPECT_EQ(readSettingsFile(), c.accepted) << c.text.size(); });
        if (c.accepted) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u) << c.text.substr(0, 40);
            EXPECT_EQ(shown[0], invalid);
        }
        EXPECT_EQ(readBytes(jsonPath), c.text) << "the file is never touched";
    }

    // A folder at the settings path exists but cannot be read as a file. That takes the separate
    // cannot-open box, not the invalid-file box.
    SetUp();
    DeleteFileW(jsonPath.c_str());
    ASSERT_TRUE(CreateDirectoryW(jsonPath.c_str(), nullptr));
    std::vector<std::wstring> shown = withBoxes([&] { EXPECT_FALSE(readSettingsFile()); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], L"Cannot open OrvaneShot.json. Check file permissions.");
    RemoveDirectoryW(jsonPath.c_str());
}

// Only the type of the hotkeys member decides where the list comes from: an array is used as it
// is, anything else falls back to the legacy single-key members.
TEST_F(SettingsFile, HotkeyListRules) {
    ASSERT_TRUE(load(R"({"hotkey": 833, "hotkeys": []})"));
    EXPECT_TRUE(hotkeys.empty()) << "an empty array wins over the legacy words";

    // A hotkeys member that is an object or null counts as absent. The legacy members then apply:
    // the default 0x0341 region key plus hotkey_screen as a full-screen entry.
    for (const char* text : {R"({"hotkeys": {}, "hotkey_screen": 1604})", R"({"hotkeys": null, "hotkey_screen": 1604})"}) {
        SetUp();
        ASSERT_TRUE(load(text));
        ASSERT_EQ(hotkeys.size(), 2u) << text;
        EXPECT_EQ(hotkeys[0].key, 0x0341);
        EXPECT_EQ(hotkeys[1].key, 1604);
        EXPECT_EQ(hotkeys[1].mode, ModeFullScreen);
    }

    SetUp();
    // hotkey 0 drops the region entry, leaving window then history. The legacy entries copy the
    // top-level local, upload and clipboard (2 gives ClipboardLink) and have edit on.
    ASSERT_TRUE(load(R"({"local": false, "upload": true, "clipboard": 2, "hotkey": 0,
        "hotkey_window": 1601, "hotkey_history": 1602})"));
    ASSERT_EQ(hotkeys.size(), 2u);
    EXPECT_EQ(hotkeys[0].mode, ModeWindow);
    EXPECT_EQ(hotkeys[1].mode, ModeHistory);
    EXPECT_FALSE(hotkeys[0].local);
    EXPECT_TRUE(hotkeys[0].upload);
    EXPECT_EQ(hotkeys[0].clipboard, ClipboardLink);
    EXPECT_TRUE(hotkeys[0].edit);

    SetUp();
    // Numeric members of an entry are lenient, unlike the top level: 833.9 is cut to 833, mode 7
    // becomes ModeHistory and clipboard -1 ClipboardNone, and unknown members are ignored. An
    // entry with no key, with key 65536, or that is not an object is skipped. Key true counts as
    // 1.
    ASSERT_TRUE(load(R"({"hotkeys": [
        {"key": 833.9, "mode": 7, "clipboard": -1, "local": false, "upload": true, "edit": false, "extra": "x"},
        {"mode": 1},
        {"key": 65536},
        "not an object", 5,
        {"key": true, "mode": 2.7, "clipboard": true}
    ]})"));
    // Only the first and last of the six entries survive.
    ASSERT_EQ(hotkeys.size(), 2u);
    EXPECT_EQ(hotkeys[0].key, 833);
    EXPECT_EQ(hotkeys[0].mode, ModeHistory);
    EXPECT_EQ(hotkeys[0].clipboard, ClipboardNone);
    EXPECT_FALSE(hotkeys[0].local);
    EXPECT_TRUE(hotkeys[0].upload);
    EXPECT_FALSE(hotkeys[0].edit);
    EXPECT_EQ(hotkeys[1].key, 1);
    EXPECT_EQ(hotkeys[1].mode, ModeWindow);
    EXPECT_EQ(hotkeys[1].clipboard, ClipboardImage);
    EXPECT_TRUE(hotkeys[1].local);

    // Thirty-three entries: keys 0x341 through 0x360, then 900 with a wrongly typed local.
    json many = json::array();
    for (int i = 0; i < 32; ++i) many.push_back({{"key", 0x300 + 0x41 + i}});
    many.push_back({{"key", 900}, {"local", "wrong type, never read"}});
    SetUp();
    // The load still succeeds with 32 entries, so the list is cut at 32 before the 33rd entry's
    // members are checked.
    ASSERT_TRUE(load(json{{"hotkeys", many}}.dump()));
    ASSERT_EQ(hotkeys.size(), 32u);
    EXPECT_EQ(hotkeys[31].key, 0x300 + 0x41 + 31);
}

TEST_F(SettingsFile, LegacyIniFileIsReadWhileNoJsonExists) {
    // Expected results: port=70000 clamps to 65535, plain_ftp=2 stays off as in JSON, and an empty
    // name_template stays empty instead of taking its default.
    writeBytes(iniPath, "[Settings]\r\nhost=ftp.example.test\r\nport=70000\r\nplain_ftp=2\r\nlocal=0\r\n"
                        "hotkey_screen=1604\r\nfolder=D:\\Shots\r\nname_template=\r\n");
    ASSERT_TRUE(loadCurrent());
    EXPECT_EQ(s.host, L"ftp.example.test");
    EXPECT_EQ(s.port, 65535);
    EXPECT_FALSE(s.plain_ftp);
    EXPECT_FALSE(s.local);
    EXPECT_EQ(s.folder, L"D:\\Shots");
    EXPECT_TRUE(s.name_template.empty());
    EXPECT_EQ(s.quality, 100) << "missing entries take their defaults";
    // The default region key plus hotkey_screen give two entries, built with the local=0 that was
    // read.
    ASSERT_EQ(hotkeys.size(), 2u);
    EXPECT_FALSE(hotkeys[0].local) << "legacy hotkeys copy the loaded outputs";

    // Once a JSON file exists, the INI file is ignored.
    SetUp();
    writeBytes(iniPath, "[Settings]\r\nhost=ftp.example.test\r\n");
    // "{}" alone is enough to make the INI ignored: host stays empty and folder falls back to the
    // pictures folder.
    ASSERT_TRUE(load("{}"));
    EXPECT_TRUE(s.host.empty());
    EXPECT_EQ(s.folder, picturesFolder());
}

// persist writes every member with sorted keys and two-space indents. It keeps top-level members
// it does not know, but rebuilds each hotkey entry from that entry's own fields.
TEST_F(SettingsFile, PersistWritesSortedTwoSpaceJsonAndKeepsUnknownMembers) {
    ASSERT_TRUE(load(R"({"zz_hand_added": {"b": 1, "a": [1.5, "x"]}, "hotkeys": [{"key": 833, "note": "dropped"}]})"));
    s.host = L"ftp.\u00e9xample.test";
    s.folder = L"C:\\Users\\\u00e9\\Pictures";
    ASSERT_TRUE(persist());
    std::string text = readBytes(jsonPath);
    ASSERT_FALSE(text.empty());
    // The text ends in a single newline, which rules out both a missing newline and a blank last
    // line.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    // rfind at position 0 checks that the text starts with these bytes; auto_capture, clipboard
    // and context are the first keys in sorted order.
    EXPECT_EQ(text.rfind("{\n  \"auto_capture\": true,\n  \"clipboard\": 1,\n  \"context\": false,\n", 0), 0u) << text;
    EXPECT_NE(text.find("  \"host\": \"ftp.\xc3\xa9xample.test\",\n"), std::string::npos) << "UTF-8, not escaped";
    EXPECT_NE(text.find("  \"hotkey\": 833,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"hotkeys\": [\n    {\n      \"clipboard\": 1,\n      \"edit\": true,\n      \"key\": 833,\n"
                        "      \"local\": true,\n      \"mode\": 0,\n      \"upload\": false\n    }\n  ],\n"),
              std::string::npos)
        << text;
    // The note member of the loaded hotkey entry is not carried into the rebuilt entry.
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // window_y directly followed by zz_hand_added shows the unknown member sorted in among the
    // known ones. Its own keys are sorted as well, and its float is kept as 1.5.
    EXPECT_NE(text.find("  \"window_y\": 0,\n  \"zz_hand_added\": {\n    \"a\": [\n      1.5,\n      \"x\"\n    ],\n"
                        "    \"b\": 1\n  }\n}\n"),
              std::string::npos)
        << text;
    // RGB puts red in the low byte: 230 + 45 * 256 + 45 * 65536 = 2960870 for the default text
    // colour, and 255 + 196 * 256 = 50431 for the accent.
    EXPECT_NE(text.find("\"text_color\": 2960870"), std::string::npos);
    EXPECT_NE(text.find("\"text_accent\": 50431"), std::string::npos);
    // No temporary file is left beside the settings file after a successful save.
    EXPECT_FALSE(fileExists(jsonPath + L".tmp"));

    hotkeys.clear();
    ASSERT_TRUE(persist());
    // An empty list is still written, as [], so the next start sees an array and does not rebuild
    // the legacy hotkeys.
    EXPECT_NE(readBytes(jsonPath).find("  \"hotkeys\": [],\n"), std::string::npos);
}

// Values set away from their defaults must come back equal after persist and a fresh load. They
// include negative coordinates, non-ASCII strings and a password with quotes.
TEST_F(SettingsFile, RoundTripKeepsEveryValue) {
    s.format = FormatWebp;
    s.quality = 73;
    s.port = 2121;
    s.plain_ftp = true;
    s.window_x = -1200;
    s.hotkey_history = 0x0648;
    s.folder = L"D:\\\u00c9crans";
    s.user = L"\u0444\u0442\u043f";
    s.password = L"p\u00e4ss \"word\"";
    s.text_font = L"Consolas";
    s.text_effect = EffectWordArt;
    hotkeys = {{0x0641, ModeFullScreen, false, true, ClipboardLink, false}};
    // The copy is taken before the save because Settings{} below wipes the live values.
    Settings written = s;
    ASSERT_TRUE(persist());

    // Resetting first ensures every match below comes from the file, not from memory.
    s = Settings{};
    hotkeys.clear();
    ASSERT_TRUE(loadCurrent());
    EXPECT_EQ(s.format, written.format);
    EXPECT_EQ(s.quality, 73);
    EXPECT_EQ(s.port, 2121);
    EXPECT_TRUE(s.plain_ftp);
    EXPECT_EQ(s.window_x, -1200);
    EXPECT_EQ(s.hotkey_history, 0x0648);
    EXPECT_EQ(s.folder, written.folder);
    EXPECT_EQ(s.user, written.user);
    EXPECT_EQ(s.password, written.password);
    EXPECT_EQ(s.text_font, L"Consolas");
    EXPECT_EQ(s.text_effect, EffectWordArt);
    ASSERT_EQ(hotkeys.size(), 1u);
    EXPECT_EQ(hotkeys[0].key, 0x0641);
    EXPECT_EQ(hotkeys[0].mode, ModeFullScreen);
    EXPECT_FALSE(hotkeys[0].edit);
    EXPECT_EQ(hotkeys[0].clipboard, ClipboardLink);
}

// The password is stored as lowercase hex of a protected blob, protected anew with a fresh salt at
// each save. Any stored text that cannot be opened reads back as an empty password.
TEST_F(SettingsFile, PasswordIsProtectedAndSaltedAnew) {
    s.password = L"secret-\u00df";
    ASSERT_TRUE(persist());
    // storedSettings holds what the last persist wrote, so the stored form can be read without
    // parsing the file.
    std::string first = storedSettings["password"].get<std::string>();
    ASSERT_TRUE(persist());
    std::string second = storedSettings["password"].get<std::string>();
    EXPECT_NE(first, second) << "each protection is salted";
    EXPECT_EQ(readBytes(jsonPath).find("secret"), std::string::npos) << "never stored in the clear";
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(unprotectPassword(fromUtf8(first)), L"secret-\u00df");
    EXPECT_EQ(unprotectPassword(fromUtf8(second)), L"secret-\u00df");

    s.password.clear();
    ASSERT_TRUE(persist());
    // An empty password is stored as an empty string, not protected.
    EXPECT_EQ(storedSettings["password"], "");

    // Texts that cannot be decoded give an empty password, never an error.
    EXPECT_EQ(unprotectPassword(fromUtf8(first.substr(1))), L"") << "odd length";
    EXPECT_EQ(unprotectPassword(L"zz" + fromUtf8(first.substr(2))), L"") << "not hexadecimal";
    EXPECT_EQ(unprotectPassword(L"00112233445566778899"), L"") << "not a protected blob";
    std::string tampered = first;
    // Flipping one hex digit near the end keeps the length and hex form valid, so only the blob
    // check can reject it.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == '0' ? '1' : '0';
    EXPECT_EQ(unprotectPassword(fromUtf8(tampered)), L"");
    ASSERT_TRUE(load(R"({"password": "abc"})"));
    // A short hex text in the file also loads as an empty password without failing the load.
    EXPECT_TRUE(s.password.empty());
}

// What a start makes of the stored password and what the next save writes. A password that opens is
// sealed anew; one lost for good (damaged, not hexadecimal, of odd length) is empty from then on; one
// that could not be opened for a reason that may pass is empty in this run and written back as it was.
TEST_F(SettingsFile, EachStoredPasswordAfterAStartAndASave) {
    std::string sealed;
    ASSERT_TRUE(protectPassword(L"secret-\u00df", sealed));
    std::string damaged = sealed;
    damaged[damaged.size() - 2] = damaged[damaged.size() - 2] == '0' ? '1' : '0';
    // What the save after the start must write for the password: an empty string, a fresh seal, or
    // the stored text unchanged.
    enum Written { Empty, SealedAnew, AsItWas };
    struct Case {
        const char* what;
        std::string stored;
        bool keysHidden;
        std::wstring password; // in memory after the start
        Written written;
    } cases[] = {
        {"opens", sealed, false, L"secret-\u00df", SealedAnew},
        {"damaged", damaged, false, L"", Empty},
        {"odd length", sealed.substr(1), false, L"", Empty},
        {"not hexadecimal", "zz" + sealed.substr(2), false, L"", Empty},
        {"none", "", false, L"", Empty},
        {"cannot be opened for now", sealed, true, L"", AsItWas},
        {"not hexadecimal, keys hidden", "zz" + sealed.substr(2), true, L"", Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        writeBytes(jsonPath, json{{"password", c.stored}, {"host", "ftp.example.test"}}.dump());
        std::vector<std::wstring> shown;
        {
            // optional creates the guard only for keysHidden cases. Its scope ends after the save,
            // so the fault covers both the start and the save.
            std::optional<MachineKeysHidden> hidden;
            if (c.keysHidden) {
                // The case stops if the fault cannot be set up, since the expectations below
                // assume it holds.
                ASSERT_TRUE(hidden.emplace().ok());
            }
            ASSERT_TRUE(loadCurrent());
            EXPECT_EQ(s.password, c.password);
            s.quality = 40; // another change, saved while the fault lasts
            shown = withBoxes([] { EXPECT_TRUE(persist()); });
        }
        // No case may raise a box, whether the password opened, was lost or was only held back.
        EXPECT_TRUE(boxes.empty() && shown.empty());
        const json saved = json::parse(readBytes(jsonPath));
        EXPECT_EQ(saved["quality"], 40);
        const std::string written = saved["password"].get<std::string>();
        switch (c.written) {
        case Empty: EXPECT_EQ(written, ""); break;
        case AsItWas: EXPECT_EQ(written, c.stored); break;
        case SealedAnew:
            // The fresh seal must differ from the stored one yet still open to the same password.
            EXPECT_NE(written, c.stored) << "salted anew";
            EXPECT_EQ(unprotectPassword(fromUtf8(written)), c.password);
            break;
        }
    }
}

// Opening the stored password fails for a reason that may pass: the run has no password, every save of
// the run writes the stored form back unchanged, and the start after the fault has passed opens it.
TEST_F(SettingsFile, APassingFailureToOpenThePasswordDoesNotEraseIt) {
    s.password = L"secret-\u00df";
    s.host = L"ftp.example.test";
    ASSERT_TRUE(persist());
    // Keeps the stored form of a password sealed under normal conditions, to compare against every
    // later save.
    const json sealed = storedSettings["password"];
    {
        MachineKeysHidden hidden;
        ASSERT_TRUE(hidden.ok());
        s = Settings{};
        ASSERT_TRUE(loadCurrent());
        EXPECT_TRUE(boxes.empty());
        EXPECT_TRUE(s.password.empty()) << "nothing to log in with while the fault lasts";
        EXPECT_EQ(s.host, L"ftp.example.test");
        // Two saves in a row show that every save of the run writes the same stored form, not only
        // the first.
        for (int quality : {30, 31}) {
            s.quality = quality;
            EXPECT_EQ(withBoxes([] { EXPECT_TRUE(persist()); }), std::vector<std::wstring>{});
            EXPECT_EQ(json::parse(readBytes(jsonPath))["password"], sealed) << "written back unchanged";
        }
    }
    // The fault ends with the guard's scope. The next start opens the kept password and sees the
    // last saved quality, 31.
    s = Settings{};
    ASSERT_TRUE(loadCurrent());
    EXPECT_EQ(s.password, L"secret-\u00df");
    EXPECT_EQ(s.quality, 31);
}

// A save that cannot finish returns false and shows one box. The file on disk and storedSettings
// stay as they were.
TEST_F(SettingsFile, FailedSaveKeepsTheOldFileAndShowsItsBox) {
    const std::wstring failure = L"Could not save OrvaneShot.json. Check that the application folder is writable; your "
                                 L"previous file has been preserved.";
    ASSERT_TRUE(load(R"({"quality": 50})"));
    json before = storedSettings;

    // The temporary file cannot be created: a folder stands in its place.
    CreateDirectoryW((jsonPath + L".tmp").c_str(), nullptr);
    s.quality = 10;
    std::vector<std::wstring> shown = withBoxes([&] { EXPECT_FALSE(persist()); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], failure);
    EXPECT_EQ(readBytes(jsonPath), R"({"quality": 50})");
    // storedSettings changes only when a save succeeds.
    EXPECT_EQ(storedSettings, before);
    RemoveDirectoryW((jsonPath + L".tmp").c_str());

    // The folder itself is gone.
    jsonPath = dir.file(L"missing\\OrvaneShot.json");
    shown = withBoxes([&] { EXPECT_FALSE(persist()); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(storedSettings, before);

}

// A crash during a save can leave its temporary file beside the settings file. The next save still
// succeeds without a box, and nothing of the stale file reaches the settings file: it is longer than the
// new text, so a tail left of it would show.
TEST_F(SettingsFile, AStaleTemporaryFileFromACrashDoesNotStopTheNextSave) {
    ASSERT_TRUE(load(R"({"quality": 50})"));
    const std::string stale = "{\"quality\": 7, \"left_by_a_crash\": \"" + std::string(20000, 's') + "\"}\n";
    writeBytes(jsonPath + L".tmp", stale);
    s.quality = 10;
    EXPECT_EQ(withBoxes([] { EXPECT_TRUE(persist()); }), std::vector<std::wstring>{});
    const std::string text = readBytes(jsonPath);
    // Comparing with serializeSettings of storedSettings checks the whole file, byte for byte,
    // against the text the save produced.
    EXPECT_TRUE(text == serializeSettings(storedSettings)) << "the file holds exactly what was saved";
    EXPECT_EQ(text.find("left_by_a_crash"), std::string::npos);
    // The stale temporary file is consumed by the save, not left beside the settings file.
    EXPECT_FALSE(fileExists(jsonPath + L".tmp"));
    ASSERT_TRUE(loadCurrent());
    EXPECT_EQ(s.quality, 10);
}

TEST_F(SettingsFile, FileHeldWithoutDeleteSharingIsNotReplaced) {
    ASSERT_TRUE(load(R"({"quality": 50})"));
    // Another program reads the file and does not allow it to be replaced meanwhile.
    HANDLE held = CreateFileW(jsonPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    s.quality = 10;
    std::vector<std::wstring> shown = withBoxes([&] { EXPECT_FALSE(persist()); });
    CloseHandle(held);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(readBytes(jsonPath), R"({"quality": 50})");
    EXPECT_FALSE(fileExists(jsonPath + L".tmp")) << "the temporary file is cleaned up";
    // After the failed save storedSettings still holds the loaded 50, not the attempted 10.
    EXPECT_EQ(storedSettings["quality"], 50);
}

// Indenting grows a compact file; a save whose text the next start would refuse fails like any other
// failed save, and a file just inside the limits can still be saved and read again.
TEST_F(SettingsFile, SavesStayReadableAtTheNextStart) {
    const std::wstring failure = L"Could not save OrvaneShot.json. Check that the application folder is writable; your "
                                 L"previous file has been preserved.";
    // Built to about 400000 bytes of compact [1], elements, which the reader accepts as written.
    std::string compact = "{\"kept\":[";
    while (compact.size() < 400000) compact += "[1],";
    compact += "[1]]}";
    ASSERT_TRUE(load(compact));
    s.quality = 10;
    // With two-space indents each [1] spreads over three lines, so the same content could not be
    // read at the next start. The save is therefore refused with the ordinary failure box.
    std::vector<std::wstring> shown = withBoxes([&] { EXPECT_FALSE(persist()); });
    EXPECT_EQ(shown, std::vector<std::wstring>{failure});
    EXPECT_EQ(readBytes(jsonPath), compact) << "the old file stays";
    EXPECT_FALSE(fileExists(jsonPath + L".tmp"));

    // MaxSettingsDepth - 1 arrays inside the object reach exactly MaxSettingsDepth levels, the
    // deepest the reader takes, so this file must save and reload.
    std::string deep = "{\"deep\":" + std::string(MaxSettingsDepth - 1, '[') + std::string(MaxSettingsDepth - 1, ']') + "}";
    ASSERT_TRUE(load(deep));
    shown = withBoxes([&] { EXPECT_TRUE(persist()); });
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(loadCurrent()) << "the saved file is read again";
}

// Loading shape_width overwrites shapeWidth, replacing the 3 set just before.
TEST_F(SettingsFile, StrokeWidthSeedsTheEditor) {
    shapeWidth = 3;
    ASSERT_TRUE(load(R"({"shape_width": 17})"));
    EXPECT_EQ(shapeWidth, 17);
}
