// The catalog type table, the catalog settings accessor and enumerators over
// the installation settings served by the build tree's indexing service,
// catalog creation and the content index's registry settings.
#include "catalog/catalogaccessor.h"

#include "catalog_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Has no trailing backslash, since the registry helpers used here take the key and the value name
// apart.
const std::string kIndexKey = "System\\CurrentControlSet\\Control\\ContentIndex";
std::string catalogKey(const std::string& name) { return kIndexKey + "\\Catalogs\\" + name; }

std::string catalogElement(const std::string& type, const std::string& name,
                           const std::string& more = "") {
  return "<catalog catalog-type='" + type + "' catalog-name='" + name + "' " + more +
         "><scopes/></catalog>";
}

// ---------------------------------------------------------------- the table

TEST(CatalogTypeTable, RowsAndLookups) {
  // The expected table is spelled out again, so a change to a row must be made in both places.
  // Only the net row has a longType that differs from its type, and only archive is neither
  // standard nor reindexable.
  const struct {
    int32_t id;
    const char *type, *longType;
    bool standard, reindexable;
    const char *shortText, *longText;
  } rows[] = {
      {1, "local", "local", true, true, "My Files", "My Files (documents on this PC)"},
      {2, "net", "network", true, true, "Network", "Network (documents on your network)"},
      {3, "email", "email", true, true, "Messages", "Messages (email and attachments)"},
      {4, "pim", "pim", true, true, "PIM", "PIM (events, tasks, contacts, and notes)"},
      {5, "feeds", "feeds", true, true, "RSS", "RSS (news feeds and blogs)"},
      {6, "archive", "archive", false, false, "Archives", "Archives (CD-ROM archives)"},
  };
  // A fatal check, because the loop indexes rows by the table's own size: a seventh entry would
  // read past the six rows.
  ASSERT_EQ(CatalogTypeTableSize, 6);
  for (int32_t i = 0; i < CatalogTypeTableSize; ++i) {
    const CatalogTypeEntry& e = CatalogTypeTable[i];
    EXPECT_EQ(e.id, rows[i].id);
    EXPECT_STREQ(e.type, rows[i].type);
    EXPECT_STREQ(e.longType, rows[i].longType);
    EXPECT_EQ(e.standard, rows[i].standard);
    EXPECT_EQ(e.reindexable, rows[i].reindexable);
    EXPECT_STREQ(e.shortDescription, rows[i].shortText);
    EXPECT_STREQ(e.longDescription, rows[i].longText);
    // Addresses are compared, not contents: the lookups must hand out the table's own entry.
    EXPECT_EQ(CCatalogAccessor::findCatalogTypeById(e.id), &e);
    EXPECT_EQ(CCatalogAccessor::findCatalogType(e.type), &e);
    EXPECT_EQ(CCatalogAccessor::getTypeId(e.type), e.id);
    EXPECT_EQ(CCatalogAccessor::getTypeName(e.id), e.type);
  }
  for (int32_t id : {0, 7, -1}) {
    EXPECT_EQ(CCatalogAccessor::findCatalogTypeById(id), nullptr) << id;
    EXPECT_EQ(CCatalogAccessor::getTypeName(id), "unknown") << id;
  }
  // The lookup by type is exact: case and a trailing blank matter, and "network" is a longType,
  // which is not searched. The answer 0 is no row's id.
  for (const char* text : {"Local", "", "unknown", "local ", "network"}) {
    EXPECT_EQ(CCatalogAccessor::findCatalogType(text), nullptr) << text;
    EXPECT_EQ(CCatalogAccessor::getTypeId(text), 0) << text;
  }
}

TEST(CatalogTypeTable, TheEnumerationOfTheServiceTypeLibrary) {
  // These numbers are not the ids of the table above: email is 2 here and 3 there, net is 4 here
  // and 2 there. Only local has the same number in both, so a value of one must not be used to
  // look up the other.
  const std::pair<tagCatalogType, int32_t> values[] = {
      {CATTYPE_ALL, 0},  {CATTYPE_LOCAL, 1}, {CATTYPE_EMAIL, 2}, {CATTYPE_FEEDS, 3},
      {CATTYPE_NET, 4},  {CATTYPE_PIM, 5},   {CATTYPE_UNKNOWN, 6},
  };
  for (const auto& [kind, value] : values) EXPECT_EQ(int32_t(kind), value);
  static_assert(sizeof(tagCatalogType) == 4);
}

// ---------------------------------------------------------------- settings

class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override { cattest::useSession(); }
};

TEST_F(AccessorTest, ReadsWithTheirDefaults) {
  // There are two local elements, so that the first must win; archive and pim differ in the
  // spelling of is-default; email has no element.
  cattest::setSystemXml(cattest::systemXml(
      "<catalogs>" +
      catalogElement("local", "LocalCat",
                     "catalog-location='/var/cat' config-create='true' short-description='Mine'") +
      catalogElement("local", "Second") + catalogElement("feeds", "FeedsCat") +
      catalogElement("archive", "ArchiveCat", "is-default='true'") +
      catalogElement("pim", "PimCat", "is-default='TRUE' long-description=''") + "</catalogs>"));
  // Absent attributes fall back: the location to "unknown", the descriptions to the texts of the
  // type table. An attribute that is there but empty stays empty, as the long description of pim
  // shows. Case counts in is-default: "TRUE" is expected to read as false.
  const struct {
    const char* kind;
    const char *type, *name, *location, *shortText, *longText;
    bool isDefault, configCreate, standard, reindexable;
  } cases[] = {
      {"local", "local", "LocalCat", "/var/cat", "Mine", "My Files (documents on this PC)", true,
       true, true, true},
      {"feeds", "feeds", "FeedsCat", "unknown", "RSS", "RSS (news feeds and blogs)", false, false,
       true, true},
      {"archive", "archive", "ArchiveCat", "unknown", "Archives", "Archives (CD-ROM archives)",
       true, false, false, false},
      {"pim", "pim", "PimCat", "unknown", "PIM", "", false, false, true, true},
      // No element of the kind: the type reads "unknown".
      {"email", "unknown", "unknown", "unknown", "unknown", "unknown", true, false, true, true},
  };
  for (const auto& c : cases) {
    CCatalogAccessor accessor(c.kind);
    EXPECT_EQ(accessor.getCatalogType(), c.type) << c.kind;
    EXPECT_EQ(accessor.getCatalogName(), c.name) << c.kind;
    EXPECT_EQ(accessor.getCatalogLocation(), c.location) << c.kind;
    EXPECT_EQ(accessor.getShortDescription(), c.shortText) << c.kind;
    EXPECT_EQ(accessor.getLongDescription(), c.longText) << c.kind;
    EXPECT_EQ(accessor.isDefault(), c.isDefault) << c.kind;
    EXPECT_EQ(accessor.isConfigCreate(), c.configCreate) << c.kind;
    EXPECT_EQ(accessor.isStandardCatalog(), c.standard) << c.kind;
    EXPECT_EQ(accessor.isReindexable(), c.reindexable) << c.kind;
    // A copy reads the same.
    CCatalogAccessor copy = accessor;
    EXPECT_EQ(copy.getCatalogName(), c.name);
    CCatalogAccessor assigned;
    assigned = accessor;
    EXPECT_EQ(assigned.getCatalogType(), c.type);
  }
  // Not reindexable: nothing is asked of the index (which has no such
  // catalog and would fail).
  EXPECT_NO_THROW(CCatalogAccessor("archive").reindex());
  // feeds may be reindexed, so the request does go to the index, which has no FeedsCat, and the
  // error reaches the caller.
  EXPECT_THROW(CCatalogAccessor("feeds").reindex(), _com_error);
}

TEST_F(AccessorTest, WritesGoToTheCatalogsElement) {
  cattest::setSystemXml(cattest::systemXml("<catalogs>" + catalogElement("net", "NetCat") +
                                           "</catalogs>"));
  CCatalogAccessor net("net");
  net.setDefault(false);
  net.setCatalogLocation("/srv/net");
  EXPECT_FALSE(net.isDefault());
  EXPECT_EQ(net.getCatalogLocation(), "/srv/net");
  // The setters are checked through the getters and again in the stored file, so a value that was
  // only remembered in the object would fail.
  const std::string file = cattest::systemXmlFile();
  EXPECT_NE(file.find("catalog-location=\"/srv/net\""), std::string::npos) << file;
  EXPECT_NE(file.find("is-default=\"false\""), std::string::npos) << file;
}

TEST_F(AccessorTest, OnlyTheTableTextsChooseACatalog) {
  const std::string before =
      cattest::systemXml("<catalogs>" + catalogElement("local", "LocalCat") + "</catalogs>");
  cattest::setSystemXml(before);
  const std::string saved = cattest::systemXmlFile();
  // The first and last texts would close a quoted XPath literal and change what it selects.
  // "unknown" is what the getters answer for a missing element, but it is no type of the table
  // either.
  for (const std::string type : {"local' or '1'='1", "Local", "unknown", "", "x']/../../*[1"}) {
    // EXPECT_THROW cannot look at the HRESULT, so the constructor is tried by hand; reaching
    // ADD_FAILURE means that the text was accepted.
    try {
      CCatalogAccessor accessor(type);
      ADD_FAILURE() << type;
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_INVALIDARG) << type;
    }
    EXPECT_THROW(CCatalogAccessor::getCatalogEntry(type), _com_error) << type;
    EXPECT_THROW(CCatalogAccessor::setCatalogEntry(type, "n", "/l", false, false, false),
                 _com_error)
        << type;
  }
  EXPECT_EQ(cattest::systemXmlFile(), saved);
}

TEST_F(AccessorTest, CatalogEntriesAreCreatedOnceAndUpdated) {
  cattest::setSystemXml(cattest::systemXml(""));
  EXPECT_EQ(CCatalogAccessor::getCatalogEntry("email"), "");
  // The three flags are pause, is-default and config-create in that order, as the entry read back
  // shows; the second email call passes each of them inverted.
  CCatalogAccessor::setCatalogEntry("email", "MailCat", "/srv/mail", false, true, true);
  EXPECT_EQ(CCatalogAccessor::getCatalogEntry("email"),
            "<catalog catalog-type=\"email\" catalog-name=\"MailCat\" "
            "catalog-location=\"/srv/mail\" pause=\"false\" is-default=\"true\" "
            "config-create=\"true\"><scopes/></catalog>");
  // An entry of another kind comes between, so the second email write must find its element by
  // type and not by position.
  CCatalogAccessor::setCatalogEntry("pim", "PimCat", "/srv/pim", true, false, false);
  CCatalogAccessor::setCatalogEntry("email", "Mail2", "/srv/mail2", true, false, false);
  EXPECT_EQ(CCatalogAccessor::getCatalogEntry("email"),
            "<catalog catalog-type=\"email\" catalog-name=\"Mail2\" "
            "catalog-location=\"/srv/mail2\" pause=\"true\" is-default=\"false\" "
            "config-create=\"false\"><scopes/></catalog>");
  CCatalogAccessor email("email");
  EXPECT_EQ(email.getCatalogName(), "Mail2");
  const std::string file = cattest::systemXmlFile();
  EXPECT_EQ(file.find("catalog-type=\"email\""), file.rfind("catalog-type=\"email\""));
}

// ---------------------------------------------------------------- enumerators

std::vector<std::string> enumerate(CCatalogEnumerator& enumerator) {
  // The enumerator is run to its end, which next reports by throwing CEOFException. One accessor
  // is filled again and again, so its answers are taken before the next call.
  std::vector<std::string> out;
  CCatalogAccessor accessor;
  try {
    // Ten rounds are more than the six kinds of the table, so an enumerator that does not end
    // fails the test instead of hanging it.
    for (int i = 0; i < 10; ++i) {
      enumerator.next(accessor);
      out.push_back(accessor.getCatalogType() + ":" + accessor.getCatalogName());
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
    return out;
  }
  ADD_FAILURE() << "no end";
  return out;
}

TEST_F(AccessorTest, EnumeratorsVisitConfiguredKindsInTableOrder) {
  // The order follows the table and not the settings: pim stands first in the text but comes after
  // local. The type "other" is in no row and is left out, and L2 is passed over, since a kind
  // gives one catalog.
  const struct {
    const char* what;
    std::string cis;
    std::vector<std::string> expected;
  } cases[] = {
      {"no section", "", {}},
      {"empty section", "<catalogs/>", {}},
      {"pim before local, a stray type, a second local",
       "<catalogs>" + catalogElement("pim", "P") + catalogElement("other", "O") +
           catalogElement("local", "L1") + catalogElement("local", "L2") +
           catalogElement("archive", "A") + "</catalogs>",
       {"local:L1", "pim:P", "archive:A"}},
  };
  for (const auto& c : cases) {
    cattest::setSystemXml(cattest::systemXml(c.cis));
    CCatalogEnumerator enumerator;
    EXPECT_EQ(enumerate(enumerator), c.expected) << c.what;
    enumerator.reset();
    // The section is read once: the kinds come from what was read.
    cattest::setSystemXml(cattest::systemXml(""));
    EXPECT_EQ(enumerate(enumerator).size(), c.expected.size()) << c.what << " after reset";
  }
}

TEST_F(AccessorTest, EnumeratedAccessorsAnswerFromTheSectionTheEnumeratorRead) {
  cattest::setSystemXml(cattest::systemXml(
      "<catalogs>" +
      catalogElement("net", "NetCat",
                     "catalog-location='/srv/net' is-default='false' config-create='true' "
                     "short-description='Shares' long-description=''") +
      catalogElement("feeds", "FeedsCat") + catalogElement("net", "Second") + "</catalogs>"));
  CCatalogEnumerator enumerator;
  CCatalogAccessor net, feeds;
  // net comes first by its id 2 and feeds second by its id 5. The second net element is not
  // visited, so it cannot take the place of feeds.
  enumerator.next(net);
  enumerator.next(feeds);
  // The settings change after the enumeration: its accessors still answer
  // what it read (absent attributes with the defaults of a settings read),
  // an accessor made directly answers the settings as they are now.
  cattest::setSystemXml(
      cattest::systemXml("<catalogs>" + catalogElement("net", "Renamed") + "</catalogs>"));
  const struct {
    const CCatalogAccessor* accessor;
    const char *type, *name, *location, *shortText, *longText;
    bool isDefault, configCreate;
  } cases[] = {
      {&net, "net", "NetCat", "/srv/net", "Shares", "", false, true},
      {&feeds, "feeds", "FeedsCat", "unknown", "RSS", "RSS (news feeds and blogs)", false, false},
  };
  for (const auto& c : cases) {
    // A copy answers the same.
    const CCatalogAccessor copy = *c.accessor;
    // The original and its copy go through the same checks; a copy of net that went back to the
    // settings would answer "Renamed" and fail.
    for (const CCatalogAccessor* accessor : {c.accessor, &copy}) {
      EXPECT_EQ(accessor->getCatalogType(), c.type);
      EXPECT_EQ(accessor->getCatalogName(), c.name) << c.type;
      EXPECT_EQ(accessor->getCatalogLocation(), c.location) << c.type;
      EXPECT_EQ(accessor->getShortDescription(), c.shortText) << c.type;
      EXPECT_EQ(accessor->getLongDescription(), c.longText) << c.type;
      EXPECT_EQ(accessor->isDefault(), c.isDefault) << c.type;
      EXPECT_EQ(accessor->isConfigCreate(), c.configCreate) << c.type;
    }
  }
  EXPECT_EQ(CCatalogAccessor("net").getCatalogName(), "Renamed");
  // Writes go to the settings and to what the accessor answers.
  net.setCatalogLocation("/srv/other");
  net.setDefault(true);
  EXPECT_EQ(net.getCatalogLocation(), "/srv/other");
  EXPECT_TRUE(net.isDefault());
  // Only what was written changes in the accessor: the name stays the one the enumerator read,
  // while the file keeps "Renamed".
  EXPECT_EQ(net.getCatalogName(), "NetCat");
  const std::string file = cattest::systemXmlFile();
  for (const char* text :
       {"catalog-name=\"Renamed\"", "catalog-location=\"/srv/other\"", "is-default=\"true\""})
    EXPECT_NE(file.find(text), std::string::npos) << text << "\n" << file;
}

TEST_F(AccessorTest, TheActiveEnumeratorSkipsCatalogsTheIndexLacks) {
  CCIUtility utility;
  // Returns at once when the indexer runs already, else polls about once a second, up to 30 times.
  // The rest of the test needs the indexer, hence the fatal check.
  ASSERT_TRUE(utility.startCI(30));
  utility.createCatalog("ActiveNet", cattest::newFolder("catalog"));
  utility.createCatalog("ActiveFeeds", cattest::newFolder("catalog"));
  // Four kinds are configured and two of them have a catalog in the index. The active enumerator
  // keeps the table order among those two, so net (2) comes before feeds (5), though feeds stands
  // first in the text.
  cattest::setSystemXml(cattest::systemXml(
      "<catalogs>" + catalogElement("feeds", "ActiveFeeds") + catalogElement("local", "Missing") +
      catalogElement("net", "ActiveNet") + catalogElement("email", "AlsoMissing") +
      "</catalogs>"));
  CActiveCatalogEnumerator active;
  EXPECT_EQ(enumerate(active), (std::vector<std::string>{"net:ActiveNet", "feeds:ActiveFeeds"}));
  CCatalogEnumerator all;
  EXPECT_EQ(enumerate(all).size(), 4u);
  EXPECT_TRUE(CCatalogAccessor("net").exists());
  EXPECT_FALSE(CCatalogAccessor("local").exists());
  EXPECT_FALSE(CCatalogAccessor("pim").exists());
  utility.removeCatalog("ActiveNet");
  utility.removeCatalog("ActiveFeeds");
}

// ---------------------------------------------------------------- creation

TEST_F(AccessorTest, CreateCatalogFromTheSettings) {
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  const std::string location = cattest::newFolder("catalog");
  // An opening shared by several field elements. It stops inside the property-set-id value, so
  // each use goes on with the id and its closing quote.
  const std::string field = "<field register-property='true' property-set-id='";
  // The fields differ in what decides their registration: 2 has register-property false, 3 has an
  // extra attribute, 4 lacks size-in-bytes, 5 is complete, and 6 has backslashes in its set id.
  // Only 3 and 5 are expected in the registry.
  cattest::setSystemXml(cattest::systemXml(
      "<catalogs>" + catalogElement("local", "Created") + "</catalogs>"
      "<registry-keys>"
      "<key id='catalog' name='TestDword' type='REG_DWORD' value='42'/>"
      "<key id='catalog' name='Sub\\TestText' type='REG_SZ' value='007'/>"
      "<key id='catalog' name='TestBinary' type='REG_BINARY' value='1'/>"
      "<key id='indexer' name='TestIndexerOnly' type='REG_DWORD' value='1'/>"
      "</registry-keys>"
      "<field-property-map><fields>"
      "<field register-property='false' property-set-id='AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' "
      "property-id='2' property-var-type='31' size-in-bytes='64' storage-level='1' "
      "modifiability='1'/>" +
      field +
      "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' property-id='3' property-var-type='31' "
      "size-in-bytes='64' storage-level='1' modifiability='1' other='kept'/>" +
      field +
      "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' property-id='4' property-var-type='31' "
      "storage-level='1' modifiability='1'/>" +
      field +
      "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' property-id='5' property-var-type='3' "
      "size-in-bytes='4' storage-level='2' modifiability='0'/>" +
      field +
      "..\\..\\Evil' property-id='6' property-var-type='3' size-in-bytes='4' storage-level='2' "
      "modifiability='0'/>"
      "</fields></field-property-map>"));
  CCatalogAccessor local("local");
  local.createCatalog(location);

  EXPECT_EQ(local.getCatalogLocation(), location);
  EXPECT_TRUE(local.exists());
  EXPECT_TRUE(fs::exists(location + "/catalog.wci"));
  // A registered field is one value below Properties: its name is the set id, a blank and the
  // property id, and its text is the var-type, size, storage level and modifiability. Field 5 has
  // 3, 4, 2 and 0, which gives "3,4,2,0".
  const std::string properties = catalogKey("Created") + "\\Properties";
  const std::string set = "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C ";
  EXPECT_EQ(cattest::registryText(properties, set + "3"), "31,64,1,1");
  EXPECT_EQ(cattest::registryText(properties, set + "2"), "<none>");
  EXPECT_EQ(cattest::registryText(properties, set + "4"), "<none>");
  EXPECT_EQ(cattest::registryText(properties, set + "5"), "3,4,2,0");
  // A set id with backslashes must neither become a value name nor lead to another key.
  EXPECT_EQ(cattest::registryText(properties, "..\\..\\Evil 6"), "<none>");
  EXPECT_FALSE(cattest::registryKeyExists(catalogKey("Created") + "\\Properties\\.."));
  EXPECT_EQ(cattest::registryDword(catalogKey("Created"), "TestDword"), 42);
  // A backslash in the name puts the value into a sub-key, here Sub, and REG_SZ keeps "007" as
  // text with its zeros.
  EXPECT_EQ(cattest::registryText(catalogKey("Created") + "\\Sub", "TestText"), "007");
  EXPECT_EQ(cattest::registryText(catalogKey("Created"), "TestBinary"), "<none>");
  // -1 stands for a missing value. Keys with the id 'indexer' are not written when a catalog is
  // created, so this one must be absent from the catalog's key and from the index's own.
  EXPECT_EQ(cattest::registryDword(catalogKey("Created"), "TestIndexerOnly"), -1);
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestIndexerOnly"), -1);

  // A catalog the index does not know: nothing is written.
  cattest::setSystemXml(cattest::systemXml(
      "<catalogs>" + catalogElement("pim", "NotThere") + "</catalogs><field-property-map><fields>" +
      field +
      "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' property-id='3' property-var-type='31' "
      "size-in-bytes='64' storage-level='1' modifiability='1'/></fields></field-property-map>"));
  try {
    CCatalogAccessor("pim").registerFieldPropertyMap();
    ADD_FAILURE() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
  }
  // The refusal comes before the first write: not even the catalog's key was made.
  EXPECT_FALSE(cattest::registryKeyExists(catalogKey("NotThere")));
  utility.removeCatalog("Created");
}

TEST_F(AccessorTest, IndexerAndPerformanceKeysFollowTheSpeed) {
  // The lazy, normal and instant attributes hold the values for the speeds 0, 1 and 2. The wxp
  // flag decides whether a performance key is written here: TestPerf2000 says false and is left
  // out, while TestPerfAllBits has no w2k attribute and is written.
  const std::string keys =
      "<registry-keys>"
      "<key id='performance' name='TestPerfBoth' lazy='1' normal='2' instant='3' w2k='true' "
      "wxp='true'/>"
      "<key id='performance' name='TestPerf2000' lazy='4' normal='5' instant='6' w2k='true' "
      "wxp='false'/>"
      "<key id='performance' name='TestPerfAllBits' lazy='-1' normal='-1' instant='-1' "
      "wxp='true'/>"
      "<key id='indexer' name='TestIndexerDword' type='REG_DWORD' value='7'/>"
      "<key id='indexer' name='TestIndexerText' type='REG_SZ' value='12'/>"
      "<key id='indexer' name='TestIndexerOther' type='REG_MULTI_SZ' value='x'/>"
      "<key id='catalog' name='TestCatalogOnly' type='REG_DWORD' value='1'/>"
      "</registry-keys>";
  CCIUtility utility;
  // A speed outside 0 to 2 is treated as normal: 7 gives the same value 2 as speed 1.
  const struct {
    int speed;
    long long both;
  } speeds[] = {{0, 1}, {1, 2}, {2, 3}, {7, 2}};
  for (const auto& s : speeds) {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
    ASSERT_EQ(document->loadXML(keys), VARIANT_TRUE);
    utility.setRegistryKeys(document->get_documentElement(), s.speed);
    EXPECT_EQ(cattest::registryDword(kIndexKey, "TestPerfBoth"), s.both) << s.speed;
  }
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestPerf2000"), -1);
  // registryDword must answer in a form that keeps all bits set (4294967295) apart from the -1 of
  // a missing value.
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestPerfAllBits"), 0xFFFFFFFFll);
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestIndexerDword"), 7);
  EXPECT_EQ(cattest::registryText(kIndexKey, "TestIndexerText"), "12");
  // A key of a type that is not supported here is passed over without an error.
  EXPECT_EQ(cattest::registryText(kIndexKey, "TestIndexerOther"), "<none>");
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestCatalogOnly"), -1);

  // A performance key without the speed's value ends the writes with a
  // logged error; what was written before stays.
  cattest::clearLogs();
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
  // With speed 0 the second key has no lazy value to write. The first is in the registry by then,
  // and the indexer key is not reached, as the performance keys are written before the indexer
  // keys.
  ASSERT_EQ(document->loadXML("<registry-keys>"
                              "<key id='performance' name='TestPerfFirst' lazy='9' wxp='true'/>"
                              "<key id='performance' name='TestPerfNoLazy' normal='1' wxp='true'/>"
                              "<key id='indexer' name='TestIndexerAfter' type='REG_DWORD' "
                              "value='1'/></registry-keys>"),
            VARIANT_TRUE);
  EXPECT_THROW(utility.setRegistryKeys(document->get_documentElement(), 0), _com_error);
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestPerfFirst"), 9);
  EXPECT_EQ(cattest::registryDword(kIndexKey, "TestIndexerAfter"), -1);
  EXPECT_NE(cattest::logs().find("Exception caught. msg: setRegistryKeys "), std::string::npos);
}

}  // namespace
