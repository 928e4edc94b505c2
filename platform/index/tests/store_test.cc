// The catalog store, the registry configuration and the filter resolution,
// on real SQLite files and the real registry (of the test's own folders).
#include "ci_env.h"

#include "platform/index/config.h"
#include "platform/index/protocol.h"
#include "platform/index/resolve.h"
#include "platform/index/store.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

namespace {

using ci::CatalogStore;
using ci::FilteredDocument;
using ci::PropertyKey;
using ci::PropertyValue;

// The store tests combine this set with numeric ids; PropertyCacheValuesAreRead spells the same
// GUID out in registry value names.
const GUID kSystemSet = makeGuid("AA69B8CB-2620-4097-81F9-1CC3D0E15C2C");

// Fills both kind and vt, because a PropertyValue carries its storage class and its variant type
// separately.
PropertyValue text(const std::string& s) {
  PropertyValue v;
  v.kind = PropertyValue::Kind::Text;
  v.vt = VT_LPWSTR;
  v.text = s;
  return v;
}

// The size is the byte length of the UTF-8 contents, so "é" counts as two. Write time and
// attributes are fixed; status, texts and values stay as FilteredDocument initialises them, and
// tests that need others set them on the returned copy.
FilteredDocument doc(const std::string& path, const std::string& contents) {
  FilteredDocument d;
  d.path = path;
  d.size = int64_t(contents.size());
  d.write = 1000;
  d.attrib = 0x20;
  d.contents = contents;
  return d;
}

// The paths of the documents matching an FTS5 query of the whole text.
std::set<std::string> match(CatalogStore& s, const std::string& query) {
  // A set, so the expectations do not depend on the order in which SQLite returns the rows.
  std::set<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(s.handle(),
                               "SELECT path FROM documents WHERE docid IN (SELECT rowid FROM "
                               "content WHERE content MATCH ?)",
                               -1, &st, nullptr),
            SQLITE_OK);
  // The query is bound, not pasted into the SQL, so quotes and stars reach FTS5 as its own phrase
  // and prefix syntax.
  sqlite3_bind_text(st, 1, query.c_str(), -1, SQLITE_TRANSIENT);
  // Whatever is not a row ends the loop, so a query that FTS5 rejects while stepping also comes
  // back as an empty set.
  while (sqlite3_step(st) == SQLITE_ROW)
    out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

// Reads a property as the store typed it, in two steps: the properties table gives the column name
// for the key, then that column of the document is read as "type:value", such as "integer:1234". A
// key without a column, a path without a row and a NULL value give three different answers, so a
// test can tell them apart.
std::string column(CatalogStore& s, const std::string& path, const PropertyKey& key) {
  sqlite3_stmt* st = nullptr;
  std::string col;
  sqlite3_prepare_v2(s.handle(),
                     "SELECT col FROM properties WHERE propset = ? AND (propid = ? OR propname = ?)",
                     -1, &st, nullptr);
  std::string set = guidToString(key.set);
  sqlite3_bind_text(st, 1, set.c_str(), -1, SQLITE_TRANSIENT);
  // For a key that has a name and no id this parameter stays unbound, which SQLite treats as NULL.
  // A comparison with NULL is not true, so such a key can match by its name alone.
  if (key.id) sqlite3_bind_int64(st, 2, *key.id);
  sqlite3_bind_text(st, 3, key.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) col = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  if (col.empty()) return "<no column>";
  // A column name cannot be a bound parameter, so it is joined into the statement; it comes from
  // the store's own table. In SQL, NULL joined to anything is NULL, so an unset column arrives as
  // a NULL result and not as "null:".
  sqlite3_prepare_v2(s.handle(), ("SELECT typeof(" + col + ") || ':' || " + col +
                                  " FROM documents WHERE path = ?").c_str(),
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  std::string v = "<no row>";
  if (sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_type(st, 0) == SQLITE_NULL
            ? "null"
            : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return v;
}

// Gives each test a store on a database file in a folder newly made for it. The folder path is
// kept because some tests close the store and open the same file again.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = citest::newFolder("store");
    store_ = std::make_unique<CatalogStore>(dir_ + "/catalog.db");
  }
  std::string dir_;
  // A pointer, so a test can close the database with reset() before it opens the file again.
  // Assigning a new store directly would construct the second one while the first was still open.
  std::unique_ptr<CatalogStore> store_;
};

// Matching ignores case and accents, on the indexed text and on the query alike. "re*" finds
// "report" in one file and "receipts" in the other, while "rec*" fits only "receipts". A phrase
// depends on word order, and AND needs both words in the same document.
TEST_F(StoreTest, TextIsFoundByWordsPrefixesAndWithoutAccents) {
  store_->begin();
  store_->put(doc("/d/a.txt", "The quarterly report of the café"));
  store_->put(doc("/d/b.txt", "Invoices and receipts"));
  store_->commit();
  struct Case {
    const char* query;
    std::set<std::string> paths;
  } cases[] = {
      {"quarterly", {"/d/a.txt"}},
      {"QUARTERLY", {"/d/a.txt"}},
      {"cafe", {"/d/a.txt"}},
      {"café", {"/d/a.txt"}},
      {"rec*", {"/d/b.txt"}},
      {"re*", {"/d/a.txt", "/d/b.txt"}},
      {"\"quarterly report\"", {"/d/a.txt"}},
      {"\"report quarterly\"", {}},
      {"invoices AND report", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(match(*store_, c.query), c.paths) << c.query;
}

// The path identifies a document: a second put replaces the row and takes the old words out of the
// index, even within one transaction. remove() tells whether there was anything to remove, so the
// repeated call returns false.
TEST_F(StoreTest, AgainReplacesAndRemoveForgets) {
  store_->begin();
  store_->put(doc("/d/a.txt", "first version"));
  store_->put(doc("/d/a.txt", "second version"));
  store_->commit();
  EXPECT_EQ(store_->documentCount(), 1);
  EXPECT_TRUE(match(*store_, "first").empty());
  EXPECT_EQ(match(*store_, "second").size(), 1u);
  EXPECT_TRUE(store_->remove("/d/a.txt"));
  EXPECT_FALSE(store_->remove("/d/a.txt"));
  EXPECT_TRUE(match(*store_, "second").empty());
  EXPECT_EQ(store_->documentCount(), 0);
}

// The names sit on both sides of the folder's range: in byte order "." comes just before "/" and
// "0" just after it. "/a/b.txt" and "/a/b0.txt" would therefore slip in if a range were one
// character too wide, and "/a/bc.txt" if a bare string prefix were compared. The folder's own path
// counts as under it.
TEST_F(StoreTest, PrefixesStopAtFolderBoundaries) {
  for (const char* p : {"/a/b", "/a/b/c.txt", "/a/b/d/e.txt", "/a/bc.txt", "/a/b0.txt", "/a/b.txt"})
    store_->put(doc(p, "x"));
  auto under = store_->pathsUnder("/a/b");
  EXPECT_EQ(std::set<std::string>(under.begin(), under.end()),
            (std::set<std::string>{"/a/b", "/a/b/c.txt", "/a/b/d/e.txt"}));
  // The root already ends in a slash, so appending another to build the prefix would find nothing
  // here.
  EXPECT_EQ(store_->pathsUnder("/").size(), 6u);
  EXPECT_EQ(store_->removeUnder("/a/b"), 3u);
  EXPECT_EQ(store_->documentCount(), 3);
}

// A rename carries the indexed words to the new path without the contents being supplied again. A
// document already at the target disappears with its words, the third argument becomes the stored
// attributes, and a missing source returns false.
TEST_F(StoreTest, RenameKeepsTextAndReplacesTarget) {
  store_->put(doc("/a/old.txt", "moving words"));
  store_->put(doc("/a/new.txt", "will be replaced"));
  EXPECT_TRUE(store_->rename("/a/old.txt", "/a/new.txt", 0x22));
  EXPECT_FALSE(store_->rename("/a/none.txt", "/a/x.txt", 0x20));
  EXPECT_EQ(match(*store_, "moving"), std::set<std::string>{"/a/new.txt"});
  EXPECT_TRUE(match(*store_, "replaced").empty());
  auto stats = store_->statsUnder("/a");
  // One entry proves two things: the old path is gone, and the target was replaced instead of
  // being kept beside the moved document.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.begin()->second.attrib, 0x22u);
}

// The document and failed counts the daemon reports are kept by the store
// after one count: after every kind of change, and after a batch that is
// rolled back or lost, they are what the table holds.
TEST_F(StoreTest, KeptCountsAreTheTablesAfterEveryChange) {
  // The status decides whether a document counts as failed; the tests below change it by putting
  // the same path again with another one.
  auto withStatus = [](const std::string& path, int status) {
    FilteredDocument d = doc(path, "words of " + path);
    d.status = status;
    return d;
  };
  // Counts with SQL on the store's own connection, so it also sees the changes of a transaction
  // that is still open. The where argument is appended as it is and must begin with a space.
  auto tableCount = [&](const char* where) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store_->handle(),
                                 (std::string("SELECT count(*) FROM documents") + where).c_str(),
                                 -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  const int kFailed = CatalogStore::kFailed, kPartial = CatalogStore::kPartial;
  // The steps run in order on one store and each starts from what the one before left, so
  // inserting or moving a step changes the expected totals of those after it. The two numbers are
  // totals after the step, not differences.
  struct Step {
    const char* what;
    std::function<void(CatalogStore&)> run;
    int64_t documents, failed;
  } steps[] = {
      {"counted once", [](CatalogStore&) {}, 0, 0},
      {"three new in a batch",
       [&](CatalogStore& s) {
         // This transaction stays open through the following steps until the one named
         // "committed", so the counts are checked in the middle of a batch as well.
         s.begin();
         s.put(withStatus("/d/a", 0));
         s.put(withStatus("/d/b", kFailed));
         // A partial document does not count as failed: three documents are put here and the
         // expected failed count is 1.
         s.put(withStatus("/d/c", kPartial));
       },
       3, 1},
      {"a failed one filtered again", [&](CatalogStore& s) { s.put(withStatus("/d/b", 0)); }, 3, 0},
      {"a filtered one failing", [&](CatalogStore& s) { s.put(withStatus("/d/a", kFailed)); }, 3, 1},
      {"a failed one again failed", [&](CatalogStore& s) { s.put(withStatus("/d/a", kFailed)); }, 3, 1},
      {"the failed one removed", [&](CatalogStore& s) { EXPECT_TRUE(s.remove("/d/a")); }, 2, 0},
      {"a missing one removed", [&](CatalogStore& s) { EXPECT_FALSE(s.remove("/d/a")); }, 2, 0},
      {"moved onto another", [&](CatalogStore& s) { EXPECT_TRUE(s.rename("/d/c", "/d/b", 0x20)); },
       1, 0},
      {"committed", [&](CatalogStore& s) { s.commit(); }, 1, 0},
      {"a batch rolled back",
       [&](CatalogStore& s) {
         // Inside the batch the table goes from one document to two, one of them failed: "/d/e"
         // and "/d/f" come and "/d/b" goes. The rollback must bring the kept counts back to 1 and
         // 0 together with the rows.
         s.begin();
         s.put(withStatus("/d/e", kFailed));
         s.put(withStatus("/d/f", 0));
         EXPECT_TRUE(s.remove("/d/b"));
         s.rollback();
       },
       1, 0},
      // A full disk or an I/O error ends the whole transaction inside
      // SQLite, without the store's rollback.
      {"a batch lost",
       [&](CatalogStore& s) {
         s.begin();
         s.put(withStatus("/d/g", kFailed));
         s.put(withStatus("/d/h", kFailed));
         // Reading the count here makes sure the kept number has really moved to 2 before the
         // transaction is lost, so a stale value would show afterwards.
         EXPECT_EQ(s.failedCount(), 2);
         // Sent straight to SQLite, so the store is not told that its transaction has ended. The
         // commit that follows has nothing to commit, and the counts must fall back to what the
         // table holds.
         sqlite3_exec(s.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
         s.commit();
       },
       1, 0},
      {"a batch lost before the next begins",
       [&](CatalogStore& s) {
         s.begin();
         s.put(withStatus("/d/g", kFailed));
         EXPECT_EQ(s.documentCount(), 2);
         sqlite3_exec(s.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
         // Here no commit or rollback comes between the loss and the next batch, so begin() meets
         // counts that still include "/d/g". The one document left plus "/d/i" must give 2, not 3.
         s.begin();
         s.put(withStatus("/d/i", 0));
         s.commit();
       },
       2, 0},
      {"without a transaction", [&](CatalogStore& s) { s.put(withStatus("/e/j", kFailed)); }, 3, 1},
      {"a folder removed", [&](CatalogStore& s) { EXPECT_EQ(s.removeUnder("/d"), 2u); }, 1, 1},
  };
  for (const Step& step : steps) {
    // Runs before the four checks; the kept counts are compared with the expected numbers first,
    // then the table itself, so a failure shows which of the two is off.
    step.run(*store_);
    EXPECT_EQ(store_->documentCount(), step.documents) << step.what;
    EXPECT_EQ(store_->failedCount(), step.failed) << step.what;
    EXPECT_EQ(tableCount(""), step.documents) << step.what;
    // The 2 is the stored value of kFailed, written out because this is plain SQL; it has to
    // follow the constant if that changes.
    EXPECT_EQ(tableCount(" WHERE status = 2"), step.failed) << step.what;
  }
  // A reopened store has no counts kept from earlier changes, so these must come from the file.
  // What is left is "/e/j", which failed, hence 1 and 1.
  store_.reset();
  store_ = std::make_unique<CatalogStore>(dir_ + "/catalog.db");
  EXPECT_EQ(store_->documentCount(), 1);
  EXPECT_EQ(store_->failedCount(), 1);
}

// syncProperties() decides which properties have a column of their own. Values of registered keys
// are stored typed in that column; a value of another key can still be found as text but has no
// column.
TEST_F(StoreTest, RegisteredPropertiesBecomeTypedColumns) {
  const PropertyKey contentType{kSystemSet, 3, {}};
  const PropertyKey size{kSystemSet, 13, {}};
  const PropertyKey supported{kSystemSet, 2, {}};
  // This key is identified by a name instead of a number, as mail headers are here, and is
  // deliberately left out of the registration below.
  const PropertyKey to{ci::PropertyKey{PSGUID_MAIL_HEADERS, std::nullopt, "To"}};
  store_->syncProperties({{contentType, VT_LPWSTR, 64, 1, true},
                          {size, VT_UI4, 4, 1, true},
                          {supported, VT_I2, 2, 1, true}});
  FilteredDocument d = doc("/m/a.eml", "body");
  PropertyValue n;
  n.kind = PropertyValue::Kind::Integer;
  n.vt = VT_UI4;
  n.integer = 1234;
  PropertyValue yes;
  // A boolean travels as an Integer value whose vt is VT_BOOL. Its property is registered as
  // VT_I2, and the column must still receive the plain integer 1.
  yes.kind = PropertyValue::Kind::Integer;
  yes.vt = VT_BOOL;
  yes.integer = 1;
  d.values = {{contentType, text("message/rfc822")}, {size, n}, {supported, yes},
              {to, text("Bob <bob@example.org>")}};
  store_->put(d);
  store_->put(doc("/m/plain.txt", "no values"));
  EXPECT_EQ(column(*store_, "/m/a.eml", contentType), "text:message/rfc822");
  EXPECT_EQ(column(*store_, "/m/a.eml", size), "integer:1234");
  EXPECT_EQ(column(*store_, "/m/a.eml", supported), "integer:1");
  EXPECT_EQ(column(*store_, "/m/plain.txt", contentType), "null");
  // Not registered: no column, yet its text is searchable, also per property.
  EXPECT_EQ(column(*store_, "/m/a.eml", to), "<no column>");
  EXPECT_EQ(match(*store_, "bob"), std::set<std::string>{"/m/a.eml"});
  sqlite3_stmt* st = nullptr;
  // A row id in propertytext holds the document id in its upper bits and the position of the text
  // within the document in the lowest ten, so shifting right by 10 gives the document back.
  sqlite3_prepare_v2(store_->handle(),
                     "SELECT rowid >> 10, prop FROM propertytext WHERE propertytext MATCH 'bob'",
                     -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))), to.text());
  sqlite3_finalize(st);
  // A registration withdrawn: its values are no longer written.
  store_->syncProperties({{contentType, VT_LPWSTR, 64, 1, true}});
  store_->put(d);
  // The answer is "null" and not "<no column>": withdrawing a registration leaves the column and
  // its entry in the properties table, and putting the document again clears the value.
  EXPECT_EQ(column(*store_, "/m/a.eml", size), "null");
  EXPECT_EQ(column(*store_, "/m/a.eml", contentType), "text:message/rfc822");
}

// Every text of a document lands where queries look for it: its values
// in their columns (repeated text joined), every text chunk and text value
// in the property text, one row each in their order with its key (a number
// has no text there), and all of it in the document's property words; a
// second pass replaces the first.
TEST_F(StoreTest, EachTextAndValueIsStoredOnceInOrderAndAPassReplacesThePrevious) {
  const PropertyKey subject{PSGUID_MAIL_HEADERS, 5, {}};
  const PropertyKey size{kSystemSet, 13, {}};
  const PropertyKey to{PSGUID_MAIL_HEADERS, std::nullopt, "To"};
  const PropertyKey cc{PSGUID_MAIL_HEADERS, std::nullopt, "Cc"};
  store_->syncProperties({{subject, VT_LPWSTR, 64, 1, true}, {size, VT_UI4, 4, 1, true}});
  PropertyValue five;
  five.kind = PropertyValue::Kind::Integer;
  five.vt = VT_UI4;
  five.integer = 5;
  // Returns the property text rows of a document as "position key = value", followed by its
  // property words. Subtracting the document id times 1024 from the row id leaves the position,
  // which starts at 0.
  auto rows = [&](const std::string& path) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(store_->handle(),
                       "SELECT p.rowid - d.docid * 1024, p.prop, p.value, c.properties "
                       "FROM documents d JOIN propertytext p ON p.rowid >> 10 = d.docid "
                       "JOIN content c ON c.rowid = d.docid WHERE d.path = ? ORDER BY p.rowid",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    std::string words;
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + " " +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " = " +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
      // The join repeats the document's words on each row, so keeping those of the last row is
      // enough.
      words = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    }
    sqlite3_finalize(st);
    out.push_back("words: " + words);
    return out;
  };
  FilteredDocument first = doc("/m/a.eml", "body");
  first.texts = {{to, "Bob"}, {cc, "Carol"}};
  // Texts take the first positions, 0 and 1, and the values follow. The empty text and the number
  // get no row and use up no position, so "Hello" is at 2 and "Again" at 3. Both belong to the
  // subject, so its column holds them joined by a line break.
  first.values = {{subject, text("Hello")}, {to, text("")}, {size, five}, {subject, text("Again")}};
  FilteredDocument second = doc("/m/a.eml", "body");
  // Has neither texts nor a size, so after this pass anything left of "Bob", "Carol" or the 5
  // would come from the first one.
  second.values = {{subject, text("Later")}};
  struct Pass {
    const FilteredDocument* document;
    std::vector<std::string> rows;
    const char* subjectColumn;
    const char* sizeColumn;
  } passes[] = {
      {&first,
       {"0 " + to.text() + " = Bob", "1 " + cc.text() + " = Carol", "2 " + subject.text() + " = Hello",
        "3 " + subject.text() + " = Again", "words: Bob\nCarol\nHello\nAgain"},
       "text:Hello\nAgain", "integer:5"},
      {&second, {"0 " + subject.text() + " = Later", "words: Later"}, "text:Later", "null"},
  };
  // The order matters: the second pass is meant to find the rows of the first in place and replace
  // them.
  for (const Pass& pass : passes) {
    store_->begin();
    store_->put(*pass.document);
    store_->commit();
    EXPECT_EQ(rows("/m/a.eml"), pass.rows);
    EXPECT_EQ(column(*store_, "/m/a.eml", subject), pass.subjectColumn);
    EXPECT_EQ(column(*store_, "/m/a.eml", size), pass.sizeColumn);
  }
  EXPECT_EQ(store_->documentCount(), 1);
  EXPECT_TRUE(match(*store_, "carol").empty());
  EXPECT_EQ(match(*store_, "later"), std::set<std::string>{"/m/a.eml"});
}

// The mapping from keys to columns is stored in the database file, so a reopened store finds its
// values without another syncProperties(). The registered size of 4 does not cut the longer text.
TEST_F(StoreTest, ReopeningKeepsColumnsAndDocuments) {
  const PropertyKey k{kSystemSet, 5, {}};
  store_->syncProperties({{k, VT_LPWSTR, 4, 1, true}});
  FilteredDocument d = doc("/x.eml", "kept");
  d.values = {{k, text("subject line")}};
  store_->put(d);
  store_.reset();
  store_ = std::make_unique<CatalogStore>(dir_ + "/catalog.db");
  EXPECT_EQ(store_->documentCount(), 1);
  EXPECT_EQ(column(*store_, "/x.eml", k), "text:subject line");
}

// Sends a key and a value through a pipe and reads them back in the order they were written. The
// frame is small enough for the pipe to hold, so one thread can write it and then read it.
TEST(ProtocolTest, FramesCarryKeysAndValuesWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PropertyValue list;
  list.kind = PropertyValue::Kind::TextList;
  list.vt = VT_VECTOR | VT_LPWSTR;
  // The empty string in the middle must survive; a list that treated it as an end or skipped it
  // would come back shorter.
  list.list = {"one", "", "three"};
  ci::protocol::Writer w('V');
  w.key(PropertyKey{PSGUID_MAIL_HEADERS, std::nullopt, "Cc"}).value(list);
  ASSERT_TRUE(ci::protocol::writeFrame(fds[1], w.frame()));
  // With the writing end closed, the second readFrame() below meets the end of the stream and
  // returns false instead of waiting.
  close(fds[1]);
  char type;
  std::string payload;
  ASSERT_TRUE(ci::protocol::readFrame(fds[0], &type, &payload));
  EXPECT_EQ(type, 'V');
  ci::protocol::Reader r(payload);
  PropertyKey key = r.key();
  PropertyValue v = r.value();
  EXPECT_FALSE(r.bad());
  EXPECT_EQ(key.text(), "{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93} Cc");
  EXPECT_EQ(v.list, list.list);
  EXPECT_FALSE(ci::protocol::readFrame(fds[0], &type, &payload));
  close(fds[0]);
  // A short payload is reported, not read past.
  ci::protocol::Reader shortOne(std::string_view("\x01\x02", 2));
  // Asks for eight bytes where two are left. The failure is remembered in the reader, so a caller
  // can read a series of fields and check bad() once at the end, as done above.
  shortOne.u64();
  EXPECT_TRUE(shortOne.bad());
}

// The daemon reads a host's answers through a buffer: whatever pieces the
// stream brings them in, each frame comes out whole and in order, a frame
// longer than the buffer too, and a malformed length or an end in the
// middle of a frame ends the reading.
TEST(ProtocolTest, BufferedFramesComeOutWholeHoweverTheStreamCutsThem) {
  // Returns the bytes of one finished frame, header included, so that the cases can join several
  // frames and cut them at arbitrary places.
  auto frame = [](char type, const std::string& payload) {
    ci::protocol::Writer w(type);
    w.str(payload);
    return w.frame();
  };
  const std::string a = frame('T', "alpha"), b = frame('V', std::string(300000, 'b')),
                    c = frame('E', "");
  const std::string all = a + b + c + a;
  // An empty list of pieces stands for the whole stream in steps of seven bytes. The cut inside a
  // length falls two bytes into the second frame. The malformed case has four zero bytes where a
  // length belongs, so reading stops after one frame although a good one follows; its literal has
  // an explicit size because a C string would end at the first zero.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written in turn, then the end
    size_t whole;                     // frames read before the reading ends
  } cases[] = {
      {"all at once", {all}, 4},
      {"in pieces of seven bytes", {}, 4},
      {"cut inside a length", {all.substr(0, a.size() + 2), all.substr(a.size() + 2)}, 4},
      {"ends inside a frame", {all.substr(0, all.size() - 3)}, 3},
      {"a malformed length", {a + std::string("\0\0\0\0T", 5) + c}, 1},
  };
  for (const Case& k : cases) {
    std::vector<std::string> pieces = k.pieces;
    if (pieces.empty())
      for (size_t at = 0; at < all.size(); at += 7) pieces.push_back(all.substr(at, 7));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Writing needs its own thread: the long frame may not fit into the socket's buffer, and a
    // single thread would then block before it began to read.
    std::thread writer([&] {
      // writeFrame() sends the bytes as they are given and adds no header, so it serves here to
      // send mere fragments of frames.
      for (const std::string& p : pieces) ci::protocol::writeFrame(fds[1], p);
      close(fds[1]);
    });
    ci::protocol::FrameReader reader;
    reader.reset(fds[0]);
    const std::string expected[] = {"alpha", std::string(300000, 'b'), "", "alpha"};
    const char types[] = {'T', 'V', 'E', 'T'};
    size_t n = 0;
    char type;
    std::string payload;
    while (reader.take(&type, &payload)) {
      // Keeps n inside the two arrays of four expected frames should the reader deliver more than
      // were sent.
      ASSERT_LT(n, 4u) << k.name;
      EXPECT_EQ(type, types[n]) << k.name;
      ci::protocol::Reader r(payload);
      EXPECT_EQ(r.str(), expected[n]) << k.name << " frame " << n;
      ++n;
    }
    EXPECT_EQ(n, k.whole) << k.name;
    // The thread uses pieces and fds by reference, so it has to finish before this round ends; it
    // has closed the writing end itself.
    writer.join();
    close(fds[0]);
  }
  // Frames that arrived together are ready without another read.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(ci::protocol::writeFrame(fds[1], a + c));
  ci::protocol::FrameReader reader;
  reader.reset(fds[0]);
  // The bytes are already waiting in the socket, yet nothing is ready: ready() speaks of frames
  // the reader has in its buffer, not of what the descriptor could deliver. The first take()
  // brings in both frames, which makes the second one ready.
  EXPECT_FALSE(reader.ready());
  char type;
  std::string payload;
  ASSERT_TRUE(reader.take(&type, &payload));
  EXPECT_TRUE(reader.ready());
  ASSERT_TRUE(reader.take(&type, &payload));
  EXPECT_EQ(type, 'E');
  EXPECT_FALSE(reader.ready());
  close(fds[1]);
  close(fds[0]);
}

// A bad byte, or a sequence broken off at the end, becomes the replacement character U+FFFD, and a
// zero byte becomes a space. The result is valid text that a C string can carry whole.
TEST(Utf8Test, RepairKeepsGoodTextAndReplacesBadBytes) {
  EXPECT_EQ(ci::repairUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(ci::repairUtf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ci::repairUtf8(std::string("a\0b", 3)), "a b");
  EXPECT_EQ(ci::repairUtf8("\xc3"), "\xEF\xBF\xBD");
  EXPECT_FALSE(ci::isValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(ci::isValidUtf8("\xf0\x9f\x98\x80"));
}

// ---------------------------------------------------------------- configuration

TEST(ConfigTest, CreatingWritesTheDefaultTimeoutOnlyWhenMissing) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Clears what an earlier run may have left, so that the first createCatalog() finds the value
  // missing. The result is not checked, since the value may not exist.
  RegDeleteValueW(key, "FilterIdleTimeout");
  std::string loc = citest::newFolder("cfg");
  ci::config::createCatalog("CfgOne", loc);
  EXPECT_EQ(ci::config::filterIdleTimeoutMs(), ci::config::kDefaultFilterIdleTimeoutMs);
  // A value that differs from the default: if the second createCatalog() wrote the timeout again,
  // 4321 would be lost.
  DWORD mine = 4321;
  RegSetValueExW(key, "FilterIdleTimeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&mine), 4);
  ci::config::createCatalog("CfgTwo", citest::newFolder("cfg"));
  EXPECT_EQ(ci::config::filterIdleTimeoutMs(), 4321u);
  RegCloseKey(key);
  struct stat st;
  EXPECT_EQ(stat(ci::config::databasePath(loc).c_str(), &st), 0);
  // Names are matched without regard to case here too. The second argument says whether the
  // catalog's files are deleted along with its registration.
  ci::config::removeCatalog("cfgone", false);
  ci::config::removeCatalog("CfgTwo", true);
}

// Catalog names are unique regardless of case, while a lookup returns the spelling used at
// creation. A location can serve one catalog only, so a new name on a used location is refused
// like a repeated name.
TEST(ConfigTest, NamesAndLocationsAreChecked) {
  std::string loc = citest::newFolder("names");
  auto info = ci::config::createCatalog("Names", loc);
  EXPECT_EQ(ci::config::findCatalog("NAMES")->name, "Names");
  struct Case {
    std::string name, location;
    HRESULT hr;
  } cases[] = {
      {"names", citest::newFolder("names"), ci::CI_E_ALREADY_EXISTS},
      {"Other", loc, ci::CI_E_ALREADY_EXISTS},
      {"", citest::newFolder("names"), E_INVALIDARG},
      {"a\\b", citest::newFolder("names"), E_INVALIDARG},
      {"quote\"d", citest::newFolder("names"), E_INVALIDARG},
      {"Rel", "relative/path", E_INVALIDARG},
      {std::string(256, 'x'), citest::newFolder("names"), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // createCatalog() reports a refusal by throwing, so reaching the line after it is itself a
    // failure; the HRESULT in the exception tells a bad argument from a duplicate.
    try {
      ci::config::createCatalog(c.name, c.location);
      ADD_FAILURE() << "created " << c.name;
    } catch (const ci::Error& e) {
      EXPECT_EQ(e.hr(), c.hr) << c.name;
    }
  }
  try {
    ci::config::removeCatalog("NoSuchCatalog", false);
    ADD_FAILURE();
  } catch (const ci::Error& e) {
    EXPECT_EQ(e.hr(), ci::CI_E_CATALOG_NOT_FOUND);
  }
  // Removing with files deletes catalog.wci and never the location itself.
  ci::config::removeCatalog("Names", true);
  struct stat st;
  EXPECT_NE(stat(ci::config::catalogFolder(loc).c_str(), &st), 0);
  EXPECT_EQ(stat(loc.c_str(), &st), 0);
}

// Scope paths are tidied before they are stored: a trailing slash is dropped and doubled slashes
// become one. Case is kept and counts, so "/data/Docs" and "/data/docs" are two scopes, listed in
// the order they were added.
TEST(ConfigTest, ScopesKeepOrderExactPathsAndNoPassword) {
  ci::config::createCatalog("Scoped", citest::newFolder("scoped"));
  ci::config::addScope("Scoped", {"/data/Docs/", false, "DOMAIN\\user"});
  ci::config::addScope("Scoped", {"/data/docs", true, ""});
  ci::config::addScope("Scoped", {"//data//Docs/private", true, ""});
  auto s = ci::config::scopes("scoped");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (ci::config::ScopeInfo{"/data/Docs", false, "DOMAIN\\user"}));
  EXPECT_EQ(s[1], (ci::config::ScopeInfo{"/data/docs", true, ""}));
  EXPECT_EQ(s[2].path, "/data/Docs/private");
  // Dot segments are refused, not resolved, and a path has to be absolute.
  for (const char* bad : {"relative", "/a/../b", "/a/./b"}) {
    try {
      ci::config::addScope("Scoped", {bad, false, ""});
      ADD_FAILURE() << bad;
    } catch (const ci::Error& e) {
      EXPECT_EQ(e.hr(), E_INVALIDARG) << bad;
    }
  }
  try {
    // Equal to the first scope once that one has lost its trailing slash, so it is a duplicate,
    // even though it was given there with a user name.
    ci::config::addScope("Scoped", {"/data/Docs", false, ""});
    ADD_FAILURE();
  } catch (const ci::Error& e) {
    EXPECT_EQ(e.hr(), ci::CI_E_ALREADY_EXISTS);
  }
  // Changes the flag in place, so the scope keeps its position. Removing "/data/Docs" takes away
  // just that entry: "/data/Docs/private" below it stays, which leaves two.
  ci::config::setScopeExclude("Scoped", "/data/docs", false);
  ci::config::removeScope("Scoped", "/data/Docs");
  s = ci::config::scopes("Scoped");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (ci::config::ScopeInfo{"/data/docs", false, ""}));
  ci::config::removeCatalog("Scoped", true);
}

// Of the scopes that contain a path, the longest one decides, wherever it stands in the list; "/"
// comes last here and still loses to the others. "/home/u/docs/private/shared/a" lies in all four
// and is included by the deepest. "/home/u/docsx/a.txt" lies only in "/", which excludes it. With
// no scope at all a path is outside.
TEST(ConfigTest, TheDeepestScopeDecides) {
  std::vector<ci::config::ScopeInfo> scopes = {
      {"/home/u/docs", false, ""}, {"/home/u/docs/private", true, ""},
      {"/home/u/docs/private/shared", false, ""}, {"/", true, ""}};
  struct Case {
    const char* path;
    bool in;
  } cases[] = {
      {"/home/u/docs/a.txt", true},          {"/home/u/docs", true},
      {"/home/u/docsx/a.txt", false},        {"/home/u/docs/private/a.txt", false},
      {"/home/u/docs/private/shared/a", true}, {"/etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ci::config::inScope(scopes, c.path), c.in) << c.path;
  EXPECT_FALSE(ci::config::inScope({}, "/a"));
}

// A cached property is a registry value: its name is the property set and an id or name, and its
// data starts with the variant type and the size, so "31,64,1,1" is VT_LPWSTR with size 64. Braces
// around the set are optional. Of the four values written, the one with a bad name and the one
// with bad data are skipped without an error.
TEST(ConfigTest, PropertyCacheValuesAreRead) {
  ci::config::createCatalog("Props", citest::newFolder("props"));
  HKEY key = nullptr;
  std::string path = std::string(ci::kContentIndexKey) + "\\Catalogs\\Props\\Properties";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const char* name, const char* value) {
    // The length given for a REG_SZ value includes its terminating zero, hence the added 1.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   DWORD(strlen(value) + 1));
  };
  set("AA69B8CB-2620-4097-81F9-1CC3D0E15C2C 3", "31,64,1,1");
  set("{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93} To", "31,4,1,1");
  set("not a property", "31,4,1,1");
  set("AA69B8CB-2620-4097-81F9-1CC3D0E15C2C 13", "garbage");
  RegCloseKey(key);
  auto props = ci::config::properties("Props");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].key.text(), "{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C} 3");
  EXPECT_EQ(props[0].vt, VT_LPWSTR);
  EXPECT_EQ(props[0].size, 64u);
  EXPECT_EQ(props[1].key.name, "To");
  ci::config::removeCatalog("Props", true);
}

// ---------------------------------------------------------------- filter resolution

void setDefault(const std::string& path, const std::string& value) {
  // Creates the key if needed and sets its default value, the one without a name, which is where
  // class registrations keep their target.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD(value.size() + 1));
  RegCloseKey(key);
}

// Two routes lead to a handler. An extension may name its PersistentHandler directly, or name a
// document class whose CLSID entry names it. The filter is then read from the handler's own CLSID
// entry, under the add-in key for IFilter.
TEST(ResolveTest, HandlersAreFoundAsTheRegistryNamesThem) {
  const std::string direct = "{11111111-0000-0000-0000-000000000001}";
  const std::string viaClass = "{11111111-0000-0000-0000-000000000002}";
  const std::string filterA = "{22222222-0000-0000-0000-00000000000A}";
  const std::string filterB = "{22222222-0000-0000-0000-00000000000B}";
  const std::string addin = "\\PersistentAddinsRegistered\\" + guidToString(IID_IFilter);
  setDefault(".cidirect\\PersistentHandler", direct);
  setDefault("CLSID\\" + direct + addin, filterA);
  setDefault(".civiaprog", "CiTest.Document");
  setDefault("CiTest.Document\\CLSID", "{33333333-0000-0000-0000-000000000003}");
  setDefault("CLSID\\{33333333-0000-0000-0000-000000000003}\\PersistentHandler", viaClass);
  setDefault("CLSID\\" + viaClass + addin, filterB);
  // This handler has no add-in entry and thus no filter, so the choice must fall back to the null
  // handler instead of returning a handler that cannot be used.
  setDefault(".cinofilter\\PersistentHandler", "{44444444-0000-0000-0000-000000000004}");
  struct Case {
    const char* path;
    std::string handler;
    // Empty means that the filter of the null handler is expected, whichever one is registered for
    // it.
    std::optional<CLSID> filter;
  } cases[] = {
      {"/x/a.cidirect", direct, guidFromString(filterA)},
      {"/x/a.CIDIRECT", direct, guidFromString(filterA)},  // registry names ignore case
      {"/x/a.civiaprog", viaClass, guidFromString(filterB)},
      {"/x/a.cinofilter", guidToString(CLSID_NullPersistentHandler), std::nullopt},
      {"/x/noextension", guidToString(CLSID_NullPersistentHandler), std::nullopt},
      {"/x.cidirect/noextension", guidToString(CLSID_NullPersistentHandler), std::nullopt},
  };
  // The null handler's own filter is the built-in one once registered.
  std::optional<CLSID> nullFilter = ci::filterOfHandler(guidToString(CLSID_NullPersistentHandler));
  // Without this check an unregistered null handler would make both sides of the fallback
  // comparisons empty, and they would pass without proving anything.
  ASSERT_TRUE(nullFilter.has_value());
  for (const Case& c : cases) {
    ci::FilterChoice choice = ci::chooseFilter(c.path);
    EXPECT_EQ(choice.handler, c.handler) << c.path;
    EXPECT_EQ(choice.filter, c.filter ? c.filter : nullFilter) << c.path;
  }
  // The extension starts at the last dot and includes it; a name that ends in a dot has none. The
  // case "/x.cidirect/noextension" above shows that a dot in a folder name does not count.
  EXPECT_EQ(ci::extensionOf("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(ci::extensionOf("/a/b."), "");
}

}  // namespace
