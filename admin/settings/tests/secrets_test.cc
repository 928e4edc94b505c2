// The credential store's removal and account texts, over the installation
// settings served by the build tree's indexing service on a bus of the
// test's own.
#include "admin/settings/secrets.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/dpapi.h"
#include "runtime/utf16.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("secrets-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    // There is no "vss" element at the start; the tests create, replace and drop it through the
    // settings object.
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><stores><storage class='documents' type='jet' "
                       "name='docs.qzstore' selected='true'/></stores></properties>");
  }
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/indexsvc/qorLumoraSvc",
                                        &err))
        << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

::testing::Environment* const g_session [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Session);

IqorPropertiesPtr settings() {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

// The stored value of the store: nullopt when there is no "vss" text.
std::optional<std::string> storedValue() {
  VARIANT value;
  // vtMissing is handed in as the fallback and comes back when the text is absent. That keeps
  // "never written" (nullopt) apart from "written empty" (an empty string), which the tests below
  // treat as different results.
  EXPECT_EQ(settings()->getXPath("/*/vss/text()", vtMissing, &value), S_OK);
  _variant_t held(value);
  if (held.isMissing()) return std::nullopt;
  return _bstr_t(held).str();
}

// Goes around saveSecrets() and plants the raw text, so a test can store values that saveSecrets()
// would not produce.
void setStoredValue(const std::string& value) {
  ASSERT_EQ(settings()->setXPath("/*/vss/text()", _variant_t(value)), S_OK);
}

// Setting a path to vtMissing removes the element, where an empty string would leave an empty one
// behind.
void dropStore() { ASSERT_EQ(settings()->setXPath("/*/vss", vtMissing), S_OK); }

// Reads the file on disk and not the service's answer, to show what was really written there.
std::string systemXmlFile() {
  return bustest::readFile(bustest::SessionEnvironment::root() +
                           "/state/Brevimark/Lumora/system.xml");
}

// The ASSERT leaves the helper before saveSecrets(), so a literal that does not parse leaves the
// previous store in place.
void store(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  ASSERT_EQ(document->loadXML(xml), VARIANT_TRUE);
  saveSecrets(document);
}

// The backslash depends on the domain alone: "corp" with no user still gives "corp\", while an
// empty domain gives the bare user.
TEST(JoinDomainUser, Cases) {
  const struct {
    const char *domain, *user, *logon;
  } cases[] = {
      {"corp", "ann", "corp\\ann"},
      {"", "ann", "ann"},
      {"corp\\sales", "ann", "corp\\sales\\ann"},
      {"corp", "", "corp\\"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joinDomainUser(c.domain, c.user), c.logon);
}

TEST(LowerCase, OnlyAtoZ) {
  EXPECT_EQ(toLowerCase("/Srv/Share/DOCS"), "/srv/share/docs");
  // Bytes outside A to Z pass through unchanged, so in "ÉTÉ" only the T is lowered. A locale-aware
  // conversion would change the accented letters too.
  EXPECT_EQ(toLowerCase("/Ärger/ÉTÉ"), "/Ärger/ÉtÉ");
}

// Drops the store first because the other tests leave theirs behind; the result must not depend on
// the order they run in.
TEST(SecretsStore, AFirstReadWritesAnEmptyStore) {
  dropStore();
  ASSERT_FALSE(storedValue());
  EXPECT_EQ(loadSecrets()->get_xml(), "<secrets><scopes/></secrets>");
  // An empty text was written where none was.
  EXPECT_NE(systemXmlFile().find("<vss"), std::string::npos) << systemXmlFile();
}

TEST(SecretsStore, TheStoredFormIsProtectedUtf16WithMarkAndNul) {
  store("<secrets><scopes><scope path='/srv/share/docs' domain='CORP' user='ann' "
        "password='s3cret-Pw'/></scopes></secrets>");
  const std::optional<std::string> value = storedValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(systemXmlFile().find("s3cret-Pw"), std::string::npos);

  gsize size = 0;
  guchar* bytes = g_base64_decode(value->c_str(), &size);
  DATA_BLOB in{DWORD(size), bytes};
  // The entropy must match byte for byte what saveSecrets() used, or unprotecting fails. sizeof
  // counts the closing NUL, so the NUL belongs to it; strlen would give one byte too few.
  static const char kKey[] = "{8A3D6F1E-7C59-4E2B-9F0A-1D6E3B8C5A27}";
  DATA_BLOB entropy{DWORD(sizeof kKey), reinterpret_cast<BYTE*>(const_cast<char*>(kKey))};
  DATA_BLOB out;
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, 1, &out));
  g_free(bytes);
  // Two bytes of mark and two of NUL are the least the form can have, and the check keeps the
  // indexes counted from the end within the buffer.
  ASSERT_GE(out.cbData, 4u);
  EXPECT_EQ(out.pbData[0], 0xFF);
  EXPECT_EQ(out.pbData[1], 0xFE);
  EXPECT_EQ(out.pbData[out.cbData - 2], 0);
  EXPECT_EQ(out.pbData[out.cbData - 1], 0);
  std::u16string text;
  // Starts behind the mark and stops before the closing NUL, joining low byte and high byte. With
  // cbData 8, i takes 2 and 4, and bytes 6 and 7 are left out.
  for (DWORD i = 2; i + 3 < out.cbData; i += 2)
    text.push_back(char16_t(out.pbData[i] | (out.pbData[i + 1] << 8)));
  LocalFree(out.pbData);
  // The password was given in single quotes and is looked for in double ones, because the stored
  // text is the document written out again, not the literal passed in.
  EXPECT_NE(utf16ToUtf8(text).find("password=\"s3cret-Pw\""), std::string::npos);

  MSXML2::IXMLDOMElementPtr scope = findSecretsScope("/srv/share/docs");
  ASSERT_TRUE(scope);
  // Paths keep their case: another spelling is another folder.
  EXPECT_FALSE(findSecretsScope("/SRV/Share/docs"));
  EXPECT_EQ(_bstr_t(scope->getAttribute("user")).str(), "ann");
}

TEST(SecretsStore, RemovalMatchesExactlyAndAlwaysRewrites) {
  store("<secrets><scopes>"
        "<scope path='/srv/a' domain='' user='ann' password='1'/>"
        "<scope path='/srv/b' domain='' user='bob' password='2'/>"
        "<scope path='/srv/\"q' domain='' user='quo' password='3'/>"
        "</scopes></secrets>");
  removeScopeSecrets("/SRV/A");
  EXPECT_TRUE(findSecretsScope("/srv/a"));
  removeScopeSecrets("/srv/a");
  EXPECT_FALSE(findSecretsScope("/srv/a"));
  EXPECT_TRUE(findSecretsScope("/srv/b"));
  // A folder name with a quote is a folder name, not XPath.
  EXPECT_TRUE(findSecretsScope("/srv/\"q"));
  removeScopeSecrets("/srv/\"q");
  EXPECT_FALSE(findSecretsScope("/srv/\"q"));

  // Protecting the same accounts twice gives different texts, so a changed value proves a save
  // even though no scope was removed.
  const std::optional<std::string> before = storedValue();
  removeScopeSecrets("/srv/none");
  const std::optional<std::string> after = storedValue();
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after) << "the store is saved again";
  EXPECT_TRUE(findSecretsScope("/srv/b"));
}

// The joined column is separate because splitting does not always reverse: "\ann" has an empty
// domain and joins to "ann", without its backslash.
TEST(SplitDomainUser, AtTheLastBackslash) {
  const struct {
    const char *logon, *domain, *user, *joined;
  } cases[] = {
      {"corp\\ann", "corp", "ann", "corp\\ann"},
      {"corp\\sales\\ann", "corp\\sales", "ann", "corp\\sales\\ann"},
      {"ann", "", "ann", "ann"},
      {"corp\\", "corp", "", "corp\\"},
      {"\\ann", "", "ann", "ann"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto [domain, user] = splitDomainUser(c.logon);
    EXPECT_EQ(domain, c.domain) << c.logon;
    EXPECT_EQ(user, c.user) << c.logon;
    EXPECT_EQ(joinDomainUser(domain, user), c.joined) << c.logon;
  }
}

std::string attribute(const MSXML2::IXMLDOMElementPtr& scope, const char* name) {
  return scope ? _bstr_t(scope->getAttribute(name)).str() : "<none>";
}

TEST(SecretsStore, SetTwiceKeepsOneElementInPlaceWithItsCase) {
  store("<secrets><scopes><scope path='/mnt/a' domain='' user='x' password='1'/></scopes></secrets>");
  // The second call has the same path and replaces domain, user and password in the existing
  // element. The third differs only in case and gets an element of its own, so one stored scope
  // and three calls make three elements.
  setScopeSecrets("/mnt/Srv/Share", "CORP", "ann", "");
  setScopeSecrets("/mnt/Srv/Share", "corp", "bob", "pw2");
  setScopeSecrets("/mnt/srv/share", "", "low", "pw3");
  MSXML2::IXMLDOMDocument2Ptr document = loadSecrets();
  MSXML2::IXMLDOMNodeListPtr scopes = document->selectNodes("/*/scopes/scope");
  ASSERT_EQ(scopes->get_length(), 3);
  const char* order[] = {"/mnt/a", "/mnt/Srv/Share", "/mnt/srv/share"};
  for (long i = 0; i < 3; ++i) EXPECT_EQ(attribute(scopes->get_item(i), "path"), order[i]);
  MSXML2::IXMLDOMElementPtr share = findSecretsScope("/mnt/Srv/Share", document);
  EXPECT_EQ(attribute(share, "domain"), "corp");
  EXPECT_EQ(attribute(share, "user"), "bob");
  EXPECT_EQ(attribute(share, "password"), "pw2");
  // Attributes in the order path, domain, user, password.
  EXPECT_EQ(share->get_xml(), "<scope path=\"/mnt/Srv/Share\" domain=\"corp\" user=\"bob\" password=\"pw2\"/>");
  // An empty password is a value.
  setScopeSecrets("/mnt/a", "", "x", "");
  EXPECT_EQ(attribute(findSecretsScope("/mnt/a"), "password"), "");
}

TEST(SecretsStore, TheCoveringAccountIsTheInnermostWholeFolder) {
  // The "deep" path is there twice on purpose: the first in document order is expected, and
  // "second" must not come up.
  store("<secrets><scopes>"
        "<scope path='/mnt/srv/share' domain='' user='outer' password=''/>"
        "<scope path='/mnt/srv/share/deep' domain='' user='inner' password=''/>"
        "<scope path='/mnt/srv/share/deep' domain='' user='second' password=''/>"
        "<scope path='/mnt/Other' domain='' user='other' password=''/>"
        "</scopes></secrets>");
  // A scope covers its own path and what follows it after a slash. So "/mnt/srv/share/deeper" does
  // not belong to "deep" and falls back to "outer", and "/mnt/srv/share2/a" has no account at all.
  const struct {
    const char *path, *user;
  } cases[] = {
      {"/mnt/srv/share", "outer"},
      {"/mnt/srv/share/a", "outer"},
      {"/mnt/srv/share/a/b.txt", "outer"},
      {"/mnt/srv/share2/a", "<none>"},
      {"/mnt/srv/shar", "<none>"},
      {"/mnt/srv/share/deep/x", "inner"},
      {"/mnt/srv/share/deeper", "outer"},
      {"/mnt/Other/x", "other"},
      {"/mnt/other/x", "<none>"},
      {"", "<none>"},
  };
  // The table searches one loaded document; the call after it passes none and has to find the same
  // account by reading the store itself.
  MSXML2::IXMLDOMDocument2Ptr document = loadSecrets();
  for (const auto& c : cases) EXPECT_EQ(attribute(findCoveringSecretsScope(c.path, document), "user"), c.user) << c.path;
  EXPECT_EQ(attribute(findCoveringSecretsScope("/mnt/srv/share/a"), "user"), "outer");
}

// A stored value that cannot be decrypted (a lost or replaced key file, a
// damaged text) or parsed is somebody's accounts: reading it fails, and a
// change fails with it and leaves the value as it was.
TEST(SecretsStore, AStoreThatCannotBeOpenedFailsAndIsLeftAsItIs) {
  MSXML2::IXMLDOMDocument2Ptr notXml = MSXML2::createDOMDocument(true);
  store("<secrets><scopes><scope path='/srv/b' domain='' user='bob' password='2'/></scopes></secrets>");
  const std::string protectedValue = storedValue().value_or("");
  // The same store under a key this user does not have: a damaged tail.
  const std::string damaged = protectedValue.substr(0, protectedValue.size() - 8) + "AAAAAAA=";
  // The damaged value trades its last eight characters for eight others of the base64 alphabet, so
  // it still decodes and fails only when it is unprotected.
  for (const std::string& value : {std::string("bm90IGEgYmxvYg=="), std::string("!!!!"), damaged}) {
    SCOPED_TRACE(value);
    setStoredValue(value);
    EXPECT_THROW(loadSecrets(), _com_error);
    EXPECT_THROW(findSecretsScope("/srv/b"), _com_error);
    EXPECT_THROW(removeScopeSecrets("/srv/b"), _com_error);
    // removeScopeSecrets() has to read the store before it writes. Had it started from an empty
    // store after the failure, the accounts in the old value would be lost here.
    EXPECT_EQ(storedValue().value_or("<none>"), value);
  }
  // Decrypted, but not a document.
  notXml->appendChild(notXml->createComment("no accounts"));
  // A lone comment is no XML document, since the root element is absent. It is protected and
  // stored like any other text, so the later failure comes from parsing and not from decryption.
  saveSecrets(notXml);
  const std::string commentOnly = storedValue().value_or("");
  // An empty value would be read as the empty store, and the expected exceptions would not come.
  ASSERT_FALSE(commentOnly.empty());
  EXPECT_THROW(loadSecrets(), _com_error);
  EXPECT_THROW(removeScopeSecrets("/srv/b"), _com_error);
  EXPECT_EQ(storedValue().value_or("<none>"), commentOnly);
  // An empty value is the empty store; so is a store never written.
  setStoredValue("");
  EXPECT_EQ(loadSecrets()->get_xml(), "<secrets><scopes/></secrets>");
  EXPECT_FALSE(findSecretsScope("/srv/b"));
  // A saved empty document stores an empty value, not a protected one.
  saveSecrets(MSXML2::createDOMDocument(true));
  // The empty document takes the store back to the same state as the empty value above, which
  // loadSecrets() opens without decrypting anything.
  EXPECT_EQ(storedValue().value_or("<none>"), "");
}

}  // namespace
