/*
 * Tests for the file-name templates. Each table row expands a template, base name and extension
 * against a fixed SYSTEMTIME through buildNameAt and compares the result with the expected file
 * name, covering unknown or broken tokens, characters replaced with underscores, and trailing dots
 * and spaces that are trimmed. Further tests cover num2's zero padding and buildName, which reads
 * the local clock itself.
 */
#include "output/naming.h"

#include <gtest/gtest.h>

// Only the date and time fields are set; every other field, such as wDayOfWeek, stays zero from
// the value-initialisation.
static SYSTEMTIME moment(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
    SYSTEMTIME t{};
    t.wYear = year, t.wMonth = month, t.wDay = day, t.wHour = hour, t.wMinute = minute, t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

TEST(NameTemplate, ExpandsTokensAndCleansTheResult) {
    static const SYSTEMTIME t = moment(2026, 3, 7, 9, 5, 4, 7);
    static const SYSTEMTIME evening = moment(2026, 3, 7, 23, 5, 9, 41);
    static const SYSTEMTIME afternoon = moment(2026, 12, 31, 13, 59, 59, 999);
    static const SYSTEMTIME noon = moment(2026, 3, 7, 12, 0, 0, 0);
    static const SYSTEMTIME midnight = moment(2026, 3, 8, 0, 0, 0, 0);
    struct Case {
        const wchar_t *tmpl, *name, *ext, *expected;
        // Rows that give no moment use t, which is 2026-03-07 09:05:04.007.
        SYSTEMTIME when = t;
    } cases[] = {
        {L"Shot_{yyyy}{MM}{dd}_{HH}{mm}{ss}_{fff}", L"Shot", L".png", L"Shot_20260307_090504_007.png"},
        {L"{date} {time}", L"Shot", L".png", L"2026-03-07 09-05-04.png"},
        {L"{yy}-{name}", L"x", L".jpg", L"26-x.jpg"},
        {L"", L"Shot", L".png", L"Shot.png"},
        {L". . .", L"Shot", L".png", L"Shot.png"},
        {L"{foo}x", L"Shot", L".png", L"{foo}x.png"},
        {L"a{b", L"Shot", L".png", L"a{b.png"},
        {L"{a{yyyy}", L"Shot", L".png", L"{a2026.png"},
        {L"{}", L"Shot", L".png", L"{}.png"},
        {L"{YYYY}", L"Shot", L".png", L"{YYYY}.png"},
        {L"x:y", L"Shot", L".png", L"x_y.png"},
        {L"{name}", L"a/b", L".png", L"a_b.png"},
        {L"a\tb<>\"\\|?*", L"Shot", L".png", L"a_b_______.png"},
        {L"report. . .", L"Shot", L".png", L"report.png"},
        {L"{name}{ext}", L"photo", L".jpg", L"photo.jpg"},
        {L"{name}.{ext}.", L"photo", L"jpg", L"photo.jpg"},
        {L"{ext}", L"photo", L"", L"Shot"},
        {L"{name}", L"", L".webp", L"Shot.webp"},
        {L"{name} ", L"..", L"<.png>", L"Shot<.png>"}, // the appended extension is not cleaned
        {L"{HH}", L"Shot", L".png", L"23.png", evening},
        {L"{HH}{mm}", L"Shot", L".png", L"2305.png", evening},
        {L"{time}", L"Shot", L".png", L"23-05-09.png", evening},
        {L"Shot_{yyyy}{MM}{dd}_{HH}{mm}{ss}_{fff}", L"Shot", L".png", L"Shot_20260307_230509_041.png", evening},
        {L"{date} {time}", L"Shot", L".png", L"2026-12-31 13-59-59.png", afternoon},
        {L"{HH}h{mm}m{ss}s{fff}", L"Shot", L".png", L"13h59m59s999.png", afternoon},
        {L"{HH}{mm}", L"Shot", L".png", L"1200.png", noon},
        {L"{time}", L"Shot", L".png", L"12-00-00.png", noon},
        {L"{HH}{mm}", L"Shot", L".png", L"0000.png", midnight},
        {L"{date} {time}", L"Shot", L".png", L"2026-03-08 00-00-00.png", midnight},
    };
    // The template is streamed on failure so the failing row can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(buildNameAt(c.tmpl, c.name, c.ext, c.when), c.expected) << c.tmpl;
    // {yy} keeps a leading zero, so 2005 gives "05".
    EXPECT_EQ(makeNameAt(L"{yy}", L"", L"", moment(2005, 1, 1, 0, 0, 0, 0)), L"05");
    // A three-digit year is expected as "987", with nothing added before it, followed by "999"
    // from {fff}.
    EXPECT_EQ(makeNameAt(L"{yyyy}{fff}", L"", L"", moment(987, 1, 1, 0, 0, 0, 999)), L"987999");
}

TEST(NameTemplate, Num2PadsWithZeros) {
    EXPECT_EQ(num2(7, 3), L"007");
    // The width is a minimum, so 1234 keeps all four digits.
    EXPECT_EQ(num2(1234, 2), L"1234");
    // The sign counts toward the width, so -5 at width 3 gives "-05".
    EXPECT_EQ(num2(-5, 3), L"-05");
}

// The date is read before and after the call. The name must match one of the two readings, so a
// run that crosses midnight still passes.
TEST(NameTemplate, LiveNameUsesOneReadingOfTheClock) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    std::wstring name = buildName(L"{yyyy}-{MM}-{dd}", L"", L".png");
    GetLocalTime(&after);
    wchar_t expected[32];
    swprintf(expected, 32, L"%04u-%02u-%02u.png", before.wYear, before.wMonth, before.wDay);
    wchar_t later[32];
    swprintf(later, 32, L"%04u-%02u-%02u.png", after.wYear, after.wMonth, after.wDay);
    EXPECT_TRUE(name == expected || name == later) << name;
}
