// The note file's names and text.
#include "scratchpad/notefile.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// tm_year counts from 1900 and tm_mon from 0, so 104 and 2 stand for March 2004. The weekday and
// the day of the year stay zero.
std::tm march5() {
  std::tm t{};
  t.tm_year = 2004 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 15;
  t.tm_sec = 3;
  return t;
}

// One moment gives three spellings. Only the subject has colons in its time; both names write
// 14:15:03 as 141503. The day is padded to two digits.
TEST(NoteFile, TheDefaultNamesOfAMoment) {
  const scratchpad::DefaultNames names = scratchpad::makeDefaultNames(march5());
  EXPECT_EQ(names.fileName, "L-Note-2004Mar05-141503.qzpd");
  EXPECT_EQ(names.subject, "L-Note 2004 Mar 05 - 14:15:03");
  EXPECT_EQ(names.exportName, "L-Note_2004-Mar-05_141503");
}

// An export is offered under the trimmed subject with each colon turned into a dash, or under the
// default export name when the subject is blank. A plain save ignores the subject and offers the
// file name.
TEST(NoteFile, TheOfferedNameHasNoColons) {
  struct Case {
    bool exportAsHtml;
    const char* subject;
    const char* expected;
  };
  const Case cases[] = {
      {true, "Plan: week 12", "Plan- week 12"},
      {true, "  Plan  ", "Plan"},
      {true, "   ", "L-Note_2004-Mar-05_141503"},
      {false, "Plan: week 12", "L-Note-2004Mar05-141503.qzpd"},
      {false, "", "L-Note-2004Mar05-141503.qzpd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scratchpad::offeredName(c.exportAsHtml, c.subject, "L-Note-2004Mar05-141503.qzpd",
                                      "L-Note_2004-Mar-05_141503"),
              c.expected)
        << c.subject;
  // The file name loses its colons too, not just the subject.
  EXPECT_EQ(scratchpad::offeredName(false, "", "a:b.qzpd", "x"), "a-b.qzpd");
}

// The declaration goes right after the opening head tag, whose case and attributes are kept, and
// earlier charset declarations are dropped in whatever case they are written. With no head tag it
// goes in front of the whole text. The bytes C3 A9, one accented letter in UTF-8, must pass
// through unchanged.
TEST(NoteFile, TheTextDeclaresUtf8InPlaceOfAnyOtherCharset) {
  struct Case {
    const char* html;
    const char* expected;
  };
  // The last case never closes its head tag, so it counts as having no head: the declaration goes
  // in front and the unfinished text stays as it is.
  const Case cases[] = {
      {"<html><head><title>T</title></head><body>\xC3\xA9</body></html>",
       "<html><head><meta charset=\"utf-8\"><title>T</title></head><body>\xC3\xA9</body></html>"},
      {"<html><HEAD lang=\"en\"><META CHARSET=\"iso-8859-1\"><title>T</title></HEAD></html>",
       "<html><HEAD lang=\"en\"><meta charset=\"utf-8\"><title>T</title></HEAD></html>"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
       "<meta name=\"author\" content=\"A\"></head></html>",
       "<html><head><meta charset=\"utf-8\"><meta name=\"author\" content=\"A\"></head></html>"},
      // Only a head tag takes the declaration, and only a meta tag that
      // declares a character set goes.
      {"<header>h</header><head\n><Meta\tHTTP-EQUIV = 'content-type' content='x'><metadata charset=\"a\">"
       "<meta http-equiv=\"refresh\" content=\"charset\"></head>",
       "<header>h</header><head\n><meta charset=\"utf-8\"><metadata charset=\"a\">"
       "<meta http-equiv=\"refresh\" content=\"charset\"></head>"},
      {"<p>no head</p><meta charset  =x>", "<meta charset=\"utf-8\"><p>no head</p>"},
      {"<head <meta charset=x", "<meta charset=\"utf-8\"><head <meta charset=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(scratchpad::noteFileText(c.html), c.expected) << c.html;
}

// A page opened as a note may carry a long attribute (a data: address):
// its tags are read however long they are.
TEST(NoteFile, LongTagsAreReadWhole) {
  // A million characters in one attribute, tried in a meta tag that stays, in one that must go and
  // in the head tag itself. In the second, charset comes after the long value, so it is found only
  // if the scan reads past it.
  const std::string data = "data:image/png;base64," + std::string(1000000, 'A');
  const std::string keptMeta = "<meta name=\"preview\" content=\"" + data + "\">";
  const struct {
    std::string html;
    std::string expected;
  } cases[] = {
      {"<html><head>" + keptMeta + "</head></html>",
       "<html><head><meta charset=\"utf-8\">" + keptMeta + "</head></html>"},
      {"<html><head><meta content=\"" + data + "\" charset=\"latin1\"></head></html>",
       "<html><head><meta charset=\"utf-8\"></head></html>"},
      {"<html><head data-x=\"" + data + "\"></head></html>",
       "<html><head data-x=\"" + data + "\"><meta charset=\"utf-8\"></head></html>"},
  };
  // Compared with == inside EXPECT_TRUE so that a failure doesn't print strings of a million
  // characters; the first 40 characters tell which case failed.
  for (const auto& c : cases) EXPECT_TRUE(scratchpad::noteFileText(c.html) == c.expected) << c.html.substr(0, 40);
}

// One write succeeds, then two fail for different reasons: the target is a folder, or its parent
// folder doesn't exist. The first note must still hold its old text afterwards.
TEST(NoteFile, AWriteThatCannotBeMadeFailsAndLeavesTheOldFile) {
  gchar* folder = g_dir_make_tmp("note-XXXXXX", nullptr);
  ASSERT_NE(folder, nullptr);
  const std::string path = std::string(folder) + "/n.qzpd";
  EXPECT_EQ(scratchpad::writeNoteFile(path, "<html>old</html>"), S_OK);
  // A folder where the file should be: the write cannot replace it.
  const std::string blocked = std::string(folder) + "/blocked.qzpd";
  mkdir(blocked.c_str(), 0700);
  EXPECT_TRUE(FAILED(scratchpad::writeNoteFile(blocked, "<html>new</html>")));
  // The missing folder is not created on the way; the write reports failure instead.
  EXPECT_TRUE(FAILED(scratchpad::writeNoteFile(std::string(folder) + "/none/n.qzpd", "x")));
  gchar* text = nullptr;
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
  EXPECT_STREQ(text, "<html>old</html>");
  g_free(text);
  // rmdir removes only empty folders, so the blocked folder and the note go before the folder that
  // holds them.
  rmdir(blocked.c_str());
  unlink(path.c_str());
  rmdir(folder);
  g_free(folder);
}

}  // namespace
