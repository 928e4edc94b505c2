/*
 * Lays out mail, contacts, calendars, tasks and notes on disk, so that tests can run the mail
 * layer against real files. Constructing a ProfileFixture fixes the time zone, points the process
 * at its own registry, writes the message and calendar texts below a fresh temporary folder and
 * finally saves a profile naming those paths; code that reads the profile afterwards finds this
 * tree. The destructor removes the tree. The free functions at the end serve callers that bring
 * their own folder: one saves a profile for it, the others fill it.
 */
#include "platform/mail/testing/mailfixture.h"

#include "platform/win/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace mailtest {
namespace fs = std::filesystem;
namespace {

const char kPlain[] =
    "From: Alice Example <alice@example.org>\r\n"
    "To: Bob Example <bob@example.org>\r\n"
    "Cc: Carol <carol@example.org>\r\n"
    "Subject: Plain message\r\n"
    "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
    "Message-ID: <plain@example.org>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello Bob,\r\nsee you soon.\r\n";

// The text is one byte per character: =E9 is "é" in ISO-8859-1 and would be broken UTF-8 if the
// charset were ignored. The date has an offset, so 11:30 +0100 is 10:30 UTC.
const char kPdf[] =
    "From: alice@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: The report\r\n"
    "Date: Tue, 03 Mar 2026 11:30:00 +0100\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Here is the r=E9port.\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQgdGVzdA==\r\n"  // "%PDF-1.4 test"
    "--b1--\r\n";

// minutes.txt belongs to the inner message, not to the forward, whose one attachment is the
// message itself. The two boundaries must differ, or the outer multipart would end inside the
// inner one. The Bcc line gives the message a third kind of recipient.
const char kForward[] =
    "From: Dave <dave@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Bcc: hidden@example.org\r\n"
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
    "--outer--\r\n";

// The blank line after Reporting-MTA separates the fields about the message from those about the
// recipient; without it the block has no recipient group. The returned message itself is not
// included.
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

// The signed part comes first and the signature second, as multipart/signed requires. The
// signature is merely three bytes, so this text serves to recognise the structure, not to verify
// anything.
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

// 8-bit text without a charset: read as Windows-1252.
const char kLatin[] =
    "From: Fran\xe7ois <francois@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Caf\xe9 \x80 menu\r\n"
    "Date: Sat, 07 Mar 2026 12:00:00 +0000\r\n"
    "\r\n"
    "Un caf\xe9.\r\n";

// Has no MIME headers, so the body counts as plain text by default. Bob, the recipient elsewhere,
// is the sender here, and the message is filed in .Sent.
const char kSent[] =
    "From: Bob Example <bob@example.org>\r\n"
    "To: Alice Example <alice@example.org>\r\n"
    "Subject: Re: Plain message\r\n"
    "Date: Mon, 02 Mar 2026 12:00:00 +0000\r\n"
    "\r\n"
    "Thanks.\r\n";

// Both arguments go into the header unchanged: the date must already be in mail form, and neither
// may contain a line break.
std::string simple(const std::string& subject, const std::string& date) {
  return "From: someone@example.org\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\n\r\nText.\r\n";
}

// Covers repeated properties: a home address, a preferred work address and one without a type or
// country, plus three mail addresses. In the file, the note's "\," stands for a comma and "\n" for
// a line break, so it reads as two lines.
const char kContact[] =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "FN:Jane Q. Doe\r\n"
    "N:Doe;Jane;Q.;;\r\n"
    "TITLE:Engineer\r\n"
    "ORG:Acme Corp;R&D\r\n"
    "TEL;TYPE=WORK,VOICE:+49 30 1234\r\n"
    "TEL;TYPE=WORK,FAX:+49 30 1235\r\n"
    "TEL;TYPE=HOME:+49 30 9876\r\n"
    "TEL;TYPE=CELL:+49 170 5555\r\n"
    "ADR;TYPE=HOME:;;1 Home St;Berlin;;10115;Germany\r\n"
    "ADR;TYPE=WORK,PREF:;;2 Work Ave;Berlin;BE;10117;Germany\r\n"
    "ADR:;;3 Other Rd;Hamburg;;20095;\r\n"
    "EMAIL;TYPE=INTERNET:jane@example.org\r\n"
    "EMAIL;TYPE=INTERNET:jane.doe@work.example\r\n"
    "EMAIL:jd@else.example\r\n"
    "URL:https://jane.example.org/\r\n"
    "CATEGORIES:Friends,Work\r\n"
    "NOTE:Met at the conference\\, 2025.\\nLikes tea.\r\n"
    "REV:2026-02-01T08:00:00Z\r\n"
    "END:VCARD\r\n";

// Version 2.1 style: the type HOME stands without "TYPE=", there is no FN, and the name is in
// bytes outside UTF-8 with no charset given. A \x escape swallows the hex digits that follow it,
// so take care when changing the letters after it.
const char kContactLatin[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xfcller;J\xfcrgen\r\nTEL;HOME:123\r\nEND:VCARD\r\n";

// The zone is given by name without a VTIMEZONE. American summer time began on 8 March 2026, the
// European one had not, so 09:00 in New York is 13:00 UTC and 14:00 in Berlin, five hours apart
// instead of the usual six.
const char kEvent[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
    "BEGIN:VEVENT\r\nUID:single@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=America/New_York:20260310T090000\r\n"
    "DTEND;TZID=America/New_York:20260310T100000\r\n"
    "SUMMARY:Dentist\r\nLOCATION:Main St 5\r\nDESCRIPTION:Bring the card\\, please\r\n"
    "CATEGORIES:Health\r\nLAST-MODIFIED:20260105T120000Z\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// The rule gives the Mondays 5, 12, 19 and 26 January, 2 and 9 February. EXDATE removes the 19th,
// which still counts towards the six, and the second event moves the 26th to Tuesday the 27th at
// 14:00. Five meetings remain. The shared UID and a RECURRENCE-ID equal to the original start tie
// the moved one to its series.
const char kSeries[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
    "BEGIN:VEVENT\r\nUID:weekly@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20260105T093000\r\n"
    "DTEND;TZID=Europe/Berlin:20260105T103000\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=6\r\n"
    "EXDATE;TZID=Europe/Berlin:20260119T093000\r\n"
    "SUMMARY:Team meeting\r\nLOCATION:Room 1\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:weekly@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20260126T093000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260127T140000\r\n"
    "DTEND;TZID=Europe/Berlin:20260127T150000\r\n"
    "SUMMARY:Team meeting (moved)\r\nLOCATION:Room 2\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Priority 2 lies in the high range of iCalendar, 1 to 4. The times are in UTC: in Berlin the
// start is 09:00 in winter time, but the due time is 19:00, as summer time has begun by then.
const char kTask[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
    "BEGIN:VTODO\r\nUID:task@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "SUMMARY:File taxes\r\nDTSTART:20260301T080000Z\r\nDUE:20260331T170000Z\r\n"
    "STATUS:IN-PROCESS\r\nPRIORITY:2\r\nDESCRIPTION:Forms in the drawer\r\n"
    "END:VTODO\r\nEND:VCALENDAR\r\n";

// The counterpart to kTask: a completed task of low priority (6 to 9) with neither a start nor a
// due date.
const char kTaskLow[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
    "BEGIN:VTODO\r\nUID:task2@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "SUMMARY:Water plants\r\nSTATUS:COMPLETED\r\nPRIORITY:8\r\n"
    "END:VTODO\r\nEND:VCALENDAR\r\n";

// Has no SUMMARY, so a title can come only from the first of the three description lines,
// "Shopping list".
const char kNote[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
    "BEGIN:VJOURNAL\r\nUID:note@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "DESCRIPTION:Shopping list\\nMilk\\nBread\r\n"
    "END:VJOURNAL\r\nEND:VCALENDAR\r\n";

// Creates missing parents and accepts folders that already exist, so it can be called again on the
// same path.
void maildir(const std::string& path) {
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(path + sub);
}

}  // namespace

std::string libraryPath() { return LUMORA_MAIL_LIBRARY; }

// Binary mode keeps the CRLF line ends as given. Flushing before the test matters because written
// text may sit in the buffer until then, and a full disk would go unnoticed. A file that could not
// be opened fails the same test.
void ProfileFixture::write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

ProfileFixture::ProfileFixture() {
  // Local times then come out the same on every machine; tzset() makes the C library take up the
  // new value. The setting stays for the rest of the process.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // The profile lives in the user's registry: a registry of this process's
  // own, so that tests running side by side never read each other's.
  static const bool ownRegistry = [] {
    // Runs once per process, so later fixtures share this registry and each save replaces the
    // profile of the one before. It has to happen before save() below.
    const std::string config = folders::temporary() + "/mailfixture-config-" + std::to_string(getpid());
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    return true;
  }();
  (void)ownRegistry;
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer;
  // afterwards `pattern` holds the real path.
  std::string pattern = folders::temporary() + "/mailfixture-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  const std::string mail = maildir();
  // ".Projects.Archive" lies beside ".Projects" on disk and is nested by its dotted name alone.
  // The helper is called with its namespace because the member maildir() hides it here.
  for (const char* folder : {"", "/.Sent", "/.Trash", "/.Outbox", "/.Projects", "/.Projects.Archive"})
    mailtest::maildir(mail + folder);
  // Files in new have no info part; those in cur end in ":2," and their flags, where S means seen.
  // The inbox thus holds six messages of which one, the PDF, is read: 1002 is in cur but lacks the
  // S.
  write(mail + "/new/1000.plain", kPlain);
  write(mail + "/cur/1001.pdf:2,S", kPdf);
  write(mail + "/cur/1002.forward:2,", kForward);
  write(mail + "/new/1003.report", kReport);
  write(mail + "/new/1004.signed", kSigned);
  write(mail + "/new/1005.latin", kLatin);
  write(mail + "/.Sent/cur/2000.sent:2,S", kSent);
  write(mail + "/.Trash/cur/3000.trash:2,S", simple("Old news", "Sun, 01 Feb 2026 10:00:00 +0000"));
  write(mail + "/.Outbox/new/4000.outgoing", simple("Not yet sent", "Sun, 01 Mar 2026 10:00:00 +0000"));
  write(mail + "/.Projects/new/6000.project", simple("Project kickoff", "Mon, 09 Mar 2026 10:00:00 +0000"));
  write(mail + "/.Projects.Archive/cur/6001.archived:2,S",
        simple("Archived plan", "Mon, 05 Jan 2026 10:00:00 +0000"));
  // The public root is a Maildir with a message of its own, so both "~" and "~.Announcements" have
  // something to list.
  const std::string pub = publicRoot();
  mailtest::maildir(pub);
  mailtest::maildir(pub + "/.Announcements");
  write(pub + "/new/5000.public", simple("Welcome", "Mon, 02 Feb 2026 10:00:00 +0000"));
  write(pub + "/.Announcements/new/5001.news", simple("Holiday", "Tue, 03 Feb 2026 10:00:00 +0000"));
  // The extensions matter: listItems() takes .vcf files for contacts and .ics files for the other
  // collections.
  write(root_ + "/Contacts/jane.vcf", kContact);
  write(root_ + "/Contacts/juergen.vcf", kContactLatin);
  write(root_ + "/Calendar/single.ics", kEvent);
  write(root_ + "/Calendar/weekly.ics", kSeries);
  write(root_ + "/Tasks/taxes.ics", kTask);
  write(root_ + "/Tasks/plants.ics", kTaskLow);
  write(root_ + "/Notes/shopping.ics", kNote);

  // A single root, which becomes the default store and so the one that shows the collections
  // below.
  profile_.maildirs = {mail};
  profile_.publicFolders = pub;
  profile_.contacts = root_ + "/Contacts";
  profile_.calendar = root_ + "/Calendar";
  profile_.tasks = root_ + "/Tasks";
  profile_.notes = root_ + "/Notes";
  profile_.offline = false;
  profile_.composeCommand = "xdg-email";
  save();
}

// The error code keeps a failed removal from throwing out of a destructor. The saved profile is
// left alone and names the removed folders until another is written.
ProfileFixture::~ProfileFixture() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Writes the current profile_ over the stored one; a session built from an earlier read keeps its
// own copy.
void ProfileFixture::save() {
  if (FAILED(profile_.write())) throw std::runtime_error("cannot write the profile");
}
// Saves paths only and creates no folders. It uses whatever registry the process has at that
// moment, since it does not redirect it as the fixture does. No public folders are set, so there
// is no public store, and the compose command "true" succeeds without doing anything.
HRESULT writeStoresProfile(const std::string& base) {
  mapi::Profile profile;
  profile.maildirs = {base + "/Mail"};
  profile.contacts = base + "/Contacts";
  profile.calendar = base + "/Calendar";
  profile.tasks = base + "/Tasks";
  profile.notes = base + "/Notes";
  profile.composeCommand = "true";
  return profile.write();
}

// Uses the Tasks and Notes folders that writeStoresProfile() names for the same base.
// kCalendarHead has to open the VCALENDAR that these texts close. Unlike kNote, this note has a
// summary and no description.
void writeTaskAndNote(const std::string& base) {
  ProfileFixture::write(base + "/Tasks/taxes.ics",
                        std::string(kCalendarHead) +
                            "BEGIN:VTODO\r\nUID:task@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
                            "SUMMARY:File taxes\r\nDUE:20260331T170000Z\r\n"
                            "LAST-MODIFIED:20260210T070000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  ProfileFixture::write(base + "/Notes/plumber.ics",
                        std::string(kCalendarHead) +
                            "BEGIN:VJOURNAL\r\nUID:note@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
                            "SUMMARY:Call the plumber\r\nLAST-MODIFIED:20260213T070000Z\r\n"
                            "END:VJOURNAL\r\nEND:VCALENDAR\r\n");
}

// The content depends on the index alone, so runs with the same count produce the same folder.
void generateMaildir(const std::string& path, int count) {
  maildir(path);
  for (int i = 0; i < count; ++i) {
    char name[64];
    // Message 5 becomes "/new/1700000005.M5P1.bench". The rising number keeps names unique and
    // makes sorting by name follow the index.
    std::snprintf(name, sizeof name, "/new/%010d.M%dP1.bench", 1700000000 + i, i);
    std::ofstream out(path + name, std::ios::binary);
    // There are 97 different senders, repeating in turn. The time counts one second per message:
    // number 754 gets 10:12:34. Minutes wrap after an hour, so number 3600 is dated 10:00:00
    // again, while subject and Message-ID stay unique.
    out << "Return-Path: <sender" << i % 97 << "@example.org>\r\n"
        << "Received: from mx.example.org by mail.example.org; Mon, 02 Mar 2026 10:00:00 +0000\r\n"
        << "From: Sender " << i % 97 << " <sender" << i % 97 << "@example.org>\r\n"
        << "To: Bob Example <bob@example.org>\r\n"
        << "Subject: Message number " << i << "\r\n"
        << "Date: Mon, 02 Mar 2026 10:" << (i / 60) % 60 / 10 << (i / 60) % 10 << ":" << (i % 60) / 10
        << i % 10 << " +0000\r\n"
        << "Message-ID: <" << i << "@example.org>\r\n"
        << "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    for (int line = 0; line < 20; ++line) out << "Body line " << line << " of message " << i << ".\r\n";
  }
}

}  // namespace mailtest
