// Configuration that lives outside the settings file: read once from ORVANESHOT_* environment
// variables at start-up. An empty value means the normal Windows behaviour or the built-in default.
#pragma once
#include <functional>
#include <string>

struct AppConfig {
    std::wstring webHost;      // host[:port] of the maker's web service
    std::wstring imageHost;    // host[:port] of the image service's upload API
    std::wstring imageCloud;   // the image service account's cloud name
    std::wstring caFile;       // PEM file of trusted CAs for every TLS transfer; empty: the Windows store
};

extern AppConfig appConfig;

// The configuration from a variable reader (tests pass their own); unset or empty values take the defaults.
AppConfig appConfigFrom(const std::function<std::wstring(const wchar_t*)>& variable);
void readAppConfig();
