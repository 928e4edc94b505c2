// The proxy filter's rules that need no servers: title, attribute words,
// text cleansing, address expansion and the attachments of mail files.
#include "filters/proxyfilter.h"
#include "filters_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace qorfilters;

// The rows follow the order of precedence: the item's own title, then a mail's subject, then a
// fixed placeholder for mail, contacts, tasks, events and notes, then the document title, and last
// the file name. How much of the file name is kept depends on the content type: "page.old.htm" as
// text/html loses only its last extension and gives "page.old", but "report.final.doc" as
// application/msword stays whole. An archive item skips the document title "Ignored" and drops
// just ".qzarc", which leaves "report.doc".
TEST(ProxyRulesTest, TitleFollowsTheFirstRuleThatApplies) {
  struct Row {
    const char* title;
    const char* contentType;
    const char* subject;
    const char* docTitle;
    const char* path;
    const char* expected;
  } rows[] = {
      {"Own", "message/rfc822", "Subj", "", "/x/m.eml", "Own"},
      {"", "message/rfc822", "Subj", "", "/x/m.eml", "Subj"},
      {"", "message/rfc822", "", "", "/x/m.eml", "[No Subject]"},
      {"", "application/x-lumora-contact", "", "", "/x/c.qzcontact", "[No Name]"},
      {"", "application/x-lumora-task", "", "", "/x/t.qztask", "[No Subject]"},
      {"", "application/x-lumora-event", "", "", "/x/t.qzevent", "[No Subject]"},
      {"", "application/x-lumora-note", "", "", "/x/t.qznote", "[No Subject]"},
      {"", "text/html", "", "Page title", "/x/p.htm", "Page title"},
      {"", "text/html", "", "", "/x/page.old.htm", "page.old"},
      {"", "application/x-lumora-scratchpad", "", "", "/x/pad.qzpd", "pad"},
      {"", "application/x-lumora-archive-item", "", "Ignored", "/x/report.doc.qzarc", "report.doc"},
      {"", "application/msword", "", "", "/x/report.final.doc", "report.final.doc"},
  };
  // The path and content type are printed on a failure, since several rows share an expected
  // title.
  for (const Row& r : rows)
    EXPECT_EQ(lumoraTitle(r.title, r.contentType, r.subject, r.docTitle, r.path), r.expected)
        << r.path << " " << r.contentType;
}

TEST(ProxyRulesTest, AttributeWordsInBitOrderOrNormal) {
  // 0x21 is 0x1 plus 0x20, so two words appear, lowest bit first and joined by "; ".
  EXPECT_EQ(attributeWords(0x21), "read-only; archive");
  EXPECT_EQ(attributeWords(0x20), "archive");
  EXPECT_EQ(attributeWords(0), "normal");
  // 0x80 is not zero but has no word of its own here, so "normal" is the answer whenever no word
  // was collected, not just for a zero mask.
  EXPECT_EQ(attributeWords(0x80), "normal");
  EXPECT_EQ(attributeWords(0x1 | 0x2 | 0x10 | 0x4000), "read-only; hidden; directory; encrypted");

  // The second half derives the bits from real files: an ordinary writable file counts as
  // "archive".
  const std::string folder = filterstest::newFolder("attributes");
  filterstest::writeFile(folder + "/plain.txt", "x");
  filterstest::writeFile(folder + "/locked.txt", "x");
  filterstest::writeFile(folder + "/shadow.qzarc", "x");
  // Mode 0444 takes away the write permission, which is what turns into "read-only".
  chmod((folder + "/locked.txt").c_str(), 0444);
  chmod((folder + "/shadow.qzarc").c_str(), 0444);
  EXPECT_EQ(fileAttributeWords(folder + "/plain.txt"), "archive");
  EXPECT_EQ(fileAttributeWords(folder + "/locked.txt"), "read-only; archive");
  // The mode is the same as for locked.txt, yet a ".qzarc" file is not reported as read-only.
  EXPECT_EQ(fileAttributeWords(folder + "/shadow.qzarc"), "archive");
}

TEST(ProxyRulesTest, ControlCharactersBecomeSpaces) {
  // The literal is split after its hex escapes because a following b, e or f would be read as
  // another hex digit. The explicit length of 15 counts bytes. Tab, CR and LF survive, 0x01 and
  // 0x7f each become a space, and the two bytes C2 85, one control character in UTF-8, become a
  // single space. C3 A9 is a letter and stays as it is.
  EXPECT_EQ(cleanseXMLText(std::string("a\x01" "b\tc\r\nd\x7f" "e\xc2\x85" "f\xc3\xa9", 15)),
            "a b\tc\r\nd e f\xc3\xa9");
}

TEST(ProxyRulesTest, AddressesExpandToTermsBeforeTheText) {
  // The address is cut at "@" into "bob" and "example.org", and the terms are put before the
  // untouched text with ";;" as the divider. The display name adds no terms.
  EXPECT_EQ(expandEmailAddresses("\"Bob Smith\" <bob@example.org>"),
            "bob example.org ;;\"Bob Smith\" <bob@example.org>");
  // Each term is listed once, in order of first appearance: three addresses hold six halves but
  // only "a", "x.com" and "b" are different.
  EXPECT_EQ(expandEmailAddresses("<a@x.com>; <b@x.com>; <a@x.com>"),
            "a x.com b ;;<a@x.com>; <b@x.com>; <a@x.com>");
  // Without an address there are no terms, so the divider is left out as well.
  EXPECT_EQ(expandEmailAddresses("no address here"), "no address here");
  EXPECT_EQ(expandEmailAddresses(""), "");
}

// The first part is taken as the body, so three parts give a count of 2. The second part is named
// by its disposition; the third has no disposition and gets "Unknown Attachment". Names are joined
// with "|" in the order of the parts.
TEST(ProxyRulesTest, MailAttachmentsCountThePartsAfterTheFirst) {
  const std::string folder = filterstest::newFolder("mail");
  filterstest::writeFile(folder + "/MAIL.EML",
                         "Subject: s\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                         "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                         "--b\r\nContent-Type: application/pdf\r\n"
                         "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nx\r\n"
                         "--b\r\nContent-Type: text/plain\r\n\r\ny\r\n--b--\r\n");
  // A plain message has no parts at all. Reading it still succeeds, and count stays at "0" rather
  // than going below it.
  filterstest::writeFile(folder + "/single.eml", "Subject: s\r\n\r\nbody\r\n");
  std::string count = "0", names;
  ASSERT_TRUE(mailAttachments(folder + "/MAIL.EML", &count, &names));
  EXPECT_EQ(count, "2");
  EXPECT_EQ(names, "a.pdf|Unknown Attachment");
  count = "0";
  names.clear();
  ASSERT_TRUE(mailAttachments(folder + "/single.eml", &count, &names));
  EXPECT_EQ(count, "0");
  EXPECT_EQ(names, "");
  // The return value tells a file that can't be opened from a mail without attachments, which
  // returns true.
  EXPECT_FALSE(mailAttachments(folder + "/missing.eml", &count, &names));
}

// Only the message's top-level parts count, whatever its headers or the
// parts' own shapes; a file with nothing to read keeps the defaults.
TEST(ProxyRulesTest, MailAttachmentsComeFromTheTopLevelPartsOnly) {
  // This ends with the blank line that closes the headers, so a row puts its own headers in front
  // and its parts directly behind.
  const std::string mixed = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  // One part of the outer boundary "b" that holds two parts of the inner boundary "c". The inner
  // delimiters must not add to the outer count.
  const std::string alternative =
      "--b\r\nContent-Type: multipart/alternative; boundary=\"c\"\r\n\r\n"
      "--c\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
      "--c\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--c--\r\n";
  // The columns are file name, message, expected count and expected names. In nested.eml the four
  // top-level parts give 3; the names begin with "|" because the first attachment's name is empty,
  // unlike a part without a disposition, which is called "Unknown Attachment". A disposition on
  // the message itself, the parts inside a forwarded message and a multipart type without a
  // boundary all count nothing.
  const std::string rows[][4] = {
      // Addresses, folded and encoded headers do not matter.
      {"headers.eml",
       "From: =?UTF-8?B?w4lsaXNl?= <elise@example.com>\r\nTo: a@example.org,\r\n b@example.org\r\n"
       "Subject: =?UTF-8?Q?caf=C3=A9?=\r\n" + mixed +
           "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment;\r\n"
           " filename=\"notes.txt\"\r\n\r\nx\r\n--b--\r\n",
       "1", "notes.txt"},
      // A nested multipart is one part; a part inline without a file name
      // has an empty name; an encoded file name is decoded.
      {"nested.eml",
       "Subject: s\r\n" + mixed + alternative +
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nx\r\n"
           "--b\r\nContent-Type: text/plain\r\n"
           "Content-Disposition: attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n\r\ny\r\n"
           "--b\r\nContent-Type: image/png\r\n\r\nz\r\n--b--\r\n",
       "3", "|\xC3\xA9t\xC3\xA9.txt|Unknown Attachment"},
      {"alternative.eml",
       "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"c\"\r\n\r\n"
       "--c\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
       "--c\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--c--\r\n",
       "1", "Unknown Attachment"},
      {"onepart.eml", "Subject: s\r\n" + mixed + "--b\r\nContent-Type: text/plain\r\n\r\nonly\r\n--b--\r\n",
       "0", ""},
      {"disposed.eml",
       "Subject: s\r\nContent-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nx\r\n",
       "0", ""},
      {"forwarded.eml",
       "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: message/rfc822\r\n\r\n"
       "Subject: inner\r\n" + mixed + "--b\r\n\r\na\r\n--b\r\n\r\nb\r\n--b--\r\n",
       "0", ""},
      {"noboundary.eml", "Subject: s\r\nContent-Type: multipart/mixed\r\n\r\n--b\r\n\r\na\r\n--b--\r\n", "0", ""},
      {"empty.eml", "", "0", ""},
  };
  const std::string folder = filterstest::newFolder("mailparts");
  for (const auto& row : rows) {
    filterstest::writeFile(folder + "/" + row[0], row[1]);
    // The defaults are set afresh for each row, because a file with nothing to read leaves both
    // strings as the caller set them.
    std::string count = "0", names;
    // The result is not checked here, as the rows only state what the two strings hold afterwards.
    mailAttachments(folder + "/" + row[0], &count, &names);
    EXPECT_EQ(count, row[2]) << row[0];
    EXPECT_EQ(names, row[3]) << row[0];
  }
}

}  // namespace
