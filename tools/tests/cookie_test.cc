// The Cookie object on the system's one jar, shared between processes.
#include "platform/com/testing/bustest.h"
#include "platform/xml/cookiejar.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

class CookieTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(cookie.CreateInstance("Qortools.Cookie"), S_OK);
    std::filesystem::remove(CCookieJar::defaultPath());
  }
  void TearDown() override {
    cookie = nullptr;
    CoUninitialize();
  }

  std::string get(const std::string& url) {
    BSTR data = "unset";
    EXPECT_EQ(cookie->getCookie(url, "ignored", &data), S_OK);
    return data;
  }
  // What a Cookie object of another process answers.
  static std::string getElsewhere(const std::string& url) {
    std::string out;
    const int status = bustest::run(
        {std::string(LUMORA_TEST_BINARY_DIR) + "/cookieClient", "get", url}, &out);
    EXPECT_EQ(status, 0);
    return out;
  }

  ICookiePtr cookie;
};

TEST_F(CookieTest, ASetCookieIsSeenByAnotherProcessFromTheOneJar) {
  ASSERT_EQ(cookie->setCookie("http://127.0.0.1:8123/page.htm", BSTR(), "n=v; path=/"), S_OK);
  EXPECT_TRUE(std::filesystem::exists(CCookieJar::defaultPath()));
  EXPECT_EQ(CCookieJar().getCookies("http://127.0.0.1/", true), "n=v");
  EXPECT_EQ(get("http://127.0.0.1:8123/other.htm"), "n=v");
  EXPECT_EQ(getElsewhere("http://127.0.0.1:8123/other.htm"), "n=v");
  // And the other way round.
  EXPECT_EQ(bustest::run({std::string(LUMORA_TEST_BINARY_DIR) + "/cookieClient", "set",
                          "http://127.0.0.1/", "from=elsewhere"}),
            0);
  EXPECT_EQ(get("http://127.0.0.1/"), "n=v; from=elsewhere");
}

TEST_F(CookieTest, HttpOnlyCookiesNeverReachTheCaller) {
  ASSERT_EQ(cookie->setCookie("http://127.0.0.1/", BSTR(), "sid=secret; HttpOnly"), S_OK);
  ASSERT_EQ(cookie->setCookie("http://127.0.0.1/", BSTR(), "theme=dark"), S_OK);
  EXPECT_EQ(get("http://127.0.0.1/"), "theme=dark");
  EXPECT_EQ(getElsewhere("http://127.0.0.1/"), "theme=dark");
  // The jar keeps it for the address's own requests.
  EXPECT_EQ(CCookieJar().getCookies("http://127.0.0.1/", true), "sid=secret; theme=dark");
}

TEST_F(CookieTest, RefusedOrTooLongTextsGiveEmptyTextAndSuccess) {
  EXPECT_EQ(cookie->setCookie("http://127.0.0.1/", BSTR(), "a=1; domain=example.com"), S_OK);
  EXPECT_EQ(cookie->setCookie("not an address", BSTR(), "a=1"), S_OK);
  EXPECT_EQ(get("http://127.0.0.1/"), "");
  EXPECT_EQ(get(""), "");
  // 1023 characters fit the buffer with its zero; 1024 do not.
  ASSERT_EQ(cookie->setCookie("http://127.0.0.1/", BSTR(), "a=" + std::string(1021, 'x')), S_OK);
  EXPECT_EQ(get("http://127.0.0.1/").size(), 1023u);
  ASSERT_EQ(cookie->setCookie("http://127.0.0.1/", BSTR(), "a=" + std::string(1022, 'x')), S_OK);
  EXPECT_EQ(get("http://127.0.0.1/"), "");
}

}  // namespace
