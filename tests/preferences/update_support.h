// The update tests' keys, signed metadata and the web-service stand-in's test control.
#pragma once
#include "preferences/update.h"
#include "core/helpers.h"
#include "support/testing.h"

#include <nlohmann/json.hpp>

#include <string>

// Build-tree files as Windows paths.
std::wstring buildPath(const char* unixPath);
std::wstring updateProgramExe(); // the program as version 1.0.60, with the test key
std::wstring nextProgramExe();   // 1.0.61, with the test key
// A file of a test key's folder ("program" is the key the test builds carry, "other" is not).
std::string keyFile(const char* key, const char* name);
std::string modulusOf(const char* key);

std::string hexOf(const Bytes& bytes);
Bytes digestOf(const std::string& bytes);
// RSASSA-PKCS1-v1_5 with SHA-256 through CNG with the key's private blob.
Bytes signWith(const char* key, const std::string& payload);
std::string payloadText(const std::string& version, const std::string& sha256Hex);
std::string metadataText(const std::string& payload, const std::string& signatureHex);
// Metadata for a program file, signed with the test builds' key.
std::string signedMetadata(const std::string& version, const std::string& program);

// The update files left in a folder.
std::vector<std::wstring> updateFilesIn(const std::wstring& folder);

// One scope of the web-service stand-in: its own listeners, files, faults and request log.
class WebScope {
public:
    WebScope();
    ~WebScope();
    bool ok() const { return !scope_.empty(); }
    std::wstring host(const char* listener = "web") const;
    void serve(const char* name, const std::string& bytes);
    void fault(nlohmann::json spec);
    void release(const char* endpoint);
    int count(const char* endpoint);
    void reset(); // faults and the request log

private:
    nlohmann::json call(const char* method, const std::string& path, const std::string& body);
    std::string control_;
    std::string scope_;
    nlohmann::json hosts_;
};
