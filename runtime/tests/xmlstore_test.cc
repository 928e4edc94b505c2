// The XML-file document store.
#include "runtime/xmlstore.h"

#include "runtime/exceptions.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

class XmlStore : public ::testing::Test {
 protected:
  std::string file() const { return home_.root() / "docs.xml"; }

  static CLumoraDocument record(const std::string& key, const std::string& title = "t") {
    CLumoraDocument document(key);
    document.setProperty("title", title);
    return document;
  }

  static std::string storageMessage(const std::function<void()>& call) {
    try {
      call();
    } catch (const CLumoraStorageException& e) {
      return e.getMessage();
    }
    return "no exception";
  }

  ScopedHome home_;
};

TEST_F(XmlStore, InsertGivesIdAndCountsLocalIds) {
  CXMLStore store;
  store.open(file());
  CLumoraDocument first = record("a");
  store.insertDocument(first);
  EXPECT_EQ(first.getId().size(), 36u);
  EXPECT_EQ(first.getProperty("local-id"), "1");
  CLumoraDocument second = record("b");
  store.insertDocument(second);
  EXPECT_EQ(second.getProperty("local-id"), "2");
  EXPECT_EQ(store.getDocument(LONG(2)).getKey(), "b");

  // Insert and update both replace the record of a key.
  CLumoraDocument changed = record("a", "changed");
  store.updateDocument(changed);
  EXPECT_EQ(store.getDocument("a").getProperty("title"), "changed");
  EXPECT_EQ(store.getDocumentCount(""), 2);
  EXPECT_EQ(storageMessage([&] { store.getDocumentCount("where x = 1"); }),
            "CXMLStore::getDocumentCount: Unsupported non-empty constraint");
  CLumoraDocument keyless{_bstr_t("<document><properties/></document>")};
  EXPECT_EQ(storageMessage([&] { store.insertDocument(keyless); }),
            "CXMLStore::insertDocument: Empty or missing key");
}

TEST_F(XmlStore, MissingRecordsAndRemovedLocalIds) {
  CXMLStore store;
  store.open(file());
  CLumoraDocument document = record("gone");
  store.insertDocument(document);
  store.removeDocument("gone");
  try {
    store.getDocument(LONG(1));
    FAIL();
  } catch (const CLumoraDocumentNotFoundException& e) {
    EXPECT_EQ(e.getKey(), "gone");
  }
  try {
    store.getDocument(LONG(99));
    FAIL();
  } catch (const CLumoraDocumentNotFoundException& e) {
    EXPECT_EQ(e.getKey(), "99");
  }
  EXPECT_THROW(store.removeDocument("gone"), CLumoraDocumentNotFoundException);
  EXPECT_FALSE(store.containsKey("gone"));
}

TEST_F(XmlStore, StopAndStartBringEverythingBack) {
  {
    CXMLStore store;
    store.open(file());  // no file yet: an empty store
    EXPECT_EQ(store.getDocumentCount(""), 0);
    for (const char* key : {"k1", "k2", "k3"}) {
      CLumoraDocument document = record(key, std::string("title of ") + key);
      store.insertDocument(document);
    }
    store.stop();
  }
  CXMLStore store;
  store.open(file());
  std::vector<std::string> keys = store.getKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(store.getDocument("k2").getProperty("title"), "title of k2");
  EXPECT_EQ(store.getDocument(LONG(3)).getKey(), "k3");
  CLumoraDocument next = record("k4");
  store.insertDocument(next);
  EXPECT_GT(std::stol(next.getProperty("local-id")), 3);
}

TEST_F(XmlStore, AnEmptyStoreWritesAnEmptyDocumentList) {
  CXMLStore store;
  store.open(file());
  store.stop();
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  ASSERT_EQ(dom->load(_variant_t(file())), VARIANT_TRUE);
  EXPECT_EQ(dom->get_documentElement()->get_xml(), "<documents/>");
  EXPECT_EQ(storageMessage([] { CXMLStore().stop(); }), "CXMLStore::stop: Missing or empty store path");
  EXPECT_EQ(storageMessage([] { CXMLStore().start(); }), "CXMLStore::start: Missing or empty store path");
}

// A write that fails part-way (here: the file size limit of the process
// stops it, as a full disk or a crash would) must leave the previous file
// whole.
TEST_F(XmlStore, AFailedWriteLeavesThePreviousFileWhole) {
  CXMLStore store;
  store.open(file());
  for (int i = 0; i < 200; ++i) {
    CLumoraDocument document = record("key " + std::to_string(i), std::string(100, 'x'));
    store.insertDocument(document);
  }
  store.stop();
  const std::string before = readFile(file());
  ASSERT_GT(before.size(), 20000u);

  for (int i = 200; i < 400; ++i) {
    CLumoraDocument document = record("key " + std::to_string(i), std::string(100, 'y'));
    store.insertDocument(document);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string message = storageMessage([&] { store.stop(); });
  const bool flushed = store.flush();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(message, "CXMLStore::stop: Failed to save DOM");
  EXPECT_FALSE(flushed);
  EXPECT_EQ(readFile(file()), before);
  for (const std::string& name : listFolder(home_.root().path()))
    EXPECT_EQ(name.find("docs.xml."), std::string::npos) << "left behind: " << name;

  CXMLStore reread;
  reread.open(file());
  EXPECT_EQ(reread.getDocumentCount(""), 200);

  // Once writing works again, the whole new content goes out.
  EXPECT_TRUE(store.flush());
  CXMLStore after;
  after.open(file());
  EXPECT_EQ(after.getDocumentCount(""), 400);
}

TEST_F(XmlStore, ARecordWithoutLocalIdIsKeptAtStart) {
  writeFile(file(),
            "<documents><document key=\"a\"><properties>"
            "<property name=\"key\" value=\"a\"/></properties></document>"
            "<document key=\"b\"><properties><property name=\"key\" value=\"b\"/>"
            "<property name=\"local-id\" value=\"7\"/></properties></document></documents>");
  CXMLStore store;
  store.open(file());
  EXPECT_EQ(store.getDocumentCount(""), 2);
  EXPECT_EQ(store.getDocument(LONG(7)).getKey(), "b");
  CLumoraDocument next = record("c");
  store.insertDocument(next);
  EXPECT_GT(std::stol(next.getProperty("local-id")), 7);
}

// A store file that does not parse is kept aside, each time under a name of
// its own, and the store starts empty; what it saves next never replaces
// the kept copies.
TEST_F(XmlStore, AFileThatDoesNotParseIsKeptAsideAndNeverSavedOver) {
  for (const char* text : {"<documents><document key=\"a\">", "not xml at all"}) {
    writeFile(file(), text);
    CXMLStore store;
    store.open(file());
    EXPECT_EQ(store.getDocumentCount(""), 0);
    CLumoraDocument document = record("new");
    store.insertDocument(document);
    store.stop();
  }
  EXPECT_EQ(readFile(file() + ".bad"), "<documents><document key=\"a\">");
  EXPECT_EQ(readFile(file() + ".bad.1"), "not xml at all");
  CXMLStore reread;
  reread.open(file());
  EXPECT_EQ(reread.getDocumentCount(""), 1);
}

// A file that is there but cannot be read now (here a folder in its place)
// is neither moved nor saved over: start fails, stop and flush refuse, and
// a later start that reads the file serves its records.
TEST_F(XmlStore, AFileThatCannotBeReadIsLeftAsItIs) {
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  CXMLStore store;
  EXPECT_EQ(storageMessage([&] { store.open(file()); }),
            "CXMLStore::start: The store file cannot be read");
  CLumoraDocument document = record("a");
  store.insertDocument(document);
  EXPECT_EQ(storageMessage([&] { store.stop(); }),
            "CXMLStore::stop: The store file was not read; it is left as it is");
  EXPECT_FALSE(store.flush());
  for (const std::string& name : listFolder(home_.root().path()))
    EXPECT_EQ(name.find("docs.xml."), std::string::npos) << "moved aside: " << name;

  ASSERT_EQ(::rmdir(file().c_str()), 0);
  CXMLStore writer;
  writer.open(file());
  CLumoraDocument kept = record("kept");
  writer.insertDocument(kept);
  writer.stop();
  store.start();
  EXPECT_TRUE(store.containsKey("kept"));
  EXPECT_TRUE(store.flush());
}

}  // namespace
