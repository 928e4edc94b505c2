// The Jet document store: its file, schema, upgrade and connection.
#include "runtime/jetstore.h"

#include "runtime/files.h"
#include "store_support.h"
#include "temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ADODB;

// Drives the Jet store against real database files in a temporary home. The tests prepare a file
// (new, of an older version, without its table, or damaged), open it through a store, and then
// look at the result in two ways: through the store's own calls, and through a separate ADO
// connection whose ADOX catalog shows the columns and indexes really on disk. The file is the
// state the parts share, so a store is stopped, or a connection closed or left, before the next
// one opens the same path.
class JetStore : public ::testing::Test {
 protected:
  std::string file(const std::string& name = "docs.qzstore") const { return home_.root() / name; }

  // An open connection of its own on a database file.
  static _ConnectionPtr connect(const std::string& path) {
    _ConnectionPtr connection;
    // The smart pointer starts out empty; CreateInstance makes the connection object that Open is
    // then called on.
    connection.CreateInstance();
    connection->Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path);
    return connection;
  }

  // Asks the ADOX catalog for the column by name. GetItem throws _com_error for a name that is not
  // there, and that exception is the "no" answer; a missing "Documents" table therefore gives
  // false as well. Attaching the catalog happens outside the try block, so a broken connection
  // fails the test instead of passing as a missing column.
  static bool hasColumn(const _ConnectionPtr& connection, const char* column) {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    catalog->PutActiveConnection(connection);
    try {
      catalog->Tables->GetItem("Documents")->Columns->GetItem(column);
      return true;
    } catch (const _com_error&) {
      return false;
    }
  }

  // Works like hasColumn, but on the table's index collection.
  static bool hasIndex(const _ConnectionPtr& connection, const char* index) {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    catalog->PutActiveConnection(connection);
    try {
      catalog->Tables->GetItem("Documents")->Indexes->GetItem(index);
      return true;
    } catch (const _com_error&) {
      return false;
    }
  }

  // GoogleTest builds a new fixture object for each test, so the default file name can be used
  // again in every test without meeting an earlier file.
  ScopedHome home_;
};

TEST_F(JetStore, ANewFileGetsTheSchemaAndAnOldOneIsOnlyUpgraded) {
  {
    TaggedStore store;
    store.open(file());
    // TaggedStore counts the calls of the two steps: a new file takes the schema step once and no
    // upgrade.
    EXPECT_EQ(store.schemaCalls, 1);
    EXPECT_EQ(store.updateStoreCalls, 0);
    store.stop();
  }
  _ConnectionPtr connection = connect(file());
  for (const char* column : {"DocumentKey", "DocumentXML", "LocalId", "ThumbnailFlag", "CatalogType"})
    EXPECT_TRUE(hasColumn(connection, column)) << column;
  EXPECT_TRUE(hasIndex(connection, "IX_Documents_LocalId"));
  connection->Close();

  // The second store finds the table in place, so the counts are the other way round: no schema,
  // one upgrade.
  TaggedStore again;
  again.open(file());
  EXPECT_EQ(again.schemaCalls, 0);
  EXPECT_EQ(again.updateStoreCalls, 1);
  again.stop();
}

// A file of an older version: "Documents" without LocalId.
TEST_F(JetStore, AnOlderFileGainsTheLocalIdAndItsRowsAreNumbered) {
  {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    // Create makes the database file and also leaves the catalog connected to it, which is why the
    // connection can be taken from the catalog below.
    catalog->Create("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file());
    _ConnectionPtr connection = catalog->GetActiveConnection();
    connection->Execute(
        "CREATE TABLE Documents (DocumentKey VARCHAR(255) CONSTRAINT PK_Documents PRIMARY "
        "KEY,DocumentXML MEMO WITH COMPRESSION)");
    for (const char* key : {"first", "second", "third"}) {
      _CommandPtr command;
      command.CreateInstance();
      command->PutActiveConnection(connection);
      command->PutCommandText("insert into Documents (DocumentKey, DocumentXML) values (?, ?)");
      // The question marks are filled by position: the first parameter appended is the key, the
      // second the XML. The names "k" and "x" play no part in the match.
      command->Parameters->Append(command->CreateParameter("k", adVarChar, adParamInput, 255, _variant_t(key)));
      // The XML comes from a complete record with the same key, because the store later reads the
      // documents, keys included, back from these rows.
      command->Parameters->Append(command->CreateParameter(
          "x", adLongVarChar, adParamInput, 0, _variant_t(makeRecord(key).getXML())));
      command->Execute(nullptr, nullptr, adCmdText);
    }
    // Confirms the starting state; if the column were already here, the checks after the upgrade
    // would prove nothing.
    EXPECT_FALSE(hasColumn(connection, "LocalId"));
    connection->Close();
  }
  CJetADOStore store;
  store.open(file());
  // The LONG cast selects the lookup by local id instead of by key. The upgrade numbered the three
  // rows 1, 2 and 3 in the order they were inserted.
  EXPECT_EQ(store.getDocument(LONG(1)).getKey(), "first");
  EXPECT_EQ(store.getDocument(LONG(2)).getKey(), "second");
  EXPECT_EQ(store.getDocument(LONG(3)).getKey(), "third");
  CLumoraDocument fourth = makeRecord("fourth");
  store.insertDocument(fourth);
  // Numbering goes on after the highest upgraded row, 3, so the new one is 4. The document is not
  // read again, so insertDocument itself must write the id back into its argument.
  EXPECT_EQ(fourth.getProperty("local-id"), "4");
  store.stop();
  _ConnectionPtr connection = connect(file());
  EXPECT_TRUE(hasColumn(connection, "LocalId"));
  EXPECT_TRUE(hasIndex(connection, "IX_Documents_LocalId"));
}

// A file that was created but never got its table (its first start ended
// before the schema was written) is given the whole schema.
TEST_F(JetStore, AFileWithoutTheTableGetsTheSchema) {
  {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    catalog->Create("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file());
  }
  TaggedStore store;
  store.open(file());
  // The file exists, yet the schema step runs: the choice depends on the table being there, not on
  // the file.
  EXPECT_EQ(store.schemaCalls, 1);
  CLumoraDocument document = makeRecord("k");
  store.insertDocument(document);
  EXPECT_EQ(document.getProperty("local-id"), "1");
  store.stop();
}

TEST_F(JetStore, ConnectionString) {
  CJetADOStore store;
  // Without configuration the built-in provider is used. Its "JET" in capitals differs from the
  // "Jet" configured below, which shows which of the two was taken.
  EXPECT_EQ(store.getConnectString("/d/docs.qzstore"),
            "Provider=Microsoft.JET.OLEDB.4.0;Data Source=/d/docs.qzstore");
  // The configured provider ends with its own semicolon; the result must still hold just one
  // before "Data Source".
  store.configuration->loadXML("<storage provider='Microsoft.Jet.OLEDB.4.0;'/>");
  EXPECT_EQ(store.getConnectString("/d/docs.qzstore"),
            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/d/docs.qzstore");
  // An empty provider attribute counts as none, so the built-in one returns.
  store.configuration->loadXML("<storage provider=''/>");
  EXPECT_EQ(store.getConnectString("/d/x"), "Provider=Microsoft.JET.OLEDB.4.0;Data Source=/d/x");
  // A path that would end or quote the value is quoted.
  EXPECT_EQ(store.getConnectString("/d/a;Mode=Read"),
            "Provider=Microsoft.JET.OLEDB.4.0;Data Source=\"/d/a;Mode=Read\"");
  // Inside the quoted value a quote is doubled: say "x" is written as say ""x"", with one more
  // quote at each end of the path.
  EXPECT_EQ(store.getConnectString("/d/say \"x\""),
            "Provider=Microsoft.JET.OLEDB.4.0;Data Source=\"/d/say \"\"x\"\"\"");
  EXPECT_EQ(storeFailure([&] { store.getConnectString(""); }),
            "CJetADOStore::getConnectString: Missing or empty store path|80004005");

  // Such a path really names the file.
  CJetADOStore odd;
  odd.open(file("a;Mode=Read"));
  CLumoraDocument document = makeRecord("k");
  odd.insertDocument(document);
  odd.stop();
  EXPECT_FALSE(readFile(file("a;Mode=Read")).empty());
}

TEST_F(JetStore, FilesThatCannotBeUsed) {
  CJetADOStore store;
  // The store does not create missing folders, so opening fails. The object stays usable but
  // unconnected, and the next query reports that instead of crashing.
  EXPECT_EQ(storeMessage([&] { store.open(home_.root() / "missing/folder/docs.qzstore"); }),
            "CJetADOStore::createStore: _com_error");
  EXPECT_EQ(storeMessage([&] { store.getKeys(); }), "CADOStore::query: Not connected");
}

// A store file that the engine calls damaged (malformed, not a database), or
// an empty file where a store stood, is kept aside under a name that says
// so, logged with its path and the engine's reason, and a new store takes
// its place; a whole one is opened as it is.
TEST_F(JetStore, ADamagedStoreIsKeptAsideAndANewOneTakesItsPlace) {
  // The log entries checked at the end are written only while this folder exists, so it must be
  // there before the first store opens.
  const std::string debug = home_.root() / "data/Brevimark/Lumora/Debug";
  createDirectories(debug);
  constexpr int kRecords = 300;
  auto make = [](const std::string& path) {
    CJetADOStore store;
    store.open(path);
    for (int i = 0; i < kRecords; ++i) {
      CLumoraDocument document = makeRecord("key" + std::to_string(i));
      document.setProperty("text", std::string(400, char('a' + i % 26)));
      store.insertDocument(document);
    }
    store.stop();
  };
  // Opens without truncating, so the file keeps its length and only `count` bytes from `at`
  // change. A failed ASSERT leaves just this lambda, not the test.
  auto overwrite = [](const std::string& path, off_t at, size_t count) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(count, '\xA5');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), ssize_t(junk.size()));
    close(fd);
  };
  auto sizeOf = [](const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_size;
  };
  // `renewed` is the expected outcome. The "middle" offset is rounded down to a page start: for a
  // file of 200000 bytes, 200000 / 4096 = 48, half of that is 24, and 24 * 4096 = 98304.
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool renewed;
  } cases[] = {
      {"whole", [](const std::string&) {}, false},
      {"half", [&](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), sizeOf(p) / 2), 0); }, true},
      {"header", [&](const std::string& p) { overwrite(p, 0, 100); }, true},
      {"empty", [&](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, true},
      // A page in the middle; the first page (the schema) is whole.
      {"middle", [&](const std::string& p) { overwrite(p, (sizeOf(p) / 4096 / 2) * 4096, 4096); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".qzstore";
    const std::string path = file(name);
    make(path);
    // More than 40 pages puts the "middle" page at number 20 or later, well away from the first
    // page.
    ASSERT_GT(sizeOf(path), 40 * 4096);
    c.damage(path);
    CJetADOStore store;
    // Damage is dealt with inside open, so the caller sees no exception in any of the cases.
    ASSERT_EQ(storeFailure([&] { store.open(path); }), "no exception");
    EXPECT_EQ(store.wasRenewed(), c.renewed);
    std::vector<std::string> aside;
    // rfind with position 0 matches only at the start, so this collects names that begin with the
    // store's own name and the damage mark.
    for (const auto& entry : std::filesystem::directory_iterator(home_.root().path()))
      if (entry.path().filename().string().rfind(name + ".damaged-", 0) == 0) aside.push_back(entry.path());
    // An ASSERT, because aside.front() is read below when the store was renewed.
    ASSERT_EQ(aside.size(), c.renewed ? 1u : 0u);
    std::vector<std::string> keys;
    store.getKeys(keys);
    // A renewed store starts empty; the whole one still has its 300 records.
    EXPECT_EQ(keys.size(), c.renewed ? 0u : size_t(kRecords));
    CLumoraDocument added = makeRecord("added");
    store.insertDocument(added);
    EXPECT_EQ(store.getDocument("added").getId(), added.getId());
    store.stop();
    // The log folder is shared by all cases and its text grows from one to the next; the path in
    // the searched text picks out this case.
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(debug)) logs += readFile(entry.path());
    const size_t line = logs.find("the store " + path + " is damaged (");
    EXPECT_EQ(line != std::string::npos, c.renewed) << logs;
    if (c.renewed) {
      // The search starts at the entry found above, so a "kept as" from an earlier case cannot
      // match.
      EXPECT_NE(logs.find("kept as " + aside.front(), line), std::string::npos) << logs;
      // The engine's own words for it, or what was found.
      const std::string reason = logs.substr(line, logs.find('\n', line) - line);
      EXPECT_TRUE(reason.find("malformed") != std::string::npos || reason.find("not a database") != std::string::npos ||
                  reason.find("an empty file") != std::string::npos || reason.find("Page ") != std::string::npos)
          << reason;
    }
  }
}

}  // namespace
