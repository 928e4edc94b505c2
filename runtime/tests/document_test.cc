// The document record.
#include "runtime/document.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The properties of a record in order, as "name=value;" pairs.
std::string listProperties(const CLumoraDocument& document) {
  std::string out;
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  dom->loadXML(document.getXML().str());
  MSXML2::IXMLDOMNodeListPtr nodes = dom->selectNodes("/document/properties/property");
  for (long i = 0; i < nodes->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr property = nodes->get_item(i);
    out += _bstr_t(property->getAttribute("name")).str() + "=" +
           _bstr_t(property->getAttribute("value")).str() + ";";
  }
  return out;
}

TEST(LumoraDocument, NewRecordAndPropertyOrder) {
  CLumoraDocument document{_bstr_t("<document><properties/></document>")};
  EXPECT_EQ(document.getXML().str(), "<document><properties/></document>");
  document.setProperty("a", "1");
  document.setProperty("b", "2");
  document.setProperty("a", "3");
  EXPECT_EQ(listProperties(document), "a=3;b=2;");
  EXPECT_EQ(document.getProperty("missing"), "");
  document.setProperty("empty", "");
  EXPECT_EQ(document.getProperty("empty"), "");

  CLumoraDocument keyed(std::string("/home/u/a.txt"));
  EXPECT_EQ(keyed.getKey(), "/home/u/a.txt");
  EXPECT_EQ(listProperties(keyed), "key=/home/u/a.txt;");
}

// A record built in one parse is the record that setting each property in
// turn gives, whatever the text; text a record cannot carry is refused or
// kept as setProperty does.
TEST(LumoraDocument, ARecordBuiltInOneParseIsTheOneBuiltPropertyByProperty) {
  using Properties = std::vector<std::pair<std::string, std::string>>;
  const struct Case {
    std::string key;
    Properties properties;
  } cases[] = {
      {"urn:bench:1:2", {{"feed-url", "http://h/f.xml?a=1&b=2"}, {"item-version", "0f3a"},
                         {"item-birthdate", "3/1/2004 1:05:00 PM"}}},
      {"k", {}},
      {"", {{"empty", ""}}},
      {"a\"b'c<d>e&f", {{"q\"uote", "x'y\"z"}, {"ws", " \t\n\r end "}}},
      {"caf\xC3\xA9 \xE2\x82\xAC", {{"n\xC3\xB6n-ascii", "\xF0\x9F\x93\xB0"}}},
      {"&amp; &#65;", {{"ref", "&lt;b&gt;"}}},
      {"twice", {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"key", "other"}}},
      {"control", {{"c", std::string("a\x01b")}}},
      {"bad", {{"u", std::string("\xC3")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CLumoraDocument stepwise{_bstr_t("<document><properties/></document>")};
    stepwise.setProperty("key", c.key);
    for (const auto& [name, value] : c.properties) stepwise.setProperty(name, value);
    const CLumoraDocument parsed(c.key, c.properties);
    EXPECT_EQ(parsed.getXML().str(), stepwise.getXML().str());
    for (const auto& [name, value] : c.properties)
      EXPECT_EQ(parsed.getProperty(name), stepwise.getProperty(name)) << name;
  }
  // A name no property can have is refused as setProperty refuses it.
  EXPECT_THROW(CLumoraDocument("k", Properties{{std::string("n\x02"), "v"}}),
               CLumoraDocumentException);
}

// Records loaded from elsewhere may hold other nodes: a property is the one
// the path "/document/properties/property[@name=...]" selects, and a new
// one goes into the first "/document/properties"; the path, run on the
// same record, must agree.
TEST(LumoraDocument, PropertiesAreFoundAsThePathSelectsThem) {
  struct Case {
    const char* inside;  // the record without its root element's tags
    const char* root;    // the root element's start tag
    const char* expected;
  } cases[] = {
      {"<properties><property name='a' value='1'/></properties>", "<document>", "1"},
      {"<properties><other/></properties><properties><property name='a' value='2'/></properties>",
       "<document>", "2"},
      {"<properties><property name='a' value='3'/></properties>", "<document xmlns='urn:x'>", ""},
      {"<properties><p:property name='a' value='4'/><property name='a' value='5'/></properties>",
       "<document xmlns:p='urn:p'>", "5"},
      {"<!--c--><properties>text<property name='b' value='0'/><!--x--><property name='a' "
       "value='6'/></properties>",
       "<document>", "6"},
      {"<properties><group><property name='a' value='7'/></group></properties>", "<document>", ""},
      {"<properties><property n:name='a' value='9'/></properties>", "<document xmlns:n='urn:n'>",
       ""},
      {"<properties><property name='a' value='10'/><property name='a' value='11'/></properties>",
       "<document>", "10"},
      {"<properties xmlns='urn:y'><property name='a' value='12'/></properties><properties/>",
       "<document>", ""},
      {"<properties><property name='A' value='13'/><property name='a ' value='14'/></properties>",
       "<document>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inside);
    const std::string tag = std::string(c.root).substr(1, 8);
    CLumoraDocument document{_bstr_t(std::string(c.root) + c.inside + "</" + tag + ">")};
    EXPECT_EQ(document.getProperty("a"), c.expected);
    MSXML2::IXMLDOMElementPtr selected =
        document.getElement("/document/properties/property[@name='a']");
    EXPECT_EQ(selected ? _bstr_t(selected->getAttribute("value")).str() : std::string(),
              c.expected);
    const bool writable = document.getElement("/document/properties") != nullptr;
    if (!writable) {
      EXPECT_THROW(document.setProperty("new", "n"), CLumoraDocumentException);
      continue;
    }
    document.setProperty("new", "n");
    MSXML2::IXMLDOMElementPtr added = document.getElement("/document/properties/property[last()]");
    ASSERT_TRUE(added);
    EXPECT_EQ(_bstr_t(added->getAttribute("name")).str(), "new");
    EXPECT_EQ(document.getProperty("new"), "n");
  }
  // The same record under another root element has no properties.
  CLumoraDocument other{_bstr_t("<record><properties><property name='a' value='8'/></properties></record>")};
  EXPECT_EQ(other.getProperty("a"), "");
  EXPECT_THROW(other.setProperty("a", "x"), CLumoraDocumentException);
}

TEST(LumoraDocument, TextThatDoesNotParseLeavesAnEmptyRecord) {
  CLumoraDocument document{_bstr_t("<document><properties>")};
  EXPECT_EQ(document.getProperty("key"), "");
  EXPECT_EQ(document.readPropertyValue("key"), "");
  try {
    document.setProperty("key", "x");
    FAIL() << "setProperty on an empty DOM succeeded";
  } catch (const CLumoraDocumentException& e) {
    EXPECT_EQ(e.getMessage(), "Cannot set document property");
    EXPECT_EQ(e.getCode(), E_POINTER);
  }
}

TEST(LumoraDocument, APropertyWithoutValueCannotBeRead) {
  CLumoraDocument document{
      _bstr_t("<document><properties><property name=\"a\"/></properties></document>")};
  EXPECT_THROW(document.readPropertyValue("a"), CLumoraDocumentException);
  EXPECT_EQ(document.getProperty("a"), "");
}

// Names that would change the meaning of a path expression if they were
// pasted into it: each must name a property of its own and leave the
// others alone.
TEST(LumoraDocument, CraftedNamesCannotReachOtherProperties) {
  const std::string names[] = {
      "it's",
      "say \"hi\"",
      "both ' and \"",
      "x' or @name='title",
      "x\" or @name=\"title",
      "x' or @name=\"title\" or 'a'='a",
      "'] | //property[@name='title",
      "']/../property[1]/@value | /x['",
      "title' ",
      "",
  };
  for (const std::string& name : names) {
    CLumoraDocument document(std::string("the key"));
    document.setProperty("title", "kept");
    document.setProperty(name, "written");
    EXPECT_EQ(document.getProperty("title"), "kept") << name;
    EXPECT_EQ(document.getKey(), "the key") << name;
    EXPECT_EQ(document.readPropertyValue(name), "written") << name;
    EXPECT_EQ(listProperties(document), "key=the key;title=kept;" + name + "=written;") << name;
    document.setProperty(name, "again");
    EXPECT_EQ(listProperties(document), "key=the key;title=kept;" + name + "=again;") << name;
  }
}

TEST(LumoraDocument, NamesThatCannotBeMatchedAreRefused) {
  const std::string names[] = {std::string("a\0b", 3), "bell\x07", "\xff\xfe", "half \xe2\x82"};
  for (const std::string& name : names) {
    CLumoraDocument document(std::string("k"));
    try {
      document.setProperty(name, "v");
      FAIL() << "accepted a name that cannot be matched";
    } catch (const CLumoraDocumentException& e) {
      EXPECT_EQ(e.getMessage(), "Cannot set document property");
      EXPECT_EQ(e.getCode(), E_INVALIDARG);
    }
    EXPECT_THROW(document.readPropertyValue(name), CLumoraDocumentException);
    EXPECT_EQ(document.getProperty(name), "");
    EXPECT_EQ(listProperties(document), "key=k;");
  }
}

TEST(XPathStringLiteral, QuotesWithTheQuoteTheTextLacks) {
  const struct {
    const char* text;
    const char* literal;
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a'b\"c", "concat('a', \"'\", 'b\"c')"},
      {"'\"'", "concat('', \"'\", '\"', \"'\", '')"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpathStringLiteral(c.text).value_or("<none>"), c.literal);
  EXPECT_FALSE(xpathStringLiteral("tab\tok\x01").has_value());
  EXPECT_TRUE(xpathStringLiteral("tab\tnew\nline\r").has_value());
}

TEST(LumoraDocument, CopiesShareTheRecord) {
  CLumoraDocument original(std::string("k"));
  CLumoraDocument copy(original);
  original.setProperty("later", "seen");
  EXPECT_EQ(copy.getProperty("later"), "seen");
}

TEST(LumoraDocument, CachedTitleFallsBackAndIsNeverRefreshed) {
  CLumoraDocument withSubject(std::string("k"));
  withSubject.setProperty("title", "");
  withSubject.setProperty("subject", "Re: plans");
  EXPECT_STREQ(withSubject.getCachedProperty("title"), "Re: plans");
  withSubject.setProperty("title", "New");
  EXPECT_STREQ(withSubject.getCachedProperty("title"), "Re: plans");

  CLumoraDocument bare(std::string("k"));
  EXPECT_STREQ(bare.getCachedProperty("title"), "No Title");
  EXPECT_STREQ(bare.getCachedProperty("key"), "k");
  const char* first = bare.getCachedProperty("key");
  EXPECT_EQ(bare.getCachedProperty("key"), first);
}

TEST(LumoraDocument, CreateFromOrderXml) {
  CLumoraDocument document(std::string("k"));
  document.createFromOrderXML(
      "<item><attribute><name>title</name><value>Budget</value></attribute>"
      "<attribute><name>size</name><value>12</value></attribute></item>");
  EXPECT_EQ(listProperties(document), "key=k;title=Budget;size=12;");

  try {
    document.createFromOrderXML(
        "<item><attribute><name>a</name><value>1</value></attribute>"
        "<attribute><name>b</name></attribute></item>");
    FAIL() << "an attribute without value was accepted";
  } catch (const CLumoraDocumentException& e) {
    EXPECT_EQ(e.getMessage(), "Cannot create Document from Order XML");
  }
  EXPECT_EQ(document.getProperty("a"), "1");

  // A response from another server cannot overwrite the key through a
  // crafted attribute name.
  CLumoraDocument target(std::string("mine"));
  target.createFromOrderXML(
      "<item><attribute><name>x' or @name='key</name><value>stolen</value></attribute></item>");
  EXPECT_EQ(target.getKey(), "mine");
  EXPECT_EQ(target.getProperty("x' or @name='key"), "stolen");
}

TEST(LumoraDocument, ElementHelpers) {
  CLumoraDocument document(std::string("k"));
  EXPECT_FALSE(document.getElement("/document/extra"));
  EXPECT_FALSE(document.getElement("/document/properties/property/@name"));  // not an element
  EXPECT_FALSE(document.getElement("///"));                                  // invalid path

  MSXML2::IXMLDOMDocument2Ptr other = MSXML2::createDOMDocument(true);
  other->loadXML("<extra><child/></extra>");
  document.appendElement("/document", other->get_documentElement());
  document.appendElement("/nowhere", other->get_documentElement());
  ASSERT_TRUE(document.getElement("/document/extra/child"));
  EXPECT_TRUE(other->get_documentElement());  // a copy went in, the original stayed
  document.removeElement("/document/extra");
  document.removeElement("/document/extra");
  EXPECT_FALSE(document.getElement("/document/extra"));
  EXPECT_EQ(document.getKey(), "k");
}

class DocumentPaths : public ::testing::Test {
 protected:
  void TearDown() override { setApplicationDataPathResolver(nullptr); }
  ScopedHome home_;
};

TEST_F(DocumentPaths, ThumbnailAndPageLiveUnderTheApplicationDataFolder) {
  setApplicationDataPathResolver([] { return std::optional<std::string>("/srv/lumora"); });
  EXPECT_EQ(getThumbnailPath("123456789abc", "local"), "/srv/lumora/thumbnails/local/abc/123456789.jpg");
  EXPECT_EQ(getPagePath("123456789abc"), "/srv/lumora/favorites/abc/123456789.html");
  EXPECT_EQ(getPagePath("abc"), "/srv/lumora/favorites/abc/.html");

  CLumoraDocument document(std::string("k"));
  document.setId("123456789abc");
  document.setProperty("catalog-type", "email");
  EXPECT_EQ(document.getThumbnailPath(), "/srv/lumora/thumbnails/email/abc/123456789.jpg");
  EXPECT_EQ(document.getPagePath(), "/srv/lumora/favorites/abc/123456789.html");
}

TEST_F(DocumentPaths, WithoutSettingsTheMachineFolderOfTheProductIsUsed) {
  const std::string state = home_.root() / "state";
  EXPECT_EQ(getApplicationDataPath(), state + "/Brevimark/Lumora");
  // The saved pages are where the thumbnail maker writes them, never in the
  // user's own favourites.
  const std::string page = getPagePath("0123456789ab");
  EXPECT_EQ(page, state + "/Brevimark/Lumora/favorites/9ab/012345678.html");
  EXPECT_EQ(page.rfind(getFavoritesFolder(), 0), std::string::npos);

  setApplicationDataPathResolver([] { return std::optional<std::string>(); });
  EXPECT_EQ(getApplicationDataPath(), state + "/Brevimark/Lumora");
}

TEST_F(DocumentPaths, CharactersAreCountedNotBytes) {
  setApplicationDataPathResolver([] { return std::optional<std::string>("/d"); });
  EXPECT_EQ(getPagePath("xyz\xc3\xa9\xc3\xa9\xc3\xa9"), "/d/favorites/\xc3\xa9\xc3\xa9\xc3\xa9/xyz.html");
}

TEST_F(DocumentPaths, IdsThatWouldLeaveTheFolderAreRefused) {
  setApplicationDataPathResolver([] { return std::optional<std::string>("/d"); });
  EXPECT_THROW(getThumbnailPath("ab", "local"), std::out_of_range);
  EXPECT_THROW(getPagePath(""), std::out_of_range);
  const struct {
    const char* id;
    const char* catalogType;
    const char* path;  // null: refused
  } cases[] = {
      {"../../etc/passwd", "local", nullptr},
      {"abc/def", "local", nullptr},
      {"xx/..", "local", nullptr},
      {"123456789abc", "..", nullptr},
      {"123456789abc", ".", nullptr},
      {"123456789abc", "a/b", nullptr},
      {"x..", "local", "/d/thumbnails/local/x../.jpg"},
      {"..abc", "local", "/d/thumbnails/local/abc/...jpg"},
  };
  for (const auto& c : cases) {
    if (c.path) {
      EXPECT_EQ(getThumbnailPath(c.id, c.catalogType), c.path);
    } else {
      EXPECT_THROW(getThumbnailPath(c.id, c.catalogType), std::invalid_argument)
          << c.id << " " << c.catalogType;
    }
  }
  EXPECT_THROW(getPagePath("xx/.."), std::invalid_argument);
  EXPECT_THROW(getPagePath(std::string("12345\0abc", 9)), std::invalid_argument);
}

}  // namespace
