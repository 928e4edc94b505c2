// The catalog-scope helpers: the entries of the installation settings,
// served by the build tree's indexing service, and the content index's
// scopes, kept by the build tree's ciservice, on a bus of the test's own.
#include "admin/settings/catalogscopes.h"

#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The argument carries no leading slash, since one is put in here; the directory itself comes from
// a macro set outside this code.
std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

// Starts with a slash because it is appended straight to root().
const char kStateFolder[] = "/state/Brevimark/Lumora";

// The argument is spliced in as raw XML, so it has to be well-formed. The catalog name ScopesLocal
// is the one the tests pass to the helpers, which throw for a catalog the settings don't hold.
std::string systemXml(const std::string& localScopes) {
  return "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
         "selected='true'/></stores><CIS><catalogs>"
         "<catalog catalog-type='local' catalog-name='ScopesLocal'><scopes>" +
         localScopes + "</scopes></catalog></catalogs></CIS></properties>";
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("catalogscopes-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + kStateFolder);
    // Tests that need entries put them in later through setLocalScopes, so no test relies on what
    // this file lists.
    bustest::writeFile(root() + kStateFolder + "/system.xml", systemXml(""));
  }
  void setUpSession() override {
    std::string err;
    // ASSERT_TRUE returns from this function at the first failure, so one program that fails to
    // register ends the set-up here, with its name in the message.
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    // COM has to be initialised on this thread before the tests create their objects on it.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

::testing::Environment* const g_session [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

// Creates an object per call. EXPECT_EQ is used because ASSERT_EQ needs a function returning void.
IqorPropertiesPtr settings() {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

// Replaces the whole CIS element, so entries left by an earlier test go too. The ASSERT ends this
// helper alone; the calling test runs on after a failure.
void setLocalScopes(const std::string& scopes) {
  ASSERT_EQ(settings()->setXPath("/*/CIS", _variant_t(
      "<CIS><catalogs><catalog catalog-type='local' catalog-name='ScopesLocal'><scopes>" + scopes +
      "</scopes></catalog></catalogs></CIS>")), S_OK);
}

// Returns the element's own markup, tags included, so a comparison covers the entries, their order
// and their values in one string.
std::string localScopes() {
  VARIANT value;
  EXPECT_EQ(settings()->getXPath("/*/CIS/catalogs/catalog[@catalog-name='ScopesLocal']/scopes",
                                 vtMissing, &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

// The two flags are strings, not bools, so that a test can write spellings such as "Yes" that a
// bool could not express.
std::string scope(const std::string& path, const char* isPublic, const char* include) {
  return "<scope><path>" + path + "</path><public>" + isPublic + "</public><include>" + include +
         "</include></scope>";
}

// XPath is selected before the tests run selectSingleNode on the tree. The text that fails to
// parse is printed with the failure.
MSXML2::IXMLDOMElementPtr parsedScopes(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(document->loadXML(xml), VARIANT_TRUE) << xml;
  return document->get_documentElement();
}

// ---------------------------------------------------------------- the elements

TEST(ScopeElements, FindOrAdd) {
  const std::string existing = "<scopes>" + scope("/home/a/mail", "true", "no") + "</scopes>";
  const struct {
    const char* path;
    // The stored include is the reverse of exclude: exclude false is written as "yes", exclude
    // true as "no". The "/srv/x" case therefore ends with public "true" and include "no".
    bool isPublic, exclude;
    std::string after;
  } cases[] = {
      // Listed: the entry keeps its own values.
      {"/home/a/mail", false, false, existing},
      // The comparison tells cases apart.
      {"/home/a/Mail", false, false,
       "<scopes>" + scope("/home/a/mail", "true", "no") + scope("/home/a/Mail", "false", "yes") +
           "</scopes>"},
      {"/srv/x", true, true,
       "<scopes>" + scope("/home/a/mail", "true", "no") + scope("/srv/x", "true", "no") + "</scopes>"},
  };
  for (const auto& c : cases) {
    // Parsed again for each case, because the call may add an entry to the tree.
    MSXML2::IXMLDOMElementPtr scopes = parsedScopes(existing);
    MSXML2::IXMLDOMElementPtr found = findOrAddScopeElement(scopes, c.path, c.isPublic, c.exclude);
    // Comparing the serialised tree also fixes the place of a new entry, which is after the
    // existing ones.
    EXPECT_EQ(scopes->get_xml(), c.after) << c.path;
    // The returned element must be the entry for the path asked for, whether it was found or just
    // added.
    EXPECT_EQ(found->selectSingleNode("path")->get_text(), c.path);
  }
}

TEST(ScopeElements, Remove) {
  // The two "/a" entries differ in both flags, so the result shows which of them was removed.
  const std::string two = "<scopes>" + scope("/a", "false", "yes") + scope("/b", "false", "no") +
                          scope("/a", "true", "no") + "</scopes>";
  const struct {
    const char* path;
    std::string after;
  } cases[] = {
      // Only the first match goes.
      {"/a", "<scopes>" + scope("/b", "false", "no") + scope("/a", "true", "no") + "</scopes>"},
      {"/A", two},
      {"/c", two},
  };
  for (const auto& c : cases) {
    MSXML2::IXMLDOMElementPtr scopes = parsedScopes(two);
    removeScopeElement(scopes, c.path);
    EXPECT_EQ(scopes->get_xml(), c.after) << c.path;
  }
}

// ---------------------------------------------------------------- the settings

TEST(CatalogScopeSettings, AddAndRemoveWriteTheEntriesBack) {
  setLocalScopes(scope("/home/a/docs", "false", "no"));
  // The arguments would give public "true" and include "yes", yet the listed entry keeps "false"
  // and "no": adding a known path changes nothing.
  addCatalogScope("ScopesLocal", "/home/a/docs", true, false);
  EXPECT_EQ(localScopes(), "<scopes>" + scope("/home/a/docs", "false", "no") + "</scopes>");
  addCatalogScope("ScopesLocal", "/home/a/Docs", false, true);
  EXPECT_EQ(localScopes(), "<scopes>" + scope("/home/a/docs", "false", "no") +
                               scope("/home/a/Docs", "false", "no") + "</scopes>");
  // Takes "/home/a/docs" and leaves "/home/a/Docs", so removal compares case as adding does.
  removeCatalogScope("ScopesLocal", "/home/a/docs");
  EXPECT_EQ(localScopes(), "<scopes>" + scope("/home/a/Docs", "false", "no") + "</scopes>");
  // Removing a path that isn't listed is no error and leaves the entries as they were.
  removeCatalogScope("ScopesLocal", "/not/listed");
  EXPECT_EQ(localScopes(), "<scopes>" + scope("/home/a/Docs", "false", "no") + "</scopes>");
}

TEST(CatalogScopeSettings, ACatalogThatIsNotConfiguredIsAnError) {
  setLocalScopes("");
  EXPECT_THROW(addCatalogScope("NoSuchCatalog", "/x", false, false), _com_error);
  EXPECT_THROW(removeCatalogScope("NoSuchCatalog", "/x"), _com_error);
  // The failed calls must not have touched the catalog that does exist.
  EXPECT_EQ(localScopes(), "<scopes/>");
}

// ---------------------------------------------------------------- the index

struct Seen {
  std::string path;
  bool exclude;
  friend bool operator==(const Seen&, const Seen&) = default;
  // GoogleTest prints a failed comparison through this operator; exclude shows as 0 or 1.
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.path << ", " << s.exclude << "}";
  }
};

TEST(ApplyCatalogScopes, TheIndexGetsTheEntriesOnlyYesIncludes) {
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  const std::string docs = root() + "/docs";
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(docs + "/" + sub);
  // createCatalog runs just when the catalog is missing, so one that already exists is reused.
  if (!utility.catalogExists("ScopesLocal")) utility.createCatalog("ScopesLocal", root() + "/catalog");
  // A scope the entries no longer hold goes.
  utility.addScope("ScopesLocal", CCatalogScope(docs + "/d", false));
  // Of the three spellings, "yes" alone gives an included scope. "no" and "Yes" both come back
  // with exclude true, so the comparison tells cases apart.
  setLocalScopes(scope(docs + "/a", "false", "yes") + scope(docs + "/b", "false", "no") +
                 scope(docs + "/c", "false", "Yes"));
  // "local" is the catalog-type of the settings entry, while the index calls below use its
  // catalog-name, ScopesLocal.
  CCatalogAccessor accessor("local");
  applyCatalogScopes(accessor, nullptr);
  std::vector<Seen> seen;
  for (const CCatalogScope& s : utility.getScopes("ScopesLocal")) seen.push_back({s.path, s.exclude});
  // Sorted by path so that the comparison doesn't depend on the order in which the index lists its
  // scopes.
  std::sort(seen.begin(), seen.end(), [](const Seen& l, const Seen& r) { return l.path < r.path; });
  EXPECT_EQ(seen, (std::vector<Seen>{{docs + "/a", false}, {docs + "/b", true}, {docs + "/c", true}}));
}

TEST(ApplyCatalogScopes, AScopeWithoutItsIncludeIsAnError) {
  setLocalScopes("<scope><path>/x</path></scope>");
  CCatalogAccessor accessor("local");
  EXPECT_THROW(applyCatalogScopes(accessor, nullptr), _com_error);
}

}  // namespace

namespace {

// A folder read from the settings is emptied only when it lies below the
// repository: never "", "/", a relative folder or one outside it.
TEST(DeleteStubFiles, OnlyBelowTheRepositoryAndOnlyTheStubs) {
  const std::string repository = root() + "/stubs/repository";
  const std::string mail = repository + "/email";
  const std::string outside = root() + "/stubs/outside";
  // Lays out what the deletion must tell apart: matching files, one of them without write
  // permission, a matching folder with a file in it, and a file and a folder that don't match.
  auto fill = [&](const std::string& folder) {
    fs::create_directories(folder + "/sub.qzm");
    fs::create_directories(folder + "/Inbox");
    bustest::writeFile(folder + "/a.qzm", "stub");
    bustest::writeFile(folder + "/keep.txt", "kept");
    bustest::writeFile(folder + "/sub.qzm/b.qzm", "stub");
    bustest::writeFile(folder + "/readonly.qzm", "stub");
    fs::permissions(folder + "/readonly.qzm", fs::perms::owner_read);
  };
  fill(mail);
  fill(outside);
  const struct {
    std::string folder;
  } refused[] = {{""}, {"/"}, {"email"}, {repository}, {outside}, {repository + "/../outside"},
                 {root() + "/stubs/repository2"}};
  for (const auto& c : refused) EXPECT_FALSE(deleteStubFiles(c.folder, "*.qzm", repository, true)) << c.folder;
  EXPECT_FALSE(deleteStubFiles(mail, "*.qzm", "", true));
  // Looks at the files after the refusals, since a false result alone would not show that nothing
  // was deleted.
  EXPECT_TRUE(fs::exists(outside + "/a.qzm"));
  EXPECT_TRUE(fs::exists(mail + "/a.qzm"));

  EXPECT_TRUE(deleteStubFiles(mail, "*.qzm", repository, true));
  // The folder handed in stays; its matching contents go, "sub.qzm" together with the file inside
  // it.
  EXPECT_TRUE(fs::is_directory(mail));
  EXPECT_FALSE(fs::exists(mail + "/a.qzm"));
  EXPECT_FALSE(fs::exists(mail + "/readonly.qzm"));
  EXPECT_FALSE(fs::exists(mail + "/sub.qzm"));
  EXPECT_TRUE(fs::exists(mail + "/keep.txt"));
  EXPECT_TRUE(fs::is_directory(mail + "/Inbox"));
  EXPECT_TRUE(fs::exists(outside + "/a.qzm"));
}

}  // namespace
