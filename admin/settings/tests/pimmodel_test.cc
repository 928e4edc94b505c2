// The PIM settings model over the build tree's settings servers, content
// index and PIM administration object on a bus of the test's own: reading
// and writing "/*/pim" in settings and in a document, and the PIM
// catalog's scope that follows the item kinds.
#include "admin/setup/pimmodel.h"

#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

const char kStateFolder[] = "/state/Brevimark/Lumora";

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("pimmodel-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + kStateFolder);
    // The catalog's name must stay the one that pimScopes() and the scope test pass to CCIUtility,
    // and its type the one that test selects by XPath. The scopes start empty, so a folder found
    // there later was put there by the model.
    bustest::writeFile(root() + kStateFolder + "/system.xml",
                       "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
                       "selected='true'/></stores><CIS><catalogs>"
                       "<catalog catalog-type='pim' catalog-name='PimModelPim'><scopes/></catalog>"
                       "</catalogs></CIS></properties>");
  }
  void setUpSession() override {
    std::string err;
    // Each ASSERT leaves setUpSession() at the first server or library that fails to register,
    // before CoInitializeEx is reached.
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc", "settings/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

::testing::Environment* const g_session [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

// A PimModel without a settings page: if the model asks for its page the test process aborts, so
// load, save and scope handling are shown to work without one. The using-declaration makes
// applyPimScope() callable from a test.
class Model : public PimModel {
 public:
  CConfigPage& getPage() override { std::abort(); }
  using PimModel::applyPimScope;
};

// Gives a new object on each call, so a test writes through one and reads through another. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

IqorPropertiesPtr systemSettings() {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

std::string setting(const IqorPropertiesPtr& settings, const std::string& xpath) {
  VARIANT value;
  EXPECT_EQ(settings->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

// The ASSERT leaves only this helper; after a failure the calling test goes on with whatever "pim"
// was there before.
void setPim(const std::string& xml) { ASSERT_EQ(userSettings()->setXPath("/*/pim", _variant_t(xml)), S_OK); }

// One comparable snapshot of a model, so a table row needs a single EXPECT_EQ and a mismatch
// prints all ten values through operator<<. The tables and valuesOf() fill it by position, so a
// new or moved field means changing them as well.
struct Values {
  bool calendar, contacts, notes, tasks, idle;
  uint32_t idleTrigger;
  int16_t checkInterval;
  bool paused, recurring;
  int32_t cutoff;
  friend bool operator==(const Values&, const Values&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Values& v) {
    return os << v.calendar << v.contacts << v.notes << v.tasks << " idle " << v.idle << "/" << v.idleTrigger
              << " check " << v.checkInterval << " paused " << v.paused << " recurring " << v.recurring << "/"
              << v.cutoff;
  }
};

// Brace initialization refuses narrowing, so a getter whose type grows wider than its field stops
// the build here instead of cutting the value.
Values valuesOf(const PimModel& m) {
  return {m.isCalendarEnabled(), m.isContactsEnabled(), m.isNotesEnabled(),  m.isTasksEnabled(),
          m.isIdleMode(),        m.getIdleTrigger(),    m.getCheckInterval(), m.isPaused(),
          m.isRecurringEventsEnabled(), m.getRecurringCutoff()};
}

// A model before anything is loaded. Its check interval of 15 differs from the 10 that settings
// fill in, which lets the table below tell an untouched value from a defaulted one.
const Values kConstructed{true, true, true, true, true, 1, 15, false, true, 0};

TEST(PimModelTest, LoadsFromSettingsAndFromADocumentAsOneTable) {
  // Only the exact text 'true' switches a flag on: notes carries 'TRUE' and is expected false in
  // both columns, just like contacts with 'false'.
  const std::string full =
      "<pim paused='true' check-interval='30' idle-mode='true' idle-trigger='7' recurring-events='true' "
      "recurring-cutoff='12'><calendar enabled='true'/><contacts enabled='false'/><notes enabled='TRUE'/>"
      "<tasks enabled='true'/></pim>";
  const struct {
    const char* name;
    std::string pim;  // empty: no "pim" element
    Values settings;  // what load() gives
    Values document;  // what loadFromDocument() gives
  } cases[] = {
      {"full", full, {true, false, false, true, true, 7, 30, true, true, 12},
       {true, false, false, true, true, 7, 30, true, true, 12}},
      // Settings fill in their defaults; a document ends its read at the
      // first absent value and keeps the constructor's.
      {"bare", "<pim><calendar/><contacts/><notes/><tasks/></pim>",
       {false, false, false, false, false, 1, 10, false, false, 0}, kConstructed},
      {"flags only as 'true'", "<pim paused='True' idle-mode='yes'/>",
       {false, false, false, false, false, 1, 10, false, false, 0},
       {true, true, true, true, false, 1, 15, false, true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setPim(c.pim);
    Model fromSettings;
    fromSettings.load(userSettings());
    EXPECT_EQ(valuesOf(fromSettings), c.settings);

    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    ASSERT_EQ(document->loadXML("<configuration>" + c.pim + "</configuration>"), VARIANT_TRUE);
    Model fromDocument;
    fromDocument.loadFromDocument(document);
    EXPECT_EQ(valuesOf(fromDocument), c.document);
  }
  // A document without "/*/pim" gains it with its four kinds.
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  ASSERT_EQ(document->loadXML("<configuration/>"), VARIANT_TRUE);
  Model model;
  model.loadFromDocument(document);
  EXPECT_EQ(valuesOf(model), kConstructed);
  // Loading changes the caller's document itself, and the added kinds carry no attributes, so the
  // constructed values are not written out by a mere load.
  EXPECT_EQ(document->get_xml(),
            "<configuration><pim><calendar/><contacts/><notes/><tasks/></pim></configuration>");
  // Saved into the document, the values read back.
  model.setCalendarEnabled(false);
  model.setCheckInterval(45);
  // save() takes no target: it writes to the document that loadFromDocument() was given, so the
  // load has to come first. Calendar and the interval of 45 are changed because they differ from
  // the constructor's values; the others would look the same even if they were never read back.
  model.save();
  Model again;
  again.loadFromDocument(document);
  EXPECT_EQ(valuesOf(again), (Values{false, true, true, true, true, 1, 45, false, true, 0}));
}

// An absent check-interval becomes 10, but one that is present and not numeric is no reason to
// fall back: load() throws.
TEST(PimModelTest, ANumberThatIsNoNumberIsAnErrorInSettings) {
  setPim("<pim check-interval='soon'/>");
  Model model;
  EXPECT_THROW(model.load(userSettings()), _com_error);
}

// Asks the catalog through a utility of its own, so the result is what the indexing side holds and
// not what the model believes.
std::vector<std::string> pimScopes() {
  std::vector<std::string> out;
  CCIUtility utility;
  for (const CCatalogScope& s : utility.getScopes("PimModelPim")) out.push_back(s.path);
  return out;
}

TEST(PimModelTest, TheKindsMoveTheScopeAndTheStubs) {
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  if (!utility.catalogExists("PimModelPim")) utility.createCatalog("PimModelPim", root() + "/pimcatalog");
  BSTR value;
  ASSERT_EQ(userSettings()->getApplicationDataPath(&value), S_OK);
  const std::string pimFolder = _bstr_t(value).str() + "/pim";
  // One stub lies in the folder and one in a subfolder, so the last step can show that emptying
  // reaches below the top level.
  fs::create_directories(pimFolder + "/contacts");
  bustest::writeFile(pimFolder + "/a.qzp", "stub");
  bustest::writeFile(pimFolder + "/contacts/b.qzp", "stub");

  setPim("<pim><calendar enabled='false'/><contacts enabled='false'/><notes enabled='false'/>"
         "<tasks enabled='false'/></pim>");
  Model model;
  // Loading with all four kinds off sets the starting point; notes alone then makes the step from
  // no kind to one, which is what adds the scope.
  model.load(userSettings());
  model.setNotesEnabled(true);
  EXPECT_TRUE(model.save());
  EXPECT_EQ(pimScopes(), std::vector<std::string>{pimFolder});
  EXPECT_NE(setting(systemSettings(), "/*/CIS/catalogs/catalog[@catalog-type='pim']/scopes").find(pimFolder),
            std::string::npos);
  EXPECT_EQ(setting(userSettings(), "/*/pim/notes/@enabled"), "true");
  // The text set above had no check-interval. save() writes the 10 that load() filled in, so a
  // default becomes a stored value.
  EXPECT_EQ(setting(userSettings(), "/*/pim/@check-interval"), "10");
  EXPECT_TRUE(fs::exists(pimFolder + "/a.qzp"));

  // Unchanged kinds touch neither the catalog nor the folder.
  utility.removeScope("PimModelPim", CCatalogScope(pimFolder, false));
  // The scope was taken out behind the model's back. If save() or applyPimScope() acted without a
  // change of kinds, the folder would show up in pimScopes() again.
  EXPECT_TRUE(model.save());
  EXPECT_TRUE(pimScopes().empty());
  model.applyPimScope();
  EXPECT_TRUE(pimScopes().empty());

  // All four off: the scope goes and the folder is emptied, but kept.
  model.setNotesEnabled(false);
  // The scope is already gone from the catalog here, and save() still reports success.
  EXPECT_TRUE(model.save());
  EXPECT_TRUE(pimScopes().empty());
  EXPECT_EQ(setting(systemSettings(), "/*/CIS/catalogs/catalog[@catalog-type='pim']/scopes").find(pimFolder),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(pimFolder));
  EXPECT_FALSE(fs::exists(pimFolder + "/a.qzp"));
  EXPECT_FALSE(fs::exists(pimFolder + "/contacts"));
}

TEST(PimModelTest, ClientsComeFromTheRegisteredKeys) {
  // Must run while no client is registered, so it comes before the key is created.
  EXPECT_FALSE(Model().hasPimClient());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Calendar\\Microsoft Outlook", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  Model model;
  // One kind is enough: the client is found under Calendar while the list for contacts stays
  // empty. The name listed is that of the subkey.
  EXPECT_TRUE(model.hasPimClient());
  EXPECT_EQ(model.calendarClients(), std::vector<std::string>{"Microsoft Outlook"});
  EXPECT_TRUE(model.contactsClients().empty());
  // Closing the handle left the key in the registry. Without this deletion the first expectation
  // would fail when the test is repeated in the same session.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Calendar\\Microsoft Outlook");
}

}  // namespace
