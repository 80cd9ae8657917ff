#include "standin.h"

#include "core/environment.h"
#include "core/helpers.h"
#include "history/database.h"
#include "support/servers.h"
#include "support/testing.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using json = nlohmann::json;

static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

json StandIn::call(const char* method, const std::string& path, const json* body) const {
    CURL* curl = curl_easy_init();
    if (!curl) {
        ADD_FAILURE() << "no curl handle";
        return json();
    }
    std::string url = "http://" + control_ + path, reply, sent = body ? body->dump() : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status != 200) {
        ADD_FAILURE() << "stand-in control " << method << " " << path << ": curl " << code << ", HTTP " << status
                      << ": " << reply;
        return json();
    }
    return json::parse(reply, nullptr, false);
}

bool StandIn::open() {
    control_ = utf8(env(L"ORVANESHOT_TEST_WEB_CONTROL"));
    if (control_.empty()) {
        ADD_FAILURE() << "the web-service stand-in is not running: run the suite with scripts/test.sh";
        return false;
    }
    json empty = json::object();
    info_ = call("POST", "/control/scope", &empty);
    if (!info_.is_object() || !info_.contains("scope")) return false;
    scope_ = info_["scope"].get<std::string>();
    SetEnvironmentVariableW(L"ORVANESHOT_IMAGE_CLOUD", env(L"ORVANESHOT_TEST_IMAGE_CLOUD").c_str());
    use("web", "image");
    return static_cast<bool>(trustTestCa());
}

std::wstring StandIn::host(const char* listener) const { return fromUtf8(info_["hosts"][listener].get<std::string>()); }

void StandIn::use(const char* webListener, const char* imageListener) const {
    SetEnvironmentVariableW(L"ORVANESHOT_WEB_HOST", host(webListener).c_str());
    SetEnvironmentVariableW(L"ORVANESHOT_IMAGE_HOST", host(imageListener).c_str());
    readAppConfig();
}

void StandIn::fault(json what) const { call("POST", "/control/fault?scope=" + scope_, &what); }
void StandIn::settings(const json& values) const { call("POST", "/control/settings?scope=" + scope_, &values); }
void StandIn::release(const char* endpoint) const {
    json body = {{"endpoint", endpoint}};
    call("POST", "/control/release?scope=" + scope_, &body);
}

json StandIn::requests(const char* endpoint) const {
    json r = call("GET", "/control/requests?scope=" + scope_ + "&endpoint=" + endpoint, nullptr);
    return r.is_object() ? r["requests"] : json::array();
}

int StandIn::count(const char* endpoint) const { return static_cast<int>(requests(endpoint).size()); }

json StandIn::store(const std::string& installId) const {
    return call("GET", "/control/store?install_id=" + installId, nullptr);
}

std::string storedInstallId() {
    std::wstring id;
    return metaGet(L"cloud_install_id", id) ? utf8(id) : std::string();
}
