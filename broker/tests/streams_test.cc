// Saved streams: ".qzs" files in the user's streams folder, served in this
// process as the program serves them.
#include "broker/qorLumora/streammanager.h"
#include "broker_support.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brokertest::Session;

std::string streamXml(const std::string& name, const std::string& guid = "11111111-2222-3333-4444-555555555555",
                      const std::string& description = "a stream") {
  return "<stream><id guid='" + guid + "' name='" + name + "' description='" + description +
         "' manual-stream='false' manual-stream-id=''/><manualstream/><request><command name='Search'>"
         "<parameter name='query' value='tax'/></command></request></stream>";
}

class StreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session::get().writeUserSettings("<properties/>");
    ASSERT_TRUE(Session::get().startBus());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    qorlumora::_Module.Init(qorlumora::objectMap(), nullptr, &LIBID_QORLUMORALib);
  }

  void SetUp() override {
    CComObject<CStreamManager>* object = nullptr;
    ASSERT_EQ(CComObject<CStreamManager>::CreateInstance(&object), S_OK);
    manager = static_cast<IStreamManager*>(object);
    // The folder is made on first use.
    BSTR list;
    ASSERT_EQ(manager->enumStreams(&list), S_OK);
    folder = Session::get().streamsFolder();
    ASSERT_TRUE(fs::is_directory(folder));
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  }

  static MSXML2::IXMLDOMDocument2Ptr parse(const std::string& text) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    EXPECT_EQ(doc->loadXML(text), VARIANT_TRUE) << text;
    return doc;
  }
  static std::string attribute(const std::string& xml, const std::string& xpath) {
    MSXML2::IXMLDOMNodePtr node = parse(xml)->selectSingleNode(xpath);
    return node ? node->get_text() : "<none>";
  }

  IStreamManagerPtr manager;
  std::string folder;
};

TEST_F(StreamsTest, PutListRenameGetRemove) {
  BSTR list;
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  EXPECT_EQ(list, "<streams/>");

  ASSERT_EQ(manager->putStream(streamXml("Today")), S_OK);
  EXPECT_TRUE(fs::exists(folder + "/Today.qzs"));
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  EXPECT_EQ(list, "<streams><stream name=\"Today\" description=\"a stream\" "
                  "guid=\"11111111-2222-3333-4444-555555555555\"/></streams>");

  // A stored name that differs from its file's title only in case is left as it is.
  brokertest::writeFile(folder + "/today.qzs", streamXml("Today"));
  const std::string before = brokertest::readFile(folder + "/today.qzs");
  BSTR xml;
  ASSERT_EQ(manager->getStream("today", &xml), S_OK);
  EXPECT_EQ(brokertest::readFile(folder + "/today.qzs"), before);
  ASSERT_EQ(manager->removeStream("today"), S_OK);

  ASSERT_EQ(manager->renameStream("Today", "Daily"), S_OK);
  EXPECT_FALSE(fs::exists(folder + "/Today.qzs"));
  ASSERT_EQ(manager->getStream("Daily", &xml), S_OK);
  EXPECT_EQ(attribute(xml, "/*/id/@name"), "Daily");
  const std::string guid = attribute(xml, "/*/id/@guid");
  EXPECT_NE(guid, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(guid.size(), 36u);
  // The repair reached the file.
  EXPECT_EQ(attribute(brokertest::readFile(folder + "/Daily.qzs"), "/*/id/@guid"), guid);
  // An existing target is not replaced.
  ASSERT_EQ(manager->putStream(streamXml("Weekly")), S_OK);
  EXPECT_EQ(manager->renameStream("Daily", "Weekly"), E_FAIL);
  EXPECT_TRUE(fs::exists(folder + "/Daily.qzs"));

  ASSERT_EQ(manager->removeStream("Daily"), S_OK);
  EXPECT_FALSE(fs::exists(folder + "/Daily.qzs"));
  EXPECT_EQ(manager->removeStream("Daily"), E_FAIL);
  EXPECT_EQ(manager->renameStream("Nothing", "Other"), E_FAIL);
}

TEST_F(StreamsTest, NamesThatAreNoFileTitlesAreRefusedEverywhere) {
  // A file beside the streams folder that no operation may reach.
  const std::string outside = fs::path(folder).parent_path().string() + "/x.qzs";
  brokertest::writeFile(outside, streamXml("x"));
  ASSERT_EQ(manager->putStream(streamXml("Kept")), S_OK);
  const char* names[] = {"../x", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b",
                         "a|b", "a\tb", "a\x01", ".", "..", ""};
  for (const char* name : names) {
    BSTR xml;
    EXPECT_EQ(manager->getStream(name, &xml), E_FAIL) << name;
    EXPECT_EQ(manager->removeStream(name), E_FAIL) << name;
    EXPECT_EQ(manager->renameStream("Kept", name), E_FAIL) << name;
    EXPECT_EQ(manager->renameStream(name, "Other"), E_FAIL) << name;
    // (Inside an attribute a tab is read as a blank, so it is no test here.)
    if (std::string(name).find_first_of("<>\"\t") == std::string::npos) {
      EXPECT_EQ(manager->putStream(streamXml(name)), E_FAIL) << name;
    }
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(folder + "/Kept.qzs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(StreamsTest, ReadingKeepsPeriodsInNamesAndSkipsUnreadableFiles) {
  ASSERT_EQ(manager->putStream(streamXml("Mail from j.doe")), S_OK);
  ASSERT_EQ(manager->putStream(streamXml("v1.2")), S_OK);
  brokertest::writeFile(folder + "/Broken.qzs", "<stream><id name='Broken'");
  const std::string before = brokertest::readFile(folder + "/Mail from j.doe.qzs");

  BSTR xml;
  ASSERT_EQ(manager->getStream("Mail from j.doe", &xml), S_OK);
  EXPECT_EQ(attribute(xml, "/*/id/@name"), "Mail from j.doe");
  // Nothing to repair: the file and its identifier stay.
  EXPECT_EQ(brokertest::readFile(folder + "/Mail from j.doe.qzs"), before);
  ASSERT_EQ(manager->getStream("Mail from j.doe.qzs", &xml), S_OK);
  EXPECT_EQ(attribute(xml, "/*/id/@guid"), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(manager->getStream("Broken", &xml), E_FAIL);

  BSTR list;
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  MSXML2::IXMLDOMDocument2Ptr streams = parse(list);
  EXPECT_EQ(streams->selectNodes("/streams/stream")->get_length(), 2);
  EXPECT_TRUE(streams->selectSingleNode("/streams/stream[@name='Mail from j.doe']"));
  EXPECT_TRUE(streams->selectSingleNode("/streams/stream[@name='v1.2']"));
}

TEST_F(StreamsTest, AStreamWithoutIdentityTakesItsFilesTitleAndANewIdentifier) {
  brokertest::writeFile(folder + "/Bare.qzs", "<stream><id/><request/></stream>");
  BSTR list;
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  EXPECT_EQ(attribute(list, "/streams/stream/@name"), "Bare");
  EXPECT_EQ(attribute(list, "/streams/stream/@description"), "");
  const std::string guid = attribute(list, "/streams/stream/@guid");
  EXPECT_EQ(guid.size(), 36u);
  const std::string file = brokertest::readFile(folder + "/Bare.qzs");
  EXPECT_EQ(attribute(file, "/*/id/@name"), "Bare");
  EXPECT_EQ(attribute(file, "/*/id/@guid"), guid);
}

TEST_F(StreamsTest, AStreamTextThatDoesNotParseIsNotWritten) {
  EXPECT_EQ(manager->putStream("<stream><id name='Half'"), E_FAIL);
  EXPECT_EQ(manager->putStream("<stream/>"), E_FAIL);  // no name to title the file
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

// A name saved as "work" and stored again as "Work" is one stream: one
// file under the new spelling, one entry in the list; a name of its own
// beside them is untouched.
TEST_F(StreamsTest, StoringANameThatExistsInAnotherCaseReplacesThatFile) {
  ASSERT_EQ(manager->putStream(streamXml("work", "11111111-2222-3333-4444-555555555555", "old")), S_OK);
  ASSERT_EQ(manager->putStream(streamXml("workshop")), S_OK);
  ASSERT_EQ(manager->putStream(streamXml("Work", "11111111-2222-3333-4444-666666666666", "new")), S_OK);
  EXPECT_FALSE(fs::exists(folder + "/work.qzs"));
  ASSERT_TRUE(fs::exists(folder + "/Work.qzs"));
  EXPECT_TRUE(fs::exists(folder + "/workshop.qzs"));
  EXPECT_EQ(attribute(brokertest::readFile(folder + "/Work.qzs"), "/*/id/@description"), "new");
  BSTR list;
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  MSXML2::IXMLDOMDocument2Ptr streams = parse(list);
  EXPECT_EQ(streams->selectNodes("/streams/stream")->get_length(), 2);
  EXPECT_EQ(attribute(list, "/streams/stream[@description='new']/@name"), "Work");
  // The same spelling again replaces in place.
  ASSERT_EQ(manager->putStream(streamXml("Work", "11111111-2222-3333-4444-666666666666", "newer")), S_OK);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// The list is the text its document would write: each stream's values as
// its file holds them (after a repair), every character a value can hold
// escaped as the document escapes it, in the order of the folder's listing.
TEST_F(StreamsTest, TheListIsTheTextItsDocumentWouldWrite) {
  const std::pair<const char*, std::string> files[] = {
      {"Plain", streamXml("Plain")},
      {"Marks", streamXml("Marks", "22222222-2222-3333-4444-555555555555",
                          "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; ]]&gt; f")},
      {"Breaks", streamXml("Breaks", "33333333-2222-3333-4444-555555555555", "one&#9;two&#10;three&#13;four")},
      {"Wide", streamXml("Wide", "44444444-2222-3333-4444-555555555555", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80")},
      {"Empty", streamXml("Empty", "55555555-2222-3333-4444-555555555555", "")},
      {"Bare", "<stream><id name='Bare'/><request/></stream>"},
      {"Repaired", streamXml("Stored otherwise")},
  };
  for (const auto& [title, text] : files) brokertest::writeFile(folder + "/" + title + ".qzs", text);
  brokertest::writeFile(folder + "/Broken.qzs", "<stream><id name='Broken'");
  BSTR list;
  ASSERT_EQ(manager->enumStreams(&list), S_OK);

  // The listing's order, then each value read from its file by the document.
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(folder)) order.push_back(entry.path().stem().string());
  MSXML2::IXMLDOMDocument2Ptr expected = MSXML2::createDOMDocument(true);
  ASSERT_EQ(expected->loadXML("<streams/>"), VARIANT_TRUE);
  for (const std::string& title : order) {
    if (title == "Broken") continue;
    const std::string file = brokertest::readFile(folder + "/" + title + ".qzs");
    MSXML2::IXMLDOMElementPtr element = expected->createElement("stream");
    for (const char* name : {"name", "description", "guid"}) {
      MSXML2::IXMLDOMNodePtr value = parse(file)->selectSingleNode(std::string("/*/id/@") + name);
      element->setAttribute(name, value ? value->get_text() : std::string());
    }
    expected->get_documentElement()->appendChild(element);
  }
  EXPECT_EQ(list, expected->get_xml());
  EXPECT_EQ(parse(list)->selectNodes("/streams/stream")->get_length(), 7);
  EXPECT_EQ(attribute(list, "/streams/stream[@name='Breaks']/@description"), "one\ttwo\nthree\rfour");
  EXPECT_EQ(attribute(list, "/streams/stream[@name='Repaired']/@guid").size(), 36u);
}

// The stream dialogs list the streams and then read each: every file is
// parsed once for both, and a file changed on disk afterwards is read anew.
TEST_F(StreamsTest, ListingAndReadingEachStreamOpensEachFileOnce) {
  for (const char* name : {"Alpha", "Beta"}) ASSERT_EQ(manager->putStream(streamXml(name)), S_OK);
  // A file is kept only once the clock has left the second it was
  // written in: a change within that second could leave its times as
  // they were.
  struct stat written {};
  ASSERT_EQ(stat((folder + "/Beta.qzs").c_str(), &written), 0);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  timespec now{};
  while (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && now.tv_sec <= written.st_ctim.tv_sec &&
         std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(now.tv_sec, written.st_ctim.tv_sec);

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0);
  // The opens of each file so far; each open is queued before it returns.
  std::map<std::string, int> opens;
  auto countOpens = [&] {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len) ++opens[event->name];
        p += sizeof(inotify_event) + event->len;
      }
  };
  BSTR list, xml;
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  EXPECT_EQ(parse(list)->selectNodes("/streams/stream")->get_length(), 2);
  for (const char* name : {"Alpha", "Beta"}) {
    ASSERT_EQ(manager->getStream(name, &xml), S_OK);
    EXPECT_EQ(attribute(xml, "/*/id/@name"), name);
  }
  countOpens();
  EXPECT_EQ(opens["Alpha.qzs"], 1);
  EXPECT_EQ(opens["Beta.qzs"], 1);

  // Rewritten in place, of the same size.
  brokertest::writeFile(folder + "/Beta.qzs", streamXml("Beta", "11111111-2222-3333-4444-555555555555", "b stream"));
  ASSERT_EQ(manager->getStream("Beta", &xml), S_OK);
  EXPECT_EQ(attribute(xml, "/*/id/@description"), "b stream");
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  EXPECT_EQ(attribute(list, "/streams/stream[@name='Beta']/@description"), "b stream");
  close(watch);
}

// Every call writes one entry to the object's log before it works, naming
// the call and the process's one implementation.
TEST_F(StreamsTest, EveryCallLogsItsNameAndTheSharedImplementation) {
  const std::string debug = Session::get().debugFolder();
  ASSERT_TRUE(fs::is_directory(debug));
  // What the object logs files written before are kept apart from.
  std::map<std::string, size_t> sizes;
  auto written = [&] {
    std::string text;
    for (const auto& f : fs::directory_iterator(debug)) {
      if (f.path().filename().string().rfind("STP", 0) != 0) continue;
      const std::string all = brokertest::readFile(f.path().string());
      text += all.substr(std::min(all.size(), sizes[f.path().string()]));
      sizes[f.path().string()] = all.size();
    }
    return text;
  };
  written();
  BSTR list, xml;
  ASSERT_EQ(manager->putStream(streamXml("Logged")), S_OK);
  ASSERT_EQ(manager->enumStreams(&list), S_OK);
  ASSERT_EQ(manager->getStream("Logged", &xml), S_OK);
  ASSERT_EQ(manager->renameStream("Logged", "Moved"), S_OK);
  ASSERT_EQ(manager->removeStream("Moved"), S_OK);
  const std::string logged = written();
  char identity[32];
  std::snprintf(identity, sizeof identity, "%lx", static_cast<unsigned long>(
                    reinterpret_cast<uintptr_t>(&qorlumora::CStreamManagerImpl::instance())));
  size_t at = 0;
  for (const char* call : {"putStream", "enumStream", "getStream", "renameStream", "removeStream"}) {
    const std::string entry = std::string("StreamManager ") + call + ": " + identity + "\n";
    const size_t found = logged.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << " after " << at << " in\n" << logged;
    at = found + entry.size();
  }
}

}  // namespace
