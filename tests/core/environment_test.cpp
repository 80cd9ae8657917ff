#include "core/common.h"
#include "core/environment.h"

#include <gtest/gtest.h>

#include <map>

TEST(Environment, EmptyOrUnsetValuesTakeTheDefaults) {
    std::map<std::wstring, std::wstring> none;
    AppConfig c = appConfigFrom([&](const wchar_t* name) { return none[name]; });
    EXPECT_EQ(c.webHost, L"orvaneshot.com");
    EXPECT_EQ(c.imageHost, L"api.cloudinary.com");
    EXPECT_EQ(c.imageCloud, L"orvaneshot");
    EXPECT_TRUE(c.caFile.empty()) << "the Windows certificate store";

    std::map<std::wstring, std::wstring> set{{L"ORVANESHOT_WEB_HOST", L"localhost:8443"},
                                             {L"ORVANESHOT_IMAGE_HOST", L"localhost:9443"},
                                             {L"ORVANESHOT_IMAGE_CLOUD", L"demo"},
                                             {L"ORVANESHOT_CA_FILE", L"Z:\\tmp\\testca.pem"}};
    c = appConfigFrom([&](const wchar_t* name) { return set[name]; });
    EXPECT_EQ(c.webHost, L"localhost:8443");
    EXPECT_EQ(c.imageHost, L"localhost:9443");
    EXPECT_EQ(c.imageCloud, L"demo");
    EXPECT_EQ(c.caFile, L"Z:\\tmp\\testca.pem");

    SetEnvironmentVariableW(L"ORVANESHOT_WEB_HOST", L"example.test");
    SetEnvironmentVariableW(L"ORVANESHOT_CA_FILE", nullptr);
    readAppConfig();
    EXPECT_EQ(appConfig.webHost, L"example.test");
    EXPECT_TRUE(appConfig.caFile.empty());
}
