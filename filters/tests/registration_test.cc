// Registering the filter library: the proxy filter in front of every
// persistent handler, queued extension changes, "DLLsToRegister", and
// unregistration putting everything back. Each test runs in its own
// session (its own registry), registering the built library with qorregsvr.
#include "filters/registration.h"
#include "runtime/files.h"
#include "filters_env.h"

#include "platform/com/testing/bustest.h"
#include "platform/index/common.h"
#include "platform/index/config.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

namespace {

using namespace filterstest;
using bustest::classesValue;

// The class id that has to appear wherever a handler named its own filter before.
constexpr const char kProxy[] = "{A71A5A80-E4CA-46C0-9183-0CBC48108EA7}";
// The key below a persistent handler's class whose default value names the filter; the last GUID
// is the interface id of IFilter. Appended to "CLSID\" and a handler id, it gives the place the
// proxy takes over.
constexpr const char kAddin[] = "\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}";
constexpr const char kForeignHandler[] = "{11111111-2222-3333-4444-555555555555}";
constexpr const char kForeignFilter[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
// The library's own handler and filter for ".xml". They show that the proxy also goes in front of
// filters that come from the same library, and the handler doubles as the one queued for ".bar".
constexpr const char kXmlHandler[] = "{32E04D18-5E47-11D7-B40F-00D009EF4932}";
constexpr const char kXmlFilter[] = "{32E04D16-5E47-11D7-B40F-00D009EF4932}";

// Creates the key if it is missing and writes one string; a null name writes the key's default
// value. A failed ASSERT leaves only this helper, so the calling test would go on to its own
// checks.
void setClasses(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value includes the terminating null, hence the extra byte.
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD(value.size() + 1));
  RegCloseKey(k);
}

// Builds the REG_MULTI_SZ layout by hand: each entry ends with a null and one more null closes the
// list. The entries "a" and "b" become a, null, b, null, null, which is 5 bytes; an empty list is
// a single null.
void setDllsToRegister(const std::vector<std::string>& entries) {
  std::string value;
  for (const std::string& e : entries) value += e + '\0';
  value += '\0';
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The closing nulls are already part of the string, so its size is passed without adding one.
  RegSetValueExW(k, "DLLsToRegister", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                 DWORD(value.size()));
  RegCloseKey(k);
}

// A foreign product's filter for ".foo", the executables' handler, an
// extension without a handler, and a handler change queued for ".bar".
void writeMachine() {
  setClasses(std::string("CLSID\\") + kForeignHandler, nullptr, "Foreign Persistent Handler");
  // The handler's filter entry, which registration replaces and unregistration has to bring back.
  setClasses(std::string("CLSID\\") + kForeignHandler + kAddin, nullptr, kForeignFilter);
  setClasses(".foo\\PersistentHandler", nullptr, kForeignHandler);
  // The handler set here for ".exe" is the one that ".zot", which has none, is expected to
  // receive.
  setClasses(".exe\\PersistentHandler", nullptr, "{22222222-0000-0000-0000-000000000000}");
  setClasses(".zot", nullptr, "Zot.Document");
  setClasses(".bar\\PersistentHandler", nullptr, kForeignHandler);
  // The queued handler sits as a named value on the same key as the current one, so both exist
  // side by side until registration applies the change.
  setClasses(".bar\\PersistentHandler", "QORLumoraNewExtensionKey", kXmlHandler);
}

// Joins the registered filters, the extension inventory, the library list and two fixed-up
// handlers into one string, so a single comparison shows whether a run changed any of them. The
// list's order counts too.
std::string snapshot() {
  std::string dlls;
  for (const std::string& e : ci::config::dllsToRegister()) dlls += e + "|";
  return qorfilters::buildRegisteredFilters() + qorfilters::buildExtensionInventory() + dlls +
         classesValue(".zot\\PersistentHandler", nullptr) +
         classesValue(".qzpd\\PersistentHandler", nullptr);
}

// The first run is checked in detail, then the whole state is compared with that after a second
// run. Running again has to be harmless because registration is repeated on a machine that is
// already set up.
TEST(RegistrationTest, TheProxyStandsInFrontOfEveryHandlerAndASecondRunChangesNothing) {
  startSettingsService("Unused");
  writeMachine();
  const std::string library = LUMORA_FILTERS_LIBRARY;
  // The library stands in the middle and the PDF filter behind it, so the final order can only
  // come from moving both to the end.
  setDllsToRegister({"/opt/Other/Other1.so", library, "/opt/PDF/PdfFilt.so", "/usr/lib/Last.so"});
  ASSERT_TRUE(registerFilters());

  // A foreign handler and the library's own handlers alike.
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin, nullptr), kProxy);
  // The filter that was displaced is kept next to the default value; unregistration reads its way
  // back from here.
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin,
                         "QORLumoraSavedFilterKey"),
            kForeignFilter);
  // The extension still points to its own handler. The proxy is put in one level lower, at the
  // handler's filter entry.
  EXPECT_EQ(classesValue(".xml\\PersistentHandler", nullptr), kXmlHandler);
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kXmlHandler + kAddin, nullptr), kProxy);
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kXmlHandler + kAddin, "QORLumoraSavedFilterKey"),
            kXmlFilter);
  // The proxy's own class is registered for the library.
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kProxy + "\\InprocServer32", nullptr), library);
  EXPECT_EQ(classesValue("QorFilters.LumoraCISProxyFilter.1\\CLSID", nullptr), kProxy);
  EXPECT_EQ(classesValue("QORFilters.DocTypeManager\\CurVer", nullptr), "QORFilters.DocTypeManager.1");

  // The fix-ups and the queued change.
  EXPECT_EQ(classesValue(".zot\\PersistentHandler", nullptr), "{22222222-0000-0000-0000-000000000000}");
  // The library's own extension gets a handler although writeMachine never mentioned it.
  EXPECT_EQ(classesValue(".qzpd\\PersistentHandler", nullptr), "{eec97550-47a9-11cf-b952-00aa0051fe20}");
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", nullptr), kXmlHandler);
  // Applying the queued change keeps the handler it replaced under its own value name, apart from
  // the saved filter.
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", "QORLumoraSavedExtensionKey"), kForeignHandler);

  // Other entries keep their place and their spelling; the PDF filter's
  // comes just before this library, which is last.
  EXPECT_EQ(ci::config::dllsToRegister(),
            (std::vector<std::string>{"/opt/Other/Other1.so", "/usr/lib/Last.so",
                                      "/opt/PDF/PdfFilt.so", library}));

  // Taken after the first run, so it already contains the proxy entries and the reordered list.
  const std::string before = snapshot();
  ASSERT_TRUE(registerFilters());
  EXPECT_EQ(snapshot(), before);
  // A second run finds the proxy as the current filter. If it saved that, the proxy would stand as
  // its own original and the foreign filter's id would be lost.
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin,
                         "QORLumoraSavedFilterKey"),
            kForeignFilter);
}

TEST(RegistrationTest, AHandlerInstalledLaterIsProxiedAtTheNextRun) {
  startSettingsService("Unused");
  ASSERT_TRUE(registerFilters());
  const std::string later = "{33333333-0000-0000-0000-000000000003}";
  // This handler appears after the first run, so only a fresh walk over the handlers at the second
  // run can find it.
  setClasses("CLSID\\" + later + kAddin, nullptr, "{44444444-0000-0000-0000-000000000004}");
  ASSERT_TRUE(registerFilters());
  EXPECT_EQ(classesValue("CLSID\\" + later + kAddin, nullptr), kProxy);
  EXPECT_EQ(classesValue("CLSID\\" + later + kAddin, "QORLumoraSavedFilterKey"),
            "{44444444-0000-0000-0000-000000000004}");
}

TEST(RegistrationTest, UnregistrationRestoresTheSavedHandlers) {
  startSettingsService("Unused");
  writeMachine();
  const std::string library = LUMORA_FILTERS_LIBRARY;
  setDllsToRegister({"/opt/Other/Other1.so"});
  ASSERT_TRUE(registerFilters());
  // Makes sure the proxy really was in place; otherwise the restore below would pass without
  // having done anything.
  ASSERT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin, nullptr), kProxy);

  // With true as its first argument the helper unregisters.
  ASSERT_TRUE(registerFilters(true));
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin, nullptr), kForeignFilter);
  // "<no value>" means that the key exists without this value: the saved filter is removed once it
  // is back in place. "<no key>" further down means that the key itself is gone.
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin,
                         "QORLumoraSavedFilterKey"),
            "<no value>");
  EXPECT_EQ(classesValue(".foo\\PersistentHandler", nullptr), kForeignHandler);
  // The default goes back to the saved handler and the queued value is deleted, so a later
  // registration would not apply it again. The saved value itself stays on the key.
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", nullptr), kForeignHandler);
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", "QORLumoraNewExtensionKey"), "<no value>");
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", "QORLumoraSavedExtensionKey"), kForeignHandler);
  // The library's own classes and handlers are gone.
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kProxy, nullptr), "<no key>");
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kXmlHandler, nullptr), "<no key>");
  EXPECT_EQ(classesValue(".xml\\PersistentHandler", nullptr), "<no key>");
  // Only the library's own entry leaves the list; the other product's entry is untouched.
  EXPECT_EQ(ci::config::dllsToRegister(), std::vector<std::string>{"/opt/Other/Other1.so"});
  // Zip archives go to the null handler with the archive filter.
  EXPECT_EQ(classesValue(".zip\\PersistentHandler", nullptr), "{098f2470-bae0-11cd-b579-08002b30bfeb}");
}

// A queued handler that is already the default (the document type manager
// applies its choice at once; every start of the index registers the library
// again) keeps the handler it replaced, so unregistration and the
// manager's restore still bring that one back.
TEST(RegistrationTest, ARunAfterTheQueuedHandlerWasAppliedKeepsTheHandlerItReplaced) {
  startSettingsService("Unused");
  writeMachine();
  setDllsToRegister({});
  // The first run moves ".bar" from the foreign handler to the XML one. From the second run on,
  // the default already equals the queued handler, and saving it again would overwrite the foreign
  // id with the XML id.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(registerFilters());
    EXPECT_EQ(classesValue(".bar\\PersistentHandler", nullptr), kXmlHandler);
    EXPECT_EQ(classesValue(".bar\\PersistentHandler", "QORLumoraSavedExtensionKey"), kForeignHandler);
  }
  // Three runs must be undone by one unregistration, straight back to the handler from before the
  // first.
  ASSERT_TRUE(registerFilters(true));
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", nullptr), kForeignHandler);
}

TEST(RegistrationTest, BeforeTheSystemIsConfiguredOnlyTheClassesAndTheListAreWritten) {
  startSettingsService("Unused");
  writeMachine();
  setDllsToRegister({"/opt/Other/Other1.so"});
  // The second argument says that the system is not configured yet. The three checks that follow
  // show what is put off: the proxy in front of foreign handlers, the proxy in front of the
  // library's own, and the queued change.
  ASSERT_TRUE(registerFilters(false, false));
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kForeignHandler + kAddin, nullptr), kForeignFilter);
  EXPECT_EQ(classesValue(std::string("CLSID\\") + kXmlHandler + kAddin, nullptr), kXmlFilter);
  EXPECT_EQ(classesValue(".bar\\PersistentHandler", nullptr), kForeignHandler);
  // The library is already listed, so it is known before the remaining steps have been done.
  EXPECT_EQ(ci::config::dllsToRegister(),
            (std::vector<std::string>{"/opt/Other/Other1.so", LUMORA_FILTERS_LIBRARY}));
}

// The classes whose dispatch interface has no members of its own still
// answer it: a host that asks by the class's default interface finds it.
TEST(RegistrationTest, EachFilterAnswersItsOwnDispatchInterface) {
  startSettingsService("Unused");
  ASSERT_TRUE(registerFilters());
  const struct {
    const char* progId;
    const IID* iid;
  } rows[] = {{"QorFilters.Mp3Filter", &IID_IMp3Filter},       {"QorFilters.OggVorbisFilter", &IID_IOggVorbisFilter},
              {"QorFilters.URLFilter", &IID_IURLFilter},       {"QorFilters.QzsFilter", &IID_IQzsFilter},
              {"QorFilters.ArchiveFilter", &IID_IArchiveFilter}, {"QorFilters.QzarcFilter", &IID_IQzarcFilter}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.progId);
    CComPtr<IUnknown> filter;
    // Creating the object by its ProgID takes the path of a real host, through the registry and
    // the built library.
    ASSERT_EQ(filter.CoCreateInstance(row.progId, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<IDispatch> own, plain;
    // Each successful query returns a counted reference, written straight into the smart pointer,
    // which releases it at the end of the round.
    EXPECT_EQ(filter->QueryInterface(*row.iid, reinterpret_cast<void**>(&own.p)), S_OK);
    EXPECT_EQ(filter->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&plain.p)), S_OK);
    CComPtr<IFilter> asFilter;
    EXPECT_EQ(filter->QueryInterface(IID_IFilter, reinterpret_cast<void**>(&asFilter.p)), S_OK);
  }
}

// Works on the list alone, without registering anything. An entry belongs to the library if its
// file name matches exactly, whatever its folder.
TEST(RegistrationTest, OnlyTheLibrarysOwnEntryIsItsOwn) {
  filterstest::root();
  const std::string library = LUMORA_FILTERS_LIBRARY;
  const std::string name = library.substr(library.rfind('/') + 1);
  // Near misses that must survive: the name with a suffix, with a prefix, and in lower case.
  const std::vector<std::string> others = {"/opt/Old/" + name + ".orig", "/opt/Other/my" + name,
                                           "/opt/Case/" + toLowerAscii(name)};
  std::vector<std::string> all = others;
  // The same file name in another folder counts as the library's own entry, so it has to go.
  all.push_back("/elsewhere/" + name);
  setDllsToRegister(all);
  // With false the own entry is removed and nothing is added, which leaves the three others in
  // their order.
  qorfilters::updateDllsToRegister(library, false);
  EXPECT_EQ(ci::config::dllsToRegister(), others);
  // With true the given path is added at the end.
  qorfilters::updateDllsToRegister(library, true);
  std::vector<std::string> registered = others;
  registered.push_back(library);
  EXPECT_EQ(ci::config::dllsToRegister(), registered);
}

}  // namespace
