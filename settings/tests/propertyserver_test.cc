// The settings document server on its own: reads, writes, loading and
// saving, and calls from several threads.
#include "settings/propertyserver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", the same as an empty one, so tests that care about the
// difference check for existence as well.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites in place, so an existing file keeps its inode, unlike the server's save,
// which puts a new file in its place. The SaveChanges test relies on that difference.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets its own folder and its own application-data folder, with
// "Debug" in it so that the server's logger writes.
class PropertyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "settings-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The variable holds for the whole process, so it is set before a test constructs its server,
    // and the folder below is made for the log files at the same time.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    debug_ = dir_ / "data" / "Brevimark" / "Lumora" / "Debug";
    fs::create_directories(debug_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every log entry written so far.
  std::string logText() const {
    // The directory is walked in no fixed order, so callers search the result for a phrase or
    // compare it with "" and do not rely on the sequence of entries.
    std::string text;
    for (const auto& entry : fs::directory_iterator(debug_)) text += readFile(entry.path());
    return text;
  }

  // The markup comes without the line end that save puts after it, which is why tests comparing it
  // with a file add "\n".
  std::string document(CPropertyServer& server) { return _bstr_t(server.getXPath("/", vtMissing)); }

  fs::path dir_;
  fs::path debug_;
};

TEST_F(PropertyServerTest, StartsWithAnEmptyPropertiesDocument) {
  CPropertyServer server;
  EXPECT_EQ(document(server), "<properties/>");
}

TEST_F(PropertyServerTest, AReadOfAMissingPathGivesTheDefaultExactly) {
  CPropertyServer server;
  server.setXPath("/", "<settings><a x='1'/></settings>");
  const std::vector<_variant_t> defaults = {vtMissing, _variant_t("fallback"), _variant_t(int32_t(42)),
                                            _variant_t(), _variant_t(true), _variant_t(2.5)};
  // Each path misses at a different place: an absent element, an absent attribute of an element
  // that exists, the text of an empty element, and a root of another name.
  for (const std::string path : {"/*/b", "/*/a/@y", "/*/a/text()", "/other"}) {
    for (const _variant_t& fallback : defaults) {
      SCOPED_TRACE(path + " vt " + std::to_string(fallback.vt));
      _variant_t value = server.getXPath(path, fallback);
      // Type, number and string are compared separately, so a default of 42 that came back as the
      // text "42" would fail here.
      ASSERT_EQ(value.vt, fallback.vt);
      EXPECT_EQ(value.llVal, fallback.llVal);
      EXPECT_EQ(value.bstrVal, fallback.bstrVal);
    }
  }
  EXPECT_TRUE(_variant_t(server.getXPath("/*/b", vtMissing)).isMissing());
}

TEST_F(PropertyServerTest, ANodeGivesItsTextAndAnElementItsMarkup) {
  CPropertyServer server;
  server.setXPath("/", "<settings><servers><server name=\"a\">x</server></servers><skin id=\"blue\"/></settings>");
  const struct {
    const char* xpath;
    const char* value;
  } cases[] = {
      {"/*/skin/@id", "blue"},
      {"/*/servers/server/@name", "a"},
      {"/*/servers/server/text()", "x"},
      {"/*/skin", "<skin id=\"blue\"/>"},
      {"/*/servers", "<servers><server name=\"a\">x</server></servers>"},
      {"/*/servers/server[@name='a']", "<server name=\"a\">x</server>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xpath);
    _variant_t value = server.getXPath(c.xpath, vtMissing);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(value.bstrVal, c.value);
  }
}

TEST_F(PropertyServerTest, WritesCreateWhatIsMissing) {
  // The expected documents are in the form the server writes out, so markup given with single
  // quotes comes back with double quotes. Values are variants so that numbers and vtMissing can
  // stand beside texts.
  const struct {
    const char* before;
    const char* xpath;
    _variant_t value;
    const char* after;
  } cases[] = {
      {"<properties/>", "/*/CIS/housekeeping/@interval", "900000",
       "<properties><CIS><housekeeping interval=\"900000\"/></CIS></properties>"},
      {"<p><CIS><housekeeping interval=\"1\"/></CIS></p>", "/*/CIS/housekeeping/@interval", "2",
       "<p><CIS><housekeeping interval=\"2\"/></CIS></p>"},
      {"<p/>", "/*/a/text()", "hello", "<p><a>hello</a></p>"},
      {"<p><a>old</a></p>", "/*/a/text()", "new", "<p><a>new</a></p>"},
      {"<p/>", "/*/n/@count", _variant_t(int32_t(7)), "<p><n count=\"7\"/></p>"},
      {"<p><skin id=\"blue\"/><x/></p>", "/*/skin", "<skin id='red'><c/></skin>",
       "<p><skin id=\"red\"><c/></skin><x/></p>"},
      {"<p/>", "/*/servers", "<servers><server/></servers>", "<p><servers><server/></servers></p>"},
      {"<p><skin/><x/></p>", "/*/skin", vtMissing, "<p><x/></p>"},
      // Created and removed again: only the ancestors stay.
      {"<p/>", "/*/x/y", vtMissing, "<p><x/></p>"},
      // A last step's predicate is not applied, and does not throw.
      {"<p/>", "/*/servers/server[@name='b']", "<server name='b'/>",
       "<p><servers><server name=\"b\"/></servers></p>"},
      {"<p><a/></p>", "/", "<other><k/></other>", "<other><k/></other>"},
      {"<p><a/></p>", "/*", "<q/>", "<q/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.xpath);
    // A new server for each row keeps one case's created nodes out of the next.
    CPropertyServer server;
    server.setXPath("/", c.before);
    // Also fails on CCreationException, which the row whose last step carries a predicate must not
    // raise.
    ASSERT_NO_THROW(server.setXPath(c.xpath, c.value));
    EXPECT_EQ(document(server), c.after);
  }
}

TEST_F(PropertyServerTest, EnsureNodeLeavesALastPredicateOut) {
  CPropertyServer server;
  // Step a is created as the parent, then b from its name alone, so the new b has no x attribute
  // and the same path would still not select it. Passing true for `leaf` is what keeps the
  // predicate from throwing.
  MSXML2::IXMLDOMNodePtr node = server.ensureNode("/*/a/b[@x='1']", true);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->get_nodeName(), "b");
  EXPECT_EQ(document(server), "<properties><a><b/></a></properties>");
  // A path without "/" has no parent to create under, so the result is null and nothing is thrown.
  EXPECT_FALSE(server.ensureNode("nothing", true));
}

TEST_F(PropertyServerTest, AnIntermediatePredicateThrowsAfterCreatingTheBareElement) {
  CPropertyServer server;
  const std::string key = "/*/general/property[@name=\"skin\"]/@value";
  // general carries no condition and is created silently. property carries one and is not the last
  // step, so it is appended bare and then the exception leaves. Unlike other failed writes, this
  // one keeps what it created.
  EXPECT_THROW(server.setXPath(key, "blue"), CPropertyServer::CCreationException);
  EXPECT_EQ(document(server), "<properties><general><property/></general></properties>");

  // What the caller that expects it does next.
  server.setXPath("/*/general/property[not( @name )]/@name", "skin");
  // The condition now matches the element named above, so only the value attribute is still
  // missing, and as a last step without a predicate it is created without an exception.
  server.setXPath(key, "blue");
  EXPECT_EQ(document(server),
            "<properties><general><property name=\"skin\" value=\"blue\"/></general></properties>");
  EXPECT_EQ(server.getXPath(key, vtMissing).bstrVal, "blue");

  // A "/" inside the predicate is no step of its own.
  EXPECT_THROW(server.setXPath("/*/general/property[@name=\"a/b\"]/@value", "v"),
               CPropertyServer::CCreationException);
}

TEST_F(PropertyServerTest, FailedWritesRaiseComErrorsAndKeepTheDocument) {
  const char* before = "<p><skin id=\"blue\"/></p>";
  // Zero is S_OK and so cannot be an expected failure, which frees it to mean that the exact code
  // does not matter. "nothing" yields E_POINTER because ensureNode finds no node and no parent for
  // it; vtMissing on an attribute or text node is a type mismatch because it has no text form.
  const struct {
    const char* xpath;
    _variant_t value;
    HRESULT hr;  // 0: any failure
  } cases[] = {
      {"/", "<broken", 0},
      {"/", "", 0},
      {"/*/skin", "<broken", 0},
      {"/*/skin", "plain text", 0},
      {"/*/skin[", "v", E_FAIL},
      {"nothing", "v", E_POINTER},
      {"/*/skin/@id", vtMissing, DISP_E_TYPEMISMATCH},
      // What a refused write created on its way is taken back.
      {"/*/made/below", "<broken", 0},
      {"/*/made/bad name/@x", "v", 0},
      {"/*/skin/made/text()", vtMissing, DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xpath);
    CPropertyServer server;
    server.setXPath("/", before);
    try {
      server.setXPath(c.xpath, c.value);
      ADD_FAILURE() << "no error";
    } catch (const _com_error& e) {
      // Checked for each row, so an exception that carried a success code would not pass.
      EXPECT_TRUE(FAILED(e.Error()));
      if (c.hr) {
        EXPECT_EQ(e.Error(), c.hr);
      }
    }
    EXPECT_EQ(document(server), before);
  }
  CPropertyServer server;
  EXPECT_THROW(server.getXPath("/*/a[", vtMissing), _com_error);
}

TEST_F(PropertyServerTest, TheMissingValueEmptiesTheWholeDocument) {
  CPropertyServer server;
  // Only the missing value empties the document; an empty string is parsed as XML and refused, as
  // the table of failed writes shows.
  server.setXPath("/", vtMissing);
  EXPECT_EQ(document(server), "");
}

TEST_F(PropertyServerTest, LoadsAFileAndSavesItBack) {
  const fs::path file = dir_ / "user.xml";
  writeFile(file, "<settings><skin id=\"blue\"/></settings>\n");
  CPropertyServer server;
  ASSERT_TRUE(server.load(file));
  EXPECT_EQ(server.getXPath("/*/skin/@id", vtMissing).bstrVal, "blue");
  server.setXPath("/*/skin/@id", "red");
  server.save(file);

  // A second server has nothing in memory, so the value it shows must have come from the file.
  CPropertyServer again;
  ASSERT_TRUE(again.load(file));
  EXPECT_EQ(document(again), "<settings><skin id=\"red\"/></settings>");
  // A load that succeeds must not leave a failure entry in the log.
  EXPECT_EQ(logText().find("load failed"), std::string::npos);
}

TEST_F(PropertyServerTest, AMissingFileGivesTheEmptyDocumentSilently) {
  CPropertyServer server;
  // Gives the document some content first, so that the check below shows the failed load resetting
  // it and not just the state after construction.
  server.setXPath("/*/a/@b", "c");
  EXPECT_FALSE(server.load(dir_ / "user.xml"));
  EXPECT_EQ(document(server), "<properties/>");
  EXPECT_FALSE(fs::exists(dir_ / "user.xml.bad"));
  EXPECT_EQ(logText(), "");
}

TEST_F(PropertyServerTest, AnUnreadableFileIsKeptBesideAndLogged) {
  // Four ways to fail the parser: no content at all, an element left open, no markup, and two root
  // elements.
  const char* contents[] = {"", "<settings><skin id=\"blue\"/>", "not xml at all\n",
                            "<a/><b/>"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    const fs::path file = dir_ / "user.xml";
    const fs::path bad = dir_ / "user.xml.bad";
    writeFile(file, content);
    // Each server logs into a file of its own: start from none.
    for (const auto& entry : fs::directory_iterator(debug_)) fs::remove(entry.path());
    CPropertyServer server;
    EXPECT_FALSE(server.load(file));
    EXPECT_EQ(document(server), "<properties/>");
    // The file has been moved and not copied, so the original name is free for the next save.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(fs::exists(bad));
    EXPECT_EQ(readFile(bad), content);

    const std::string logged = logText();
    EXPECT_NE(logged.find("load failed: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("\tsrctext: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("\turl: " + file.string() + "\tfpos: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("\tline: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("\tlinepos: "), std::string::npos) << logged;

    // The next write no longer touches what the user had.
    server.setXPath("/*/a/@b", "c");
    server.save(file);
    EXPECT_EQ(readFile(bad), content);
    // Frees the name for the next round; with it taken, the next file would be kept as
    // user.xml.bad.1 and the checks on `bad` would look at the wrong one.
    fs::remove(bad);
  }
}

// A second file that does not parse never replaces the copy kept of the
// first.
TEST_F(PropertyServerTest, EachFileThatDoesNotParseIsKeptUnderANameOfItsOwn) {
  const fs::path file = dir_ / "user.xml";
  const char* contents[] = {"<settings><catalogs>", "not xml", "<a/><b/>"};
  for (const char* content : contents) {
    writeFile(file, content);
    // A new server each round remembers no earlier name, so the free number has to be found from
    // the files in the folder: .bad, then .bad.1, then .bad.2.
    CPropertyServer server;
    EXPECT_FALSE(server.load(file));
    server.setXPath("/*/a/@b", "c");
    server.save(file);
  }
  EXPECT_EQ(readFile(dir_ / "user.xml.bad"), contents[0]);
  EXPECT_EQ(readFile(dir_ / "user.xml.bad.1"), contents[1]);
  EXPECT_EQ(readFile(dir_ / "user.xml.bad.2"), contents[2]);
}

// A file that is there but cannot be read (here a folder in its place) may
// be whole: it is neither moved nor saved over. The load fails with the read
// error, so does every call until a read succeeds, and then the calls serve
// what the file holds.
TEST_F(PropertyServerTest, AFileThatCannotBeReadIsLeftAndTheCallsFailUntilItIsRead) {
  const fs::path file = dir_ / "user.xml";
  // A folder cannot be read as a file by any user, whereas taking the read permission off a file
  // would not stop a test run as root.
  fs::create_directory(file);
  writeFile(file / "inside", "x");
  CPropertyServer server;
  const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  // Gives the code of a thrown _com_error, or S_OK when the call returns; an exception of another
  // type passes through and fails the test.
  auto code = [](const std::function<void()>& call) -> HRESULT {
    try {
      call();
    } catch (const _com_error& e) {
      return e.Error();
    }
    return S_OK;
  };
  // This call must come first: the failed load is what makes the three calls after it try the file
  // again and report the same error.
  EXPECT_EQ(code([&] { server.load(file); }), denied);
  EXPECT_EQ(code([&] { server.setXPath("/*/a/@b", "c"); }), denied);
  EXPECT_EQ(code([&] { server.save(file); }), denied);
  EXPECT_EQ(code([&] { server.getXPath("/*/a/@b", vtMissing); }), denied);
  EXPECT_TRUE(fs::is_directory(file));
  // The file inside shows that the folder was left alone, neither emptied nor replaced.
  EXPECT_EQ(readFile(file / "inside"), "x");
  EXPECT_FALSE(fs::exists(dir_ / "user.xml.bad"));
  EXPECT_NE(logText().find("load failed: "), std::string::npos);

  fs::remove_all(file);
  writeFile(file, "<settings><catalogs n=\"3\"/></settings>");
  // No load is called after the file is put right; this read has to fetch it by itself before it
  // evaluates the path.
  EXPECT_EQ(_bstr_t(server.getXPath("/*/catalogs/@n", vtMissing)), "3");
  server.setXPath("/*/a/@b", "c");
  server.save(file);
  // The catalogs element from the file stands beside the new one, so the write was applied to what
  // the file held and not to an empty document.
  EXPECT_EQ(readFile(file), "<settings><catalogs n=\"3\"/><a b=\"c\"/></settings>\n");
}

std::string steps(const std::string& step, size_t count) {
  std::string path = "/*";
  for (size_t i = 0; i < count; ++i) path += "/" + step;
  return path;
}

// A key path is bounded in steps and length, and no write nests the
// document deeper than a load takes: what is refused creates nothing, and
// the file saved afterwards loads again.
TEST_F(PropertyServerTest, WritesThatTheLoaderWouldRefuseAreRefused) {
  const fs::path file = dir_ / "user.xml";
  const char* before = "<p><catalogs n=\"3\"/></p>";
  auto code = [](const std::function<void()>& call) -> HRESULT {
    try {
      call();
    } catch (const _com_error& e) {
      return e.Error();
    }
    return S_OK;
  };
  CPropertyServer server;
  server.setXPath("/", before);
  // The path is 2 + 9000 + 7 = 9009 characters, below the 16384 allowed, so it is the number of
  // steps that gets it refused.
  EXPECT_EQ(code([&] { server.setXPath(steps("a", 4500) + "/text()", "v"); }), E_INVALIDARG);
  // Here it is the other way round: only two steps, but 17003 characters.
  EXPECT_EQ(code([&] { server.setXPath("/*/" + std::string(17000, 'a'), "v"); }), E_INVALIDARG);
  // 301 steps passed to ensureNode directly, which has to apply the same bound as setXPath.
  EXPECT_EQ(code([&] { server.ensureNode(steps("a", 300), true); }), E_INVALIDARG);
  EXPECT_EQ(document(server), before);

  // The longest key is written; an element nesting deeper under it is not.
  const std::string longest = steps("a", 254);  // with "/@x": 256 steps
  // The root, 254 elements and the attribute make exactly 256 steps, so the bound itself is still
  // allowed.
  server.setXPath(longest + "/@x", "y");
  EXPECT_EQ(_bstr_t(server.getXPath(longest + "/@x", vtMissing)), "y");
  std::string deep;
  for (int i = 0; i < 4000; ++i) deep += "<d>";
  for (int i = 0; i < 4000; ++i) deep += "</d>";
  const std::string withDeep = document(server);
  // The path has 256 steps and passes; the 4000 nested elements of the value are what goes too
  // deep. The element b created on the way must be taken back, which the comparison below checks.
  EXPECT_EQ(code([&] { server.setXPath(longest + "/b", deep); }), MSXML2::XML_E_TOODEEP);
  // The same value in place of an existing element, where a refusal must leave the old element
  // standing.
  EXPECT_EQ(code([&] { server.setXPath(longest, deep); }), MSXML2::XML_E_TOODEEP);
  EXPECT_EQ(document(server), withDeep);

  server.save(file);
  CPropertyServer again;
  ASSERT_TRUE(again.load(file));
  EXPECT_EQ(document(again), withDeep);
  EXPECT_EQ(_bstr_t(again.getXPath("/*/catalogs/@n", vtMissing)), "3");
}

TEST_F(PropertyServerTest, SaveReplacesTheFileWhole) {
  const fs::path file = dir_ / "user.xml";
  CPropertyServer server;
  server.setXPath("/*/a/@b", "old");
  server.save(file);
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // A reader of the old file still reads all of it after the save.
  std::ifstream reader(file, std::ios::binary);
  // Opened before the second save but read only after it. The open stream keeps the old file
  // alive, so it still delivers the old content once the name points to the new file.
  ASSERT_TRUE(reader);

  server.setXPath("/*/a/@b", "new");
  server.save(file);
  struct stat after{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // A different inode shows that the save put a new file under the name. The reader still holds
  // the old one open, so its number cannot have been given out again.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::ostringstream old;
  old << reader.rdbuf();
  EXPECT_NE(old.str().find("b=\"old\""), std::string::npos) << old.str();
  EXPECT_NE(readFile(file).find("b=\"new\""), std::string::npos);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.is_regular_file()) names.push_back(entry.path().filename());
  // No helper file of the save may stay behind; the application-data folder is skipped because it
  // is not a regular file.
  EXPECT_EQ(names, std::vector<std::string>{"user.xml"});
}

// saveChanges writes only when the file does not hold the document as it
// is: a write of the value a node has leaves the file (and its inode) alone.
TEST_F(PropertyServerTest, SaveChangesWritesOnlyWhatTheFileDoesNotHold) {
  const fs::path file = dir_ / "user.xml";
  // Written just as save would write it, line end included, so the comparison with
  // document(server) + "\n" also holds in the cases where nothing is written.
  const std::string stored = "<settings><view top=\"10\" left=\"20\"/><title>t</title></settings>\n";
  const struct {
    const char* name;
    // Some changes touch the file as well as the server, so these lambdas capture the test's paths
    // by reference. The case that only calls ensureNode counts as a change, since the caller holds
    // a live node it may alter unseen.
    std::function<void(CPropertyServer&)> change;
    bool writes;
  } cases[] = {
      {"the value an attribute has", [](CPropertyServer& s) { s.setXPath("/*/view/@top", "10"); }, false},
      {"the text a text node has", [](CPropertyServer& s) { s.setXPath("/*/title/text()", "t"); }, false},
      {"a number that reads as the text there",
       [](CPropertyServer& s) { s.setXPath("/*/view/@left", _variant_t(short(20))); }, false},
      {"another value", [](CPropertyServer& s) { s.setXPath("/*/view/@top", "11"); }, true},
      {"an empty attribute made", [](CPropertyServer& s) { s.setXPath("/*/view/@new", ""); }, true},
      {"an element replaced", [](CPropertyServer& s) { s.setXPath("/*/title", "<title>u</title>"); }, true},
      {"a node handed out", [](CPropertyServer& s) { s.ensureNode("/*/view/@top", true); }, true},
      {"the file removed",
       [&](CPropertyServer& s) {
         fs::remove(file);
         s.setXPath("/*/view/@top", "10");
       },
       true},
      {"the file replaced",
       [&](CPropertyServer& s) {
         writeFile(dir_ / "other.xml", "<other/>");
         // The rename puts a file with another inode under the name, while the document in memory
         // stays as it was loaded.
         fs::rename(dir_ / "other.xml", file);
         s.setXPath("/*/view/@top", "10");
       },
       true},
      {"the file written in place at the same size",
       [&](CPropertyServer& s) {
         std::string text = stored;
         // "10" becomes "99", so the size stays the same, and writing in place keeps the inode;
         // only the file's times can give the change away.
         text.replace(text.find("10"), 2, "99");
         writeFile(file, text);
         // Later than the read, even where the clock is coarse.
         const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
         // Leaves the access time alone and sets the modification time five seconds ahead, so it
         // is sure to differ from the one the server noted at load.
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         s.setXPath("/*/view/@top", "10");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, stored);
    CPropertyServer server;
    ASSERT_TRUE(server.load(file));
    struct stat before{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    c.change(server);
    EXPECT_EQ(server.saveChanges(file), c.writes);
    // Holds whether or not a write happened. Where another hand removed or altered the file, it
    // shows that the document in memory wins.
    EXPECT_EQ(readFile(file), document(server) + "\n");
    struct stat after{};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // The return value alone could be wrong; an unchanged inode proves that the file was not
    // replaced.
    if (!c.writes) EXPECT_EQ(after.st_ino, before.st_ino);
    // What was just written is what the file holds.
    EXPECT_FALSE(server.saveChanges(file));
    // Another file is another file.
    EXPECT_TRUE(server.saveChanges(dir_ / "copy.xml"));
    EXPECT_EQ(readFile(dir_ / "copy.xml"), document(server) + "\n");
  }

  // A document that came from no file is written at the first call.
  fs::remove(file);
  CPropertyServer fresh;
  EXPECT_FALSE(fresh.load(file));
  fresh.setXPath("/", "<properties/>");
  // The document is the same "<properties/>" as after the failed load, yet it is written, because
  // no file holds it so far.
  EXPECT_TRUE(fresh.saveChanges(file));
  EXPECT_EQ(readFile(file), "<properties/>\n");
}

TEST_F(PropertyServerTest, AFailedSaveIsLoggedAndThrown) {
  // The folder does not exist, so the save has nowhere to create its new file.
  const fs::path file = dir_ / "missing-folder" / "user.xml";
  CPropertyServer server;
  server.setXPath("/*/a/@b", "c");
  HRESULT hr = S_OK;
  try {
    server.save(file);
  } catch (const _com_error& e) {
    hr = e.Error();
  }
  ASSERT_TRUE(FAILED(hr));
  // The log gives the code as a signed decimal number, which is what std::to_string makes of it,
  // and not in hexadecimal.
  EXPECT_NE(logText().find("save failed: " + std::to_string(hr)), std::string::npos) << logText();
  // The document in memory is unchanged and can still be saved elsewhere.
  EXPECT_EQ(server.getXPath("/*/a/@b", vtMissing).bstrVal, "c");
  EXPECT_NO_THROW(server.save(dir_ / "user.xml"));
}

// A write of what the parser reads but no file may hold is refused before
// it goes in, or, where only the save can tell, the save refuses and takes
// back the writes since the last save: the document is again what the file
// holds, and the next writes are saved.
TEST_F(PropertyServerTest, WhatNoFileMayHoldStopsNoLaterSave) {
  const fs::path file = dir_ / "user.xml";
  const std::string stored = "<settings><a b=\"1\"/><keep>t</keep></settings>\n";
  const std::string nearTheLimit(9'995'000, 'x');
  // The same long run is placed as text, attribute, comment and instruction, inside the root and
  // beside it. With refusedBySave false the write itself fails and the save has nothing to do;
  // with true the write passes and the save fails.
  const struct {
    const char* name;
    std::string xpath;
    std::string value;
    bool refusedBySave;
  } cases[] = {
      {"a text in the new document", "/", "<settings>" + nearTheLimit + "</settings>", false},
      {"an element's text", "/*/keep", "<keep>" + nearTheLimit + "</keep>", false},
      {"an element's attribute", "/*/keep", "<keep v='" + nearTheLimit + "'/>", false},
      {"an element's comment", "/*/keep", "<keep><!--" + nearTheLimit + "--></keep>", false},
      {"a comment beside the new document's root", "/", "<!--" + nearTheLimit + "--><settings/>", true},
      {"an instruction beside the new document's root", "/", "<?pi " + nearTheLimit + "?><settings/>",
       true},
  };
  auto code = [](const std::function<void()>& call) -> HRESULT {
    try {
      call();
    } catch (const _com_error& e) {
      return e.Error();
    }
    return S_OK;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, stored);
    CPropertyServer server;
    ASSERT_TRUE(server.load(file));
    server.setXPath("/*/a/@b", "2");
    // Saves b="2" before the bad write, so the file differs from what was loaded. Taking back too
    // much would show b="1" again and fail the comparison with `saved`.
    server.save(file);
    const std::string saved = readFile(file);
    EXPECT_EQ(code([&] { server.setXPath(c.xpath, _variant_t(c.value)); }),
              c.refusedBySave ? S_OK : E_INVALIDARG);
    EXPECT_EQ(code([&] { server.saveChanges(file); }), c.refusedBySave ? E_INVALIDARG : S_OK);
    // Compared whole, shown short: a document that kept the value is 10 MB.
    const std::string now = document(server) + "\n";
    EXPECT_TRUE(now == saved) << now.size() << " bytes in memory, " << saved.size() << " in the file";
    EXPECT_TRUE(readFile(file) == saved) << readFile(file).size() << " bytes in the file";
    // The point of the test: one refused value must not block later changes, so a new write is
    // made, saved and loaded again by another server.
    server.setXPath("/*/a/@b", "3");
    EXPECT_EQ(code([&] { server.save(file); }), S_OK);
    CPropertyServer next;
    ASSERT_TRUE(next.load(file));
    EXPECT_EQ(document(next), "<settings><a b=\"3\"/><keep>t</keep></settings>");
  }
}

TEST_F(PropertyServerTest, CallsFromSeveralThreadsRunOneAtATime) {
  CPropertyServer server;
  const fs::path file = dir_ / "user.xml";
  // Six threads and 80 sections make 480 keys; each thread writes only its own key, k0 to k5,
  // inside sections that all of them share.
  constexpr int kThreads = 6;
  constexpr int kSections = 80;
  // All writers start each section together, so that its creation is raced
  // for; a saver runs beside them.
  std::barrier round(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSections; ++s) {
        // Stands outside the try block, and the handler stays inside the loop, so a thread whose
        // write failed still arrives for the next round. If it dropped out, the others would wait
        // at the barrier for good.
        round.arrive_and_wait();
        try {
          const std::string path = "/*/s" + std::to_string(s) + "/k" + std::to_string(t) + "/@v";
          // The value names its writer: section 3 and thread 2 give 302. With fewer than 100
          // threads no two keys share a value, so a mixed-up write would show.
          server.setXPath(path, std::to_string(s * 100 + t));
          if (server.getXPath(path, vtMissing).bstrVal != std::to_string(s * 100 + t)) ++failures;
        } catch (...) {
          // An exception that left a thread function would end the whole test program, so failures
          // are counted here and judged after the joins.
          ++failures;
        }
      }
    });
  }
  std::thread saver([&] {
    try {
      while (writing) {
        server.save(file);
        // The pause leaves the lock to the writers between two saves.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } catch (...) {
      ++failures;
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Cleared only after the writers have been joined, so the saver can keep running beside them
  // until the last write.
  writing = false;
  saver.join();
  EXPECT_EQ(failures, 0);
  for (int s = 0; s < kSections; ++s) {
    const std::string section = "/*/s" + std::to_string(s);
    // Two threads that each created the section would leave a second one; "none" shows that the
    // race for its creation ended with a single element.
    EXPECT_EQ(server.getXPath(section + "[2]", "none").bstrVal, "none") << section;
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(server.getXPath(section + "/k" + std::to_string(t) + "/@v", vtMissing).bstrVal,
                std::to_string(s * 100 + t));
  }
  CPropertyServer saved;
  // The last save may have come before the last writes, so only loading is checked: each save must
  // have caught the document in a whole state.
  EXPECT_TRUE(saved.load(file));
}

}  // namespace
