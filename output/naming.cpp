#include "naming.h"

#include <cwchar>

std::wstring num2(int value, int width) {
    wchar_t text[32];
    swprintf(text, 32, L"%0*d", width, value);
    return text;
}

// The value of a template token, or false for text that is no token.
static bool tokenValue(const std::wstring& token, const std::wstring& name, const std::wstring& ext,
                       const SYSTEMTIME& t, std::wstring& value) {
    if (token == L"name") value = name;
    else if (token == L"yyyy") value = std::to_wstring(t.wYear);
    else if (token == L"yy") value = num2(t.wYear % 100, 2);
    else if (token == L"MM") value = num2(t.wMonth, 2);
    else if (token == L"dd") value = num2(t.wDay, 2);
    else if (token == L"HH") value = num2(t.wHour, 2);
    else if (token == L"mm") value = num2(t.wMinute, 2);
    else if (token == L"ss") value = num2(t.wSecond, 2);
    else if (token == L"fff") value = num2(t.wMilliseconds, 3);
    else if (token == L"date") value = std::to_wstring(t.wYear) + L"-" + num2(t.wMonth, 2) + L"-" + num2(t.wDay, 2);
    else if (token == L"time") value = num2(t.wHour, 2) + L"-" + num2(t.wMinute, 2) + L"-" + num2(t.wSecond, 2);
    else if (token == L"ext") value = ext;
    else return false;
    return true;
}

std::wstring makeNameAt(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext,
                        const SYSTEMTIME& now) {
    std::wstring out;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == L'{') {
            size_t close = tmpl.find(L'}', i + 1);
            std::wstring value;
            if (close != std::wstring::npos && tokenValue(tmpl.substr(i + 1, close - i - 1), name, ext, now, value)) {
                out += value;
                i = close;
                continue;
            }
        }
        out += tmpl[i];
    }
    for (wchar_t& c : out)
        if (c < 0x20 || wcschr(L"<>:\"/\\|?*", c)) c = L'_';
    while (!out.empty() && (out.back() == L' ' || out.back() == L'.')) out.pop_back();
    return out.empty() ? L"Shot" : out;
}

std::wstring buildNameAt(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext,
                         const SYSTEMTIME& now) {
    std::wstring base = makeNameAt(tmpl, name, ext, now);
    return tmpl.find(L"{ext}") == std::wstring::npos ? base + ext : base;
}

std::wstring makeName(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return makeNameAt(tmpl, name, ext, now);
}

std::wstring buildName(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return buildNameAt(tmpl, name, ext, now);
}
