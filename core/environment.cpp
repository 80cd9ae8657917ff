#include "environment.h"

#include "common.h"

#ifndef ORVANESHOT_DEFAULT_WEB_HOST
#define ORVANESHOT_DEFAULT_WEB_HOST L"orvaneshot.com"
#endif
#ifndef ORVANESHOT_DEFAULT_IMAGE_HOST
#define ORVANESHOT_DEFAULT_IMAGE_HOST L"api.cloudinary.com"
#endif
#ifndef ORVANESHOT_DEFAULT_IMAGE_CLOUD
#define ORVANESHOT_DEFAULT_IMAGE_CLOUD L"orvaneshot"
#endif

AppConfig appConfig;

AppConfig appConfigFrom(const std::function<std::wstring(const wchar_t*)>& variable) {
    auto value = [&](const wchar_t* name, const wchar_t* fallback) {
        std::wstring v = variable(name);
        return v.empty() ? std::wstring(fallback) : v;
    };
    AppConfig c;
    c.webHost = value(L"ORVANESHOT_WEB_HOST", ORVANESHOT_DEFAULT_WEB_HOST);
    c.imageHost = value(L"ORVANESHOT_IMAGE_HOST", ORVANESHOT_DEFAULT_IMAGE_HOST);
    c.imageCloud = value(L"ORVANESHOT_IMAGE_CLOUD", ORVANESHOT_DEFAULT_IMAGE_CLOUD);
    c.caFile = variable(L"ORVANESHOT_CA_FILE");
    return c;
}

void readAppConfig() {
    appConfig = appConfigFrom([](const wchar_t* name) {
        wchar_t buffer[32768];
        DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
    });
}
