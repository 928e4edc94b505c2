// The saved streams through the real broker's stream manager on the
// session's private bus, and the streams configuration on disk.
#include "viewer/search/substreamsmodel.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// Writes each event down as one line of text, so that a test compares both which events came and
// their order with a single vector. In the tests the recorder is declared after the model and so
// is destroyed before it, which is why they end by unhooking it.
class Recorder : public CSubstreamsEventReceiver {
 public:
  std::vector<std::string> events;
  void onStreamRenamed(std::string a, std::string b) override { events.push_back("renamed " + a + ">" + b); }
  void onStreamAdded(std::string name) override { events.push_back("added " + name); }
  void onStreamDeleted(std::string name) override { events.push_back("deleted " + name); }
  void onHomeChanged(std::string a, std::string b) override { events.push_back("home " + a + ">" + b); }
  void onToolbarChanged() override { events.push_back("toolbar"); }
  void onSubstreamsChanged() override { events.push_back("substreams"); }
};

// Takes the getter as a pointer to member, so one helper serves both folders. EXPECT is used
// because ASSERT needs a function that returns nothing.
std::string userFolder(HRESULT (IProperties::*get)(BSTR*)) {
  IPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR text;
  EXPECT_EQ(((*properties).*get)(&text), S_OK);
  return text;
}

std::string text(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath) {
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  return node ? node->get_text() : std::string("<none>");
}

// Every test begins with an empty streams folder and no configuration. The model reads both while
// it is constructed, so a test has to put its files in place before it declares the model.
class SubstreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: userFolder creates a COM object to ask for the paths.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    streams_ = userFolder(&IProperties::getUserStreamsPath);
    app_ = userFolder(&IProperties::getApplicationDirectoryPath);
    fs::create_directories(streams_);
    // Streams left by an earlier test would be listed by the model and counted by streamFiles.
    for (const auto& e : fs::directory_iterator(streams_)) fs::remove(e.path());
    fs::remove(config());
    // The model moves a configuration it cannot parse to this name, so a leftover could satisfy
    // the check for it without any move.
    fs::remove(config() + ".bad");
  }
  // Runs after the test body has returned, so the models and COM pointers declared there are
  // already released.
  void TearDown() override { CoUninitialize(); }

  std::string config() const { return app_ + "/streamscfg.xml"; }
  void writeConfig(const std::string& xml) { bustest::writeFile(config(), xml); }
  // Loads the file anew at each call, so the checks see what the model has written and not what it
  // holds in memory.
  MSXML2::IXMLDOMDocument2Ptr configOnDisk() const {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->setProperty("SelectionLanguage", "XPath");
    EXPECT_EQ(document->load(_variant_t(config())), VARIANT_TRUE);
    return document;
  }
  size_t streamFiles() const {
    size_t n = 0;
    // The comparison adds 1 for a stream file and 0 for anything else in the folder.
    for (const auto& e : fs::directory_iterator(streams_)) n += e.path().extension() == ".qzs";
    return n;
  }
  // A saved stream made without the model.
  void saveStream(const std::string& name, const std::string& description = "d") {
    // The name becomes both the stream's own name and the stem of its file, the same pairing the
    // tests expect of the model's files.
    CLumoraStream stream;
    stream.setName(name);
    stream.setDescription(description);
    stream.getDocument()->save(_variant_t(streams_ + "/" + name + ".qzs"));
  }

  std::string streams_, app_;
};

// Compared as a whole with the serialised root element, so attribute order and the absence of
// white space count as well. "created" is still false here because constructing the model writes
// the configuration but no stream files.
const char kNewConfigWithToolbar[] =
    "<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
    "created=\"false\"/><home name=\"All Documents\" startwith=\"true\"/><toolbar enabled=\"true\">"
    "<stream name=\"All Documents\"/><stream name=\"Email\"/><stream name=\"Music\"/>"
    "<stream name=\"Pictures\"/><stream name=\"Recent Documents\"/><stream name=\"Today\"/>"
    "</toolbar></streams-config>";

// Two steps are kept apart: the construction writes the configuration with its six toolbar rows,
// and createDefaultStreams later writes the 23 stream files and sets "created" to true.
TEST_F(SubstreamsTest, AFirstStartWritesTheNewConfigurationThenTheDefaultStreams) {
  CSubstreamsModel model;
  EXPECT_EQ(model.getConfigPath(), config());
  EXPECT_EQ(configOnDisk()->get_documentElement()->get_xml(), kNewConfigWithToolbar);
  EXPECT_EQ(model.getToolbarStreams(),
            (std::vector<std::string>{"All Documents", "Email", "Music", "Pictures",
                                      "Recent Documents", "Today"}));
  EXPECT_EQ(streamFiles(), 0u);

  Recorder recorder;
  recorder.hookEvent(model);
  ASSERT_TRUE(model.createDefaultStreams());
  EXPECT_EQ(streamFiles(), 23u);
  // One event comes for each file written; the first and last names pin down the order.
  ASSERT_EQ(recorder.events.size(), 23u);
  EXPECT_EQ(recorder.events.front(), "added All Documents");
  EXPECT_EQ(recorder.events.back(), "added Within Past Week");
  EXPECT_EQ(text(configOnDisk(), "//init-streams/@created"), "true");
  // The toolbar was there already: not doubled.
  EXPECT_EQ(configOnDisk()->selectNodes("//toolbar/stream")->get_length(), 6);

  // tm_year counts from 1900 and tm_mon from 0, so 102 and 10 mean November 2002, on the 1st at
  // noon. With tm_isdst at -1 mktime works out daylight saving itself, which keeps the expected
  // time right in any local zone.
  struct tm when = {};
  when.tm_year = 102;
  when.tm_mon = 10;
  when.tm_mday = 1;
  when.tm_hour = 12;
  when.tm_isdst = -1;
  const time_t expected = mktime(&when);
  std::vector<CLumoraStream> saved;
  ASSERT_TRUE(model.getSubstreams(saved));
  ASSERT_EQ(saved.size(), 23u);
  for (const DefaultStream& row : kDefaultStreams) {
    struct stat st;
    ASSERT_EQ(::stat((streams_ + "/" + row.name + ".qzs").c_str(), &st), 0) << row.name;
    // Only the write time: every listing reads the files again, and a read
    // moves an access time that lies before the write time.
    EXPECT_EQ(st.st_mtime, expected) << row.name;
    EXPECT_EQ(model.getStreamDescription(row.name), row.description);
  }
  CLumoraStream found;
  // Asked for in lower case, the stream still comes back with its saved spelling.
  ASSERT_TRUE(model.findByName("contacts - alphabetical", found));
  EXPECT_EQ(found.getName(), "Contacts - Alphabetical");
  MSXML2::IXMLDOMDocument2Ptr doc = found.getDocument();
  EXPECT_EQ(text(doc, "//order/sort/@field"), "title");
  EXPECT_EQ(text(doc, "//order/sort/@order"), "ascending");
  EXPECT_EQ(text(doc, "//order/catalogs/catalog/@type"), "pim");
  ASSERT_TRUE(model.findByName("Email", found));
  doc = found.getDocument();
  EXPECT_EQ(doc->selectNodes("//order/catalogs")->get_length(), 1);
  EXPECT_EQ(text(doc, "//order/catalogs/@enable"), "yes");
  EXPECT_EQ(text(doc, "//order/catalogs/catalog/@name"), "SearchMail");
  EXPECT_EQ(text(doc, "//order/query/@raw-query"), "content-type = \"message*\"");
  ASSERT_TRUE(model.findByName("All Documents", found));
  // This stream restricts nothing, so its document has neither a query nor a catalogs element,
  // unlike "Email" above.
  EXPECT_EQ(found.getDocument()->selectNodes("//order/query")->get_length(), 0);
  EXPECT_EQ(found.getDocument()->selectNodes("//order/catalogs")->get_length(), 0);

  // The streams now exist, so a second call reports false and raises nothing: the count stays at
  // 23.
  EXPECT_FALSE(model.createDefaultStreams());
  EXPECT_EQ(recorder.events.size(), 23u);
  model.CSubstreamsEventSource::unhookAll(&recorder);
}

// A configuration marked 409 makes the construction itself upgrade: three streams under old
// default names go, the current defaults are written, and the user's own "Mine" stays.
TEST_F(SubstreamsTest, AnOlderBuildsDefaultStreamsAreUpgraded) {
  saveStream("Webpages");
  saveStream("Week Ago");
  saveStream("Acrobat PDF");
  saveStream("Mine");
  writeConfig(
      "<streams-config><upgrade onBuild=\"409\" completed=\"true\"/><init-streams created=\"true\"/>"
      "<home name=\"\" startwith=\"false\"/><toolbar enabled=\"true\"><stream name=\"Mine\"/>"
      "<stream name=\"Webpages\"/><stream name=\"Week Ago\"/></toolbar></streams-config>");
  CSubstreamsModel model;
  CLumoraStream found;
  EXPECT_FALSE(model.findByName("Webpages", found));
  EXPECT_FALSE(model.findByName("Week Ago", found));
  EXPECT_FALSE(model.findByName("Acrobat PDF", found));
  EXPECT_TRUE(model.findByName("Mine", found));
  EXPECT_TRUE(model.findByName("Web Pages", found));
  // The 23 defaults plus "Mine"; the three old files are no longer among them.
  EXPECT_EQ(streamFiles(), 24u);
  // The toolbar rows follow their streams to the new names and keep their places: "Webpages"
  // becomes "Web Pages" and "Week Ago" becomes "Within Past Week".
  EXPECT_EQ(model.getToolbarStreams(),
            (std::vector<std::string>{"Mine", "Web Pages", "Within Past Week"}));
  MSXML2::IXMLDOMDocument2Ptr disk = configOnDisk();
  EXPECT_EQ(text(disk, "//upgrade/@onBuild"), "410");
  EXPECT_EQ(text(disk, "//upgrade/@completed"), "true");
  EXPECT_EQ(text(disk, "//init-streams/@created"), "true");
  // An empty home is filled in by the upgrade, and starting with it is switched on although it was
  // off before.
  EXPECT_EQ(text(disk, "//home/@name"), "All Documents");
  EXPECT_EQ(text(disk, "//home/@startwith"), "true");
  EXPECT_EQ(disk->selectNodes("//toolbar/stream")->get_length(), 3);
}

TEST_F(SubstreamsTest, ToolbarRows) {
  saveStream("PDF");
  saveStream("Bob's");
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><home name=\"\" startwith=\"true\"/><toolbar/></streams-config>");
  CSubstreamsModel model;
  // A toolbar element without the "enabled" attribute reads as disabled. Rows can be added to it
  // all the same, as the calls below show.
  EXPECT_FALSE(model.isToolbarEnabled());
  Recorder recorder;
  recorder.hookEvent(model);
  // The wildcard, an empty name and a name without a saved stream are all refused, and a refusal
  // raises no event.
  EXPECT_FALSE(model.addToToolbar("*"));
  EXPECT_FALSE(model.addToToolbar(""));
  EXPECT_FALSE(model.addToToolbar("Nothing"));
  EXPECT_TRUE(recorder.events.empty());
  // The saved stream's own spelling goes onto the toolbar.
  ASSERT_TRUE(model.addToToolbar("pdf"));
  EXPECT_EQ(model.getToolbarStreams(), std::vector<std::string>{"PDF"});
  EXPECT_EQ(text(configOnDisk(), "//toolbar/stream/@name"), "PDF");
  // A name that differs only in letter case counts as already present, so nothing is added and the
  // recorder still holds the single event of the first addition.
  EXPECT_FALSE(model.addToToolbar("Pdf"));
  EXPECT_EQ(model.toolbarIndexOf("pDF"), 0);
  EXPECT_EQ(recorder.events, std::vector<std::string>{"toolbar"});
  // A quote in a name is compared, not spliced into a path.
  ASSERT_TRUE(model.addToToolbar("Bob's"));
  ASSERT_TRUE(model.removeFromToolbar("bob's"));
  EXPECT_EQ(model.getToolbarStreams(), std::vector<std::string>{"PDF"});
  // The same name twice with replace.
  ASSERT_TRUE(model.setToolbarStreams({"PDF", "PDF", "*", "Nothing"}, true));
  EXPECT_EQ(model.getToolbarStreams(), (std::vector<std::string>{"PDF", "PDF"}));
  EXPECT_EQ(configOnDisk()->selectNodes("//toolbar/stream")->get_length(), 2);
  // Removal takes out one row, not all rows of that name, so one of the two remains.
  ASSERT_TRUE(model.removeFromToolbar("PDF"));
  EXPECT_EQ(model.getToolbarStreams(), std::vector<std::string>{"PDF"});
  EXPECT_FALSE(model.removeFromToolbar("*"));
  EXPECT_FALSE(model.removeFromToolbar("Nothing"));
  model.CSubstreamsEventSource::unhookAll(&recorder);
}

TEST_F(SubstreamsTest, HomeRemoveAndRenameRows) {
  saveStream("Work", "work things");
  saveStream("Play", "fun");
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><home name=\"Work\" startwith=\"false\"/><toolbar enabled=\"true\">"
              "<stream name=\"Work\"/></toolbar></streams-config>");
  CSubstreamsModel model;
  EXPECT_EQ(model.getHome(), "Work");
  EXPECT_FALSE(model.isStartWithHome());
  Recorder recorder;
  recorder.hookEvent(model);
  // A home that names no saved stream is ignored: no event comes.
  model.setHome("Nothing");
  EXPECT_TRUE(recorder.events.empty());
  // Setting the home it already has still raises the event, with the same name as old and new.
  model.setHome("Work");
  EXPECT_EQ(recorder.events, std::vector<std::string>{"home Work>Work"});
  recorder.events.clear();

  // "work" differs from the saved "Work" only in case, so a new stream of that name is refused.
  EXPECT_FALSE(model.createStream("work", "", "*", {}, "", ""));
  // Description only: stored, no rename event.
  ASSERT_TRUE(model.rename("Play", "Play", "games", false, true));
  EXPECT_EQ(model.getStreamDescription("Play"), "games");
  CLumoraStream found;
  ASSERT_TRUE(model.findByName("Play", found));
  EXPECT_EQ(found.getDescription(), "games");
  EXPECT_TRUE(recorder.events.empty());
  ASSERT_TRUE(model.rename("Play", "Games", "", true, false));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"renamed Play>Games"});
  EXPECT_TRUE(model.findByName("Games", found));
  EXPECT_FALSE(model.findByName("Play", found));
  // The old name no longer leads to a stream, so renaming it again fails.
  EXPECT_FALSE(model.rename("Play", "Other", "", true, false));
  recorder.events.clear();

  ASSERT_TRUE(model.findByName("Work", found));
  ASSERT_TRUE(model.remove(found));
  // "Work" was on the toolbar and was the home. Both references are cleared and announced before
  // the deletion itself, so a receiver told of the deletion has already heard about the other two.
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"toolbar", "home Work>", "deleted Work"}));
  EXPECT_EQ(model.getHome(), "");
  EXPECT_FALSE(model.findByName("Work", found));
  model.notifySubstreamsChanged();
  EXPECT_EQ(recorder.events.back(), "substreams");
  model.CSubstreamsEventSource::unhookAll(&recorder);
}

// Both names of the missing stream are cleared during construction, and the result is written
// back, as the reads from disk at the end confirm.
TEST_F(SubstreamsTest, AToolbarEntryOfAStreamThatIsGoneIsDroppedAtLoad) {
  saveStream("Email");
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><home name=\"Gone\" startwith=\"true\"/><toolbar enabled=\"true\">"
              "<stream name=\"Gone\"/><stream name=\"email\"/></toolbar></streams-config>");
  CSubstreamsModel model;
  // "email" names the saved stream "Email": names are compared without case.
  EXPECT_EQ(model.getToolbarStreams(), std::vector<std::string>{"email"});
  EXPECT_EQ(model.getHome(), "");
  MSXML2::IXMLDOMDocument2Ptr disk = configOnDisk();
  EXPECT_EQ(disk->selectNodes("//toolbar/stream")->get_length(), 1);
  EXPECT_EQ(text(disk, "//home/@name"), "");
}

TEST_F(SubstreamsTest, AConfigurationThatDoesNotParseIsMovedAsideAndMadeAnew) {
  // Breaks off inside an attribute, so no XML parser can accept it.
  const std::string broken = "<streams-config><toolbar enabled=\"true\"><stream name=";
  writeConfig(broken);
  CSubstreamsModel model;
  // The unreadable text survives byte for byte under the new name.
  EXPECT_EQ(bustest::readFile(config() + ".bad"), broken);
  EXPECT_EQ(configOnDisk()->get_documentElement()->get_xml(), kNewConfigWithToolbar);
  EXPECT_EQ(model.getToolbarStreams().size(), 6u);
  EXPECT_EQ(model.getHome(), "All Documents");
  // The new configuration is the one of a first start, so it also says that the default streams
  // are still to be made.
  EXPECT_FALSE(model.isInitStreamsCreated());
}

// The construction keeps each stream's description as its getters read
// it, whether its text is in the usual shape or needs a document: a file
// changed afterwards does not change what the model tells.
TEST_F(SubstreamsTest, TheConstructionKeepsEachDescriptionAsTheStreamsGettersReadIt) {
  // The description holds the five characters "&amp;" as plain text. Saving through the document
  // escapes the ampersand, and the getter is expected to give back "&amp;" and not "&".
  saveStream("Usual", "one &amp; two");
  // Writes the file by hand, bypassing the stream class. The element with an undeclared prefix
  // makes its text differ from the shape that saveStream produces.
  const auto write = [&](const std::string& name, const std::string& description) {
    bustest::writeFile(streams_ + "/" + name + ".qzs",
                       "<stream><id name=\"" + name + "\" description=\"" + description +
                           "\"/><p:undeclared/></stream>");
  };
  // The character reference stands for a line feed, so a correct reading gives "three", a line
  // break and "four".
  write("Unusual", "three&#10;four");
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><toolbar enabled=\"true\"/></streams-config>");
  std::vector<std::string> texts;
  std::map<std::string, std::string> read;
  {
    // A separate model collects the raw texts and is gone before the one under test is
    // constructed.
    CSubstreamsModel reader;
    ASSERT_TRUE(reader.getSubstreams(texts));
  }
  for (const std::string& text : texts) {
    CLumoraStream stream(text);
    read[stream.getName()] = stream.getDescription();
  }
  // The getters' results are checked against fixed values first; otherwise a mistake shared by
  // getters and model would go unnoticed in the comparison below.
  ASSERT_EQ(read, (std::map<std::string, std::string>{{"Unusual", "three\nfour"}, {"Usual", "one &amp; two"}}));
  CSubstreamsModel model;
  // The files change after the construction, so a model that went back to them would answer
  // "changed".
  saveStream("Usual", "changed");
  write("Unusual", "changed");
  for (const auto& [name, description] : read) EXPECT_EQ(model.getStreamDescription(name), description) << name;
}

// Names the stream manager's list escapes or writes as they are come back
// whole, each stream read by its name, in the list's order.
TEST_F(SubstreamsTest, EveryListedNameIsReadAsTheListHoldsIt) {
  // The set covers a bare ampersand, a quote, outer and doubled spaces, text that looks like an
  // entity, and UTF-8 beyond ASCII. The literal is split after \x9C because "b" and "e" are
  // hexadecimal digits and would be taken into the escape.
  const std::vector<std::string> names = {"Tom & Jerry", "Bob's", "  spaced  ", "#1; &amp;",
                                          "\xC3\x9C" "ber \xE2\x98\x83"};
  for (const std::string& name : names) saveStream(name);
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><toolbar enabled=\"true\"/></streams-config>");
  CSubstreamsModel model;
  std::vector<CLumoraStream> read;
  ASSERT_TRUE(model.getSubstreams(read));
  std::vector<std::string> listed, expected;
  for (const CLumoraStream& stream : read) listed.push_back(stream.getName());
  // The expected names are left unsorted on purpose of the check: the list has to follow the order
  // in which the folder itself is enumerated.
  for (const auto& e : fs::directory_iterator(streams_)) expected.push_back(e.path().stem().string());
  EXPECT_EQ(listed, expected);
  for (const std::string& name : names) {
    CLumoraStream found;
    EXPECT_TRUE(model.findByName(name, found)) << name;
    EXPECT_EQ(model.getStreamDescription(name), "d") << name;
  }
}

TEST_F(SubstreamsTest, ElementsWithoutANameReadAsEmpty) {
  saveStream("Email");
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><home startwith=\"true\"/><toolbar enabled=\"true\"><stream/>"
              "<stream name=\"Email\"/></toolbar></streams-config>");
  CSubstreamsModel model;
  // Without a name attribute the home counts as not set, yet its "startwith" is still read from
  // the same element.
  EXPECT_EQ(model.getHome(), "");
  EXPECT_FALSE(model.hasHome());
  EXPECT_TRUE(model.isStartWithHome());
  // The nameless row is skipped and the row after it is still read.
  EXPECT_EQ(model.getToolbarStreams(), std::vector<std::string>{"Email"});
}

}  // namespace

// The model finds by the names of its last listing, which other programs
// may have changed since: a stream removed, renamed in letter case or
// added elsewhere is found as it is now.
TEST_F(SubstreamsTest, FindingByNameFollowsChangesMadeElsewhere) {
  saveStream("Work", "work things");
  saveStream("Play", "fun");
  writeConfig("<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
              "created=\"true\"/><toolbar enabled=\"true\"/></streams-config>");
  CSubstreamsModel model;
  CLumoraStream found;
  ASSERT_TRUE(model.findByName("work", found));
  EXPECT_EQ(found.getDescription(), "work things");
  // The file is replaced by one whose name differs in case, with another description, so the text
  // that comes back shows which file was read.
  fs::remove(streams_ + "/Work.qzs");
  saveStream("WORK", "moved");
  saveStream("Later", "new");
  ASSERT_TRUE(model.findByName("Work", found));
  EXPECT_EQ(found.getDescription(), "moved");
  ASSERT_TRUE(model.findByName("later", found));
  EXPECT_EQ(found.getDescription(), "new");
  fs::remove(streams_ + "/Play.qzs");
  // The name was in the model's earlier listing, but the file is gone, and the file decides.
  EXPECT_FALSE(model.findByName("Play", found));
  // Its own renames keep it current.
  ASSERT_TRUE(model.rename("Later", "Sooner", "", true, false));
  EXPECT_FALSE(model.findByName("Later", found));
  ASSERT_TRUE(model.findByName("Sooner", found));
  EXPECT_EQ(found.getName(), "Sooner");
}
