// The document type manager's choices per extension, on the session's own
// registry.
#include "filters/doctypemanager.h"
#include "filters/registration.h"
#include "filters/regutil.h"
#include "filters_env.h"

#include "platform/com/testing/bustest.h"
#include "platform/win/folders.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using namespace qorfilters;
using bustest::classesValue;

// Gives each test a manager object and helpers that write and read the machine's registry
// directly, so that what the manager stores is checked without going through the manager.
class DocTypeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filterstest::root();
    ASSERT_EQ(CComObject<CDocTypeManager>::CreateInstance(&object_), S_OK);
    // CreateInstance returns an object with no reference counted yet. This assignment takes the
    // first one, so the object lives as long as manager_ and object_ must not be used beyond that.
    manager_ = object_;
  }

  // A null name stands for the key's default value. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  static void setMachine(const std::string& key, const char* name, const std::string& value) {
    ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, key, name, value), ERROR_SUCCESS);
  }

  // The extension is given with its dot. Missing entries come back as "<no key>" or "<no value>",
  // which the tests compare against, so an empty value can be told from an absent one.
  static std::string handlerValue(const std::string& ext, const char* name) {
    return classesValue(ext + "\\PersistentHandler", name);
  }

  CComObject<CDocTypeManager>* object_ = nullptr;
  CComPtr<ILumoraDocTypeManager> manager_;
};

TEST_F(DocTypeManagerTest, SetFilterKeepsTheFirstReplacedHandlerAndRestoreDefaultsPutsItBack) {
  // Written in lower case and expected in upper case below, so the comparisons also cover that
  // change of form.
  setMachine("SOFTWARE\\Classes\\.txt\\PersistentHandler", nullptr, "{aaaa0000-0000-0000-0000-00000000000a}");
  // SetFilter accepts the extension without its dot and still writes to ".txt"; GetFilter, further
  // down, does not add one.
  ASSERT_EQ(manager_->SetFilter("txt", "{G1}"), S_OK);
  EXPECT_EQ(handlerValue(".txt", nullptr), "{G1}");
  EXPECT_EQ(handlerValue(".txt", "QORLumoraSavedExtensionKey"), "{AAAA0000-0000-0000-0000-00000000000A}");
  EXPECT_EQ(handlerValue(".txt", "QORLumoraNewExtensionKey"), "{G1}");

  ASSERT_EQ(manager_->SetFilter(".txt", "{G2}"), S_OK);
  EXPECT_EQ(handlerValue(".txt", nullptr), "{G2}");
  // Still the handler from before the first SetFilter. Had the second call saved {G1} here,
  // RestoreDefaults would bring back a replaced filter and not the original.
  EXPECT_EQ(handlerValue(".txt", "QORLumoraSavedExtensionKey"), "{AAAA0000-0000-0000-0000-00000000000A}");
  EXPECT_EQ(handlerValue(".txt", "QORLumoraNewExtensionKey"), "{G2}");

  BSTR guid;
  EXPECT_EQ(manager_->GetFilter(".txt", &guid), S_OK);
  EXPECT_EQ(guid, "{G2}");
  // Without the dot it is another key.
  EXPECT_EQ(manager_->GetFilter("txt", &guid), E_FAIL);

  ASSERT_EQ(manager_->RestoreDefaults(), S_OK);
  EXPECT_EQ(handlerValue(".txt", nullptr), "{AAAA0000-0000-0000-0000-00000000000A}");
  // Both bookkeeping values go with the restore, so none of the replaced state is left beside the
  // handler.
  EXPECT_EQ(handlerValue(".txt", "QORLumoraSavedExtensionKey"), "<no value>");
  EXPECT_EQ(handlerValue(".txt", "QORLumoraNewExtensionKey"), "<no value>");
}

TEST_F(DocTypeManagerTest, AHandlerKeyThatSetFilterCreatedGoesWithRestoreDefaults) {
  ASSERT_EQ(manager_->SetFilter(".new", "{G3}"), S_OK);
  EXPECT_EQ(handlerValue(".new", nullptr), "{G3}");
  // Present but empty. This marks a key that did not exist before, and as there was no earlier
  // handler to keep, the saved value is the new one. RestoreDefaults then removes the key and does
  // not write {G3} back.
  EXPECT_EQ(handlerValue(".new", "QORLumoraTempPH"), "");
  EXPECT_EQ(handlerValue(".new", "QORLumoraSavedExtensionKey"), "{G3}");
  ASSERT_EQ(manager_->RestoreDefaults(), S_OK);
  EXPECT_EQ(handlerValue(".new", nullptr), "<no key>");
}

// While it lives, the machine hive refuses to write a default value holding
// `text` (a trigger in the hive's own file).
struct RefusedWrite {
  // The text is pasted into the SQL, so it must not hold a single quote. EXPECT is used because
  // ASSERT returns from the function, which a constructor does not allow.
  explicit RefusedWrite(const std::string& text) {
    const std::string file = folders::registry() + "/machine.db";
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
    // Waits up to ten seconds for a lock held by another connection to the hive, where SQLite
    // would otherwise give up at once.
    sqlite3_busy_timeout(db, 10000);
    for (const char* when : {"INSERT", "UPDATE"}) {
      // A trigger is stored in the database file, so it also stops writes made through other
      // connections, such as the manager's. It looks only at rows with an empty name, which hold
      // default values: the saved value contains the same text but can still be written.
      const std::string sql = std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                              " ON vals WHEN NEW.name = '' AND instr(NEW.data, CAST('" + text +
                              "' AS BLOB)) > 0 BEGIN SELECT RAISE(ABORT, 'refused'); END";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
  }
  ~RefusedWrite() {
    // The triggers would outlive this connection, and later writes of that text would go on
    // failing. IF EXISTS covers the case that one was never created.
    sqlite3_exec(db, "DROP TRIGGER IF EXISTS refuse_INSERT; DROP TRIGGER IF EXISTS refuse_UPDATE", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
};

TEST_F(DocTypeManagerTest, AKeptHandlerThatCannotBeWrittenBackIsKeptForTheNextRestore) {
  setMachine("SOFTWARE\\Classes\\.kept\\PersistentHandler", nullptr, "{bbbb0000-0000-0000-0000-00000000000b}");
  ASSERT_EQ(manager_->SetFilter(".kept", "{G4}"), S_OK);
  ASSERT_EQ(handlerValue(".kept", nullptr), "{G4}");
  {
    RefusedWrite refused("{BBBB0000");
    // The failed restore must leave the current handler and both bookkeeping values as they were,
    // since they are all the next attempt has to work from. The block ends before that attempt so
    // that the triggers are gone by then.
    EXPECT_NE(manager_->RestoreDefaults(), S_OK);
    EXPECT_EQ(handlerValue(".kept", nullptr), "{G4}");
    EXPECT_EQ(handlerValue(".kept", "QORLumoraSavedExtensionKey"), "{BBBB0000-0000-0000-0000-00000000000B}");
    EXPECT_EQ(handlerValue(".kept", "QORLumoraNewExtensionKey"), "{G4}");
  }
  ASSERT_EQ(manager_->RestoreDefaults(), S_OK);
  EXPECT_EQ(handlerValue(".kept", nullptr), "{BBBB0000-0000-0000-0000-00000000000B}");
  EXPECT_EQ(handlerValue(".kept", "QORLumoraSavedExtensionKey"), "<no value>");
}

TEST_F(DocTypeManagerTest, ThumbnailersDefaultToTheInternalOne) {
  BSTR name;
  setMachine("SOFTWARE\\Classes\\.pic", nullptr, "Picture");
  ASSERT_EQ(manager_->GetThumbnailer(".pic", &name), S_OK);
  EXPECT_EQ(name, "Internal Thumbnailer");
  ASSERT_EQ(manager_->SetThumbnailer(".pic", "Renderer"), S_OK);
  ASSERT_EQ(manager_->GetThumbnailer(".pic", &name), S_OK);
  EXPECT_EQ(name, "Renderer");
  ASSERT_EQ(manager_->SetThumbnailer(".pic", "Internal Thumbnailer"), S_OK);
  // Choosing the internal thumbnailer removes the key and does not store the name. GetThumbnailer
  // answers with the same name when the key is absent, so the default has a single form in the
  // registry.
  EXPECT_EQ(classesValue(".pic\\QORThumbnail", nullptr), "<no key>");
  ASSERT_EQ(manager_->GetThumbnailer(".pic", &name), S_OK);
  EXPECT_EQ(name, "Internal Thumbnailer");
}

TEST_F(DocTypeManagerTest, SimpleAndXmlFiltersAreSetPerExtensionAndListed) {
  BSTR text;
  EXPECT_EQ(manager_->GetISimpleFilterGuid(".abc", &text), E_FAIL);
  ASSERT_EQ(manager_->SetISimpleFilter(".abc", "{32E04D14-5E47-11D7-B40F-00D009EF4932}"), S_OK);
  ASSERT_EQ(manager_->GetISimpleFilterGuid(".abc", &text), S_OK);
  EXPECT_EQ(text, "{32E04D14-5E47-11D7-B40F-00D009EF4932}");

  EXPECT_EQ(manager_->GetXMLFilterName(".conv", &text), E_FAIL);
  ASSERT_EQ(manager_->SetXMLFilter(".conv", "Converter"), S_OK);
  ASSERT_EQ(manager_->GetXMLFilterName(".conv", &text), S_OK);
  EXPECT_EQ(text, "Converter");

  // Without the XML filter list there is no list.
  EXPECT_EQ(manager_->EnumXmlFilters(&text), E_FAIL);
  setMachine(std::string(kXmlFiltersKey) + "\\Converter", nullptr, "A converter");
  setMachine(std::string(kXmlFiltersKey) + "\\Converter", "command", "/usr/bin/conv %1");
  // Has a description but no command, so it must not appear in the list expected below.
  setMachine(std::string(kXmlFiltersKey) + "\\Broken", nullptr, "No command");
  setMachine(std::string(kSimpleFiltersKey) + "\\{32E04D14-5E47-11D7-B40F-00D009EF4932}", nullptr,
             "Null plug-in");
  ASSERT_EQ(manager_->EnumXmlFilters(&text), S_OK);
  EXPECT_EQ(text,
            "<enum-xml-filters-ret><filters><filter type=\"XMLFilter\" name=\"Converter\" "
            "command=\"/usr/bin/conv %1\">A converter</filter></filters></enum-xml-filters-ret>");
  ASSERT_EQ(manager_->EnumSimpleFilters(&text), S_OK);
  EXPECT_EQ(text,
            "<enum-simple-filters-ret><filters><filter guid=\"{32E04D14-5E47-11D7-B40F-00D009EF4932}\" "
            "type=\"ISimpleFilter\">Null plug-in</filter></filters></enum-simple-filters-ret>");

  // filter-code counts straight through the three kinds.
  setMachine("SOFTWARE\\Classes\\CLSID\\{11111111-0000-0000-0000-000000000001}\\" + addinSubkey(),
             nullptr, "{22222222-0000-0000-0000-000000000002}");
  ASSERT_EQ(manager_->EnumFilters(&text), S_OK);
  auto doc = MSXML2::createDOMDocument(true);
  ASSERT_EQ(doc->loadXML(text), VARIANT_TRUE);
  auto filters = doc->selectNodes("/enum-filters-ret/filters/filter");
  ASSERT_EQ(filters->get_length(), 3);
  const char* types[] = {"IFilter", "ISimpleFilter", "XMLFilter"};
  for (long i = 0; i < 3; ++i) {
    MSXML2::IXMLDOMElementPtr f = filters->get_item(i);
    // The code runs on across the kinds and does not restart at each: IFilter 0, ISimpleFilter 1,
    // XMLFilter 2. With one entry of each kind, position and code are the same.
    EXPECT_EQ(std::string(f->getAttribute("filter-code")), std::to_string(i));
    EXPECT_EQ(std::string(f->getAttribute("type")), types[i]);
  }
}

TEST_F(DocTypeManagerTest, AnExtensionThatNamesAnotherKeyIsRefused) {
  // Each would write a value of another key: the handler of ".txt", the
  // classes root, a class of its own.
  const std::string cases[] = {"", ".", ".txt\\PersistentHandler", "..\\CLSID", "\\", std::string(".a\0b", 4)};
  for (const std::string& extension : cases) {
    const _bstr_t text(extension);
    EXPECT_EQ(manager_->SetFilter(text, "{G9}"), E_INVALIDARG) << extension;
    EXPECT_EQ(manager_->SetISimpleFilter(text, "{G9}"), E_INVALIDARG) << extension;
    EXPECT_EQ(manager_->SetXMLFilter(text, "Converter"), E_INVALIDARG) << extension;
    EXPECT_EQ(manager_->SetThumbnailer(text, "Renderer"), E_INVALIDARG) << extension;
  }
  // The error code alone would not show that nothing was written, so the keys these extensions
  // would have led to are checked too. The first case, for instance, would have put a second
  // PersistentHandler below the handler key of ".txt".
  EXPECT_EQ(classesValue(".txt\\PersistentHandler\\PersistentHandler", nullptr), "<no key>");
  EXPECT_EQ(classesValue("PersistentHandler", nullptr), "<no key>");
  EXPECT_EQ(classesValue("QORThumbnail", nullptr), "<no key>");
  EXPECT_EQ(reg::readString(HKEY_LOCAL_MACHINE, std::string(kSimpleAdapterKey), nullptr).value_or("<none>"), "<none>");
  EXPECT_EQ(reg::readString(HKEY_LOCAL_MACHINE, std::string(kXmlProxyFilterKey), nullptr).value_or("<none>"), "<none>");
  // An ordinary extension still is one, with or without its dot.
  EXPECT_TRUE(isExtensionName(".abc"));
  EXPECT_TRUE(isExtensionName("abc"));
  // A dot inside the name is allowed; the refused cases above are the empty names and those with a
  // backslash or a zero character.
  EXPECT_TRUE(isExtensionName(".tar.gz"));
}

TEST_F(DocTypeManagerTest, ExtensionsAreListedWithoutMailStubsAndNullHandlers) {
  setMachine("SOFTWARE\\Classes\\.qzm\\PersistentHandler", nullptr, "{8AED2655-017E-11D7-B3E2-00D009EF4932}");
  // The word "null" in place of a class id counts as no handler, so this extension is left out, as
  // is the one above it.
  setMachine("SOFTWARE\\Classes\\.none\\PersistentHandler", nullptr, "null");
  setMachine("SOFTWARE\\Classes\\.txt\\PersistentHandler", nullptr, "{aaaa0000-0000-0000-0000-00000000000a}");
  BSTR text;
  ASSERT_EQ(manager_->EnumExtensions(&text), S_OK);
  // The whole text is compared, so the registry must hold no other extension with a handler when
  // this test runs; one left by another test would make it fail.
  EXPECT_EQ(text,
            "<inventory-extensions-ret><extensions><extension name=\".txt\" "
            "persistent-handler=\"{AAAA0000-0000-0000-0000-00000000000A}\"/></extensions>"
            "</inventory-extensions-ret>");
}

}  // namespace
