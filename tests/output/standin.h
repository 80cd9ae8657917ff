// The web-service stand-in that scripts/test.sh starts: each test takes a scope of its own (its own
// listeners, faults and request log) through the plain-HTTP control port, and points the program's
// configuration at that scope's hosts with the test CA.
#pragma once
#include "core/common.h"

#include <nlohmann/json.hpp>

#include <string>

class StandIn {
public:
    // A new scope; the web service, the image service and the CA file of appConfig point at it.
    // False (with a test failure) when the stand-in is not running.
    bool open();
    // "localhost:port" of one listener: web, image, objects, wronghost, rogue or plain.
    std::wstring host(const char* listener) const;
    // Points the program's configuration at other listeners (the web service, then the image service).
    void use(const char* webListener, const char* imageListener = "image") const;

    void fault(nlohmann::json what) const;               // one fault for the next request(s) of an endpoint
    void settings(const nlohmann::json& values) const;   // upload_listener, ticket_provider
    void release(const char* endpoint) const;            // held requests answer now
    nlohmann::json requests(const char* endpoint) const; // the logged requests of one endpoint
    int count(const char* endpoint) const;
    nlohmann::json store(const std::string& installId) const;

private:
    nlohmann::json call(const char* method, const std::string& path, const nlohmann::json* body) const;
    std::string control_, scope_;
    nlohmann::json info_;
};

// The identity the program stored, read back through the client itself.
std::string storedInstallId();
