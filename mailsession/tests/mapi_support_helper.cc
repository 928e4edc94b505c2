// What the tests of the two MAPI sessions share.
#include "mapi_support.h"

#include "platform/com/testing/sessionenv.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mailtest {

namespace fs = std::filesystem;

namespace {

// The recipients mix a display name with a bare address and include Cc and Bcc, so one message
// covers each recipient header. Its Date is UTC: 10:00 here is listed as 05:00 New York time.
const char kPlain[] =
    "From: Alice Example <alice@example.org>\r\n"
    "To: Bob Example <bob@example.org>, carol@example.org\r\n"
    "Cc: Dan <dan@example.org>\r\n"
    "Bcc: hidden@example.org\r\n"
    "Subject: Plain message\r\n"
    "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello Bob,\r\nsee you soon.\r\n";

// The date has an offset to be worked through: 11:30 +0100 is 10:30 UTC, which is 05:30 in New
// York. The attachment decodes to bytes above 0x7f, so any treatment of it as text would show.
const char kPdf[] =
    "From: alice@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: The report\r\n"
    "Date: Tue, 03 Mar 2026 11:30:00 +0100\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Here is the report.\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQKJeLjz9MK\r\n"  // "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    "--b1--\r\n";

// An attachment follows the attached message on purpose. Read in order, the parts are the outer
// body, the inner body, minutes.txt and after.csv, so a reader that put the inner parts at the end
// would be noticed.
const char kForward[] =
    "From: Dave <dave@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Fwd: Minutes\r\n"
    "Date: Wed, 04 Mar 2026 08:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Forwarding the minutes.\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: Erin <erin@example.org>\r\n"
    "To: dave@example.org\r\n"
    "Subject: Minutes\r\n"
    "Date: Tue, 03 Mar 2026 17:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "The minutes are attached.\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; name=\"minutes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"minutes.txt\"\r\n"
    "\r\n"
    "1. Budget\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/csv; name=\"after.csv\"\r\n"
    "Content-Disposition: attachment; filename=\"after.csv\"\r\n"
    "\r\n"
    "a,b\r\n"
    "--outer--\r\n";

// A delivery report is not an ordinary multipart/mixed message, yet the walk is expected to list
// it like the others.
const char kReport[] =
    "From: Mail Delivery System <MAILER-DAEMON@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Undelivered Mail Returned to Sender\r\n"
    "Date: Thu, 05 Mar 2026 09:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\r\n"
    "\r\n"
    "--r\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Your message could not be delivered.\r\n"
    "--r\r\n"
    "Content-Type: message/delivery-status\r\n"
    "\r\n"
    "Reporting-MTA: dns; example.org\r\n"
    "\r\n"
    "Final-Recipient: rfc822; nobody@example.org\r\n"
    "Action: failed\r\n"
    "Status: 5.1.1\r\n"
    "--r--\r\n";

// The walk is expected to leave this one out, which is why the inbox holds nine files but counts
// eight messages.
const char kSigned[] =
    "From: alice@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: Signed\r\n"
    "Date: Fri, 06 Mar 2026 09:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
    "boundary=\"s\"\r\n"
    "\r\n"
    "--s\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Signed text.\r\n"
    "--s\r\n"
    "Content-Type: application/pkcs7-signature; name=smime.p7s\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAAA\r\n"
    "--s--\r\n";

// There is no To, Cc or Bcc at all, so the headers given for it must lack those entries rather
// than carry empty ones.
const char kNoRecipients[] =
    "From: alice@example.org\r\n"
    "Subject: Note to self\r\n"
    "Date: Sat, 07 Mar 2026 12:00:00 +0000\r\n"
    "\r\n"
    "Remember the milk.\r\n";

// Without a Date header the listing has to fall back on the file's time, which the profile sets to
// kUndatedTime.
const char kUndated[] =
    "From: alice@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: Undated\r\n"
    "\r\n"
    "No date here.\r\n";

// Both file names contain folders and both end in x.pdf. Reduced to the last component they become
// equal, so this also covers two attachments of one name.
const char kPathNames[] =
    "From: mallory@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: Path names\r\n"
    "Date: Sun, 08 Mar 2026 12:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"p\"\r\n"
    "\r\n"
    "--p\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Two files.\r\n"
    "--p\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"../../x.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--p\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"dir/x.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--p--\r\n";

// The arguments go into the headers unescaped, so neither may contain a line break.
std::string simple(const std::string& subject, const std::string& date) {
  return "From: someone@example.org\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\n\r\nText.\r\n";
}

// A Maildir needs all three subfolders. Creating them also creates `path` itself and its parents,
// and folders that exist already are left as they are.
void maildir(const std::string& path) {
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(path + sub);
}

// Numbers the profiles of this process from 1, so that two of them never share a folder. It is
// atomic so that profiles made on different threads also get different numbers.
std::atomic<int> profiles{0};

// xmlGetProp returns a copy that the caller must free, hence the std::string made before xmlFree.
// A missing attribute comes back as an empty string, the same as an empty one.
std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failure
// the pointer returned may be empty, so callers test it before use.
IPropertiesPtr userSettings() {
  IPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

}  // namespace

std::string mailLibrary() { return MAILTEST_MAIL_LIBRARY; }
std::string fakeClientLibrary() { return MAILTEST_FAKE_CLIENT_LIBRARY; }
std::string fakeClientLibraryWithoutSend() { return MAILTEST_FAKE_CLIENT_NO_SEND_LIBRARY; }

// An existing file is replaced. Failures are thrown rather than asserted, so a profile that could
// not be written stops the test instead of leaving it to run on half a store.
void MailProfile::write(const std::string& path, const std::string& text, int64_t mtime) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block closes the stream before the time is set below, so that no late write can
    // move the modification time again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the test brings buffered write errors to light. A stream that failed to open
    // fails here as well, so one check covers both.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  if (mtime) {
    // utimes takes the access time first and the modification time second. Both get the same whole
    // second, with no microseconds.
    struct timeval times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    if (utimes(path.c_str(), times) != 0) throw std::runtime_error("cannot date " + path);
  }
}

MailProfile::MailProfile()
    : root_(bustest::SessionEnvironment::root() + "/profile-" + std::to_string(++profiles)) {
  // The counter starts again in each process, so a folder of the same name may be left from an
  // earlier run. Its files would be listed along with the new ones.
  fs::remove_all(root_);
  const std::string m = mail();
  // The empty name makes the inbox, which is the Maildir's root. Subfolders lie flat beside it
  // with dots between the levels, so .Projects.Archive is Archive below Projects.
  for (const char* folder : {"", "/.Sent", "/.Trash", "/.Outbox", "/.Projects", "/.Projects.Archive"})
    maildir(m + folder);
  // Files in new carry no flags. Those in cur end in ":2," and their flags, where S means seen, so
  // 1002.forward is in cur but still unread.
  write(m + "/new/1000.plain", kPlain);
  write(m + "/cur/1001.pdf:2,S", kPdf);
  write(m + "/cur/1002.forward:2,", kForward);
  write(m + "/new/1003.report", kReport);
  write(m + "/new/1004.signed", kSigned);
  write(m + "/new/1005.norcpt", kNoRecipients);
  write(m + "/new/1006.undated", kUndated, kUndatedTime);
  write(m + "/new/1007.pathnames", kPathNames);
  // Twenty attached levels are more than the sixteen the sessions are expected to read, so this
  // message reaches the limit.
  write(m + "/new/1008.nested", nestedMessage(20));
  write(m + "/.Sent/cur/2000.sent:2,S", simple("Re: Plain message", "Mon, 02 Mar 2026 12:00:00 +0000"));
  write(m + "/.Trash/cur/3000.trash:2,S", simple("Old news", "Sun, 01 Feb 2026 10:00:00 +0000"));
  write(m + "/.Outbox/new/4000.outgoing", simple("Not yet sent", "Sun, 01 Mar 2026 10:00:00 +0000"));
  write(m + "/.Projects/new/6000.project", simple("Project kickoff", "Mon, 09 Mar 2026 10:00:00 +0000"));
  write(m + "/.Projects.Archive/cur/6001.archived:2,S",
        simple("Archived plan", "Mon, 05 Jan 2026 10:00:00 +0000"));
  // The public store is a Maildir of its own beside the mail root, so a walk of the default store
  // does not come across it.
  const std::string pub = publicRoot();
  maildir(pub);
  maildir(pub + "/.Announcements");
  write(pub + "/new/5000.public", simple("Welcome", "Mon, 02 Feb 2026 10:00:00 +0000"));
  write(pub + "/.Announcements/new/5001.news", simple("Holiday", "Tue, 03 Feb 2026 10:00:00 +0000"));
  for (const char* folder : {"/Contacts", "/Calendar", "/Tasks", "/Notes"}) fs::create_directories(root_ + folder);

  // The profile names the folders made above, so they exist before save writes it out. Anything
  // changed in the profile later needs another save to reach the sessions.
  profile_.maildirs = {m};
  profile_.publicFolders = pub;
  profile_.contacts = root_ + "/Contacts";
  profile_.calendar = root_ + "/Calendar";
  profile_.tasks = root_ + "/Tasks";
  profile_.notes = root_ + "/Notes";
  profile_.offline = false;
  profile_.composeCommand = "/bin/true";
  save();
}

// The overload with an error code keeps a failed removal from throwing out of the destructor.
MailProfile::~MailProfile() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// A failed ASSERT returns from this function alone. The test is marked as failed, but the caller
// carries on.
void MailProfile::save() { ASSERT_EQ(profile_.write(), S_OK); }

// The rows take the profile as an argument when they run, so the table can be built without one
// and used with any profile.
std::vector<SpoiltStore> spoiltStores() {
  using fs::perms;
  // The rows capture this helper by value, since it is gone once the table has been returned.
  // Errors go into `ec` and are not thrown.
  auto mode = [](const std::string& path, perms p) {
    std::error_code ec;
    fs::permissions(path, p, ec);
  };
  // The unreadable root keeps write and search permission: it cannot be listed, but paths below it
  // still open, so the inbox's own messages stay reachable and `inbox` is false. The message that
  // cannot be opened is a link to a missing target: its name is listed, but opening it fails.
  return {
      {"the mail root gone", false, true,
       [](const MailProfile& p) { fs::rename(p.mail(), p.mail() + ".away"); },
       [](const MailProfile& p) { fs::rename(p.mail() + ".away", p.mail()); }},
      {"the mail root unreadable", true, false, [=](const MailProfile& p) { mode(p.mail(), perms::owner_write | perms::owner_exec); },
       [=](const MailProfile& p) { mode(p.mail(), perms::owner_all); }},
      {"a folder's messages unreadable", true, true, [=](const MailProfile& p) { mode(p.mail() + "/cur", perms::none); },
       [=](const MailProfile& p) { mode(p.mail() + "/cur", perms::owner_all); }},
      {"a folder's messages not a folder", false, true,
       [](const MailProfile& p) {
         // The real folder is moved aside rather than deleted, so that the restore brings back the
         // same files under the same names.
         fs::rename(p.mail() + "/cur", p.mail() + "/cur.away");
         MailProfile::write(p.mail() + "/cur", "not a folder");
       },
       [](const MailProfile& p) {
         // The file has to go first, because a folder cannot be renamed onto a regular file.
         fs::remove(p.mail() + "/cur");
         fs::rename(p.mail() + "/cur.away", p.mail() + "/cur");
       }},
      {"a message that cannot be opened", false, true,
       [](const MailProfile& p) { fs::create_symlink(p.mail() + "/nowhere", p.mail() + "/new/1099.gone"); },
       [](const MailProfile& p) { fs::remove(p.mail() + "/new/1099.gone"); }},
      {"a message unreadable", true, true, [=](const MailProfile& p) { mode(p.mail() + "/new/1000.plain", perms::none); },
       [=](const MailProfile& p) { mode(p.mail() + "/new/1000.plain", perms::owner_read | perms::owner_write); }},
  };
}

// Builds from the inside out: the innermost message comes first and each round wraps the text so
// far. For depth 2 that is "Level 2", then "Level 1" around it, then "Nested" around both. Depth 0
// gives a single plain message without a Date.
std::string nestedMessage(int depth) {
  std::string text = "From: inner@example.org\r\nTo: bob@example.org\r\nSubject: Level " + std::to_string(depth) +
                     "\r\n\r\nLevel " + std::to_string(depth) + ".\r\n";
  for (int level = depth - 1; level >= 0; --level) {
    // Each level has a boundary of its own. With a shared one, the first delimiter of an inner
    // message would end the outer part.
    const std::string boundary = "n" + std::to_string(level);
    // The outermost message is called "Nested" so that tests can find it by subject. Its body
    // still reads "Level 0.", which lets the bodies be checked by number.
    text = "From: nest@example.org\r\nTo: bob@example.org\r\nSubject: " +
           std::string(level == 0 ? "Nested" : "Level " + std::to_string(level)) +
           "\r\nDate: Mon, 09 Mar 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
           "\r\nContent-Type: text/plain\r\n\r\nLevel " + std::to_string(level) + ".\r\n--" + boundary +
           "\r\nContent-Type: message/rfc822\r\n\r\n" + text + "\r\n--" + boundary + "--\r\n";
  }
  return text;
}

// Looks at the direct children of the root element and goes no deeper. Text that is not XML fails
// the test and gives an empty list.
std::vector<std::map<std::string, std::string>> elements(const std::string& xml, const std::string& name) {
  std::vector<std::map<std::string, std::string>> out;
  // The length is passed, so the text need not end in a null. XML_PARSE_NONET keeps the parser
  // from fetching anything over the network.
  xmlDoc* doc = xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) {
    ADD_FAILURE() << "not XML: " << xml;
    return out;
  }
  for (xmlNode* node = xmlDocGetRootElement(doc)->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || name != reinterpret_cast<const char*>(node->name)) continue;
    std::map<std::string, std::string> attributes;
    // Attributes that are absent get no key, so a caller can tell a missing attribute from an
    // empty one with count().
    for (xmlAttr* a = node->properties; a; a = a->next) {
      const char* key = reinterpret_cast<const char*>(a->name);
      attributes[key] = attribute(node, key);
    }
    out.push_back(std::move(attributes));
  }
  xmlFreeDoc(doc);
  return out;
}

// Names keep their case, so "cc" and "Cc" are different keys. If a name occurs twice, the later
// header wins.
std::map<std::string, std::string> headerMap(const std::string& xml) {
  std::map<std::string, std::string> out;
  for (auto& header : elements(xml, "header")) out[header["name"]] = header["value"];
  return out;
}

std::vector<std::string> logLinesSince(size_t offset) {
  const std::string text = mailLog();
  std::vector<std::string> lines;
  // An offset at or past the end gives no lines. Without the test, substr would throw for an
  // offset beyond the text.
  std::istringstream in(offset < text.size() ? text.substr(offset) : std::string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads the log afresh at each call, so lines added since the last call are seen.
bool loggedSince(size_t offset, const std::string& text) {
  for (const std::string& line : logLinesSince(offset))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The value goes to the user's settings and stays there after the test, so a test that depends on
// a setting must set it itself.
void setUserSetting(const std::string& xpath, const std::string& attribute, const std::string& value) {
  IPropertiesPtr properties = userSettings();
  ASSERT_TRUE(properties);
  ASSERT_EQ(properties->setAttributeByPath(xpath, attribute, value), S_OK);
}

void setUserElement(const std::string& xpath, const std::string& value) {
  IPropertiesPtr properties = userSettings();
  ASSERT_TRUE(properties);
  // Splits at the first '/': "email/body" gives the section "email" and the element "body", and
  // any further '/' stays in the second half. The path must therefore contain one.
  ASSERT_EQ(properties->setElementValue(xpath.substr(0, xpath.find('/')), xpath.substr(xpath.find('/') + 1),
                                        value),
            S_OK);
}

}  // namespace mailtest
