// The text loggers: the "Debug" switch, entry format, file names, the log
// folder's resolution and the text forms.
#include "runtime/logger.h"

#include "platform/index/filter.h"

#include "runtime/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

// Runs the loggers against temporary folders and compares the files they write with the expected
// text. An entry goes from a logger's stream or a write overload, through the optional time stamp
// and source location, into a file in the log folder, but only while that folder exists: the
// folder is the on/off switch. When a logger is given no folder, a process-wide resolver supplies
// the repository whose "Debug" folder is used. The last tests print errors, GUIDs and property
// values straight to string streams and check that the streams keep their number format.
const char kTimeStamp[] = R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \d{4} )";

// A literal text as a regular expression.
std::string literal(const std::string& text) {
  // Puts a backslash before each character with a meaning in regular expressions; in the
  // replacement, $& stands for the matched character. "b.cpp" becomes "b\.cpp", so the dot matches
  // only a dot.
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class LoggerTest : public ::testing::Test {
 protected:
  // The resolver is shared by the whole process. It is cleared before and after each test, because
  // the tests install lambdas that refer to their own local variables, which are gone once the
  // test body ends.
  void SetUp() override { setRepositoryLocationResolver({}); }
  void TearDown() override { setRepositoryLocationResolver({}); }

  std::string debug() const { return folder_ / "Debug"; }
  // Creating this folder is what switches logging on; tests that need output call it before the
  // first write.
  void makeDebug() const { mkdir(debug().c_str(), 0700); }

  ScopedHome home_;
  TempFolder folder_;
};

TEST_F(LoggerTest, WritesNothingWithoutTheDebugFolderButEmptiesTheStream) {
  // The first flag asks for a generated file name, the second for time stamps. The folder passed
  // does not exist yet.
  CSimpleLogger log("Daemon.log", false, true, debug());
  EXPECT_FALSE(log.isOn());
  log.stream() << "dropped\n";
  log.write(log.stream(), __FILE__, __LINE__);
  // The stream must be emptied even when the entry is dropped; otherwise old text would pile up
  // and come out with the first entry after switching on.
  EXPECT_EQ(log.stream().str(), "");
  // Nor may the logger create the folder itself, since that would switch logging on.
  EXPECT_TRUE(listFolder(folder_.path()).empty());

  // Switched on by creating the folder, in the same logger.
  makeDebug();
  EXPECT_TRUE(log.isOn());
  log.write("kept\n");
  EXPECT_EQ(listFolder(debug()), std::vector<std::string>{"Daemon.log"});
  EXPECT_TRUE(std::regex_match(readFile(debug() + "/Daemon.log"),
                               std::regex(std::string(kTimeStamp) + "kept\n")));

  // And off again by removing it.
  std::remove((debug() + "/Daemon.log").c_str());
  // rmdir removes only an empty folder, so the log file had to go first.
  rmdir(debug().c_str());
  EXPECT_FALSE(log.isOn());
  log.write("dropped again\n");
  EXPECT_FALSE(isDirectory(debug()));
}

TEST_F(LoggerTest, EachEntryFollowsTheFolderWhateverChangesAboveIt) {
  const std::string above = folder_ / "above", away = folder_ / "away", other = folder_ / "other";
  const std::string logs = above + "/Debug", file = logs + "/switch.log";
  CSimpleLogger log("switch.log", false, false, logs);
  // A process watches its log folders only once it has written many
  // entries (a thousand): past them, so that the watches answer below.
  for (int i = 0; i < 2000; ++i) log.isOn();
  // Each step changes the folders; the entry after it is kept or dropped.
  struct Step {
    const char* what;
    // The changes run in table order, and each starts from the folders the previous one left. They
    // cannot be reordered or run alone.
    std::function<void()> change;
    bool kept;
  } steps[] = {
      {"nothing yet", [] {}, false},
      {"the folder above made", [&] { mkdir(above.c_str(), 0700); }, false},
      {"the log folder made", [&] { mkdir(logs.c_str(), 0700); }, true},
      {"nothing changed", [] {}, true},
      {"a neighbour made", [&] { mkdir((folder_ / "neighbour").c_str(), 0700); }, true},
      {"the folder above moved away", [&] { rename(above.c_str(), away.c_str()); }, false},
      {"and back", [&] { rename(away.c_str(), above.c_str()); }, true},
      {"the log folder removed",
       [&] {
         // The log file goes first because rmdir fails on a folder that is not empty.
         std::remove(file.c_str());
         rmdir(logs.c_str());
       },
       false},
      {"a file in its place", [&] { writeFile(logs, "x"); }, false},
      {"a folder again",
       [&] {
         // At this point the path is the plain file from the step before, so it is removed as a
         // file and not with rmdir.
         std::remove(logs.c_str());
         mkdir(logs.c_str(), 0700);
       },
       true},
      {"the folder above a link to one without it",
       [&] {
         // Clears the real folders out of the way, since symlink fails if its path already exists.
         std::remove(file.c_str());
         rmdir(logs.c_str());
         rmdir(above.c_str());
         mkdir(other.c_str(), 0700);
         symlink(other.c_str(), above.c_str());
       },
       false},
      {"the log folder made through the link", [&] { mkdir((other + "/Debug").c_str(), 0700); }, true},
      {"and removed where the link leads",
       [&] {
         // The removal goes through the link's target, so nothing changes under the path the
         // logger was given; it must notice all the same.
         std::remove((other + "/Debug/switch.log").c_str());
         rmdir((other + "/Debug").c_str());
       },
       false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(log.isOn(), step.kept) << step.what;
    const std::string entry = std::string(step.what) + "\n";
    log.write(entry);
    // The path may be absent or a plain file at this step, so the log is read only when it is a
    // folder.
    const std::string text = isDirectory(logs) ? readFile(file) : std::string();
    // Compares just the end of the file, because entries kept in earlier steps may still stand
    // before it. Each entry carries its step's own text, so an old entry cannot pass for a dropped
    // one.
    const bool last = text.size() >= entry.size() &&
                      text.compare(text.size() - entry.size(), entry.size(), entry) == 0;
    EXPECT_EQ(last, step.kept) << step.what;
  }
}

TEST_F(LoggerTest, OneLinePerEntryInTheEntryFormat) {
  makeDebug();
  // Without a file the location is left out, even if a line is given (12). With a file, -1 means
  // no line number, while 0 is printed as a line. Both slash and backslash end the folder part, so
  // only the bare file name remains.
  const struct {
    const char* file;
    int line;
    const char* location;
  } cases[] = {
      {nullptr, -1, ""},
      {nullptr, 12, ""},
      {"/src/runtime/store.cc", -1, "store.cc: "},
      {"/src/runtime/store.cc", 0, "store.cc, line 0: "},
      {".\\XMLStore.cpp", 77, "XMLStore.cpp, line 77: "},
      {"C:\\src\\a\\b.cpp", 5, "b.cpp, line 5: "},
      {"bare.cc", 9, "bare.cc, line 9: "},
  };
  for (bool stamps : {false, true}) {
    const std::string name = stamps ? "stamped.log" : "plain.log";
    CSimpleLogger log(name, false, stamps, debug());
    std::string expected;
    for (const auto& c : cases) {
      log.stream() << "entry " << c.line << "\n";
      log.write(log.stream(), c.file, c.line);
      // Builds one expression for the whole file. Only the location goes through literal(): the
      // time stamp is itself a pattern, and the entry text has no special characters.
      expected += std::string(stamps ? kTimeStamp : "") + literal(c.location) + "entry " +
                  std::to_string(c.line) + "\n";
    }
    const std::string text = readFile(debug() + "/" + name);
    // regex_match must cover the complete text, so a missing, extra or reordered entry fails too.
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
  }
}

TEST_F(LoggerTest, AGeneratedFileHoldsAllEntriesAndSetDirectoryStartsAnother) {
  makeDebug();
  CSimpleLogger log("XMSX", true, false, debug());
  log.write("one\n");
  log.write("two\n");
  auto names = listFolder(debug());
  ASSERT_EQ(names.size(), 1u);
  // Just the first three letters of "XMSX" survive in the name: a fourth "X" is not a hexadecimal
  // digit and would not match.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("XMS[0-9A-F]+\\.tmp"))) << names[0];
  EXPECT_EQ(readFile(debug() + "/" + names[0]), "one\ntwo\n");

  // The folder is the same as before, yet setting it makes the logger drop its generated name, and
  // the next entry starts a second file.
  log.setDirectory(debug());
  log.write("three\n");
  names = listFolder(debug());
  ASSERT_EQ(names.size(), 2u);
  // Which file is listed first depends on the generated names, so either order is accepted.
  std::string contents = readFile(debug() + "/" + names[0]) + "|" + readFile(debug() + "/" + names[1]);
  EXPECT_TRUE(contents == "one\ntwo\n|three\n" || contents == "three\n|one\ntwo\n") << contents;

  // A name given later replaces the generated one.
  log.setFileName("fixed.log");
  log.write("four\n");
  EXPECT_EQ(readFile(debug() + "/fixed.log"), "four\n");
}

TEST_F(LoggerTest, TheOverloadsWriteTheTextForms) {
  makeDebug();
  CSimpleLogger log("forms.log", false, false, debug());
  // Sets the code that logLastError is to pick up itself: ERROR_ACCESS_DENIED is 5, the number in
  // the first expected line.
  SetLastError(ERROR_ACCESS_DENIED);
  log.logLastError("CreateFileW", nullptr, -1);
  log.write(CLumoraDocumentNotFoundException("{K}"));
  log.write(CLumoraStorageException("CADOStore::open: failed", E_INVALIDARG));
  log.write(CLumoraException(3, "three"));
  log.write(_com_error(E_FAIL));
  log.write(std::runtime_error("boom"));
  log.write(std::string("as is"));
  // The exception forms end with a line break of their own, while a plain string is written
  // unchanged, so the last line has none. The plain CLumoraException shows its code, 3, but not
  // its message.
  EXPECT_EQ(readFile(debug() + "/forms.log"),
            "CreateFileW failed, error = 5\n"
            "CLumoraDocumentNotFoundException {K}\n"
            "CLumoraStorageException CADOStore::open: failed, HRESULT 0x80070057\n"
            "CLumoraException 3\n"
            "_com_error 0x80004005 " + hresultMessage(E_FAIL) + "\n"
            "exception boom\n"
            "as is");
}

TEST_F(LoggerTest, TwoThreadsThroughOneLoggerDoNotMixTheirTexts) {
  makeDebug();
  CSimpleLogger log("shared.log", false, false, debug());
  auto worker = [&log](char tag) {
    for (int i = 0; i < 200; ++i) {
      // The entry is put together in two steps on purpose: if both threads filled one buffer, the
      // other thread's letters could land between the tag and the number.
      log.stream() << tag << tag << tag;
      log.stream() << i << "\n";
      log.write(log.stream(), nullptr, -1);
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  std::istringstream lines(readFile(debug() + "/shared.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // A line must hold one thread's tag three times and then only digits; any mixing breaks the
    // pattern.
    EXPECT_TRUE(std::regex_match(line, std::regex("(aaa|bbb)\\d+"))) << line;
    ++count;
  }
  // Two threads with 200 entries each; a lost or split entry would change the count.
  EXPECT_EQ(count, 400);
}

TEST_F(LoggerTest, TheLogFolderComesFromTheResolverOrFallsBack) {
  const std::string fallback =
      std::string(getenv("XDG_DATA_HOME")) + "/Brevimark/Lumora/Debug";
  // No resolver: the user's data folder, created, but not its "Debug".
  EXPECT_EQ(getDefaultLogDirectory(), fallback);
  // Only the parent is created. Creating "Debug" as well would turn logging on for everyone who
  // merely asks for the path.
  EXPECT_TRUE(isDirectory(getDirectoryPath(fallback)));
  EXPECT_FALSE(isDirectory(fallback));

  const std::string repository = folder_ / "repository";
  const struct {
    const char* what;
    RepositoryLocationResolver resolver;
    std::string expected;
  } cases[] = {
      {"location", [&] { return std::optional<std::string>(repository); }, repository + "/Debug"},
      {"nothing", [] { return std::optional<std::string>(); }, fallback},
      {"empty", [] { return std::optional<std::string>(""); }, fallback},
      {"COM error",
       []() -> std::optional<std::string> { throw _com_error(DISP_E_TYPEMISMATCH); }, fallback},
  };
  for (const auto& c : cases) {
    // Each call replaces the previous resolver, and the folder is worked out again, so the cases
    // do not affect one another.
    setRepositoryLocationResolver(c.resolver);
    EXPECT_EQ(getDefaultLogDirectory(), c.expected) << c.what;
  }

  // Only a COM error leads to the fallback folder; another exception passes through to the caller.
  setRepositoryLocationResolver([]() -> std::optional<std::string> {
    throw std::logic_error("not a COM error");
  });
  EXPECT_THROW(getDefaultLogDirectory(), std::logic_error);
}

TEST_F(LoggerTest, AnEmptyDirectoryIsResolvedAtTheFirstEntry) {
  const std::string repository = folder_ / "repository";
  mkdir(repository.c_str(), 0700);
  mkdir((repository + "/Debug").c_str(), 0700);
  setRepositoryLocationResolver([&] { return std::optional<std::string>(repository); });
  // No folder is given, so the resolver decides. Its "Debug" folder was made above, because the
  // logger would otherwise drop the entry.
  CSimpleLogger log("resolved.log", false, false);
  log.write("here\n");
  EXPECT_EQ(readFile(repository + "/Debug/resolved.log"), "here\n");
}

TEST_F(LoggerTest, MailLogWritesDateTimeLocationAndText) {
  const std::string repository = folder_ / "repository";
  mkdir(repository.c_str(), 0700);
  mkdir((repository + "/Debug").c_str(), 0700);
  setRepositoryLocationResolver([&] { return std::optional<std::string>(repository); });

  CPimLog log;
  log.log("plain", "/src/pim/PimStore.cpp", 40);
  // With no file and a line of -1, the text follows the date directly, as the second expected
  // entry shows.
  log.logLumoraException(CLumoraException(-1, "bad"), nullptr, -1);
  log.logComErrorWithText("IMAPISession::OpenMsgStore",
                          _com_error(E_FAIL, "store is gone", "MAPI"), "x.cc", 1);
  log.logComError(_com_error(E_POINTER), nullptr, -1);
  SetLastError(ERROR_FILE_NOT_FOUND);
  log.logLastError("CreateFileW", nullptr, -1);
  // Writing the entry must not disturb the thread's last error, so that the code which logged a
  // failure can still act on it.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const std::string d = R"(\d{2}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // A COM error gets its "Source" and "Description" lines only when it carries them: the E_FAIL
  // entry has both, the E_POINTER entry neither. The system's messages go through literal()
  // because they may contain dots or brackets.
  const std::string expected =
      d + "PimStore\\.cpp, line 40: plain\n" +
      d + "Lumora exception, code = -1\nError message = bad\n" +
      d + "x\\.cc, line 1: IMAPISession::OpenMsgStore, code = 0x80004005\nError message = " +
      literal(hresultMessage(E_FAIL)) +
      "\nSource = MAPI\nDescription = store is gone\n" +
      d + "COM Error, code = 0x80004003\nError message = " +
      literal(hresultMessage(E_POINTER)) + "\n" +
      d + "CreateFileW failed, error = 2\n";
  const std::string text = readFile(repository + "/Debug/qorPim.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST(TextForms, LeaveTheStreamFormatAsTheyFoundIt) {
  std::ostringstream s;
  s << std::dec;
  // The error codes are printed in hexadecimal, and the 255 after each one shows whether the
  // stream went back to decimal; a leak would print "ff".
  s << CLumoraStorageException("m", 0xAB) << " " << 255 << " " << _com_error(0x8000FFFF) << " "
    << 255;
  // Compares only the beginning, because the system's own message for the last code follows it and
  // is not fixed here.
  EXPECT_EQ(s.str().rfind("CLumoraStorageException m, HRESULT 0xab 255 _com_error 0x8000ffff ", 0),
            0u)
      << s.str();
  EXPECT_EQ(s.str().substr(s.str().size() - 4), " 255") << s.str();

  std::ostringstream h;
  // The opposite case: the stream is in hexadecimal, the code must still appear as -1, and the 255
  // after it must come out as "ff".
  h << std::hex << CLumoraException(-1, "x") << " " << 255;
  EXPECT_EQ(h.str(), "CLumoraException -1 ff");
}

TEST(TextForms, GuidAndBstr) {
  const GUID g = makeGuid("E81B43AF-CD15-46DE-8A9D-15DD4CCA3AE9");
  std::ostringstream s;
  // A null _bstr_t and an empty one both print nothing, which leaves three bars in a row.
  s << g << "|" << _bstr_t() << "|" << _bstr_t("") << "|" << _bstr_t("text");
  EXPECT_EQ(s.str(), "{E81B43AF-CD15-46DE-8A9D-15DD4CCA3AE9}|||text");
}

TEST(TextForms, PropertySpecsAndValues) {
  const GUID set = makeGuid("B725F130-47EF-101A-A5F1-02608C9EEBAC");
  FULLPROPSPEC numbered;
  numbered.guidPropSet = set;
  numbered.psProperty.ulKind = PRSPEC_PROPID;
  numbered.psProperty.propid = 0x13;
  FULLPROPSPEC named;
  named.guidPropSet = set;
  named.psProperty.ulKind = PRSPEC_LPWSTR;
  char name[] = "DocTitle";
  named.psProperty.lpwstr = name;
  FULLPROPSPEC other;
  // A kind that is neither an id nor a name; it is printed as "?" instead of reading a union
  // member that was not set.
  other.psProperty.ulKind = 7;
  std::ostringstream specs;
  // The property id is printed in hexadecimal with a small "0x" although the stream has
  // std::uppercase set, and the 255 at the end must still be decimal.
  specs << std::uppercase << numbered << "|" << named << "|" << other << "|" << 255;
  EXPECT_EQ(specs.str(),
            "{B725F130-47EF-101A-A5F1-02608C9EEBAC}/0x13|{B725F130-47EF-101A-A5F1-02608C9EEBAC}/"
            "DocTitle|{00000000-0000-0000-0000-000000000000}/?|255");

  PROPVARIANT empty{};
  empty.vt = VT_EMPTY;
  PROPVARIANT number{};
  number.vt = VT_UI4;
  // Larger than 2147483647, the highest signed 32-bit value, so it would come out negative if read
  // as signed. It is also printed in decimal on a hexadecimal stream.
  number.ulVal = 4000000000u;
  PROPVARIANT text{};
  text.vt = VT_LPWSTR;
  char words[] = "caf\xC3\xA9";
  // Only the pointer is stored, so `words` must live until the value has been printed. Its
  // two-byte "é" must come out unchanged.
  text.pwszVal = words;
  PROPVARIANT other2{};
  // A signed integer is not among the types that are printed, so the text is "(other)" and the 5
  // does not appear.
  other2.vt = VT_I4;
  other2.lVal = 5;
  std::ostringstream values;
  values << std::hex << empty << "|" << number << "|" << text << "|" << other2 << "|" << 255;
  EXPECT_EQ(values.str(), "(empty)|4000000000|caf\xC3\xA9|(other)|ff");
}

}  // namespace
