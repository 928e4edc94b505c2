// Mail and PIM client detection against registry hives written here, and
// the enabled mail client from the real user settings server.
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"
#include "platform/xml/msxml.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Creates the key if need be and writes one value; an empty name means the key's default value.
// The size counts the closing zero. A failed ASSERT here leaves only this helper, and the calling
// test goes on.
void setString(const std::string& path, const char* name, const std::string& text,
               DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           DWORD(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Makes a key without values, for the cases where the mere presence of a client's key is what
// counts.
void createKey(const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Each mail client has a subkey here, and the default client's name is the default value of this
// key itself.
const std::string kMail = "Software\\Clients\\Mail";
const std::string kOutlookKey = kMail + "\\Microsoft Outlook";
const std::string kExpressKey = kMail + "\\Outlook Express";

class ClientsTest : public ::testing::Test {
 protected:
  // Runs once for each suite name, so the mail tests and the PIM tests each register the library.
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Cleared before each test as well as after it, so that clients left by a run that broke off,
    // or registered by something else, cannot change the answers.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, "Software\\Clients");
  }
  void TearDown() override {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, "Software\\Clients");
    CoUninitialize();
  }

  // Makes a new object for each call, so an answer read through the helpers below cannot come from
  // something an earlier object remembered.
  IMailAdminPtr mailAdmin() {
    IMailAdminPtr admin;
    EXPECT_EQ(admin.CreateInstance("qortools.mailadmin"), S_OK);
    return admin;
  }
  bool supported(const std::string& name) {
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that returns S_OK without
    // writing its answer fails the check below. The "unset" texts in the other helpers serve the
    // same end.
    VARIANT_BOOL answer = 7;
    EXPECT_EQ(mailAdmin()->isClientSupported(name, &answer), S_OK);
    EXPECT_TRUE(answer == VARIANT_TRUE || answer == VARIANT_FALSE);
    return answer == VARIANT_TRUE;
  }
  std::string library(const std::string& name) {
    BSTR path = "unset";
    EXPECT_EQ(mailAdmin()->getClientLibrary(name, &path), S_OK);
    return path;
  }
  std::string mailClients() {
    BSTR xml = "unset";
    EXPECT_EQ(mailAdmin()->getSupportedClients(&xml), S_OK);
    return xml;
  }
};

using MailAdminTest = ClientsTest;
using PimAdminTest = ClientsTest;

// The XML of a document with the markup given, as the DOM writes it.
std::string xmlOf(const std::string& markup) {
  // The expected markup goes through the same DOM as the real answer, so the tests compare content
  // and do not depend on how the DOM writes an empty element or ends its text.
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  EXPECT_EQ(document->loadXML(markup), VARIANT_TRUE) << markup;
  return document->get_xml();
}

// The key alone is not enough, nor is an empty path of either string type; any text in DLLPath is.
// The paths are made up, so support does not depend on a library being there.
TEST_F(MailAdminTest, OutlookExpressNeedsANonEmptyDllPath) {
  createKey(kExpressKey);
  EXPECT_FALSE(supported("Outlook Express"));
  setString(kExpressKey, "DLLPath", "");
  EXPECT_FALSE(supported("Outlook Express"));
  setString(kExpressKey, "DLLPath", "", REG_EXPAND_SZ);
  EXPECT_FALSE(supported("Outlook Express"));
  setString(kExpressKey, "DLLPath", "/opt/express/libmapi.so");
  EXPECT_TRUE(supported("Outlook Express"));
  setString(kExpressKey, "DLLPath", "%HOME%/libmapi.so", REG_EXPAND_SZ);
  EXPECT_TRUE(supported("Outlook Express"));
  // Names compare exactly.
  EXPECT_FALSE(supported("outlook express"));
  // Support is judged client by client: the path under Outlook Express says nothing for a client
  // whose own key is missing.
  EXPECT_FALSE(supported("Microsoft Outlook"));
}

// The two questions are answered differently: support is limited to known names, while the library
// is looked up under whatever name is given.
TEST_F(MailAdminTest, AnUnlistedClientIsNeverSupportedButHasALibrary) {
  const std::string other = kMail + "\\Other Mail";
  setString(other, "DLLPath", "/opt/other/libmapi.so");
  setString(other, "DLLPathEx", "/opt/other/libmapi-ex.so");
  EXPECT_FALSE(supported("Other Mail"));
  // DLLPathEx counts for "Microsoft Outlook" only.
  EXPECT_EQ(library("Other Mail"), "/opt/other/libmapi.so");
  // An unknown or empty name is not an error: the helper expects S_OK, and the path comes back
  // empty.
  EXPECT_EQ(library("No Such Mail"), "");
  EXPECT_EQ(library(""), "");
}

TEST_F(MailAdminTest, OutlookLibraryPrefersDllPathEx) {
  setString(kOutlookKey, "DLLPath", "/opt/outlook/libmapi.so");
  EXPECT_EQ(library("Microsoft Outlook"), "/opt/outlook/libmapi.so");
  // An empty DLLPathEx counts as missing, so DLLPath still gives the answer; only a filled one
  // takes its place.
  setString(kOutlookKey, "DLLPathEx", "");
  EXPECT_EQ(library("Microsoft Outlook"), "/opt/outlook/libmapi.so");
  setString(kOutlookKey, "DLLPathEx", "/opt/outlook/libmapi-ex.so");
  EXPECT_EQ(library("Microsoft Outlook"), "/opt/outlook/libmapi-ex.so");
  // No installer answers here: the registry still does.
  setString(kOutlookKey, "MSIComponentID", "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(library("Microsoft Outlook"), "/opt/outlook/libmapi-ex.so");
  EXPECT_TRUE(supported("Microsoft Outlook"));
}

// The same variable is used throughout, so each expected empty name also shows that the call
// overwrote what was there. A missing value and one of type REG_EXPAND_SZ both give an empty name
// with S_OK.
TEST_F(MailAdminTest, DefaultClientIsAStringOfTheMailKey) {
  IMailAdminPtr admin = mailAdmin();
  BSTR name = "unset";
  ASSERT_EQ(admin->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, "");
  setString(kMail, "", "Microsoft Outlook");
  ASSERT_EQ(admin->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, "Microsoft Outlook");
  setString(kMail, "", "%HOME%", REG_EXPAND_SZ);
  ASSERT_EQ(admin->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, "");
  // The limit is 2048 bytes with the closing zero. One byte more gives an empty name, not a
  // shortened one; the 2047 characters further down come to exactly 2048 bytes and are returned
  // whole.
  setString(kMail, "", std::string(2048, 'x'));  // 2049 bytes with its zero
  ASSERT_EQ(admin->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, "");
  setString(kMail, "", std::string(2047, 'x'));
  ASSERT_EQ(admin->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, std::string(2047, 'x'));
}

TEST_F(MailAdminTest, SupportedClientsListsInstalledOnesInOrder) {
  EXPECT_EQ(mailClients(), xmlOf("<clients/>"));
  // Outlook Express is written first but expected second: the list has an order of its own, not
  // that of installation.
  setString(kExpressKey, "DLLPath", "/opt/express/libmapi.so");
  setString(kOutlookKey, "DLLPath", "/opt/outlook/libmapi.so");
  setString(kMail, "", "outlook express");  // differs only in case
  EXPECT_EQ(mailClients(),
            xmlOf("<clients><client client-name=\"Microsoft Outlook\" default=\"false\"/>"
                  "<client client-name=\"Outlook Express\" default=\"false\"/></clients>"));
  setString(kMail, "", "Outlook Express");
  EXPECT_EQ(mailClients(),
            xmlOf("<clients><client client-name=\"Microsoft Outlook\" default=\"false\"/>"
                  "<client client-name=\"Outlook Express\" default=\"true\"/></clients>"));
}

TEST_F(MailAdminTest, EnabledClientComesFromTheUserSettings) {
  std::string err;
  ASSERT_TRUE(
      bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties", &err))
      << err;
  // The settings and the admin object both live through all the rows. The first row gives a name
  // and the second none, so the admin must read the settings at each call and not just once.
  IPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties), S_OK);
  IMailAdminPtr admin = mailAdmin();
  const struct {
    const char* enabled;
    const char* expected;
  } rows[] = {{"true", "Microsoft Outlook"}, {"TRUE", ""}, {"false", ""}, {" true", ""}};
  for (const auto& row : rows) {
    ASSERT_EQ(settings->setAttributeByPath("email", "client-name", "Microsoft Outlook"), S_OK);
    ASSERT_EQ(settings->setAttributeByPath("email", "enabled", row.enabled), S_OK);
    BSTR name = "unset";
    ASSERT_EQ(admin->getEnabledClientName(&name), S_OK) << row.enabled;
    EXPECT_EQ(name, row.expected) << row.enabled;
  }
}

std::string pimClients() {
  IPimAdminPtr admin;
  EXPECT_EQ(admin.CreateInstance("Qortools.PimAdmin"), S_OK);
  BSTR xml = "unset";
  EXPECT_EQ(admin->getSupportedClients(&xml), S_OK);
  return xml;
}

const std::string kContacts = "Software\\Clients\\Contacts";
const std::string kCalendar = "Software\\Clients\\Calendar";

// A PIM client needs no DLLPath: its key is enough. Each category is judged alone, so the key
// under Contacts does not make the calendar client supported.
TEST_F(PimAdminTest, NoClientsGiveEmptyCategories) {
  EXPECT_EQ(pimClients(), xmlOf("<PimClients><Contacts hasDefault=\"false\" default=\"\"/>"
                                "<Calendar hasDefault=\"false\" default=\"\"/></PimClients>"));
  IPimAdminPtr admin;
  ASSERT_EQ(admin.CreateInstance("qortools.PimAdmin"), S_OK);
  // Starts as VARIANT_TRUE so that the expected VARIANT_FALSE must have been written by the call.
  VARIANT_BOOL answer = VARIANT_TRUE;
  EXPECT_EQ(admin->get_isContactClientSupported("Microsoft Outlook", &answer), S_OK);
  EXPECT_EQ(answer, VARIANT_FALSE);
  createKey(kContacts + "\\Microsoft Outlook");
  EXPECT_EQ(admin->get_isContactClientSupported("Microsoft Outlook", &answer), S_OK);
  EXPECT_EQ(answer, VARIANT_TRUE);
  EXPECT_EQ(admin->get_isCalendarClientSupported("Microsoft Outlook", &answer), S_OK);
  EXPECT_EQ(answer, VARIANT_FALSE);
}

// hasDefault is true only when the default names a listed client. The name itself is reported
// either way, so "Other Calendar" appears as the default with hasDefault false.
TEST_F(PimAdminTest, DefaultsPerCategory) {
  createKey(kContacts + "\\Microsoft Outlook");
  setString(kContacts, "", "Microsoft Outlook");
  createKey(kCalendar + "\\Microsoft Outlook");
  setString(kCalendar, "", "Other Calendar");
  EXPECT_EQ(pimClients(),
            xmlOf("<PimClients>"
                  "<Contacts hasDefault=\"true\" default=\"Microsoft Outlook\">"
                  "<Client name=\"Microsoft Outlook\" default=\"true\"/></Contacts>"
                  "<Calendar hasDefault=\"false\" default=\"Other Calendar\">"
                  "<Client name=\"Microsoft Outlook\" default=\"false\"/></Calendar>"
                  "</PimClients>"));
}

// The two cases look different in the XML: an expandable default is treated as missing and leaves
// the name empty, while a name in another case is reported but matches no client.
TEST_F(PimAdminTest, ExpandableOrDifferentlySpelledDefaultsAreNoDefault) {
  createKey(kContacts + "\\Microsoft Outlook");
  setString(kContacts, "", "Microsoft Outlook", REG_EXPAND_SZ);
  setString(kCalendar, "", "microsoft outlook");
  createKey(kCalendar + "\\Microsoft Outlook");
  EXPECT_EQ(pimClients(),
            xmlOf("<PimClients>"
                  "<Contacts hasDefault=\"false\" default=\"\">"
                  "<Client name=\"Microsoft Outlook\" default=\"false\"/></Contacts>"
                  "<Calendar hasDefault=\"false\" default=\"microsoft outlook\">"
                  "<Client name=\"Microsoft Outlook\" default=\"false\"/></Calendar>"
                  "</PimClients>"));
}

// The mail layer's library registers itself as both mail clients and as the
// contacts and calendar default; unregistering takes all of it away.
TEST_F(MailAdminTest, TheMailLayerRegistersAsBothClientsAndThePimDefault) {
  const std::string layer = std::string(LUMORA_BUILD_DIR) + "/platform/mail/liblumora_mail.so";
  ASSERT_TRUE(toolstest::registerLibrary(layer));
  EXPECT_TRUE(supported("Microsoft Outlook"));
  EXPECT_TRUE(supported("Outlook Express"));
  // The library must register the very path it was loaded from, spelled as it is built above,
  // since the texts are compared as they stand.
  EXPECT_EQ(library("Microsoft Outlook"), layer);
  EXPECT_EQ(library("Outlook Express"), layer);
  BSTR name;
  ASSERT_EQ(mailAdmin()->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, "Microsoft Outlook");
  EXPECT_EQ(pimClients(), xmlOf("<PimClients>"
                                "<Contacts hasDefault=\"true\" default=\"Microsoft Outlook\">"
                                "<Client name=\"Microsoft Outlook\" default=\"true\"/></Contacts>"
                                "<Calendar hasDefault=\"true\" default=\"Microsoft Outlook\">"
                                "<Client name=\"Microsoft Outlook\" default=\"true\"/></Calendar>"
                                "</PimClients>"));
  // The second argument turns registration into its reverse.
  ASSERT_TRUE(toolstest::registerLibrary(layer, true));
  EXPECT_FALSE(supported("Microsoft Outlook"));
  EXPECT_FALSE(supported("Outlook Express"));
  ASSERT_EQ(mailAdmin()->getDefaultClientName(&name), S_OK);
  EXPECT_EQ(name, "");
  // This is the same XML as for an empty registry, so the client keys under Contacts and Calendar
  // must be gone too, not just the defaults.
  EXPECT_EQ(pimClients(), xmlOf("<PimClients><Contacts hasDefault=\"false\" default=\"\"/>"
                                "<Calendar hasDefault=\"false\" default=\"\"/></PimClients>"));
}

}  // namespace
