// The scope operations against the build tree's content index, with the
// credential store of the installation settings.
#include "admin/settings/secrets.h"
#include "catalog/ciutility.h"
#include "platform/win/registry.h"

#include "catalog_env.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

// The numbered keys under which the index keeps the catalog's scopes, in
// the order added: a scope removed and added again gets a new one.
std::vector<std::string> scopeKeys(const std::string& catalog) {
  std::vector<std::string> keys;
  HKEY k = nullptr;
  const std::string path =
      "System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\" + catalog + "\\Scopes";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return keys;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyExW(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    keys.emplace_back(name, size);
  }
  RegCloseKey(k);
  return keys;
}

// Every byte of every file below `dir`.
std::string allBytes(const std::string& dir) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out += cattest::readFile(entry.path());
  return out;
}

struct Seen {
  std::string path;
  bool exclude;
  std::string logon;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.path << ", " << s.exclude << ", " << s.logon << "}";
  }
};

class ScopesTest : public ::testing::Test {
 protected:
  // Before the fixture's utility is made.
  static void SetUpTestSuite() { cattest::useSession(); }

  void SetUp() override {
    ASSERT_TRUE(utility_.startCI(30));
    static int n = 0;
    name_ = "Scopes" + std::to_string(++n);
    utility_.createCatalog(name_, cattest::newFolder("catalog"));
    docs_ = cattest::newFolder("docs");
    for (const char* sub : {"a", "b", "c", "Mail", "net"}) fs::create_directories(docs_ + "/" + sub);
  }
  void TearDown() override {
    try {
      utility_.removeCatalog(name_);
    } catch (...) {
    }
  }

  std::vector<Seen> seen() {
    std::vector<Seen> out;
    for (const CCatalogScope& s : utility_.getScopes(name_))
      out.push_back({s.path, s.exclude, s.domain.str()});
    return out;
  }

  // Stores an account for each of `paths` in the credential store.
  static void storeAccounts(const std::vector<std::string>& paths) {
    std::string xml = "<secrets><scopes>";
    for (const std::string& p : paths)
      xml += "<scope path='" + p + "' domain='corp' user='ann' password='pw'/>";
    xml += "</scopes></secrets>";
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    ASSERT_EQ(document->loadXML(xml), VARIANT_TRUE);
    saveSecrets(document);
  }

  CCIUtility utility_;
  std::string name_, docs_;
};

TEST_F(ScopesTest, AddedScopesAreReadBackWithTheirLogonAndNoPasswordIsKept) {
  EXPECT_TRUE(seen().empty());
  const std::string a = docs_ + "/a", b = docs_ + "/b", c = docs_ + "/c";
  utility_.addScope(name_, CCatalogScope(a, false));
  utility_.addScope(name_, CCatalogScope(b, true, "corp", "ann", "Pa55-w0rd-b"));
  utility_.addScope(name_, CCatalogScope(c, false, "", "bob", "Pa55-w0rd-c"));
  EXPECT_EQ(seen(), (std::vector<Seen>{{a, false, ""}, {b, true, "corp\\ann"}, {c, false, "bob"}}));
  for (const char* secret : {"Pa55-w0rd-b", "Pa55-w0rd-c"})
    EXPECT_EQ(allBytes(cattest::root() + "/config").find(secret), std::string::npos) << secret;
  // An excluded scope is not rescanned (the index refuses that).
  EXPECT_NO_THROW(utility_.rescanScope(name_, b, true));
  EXPECT_NO_THROW(utility_.rescanScope(name_, a, false));
  EXPECT_NO_THROW(utility_.rescanCatalog(name_, true));
}

TEST_F(ScopesTest, SetScopesReconcilesInPlaceRemovesThenAdds) {
  const std::string a = docs_ + "/a", b = docs_ + "/b", c = docs_ + "/c";
  utility_.setScopes(name_, {CCatalogScope(a, false), CCatalogScope(b, false),
                             CCatalogScope(c, true)});
  ASSERT_EQ(seen(), (std::vector<Seen>{{a, false, ""}, {b, false, ""}, {c, true, ""}}));
  const std::vector<std::string> keys = scopeKeys(name_);
  ASSERT_EQ(keys.size(), 3u);

  // The same list (a listed folder's trailing slash is the index's form):
  // nothing removed or added.
  utility_.setScopes(name_, {CCatalogScope(a + "/", false), CCatalogScope(b, false),
                             CCatalogScope(c, true)});
  EXPECT_EQ(scopeKeys(name_), keys);

  // Flipped flags and a new account change the scopes in place.
  utility_.setScopes(name_, {CCatalogScope(a, true), CCatalogScope(b, false, "corp", "ann", "x"),
                             CCatalogScope(c, false)});
  EXPECT_EQ(seen(), (std::vector<Seen>{{a, true, ""}, {b, false, "corp\\ann"}, {c, false, ""}}));
  EXPECT_EQ(scopeKeys(name_), keys);

  // One dropped, one new: the new one comes last.
  const std::string mail = docs_ + "/Mail";
  utility_.setScopes(name_, {CCatalogScope(mail, false), CCatalogScope(c, false),
                             CCatalogScope(a, true)});
  EXPECT_EQ(seen(), (std::vector<Seen>{{a, true, ""}, {c, false, ""}, {mail, false, ""}}));
}

TEST_F(ScopesTest, RemovedFoldersLoseTheirStoredAccountsARespelledOneToo) {
  const std::string a = docs_ + "/a", net = docs_ + "/net", mail = docs_ + "/Mail";
  const std::string other = "/elsewhere/share";
  utility_.setScopes(name_, {CCatalogScope(a, false), CCatalogScope(net, false, "corp", "ann", "pw"),
                             CCatalogScope(mail, false)});
  storeAccounts({a, net, mail, other});

  // Paths keep their case: the folder spelled in another case is another
  // folder, and the removed ones go with their accounts.
  const std::string respelled = docs_ + "/mail";
  fs::create_directories(respelled);
  storeAccounts({a, net, mail, other, respelled});
  utility_.setScopes(name_, {CCatalogScope(respelled, false)});
  EXPECT_EQ(seen(), (std::vector<Seen>{{respelled, false, ""}}));
  EXPECT_FALSE(findSecretsScope(a));
  EXPECT_FALSE(findSecretsScope(net));
  EXPECT_FALSE(findSecretsScope(mail));
  EXPECT_TRUE(findSecretsScope(respelled));
  EXPECT_TRUE(findSecretsScope(other));

  // An empty list removes everything, with the accounts.
  utility_.setScopes(name_, {});
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(findSecretsScope(respelled));
  EXPECT_TRUE(findSecretsScope(other));
}

TEST_F(ScopesTest, AFailureReachesTheCallerAndEarlierChangesStay) {
  const std::string a = docs_ + "/a", b = docs_ + "/b";
  utility_.setScopes(name_, {CCatalogScope(a, false)});
  cattest::clearLogs();
  // "a" is removed and "b" added before the relative folder fails.
  try {
    utility_.setScopes(name_, {CCatalogScope(b, false), CCatalogScope("relative/path", false)});
    ADD_FAILURE() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
  }
  EXPECT_EQ(seen(), (std::vector<Seen>{{b, false, ""}}));
  EXPECT_NE(cattest::logs().find("Exception caught. msg: setScopes 80070057"), std::string::npos)
      << cattest::logs();
}

}  // namespace
