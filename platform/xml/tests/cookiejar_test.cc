// The cookie jar: libsoup's rules for which address may set and read which
// cookie, on a real SQLite file.
#include "platform/xml/cookiejar.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    folder = fs::path(t && *t ? t : "/tmp") / ("xml_cookiejar_test_" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string jarFile() const { return (folder / "cookies.sqlite").string(); }

  fs::path folder;
};

TEST_F(CookieJarTest, TheUsersJarIsInTheDataFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  EXPECT_EQ(CCookieJar::defaultPath(), (folder / "Brevimark/Lumora/cookies.sqlite").string());
  EXPECT_EQ(CCookieJar().path(), CCookieJar::defaultPath());
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST_F(CookieJarTest, CookiesApplyByDomainPathAndScheme) {
  CCookieJar jar(jarFile());
  ASSERT_TRUE(jar.setCookie("http://www.example.com/a/page", "site=1; domain=example.com; path=/"));
  ASSERT_TRUE(jar.setCookie("http://www.example.com/a/page", "deep=2; path=/a"));
  ASSERT_TRUE(jar.setCookie("https://www.example.com/", "secret=3; secure"));
  const struct {
    const char* url;
    const char* header;
  } rows[] = {
      {"http://www.example.com/a/b", "deep=2; site=1"},  // longer paths first
      {"http://mail.example.com/a/b", "site=1"},         // the host-only cookie stays home
      {"http://www.example.com/", "site=1"},
      {"https://www.example.com/", "site=1; secret=3"},
      {"http://example.org/", ""},
      {"ftp://www.example.com/a", ""},
      {"not an address", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(jar.getCookies(row.url, true), row.header) << row.url;
}

TEST_F(CookieJarTest, RefusesWhatTheAddressMayNotSet) {
  CCookieJar jar(jarFile());
  EXPECT_FALSE(jar.setCookie("http://www.example.com/", "a=1; domain=example.org"));
  EXPECT_FALSE(jar.setCookie("http://www.example.com/", "a=1; domain=com"));
  EXPECT_FALSE(jar.setCookie("http://www.example.co.uk/", "a=1; domain=co.uk"));
  EXPECT_FALSE(jar.setCookie("file:///etc/passwd", "a=1"));
  EXPECT_FALSE(jar.setCookie("http://www.example.com/", ""));
  EXPECT_EQ(jar.getCookies("http://www.example.com/", true), "");
  EXPECT_EQ(jar.getCookies("http://www.example.org/", true), "");
}

TEST_F(CookieJarTest, ReplacesAndExpires) {
  CCookieJar jar(jarFile());
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1:8080/", "n=v; path=/"));
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1:8080/", "kept=1; max-age=3600"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/x", true), "n=v; kept=1");
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "n=w; path=/"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", true), "kept=1; n=w");
  // An expiry in the past deletes the stored cookie.
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "n=gone; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", true), "kept=1");
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "kept=0; max-age=0"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", true), "");
}

TEST_F(CookieJarTest, HttpOnlyCookiesOnlyWhenAsked) {
  CCookieJar jar(jarFile());
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "session=s3cr3t; HttpOnly"));
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "theme=dark"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", true), "session=s3cr3t; theme=dark");
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", false), "theme=dark");
}

TEST_F(CookieJarTest, TheFileIsTheBrowserEnginesTable) {
  CCookieJar jar(jarFile());
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "n=v; path=/; HttpOnly"));
  ASSERT_TRUE(jar.setCookie("http://127.0.0.1/", "e=1; max-age=60"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(jarFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT name, value, host, path, expiry, isHttpOnly FROM "
                               "moz_cookies ORDER BY id",
                               -1, &s, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 4; ++i) row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))) + "|";
    row += sqlite3_column_int64(s, 4) == 0 ? "session|" : "dated|";
    row += std::to_string(sqlite3_column_int(s, 5));
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(rows, (std::vector<std::string>{"n|v|127.0.0.1|/|session|1", "e|1|127.0.0.1|/|dated|0"}));
}

TEST_F(CookieJarTest, WritersOnSeveralThreadsLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      CCookieJar jar(jarFile());
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(jar.setCookie("http://127.0.0.1/",
                                  "c" + std::to_string(t) + "_" + std::to_string(i) + "=1"));
    });
  for (std::thread& w : writers) w.join();
  const std::string header = CCookieJar(jarFile()).getCookies("http://127.0.0.1/", true);
  size_t count = 0;
  for (size_t at = header.find("=1"); at != std::string::npos; at = header.find("=1", at + 1)) ++count;
  EXPECT_EQ(count, 40u) << header;
}

TEST_F(CookieJarTest, AFileThatCannotBeOpenedStoresAndGivesNothing) {
  CCookieJar jar((folder / "missing-folder/cookies.sqlite").string());
  EXPECT_FALSE(jar.setCookie("http://127.0.0.1/", "n=v"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", true), "");
}

TEST_F(CookieJarTest, AFileThatIsNoJarIsLeftAlone) {
  const std::string garbage = "this is not a database file, and it stays as it is\n";
  { std::ofstream(jarFile()) << garbage; }
  CCookieJar jar(jarFile());
  EXPECT_FALSE(jar.setCookie("http://127.0.0.1/", "n=v"));
  EXPECT_EQ(jar.getCookies("http://127.0.0.1/", true), "");
  std::ifstream in(jarFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

}  // namespace
