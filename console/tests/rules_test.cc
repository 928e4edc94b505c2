// The activity console's tables: percentages, state and status texts, the
// monitors' status and schedule columns and the activity line's names.
#include "console/catalogactivity.h"
#include "console/displayname.h"
#include "console/monitoractivity.h"
#include "platform/index/ciquery.h"

#include <gtest/gtest.h>

namespace {

// The share is rounded to the nearest whole: 2 of 3 is 66.67 and gives 67, 1 of 200 is 0.5 and
// gives 1, 1 of 201 falls just short of that and gives 0. A total of zero or less gives 0, and
// more indexed than the total stops at 100.
TEST(PercentTest, Catalog) {
  struct Case { int64_t indexed, total; int32_t want; } cases[] = {
      {0, 0, 0}, {5, 0, 0}, {5, -1, 0}, {1, 3, 33}, {2, 3, 67}, {1, 200, 1}, {1, 201, 0},
      {10, 10, 100}, {12, 10, 100}, {0, 10, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(console::percentComplete(c.indexed, c.total), c.want) << c.indexed << "/" << c.total;
}

TEST(PercentTest, OverallAllTotalsZeroIsComplete) {
  EXPECT_EQ(console::overallPercent(0, 0), 100);
  EXPECT_EQ(console::overallPercent(7, 0), 100);
  EXPECT_EQ(console::overallPercent(15, 10), 100);
  EXPECT_EQ(console::overallPercent(1, 2), 50);
}

TEST(PercentTest, CatalogWithTotalZeroShowsZero) {
  CCatalogActivity catalog(nullptr, "LumoraLocal", "", "local", true);
  catalog.setCounts(0, 0, 0);
  EXPECT_EQ(catalog.percentComplete(), 0);
  // Counts 4, 9 and 0 give 100, not the 44 that 4 of 9 would, so the first two arguments are not a
  // done and total pair in that order.
  catalog.setCounts(4, 9, 0);
  EXPECT_EQ(catalog.percentComplete(), 100);
}

// Computed from what is left: total 3 with 1 pending is 2 of 3, 66.67, shown as 67. A zero or
// negative total is complete, whatever is pending.
TEST(PercentTest, Thumbnail) {
  struct Case { int32_t total, pending, want; } cases[] = {
      {0, 0, 100}, {0, 5, 100}, {-3, 0, 100}, {4, 1, 75}, {3, 1, 67}, {3, 2, 33}, {10, 0, 100},
      // More pending than the total: no negative percentage.
      {4, 9, 0}, {1, 2, 0},
      // A negative pending count cannot go past complete.
      {4, -4, 100}};
  for (const Case& c : cases)
    EXPECT_EQ(console::thumbnailPercent(c.total, c.pending), c.want) << c.total << " " << c.pending;
}

// Stopped wins over read-only, and so does no-query. With none of these three flags set the text
// is "Started", even for 0.
TEST(TextTest, State) {
  EXPECT_EQ(console::stateText(CICAT_STOPPED), "Stopped");
  EXPECT_EQ(console::stateText(CICAT_STOPPED | CICAT_READONLY), "Stopped");
  EXPECT_EQ(console::stateText(CICAT_NO_QUERY | CICAT_READONLY), "No Queries");
  EXPECT_EQ(console::stateText(CICAT_READONLY), "Query only");
  EXPECT_EQ(console::stateText(CICAT_WRITABLE), "Started");
  EXPECT_EQ(console::stateText(0), "Started");
}

// Names come in the table's order, not the caller's: CI_STATE_READ_ONLY is written first yet named
// last. 0x7FFF sets the fifteen low bits and yields fifteen names, while 0x8000 is the sixteenth
// bit and has none.
TEST(TextTest, Status) {
  EXPECT_EQ(console::statusText(0), "Running");
  EXPECT_EQ(console::statusText(CI_STATE_SCANNING), "Scanning");
  EXPECT_EQ(console::statusText(CI_STATE_READ_ONLY | CI_STATE_SHADOW_MERGE), "Shadow Merge, Read Only");
  EXPECT_EQ(console::statusText(CI_STATE_READING_USNS | CI_STATE_STARTING | CI_STATE_USER_ACTIVE |
                                CI_STATE_HIGH_IO),
            "Hi IO, User Active, Starting, Reading USNs");
  EXPECT_EQ(console::statusText(0x7FFF),
            "Shadow Merge, Master Merge, Scan Required, Annealing Merge, Scanning, Recovering, "
            "Index Migration Merge, Low Memory, Hi IO, Master Merge Paused, Read Only, Battery "
            "Power, User Active, Starting, Reading USNs");
  // Bits beyond the table name nothing.
  EXPECT_EQ(console::statusText(0x8000 | CI_STATE_RECOVERING), "Recovering");
}

// The whole text has to be a number within 32 bits: "12x" fails on its tail, and 99999999999
// exceeds 2147483647. Bad text throws instead of turning into 0.
TEST(TextTest, Int32) {
  EXPECT_EQ(console::toInt32("42"), 42);
  EXPECT_EQ(console::toInt32("-7"), -7);
  for (const char* bad : {"stopped", "", "12x", "99999999999"})
    EXPECT_THROW(console::toInt32(bad), _com_error) << bad;
}

// Disabled comes first, then paused, where running tells "Pausing..." from "Paused", then a
// monitor that does not run. Only after that does the status text count: "Waiting" in either
// letter case reads "Scheduled", and an empty text reads "Running".
TEST(MonitorTest, StatusColumn) {
  struct Case { bool enabled, paused, running; const char* status; const char* want; } cases[] = {
      {false, false, true, "Waiting", "Disabled"}, {false, true, false, "", "Disabled"},
      {true, true, true, "Scanning", "Pausing..."}, {true, true, false, "Scanning", "Paused"},
      {true, false, true, "Waiting", "Scheduled"}, {true, false, true, "waiting", "Scheduled"},
      {true, false, true, "Scanning", "Scanning"}, {true, false, true, "", "Running"},
      {true, false, false, "Waiting", "Paused"}};
  for (const Case& c : cases)
    EXPECT_EQ(console::monitorStatusText(c.enabled, c.paused, c.running, c.status), c.want)
        << c.enabled << c.paused << c.running << " " << c.status;
}

// A monitor that is paused or not running shows its plain interval, whatever the status says.
// Otherwise idle mode wins over the status, then waiting gives the next time and scanning gives
// "Now". Other statuses fall back to the interval, where 0 is "Not Available".
TEST(MonitorTest, Schedule) {
  struct Case { bool paused, running, idle; int16_t interval; const char* status; const char* want; } cases[] = {
      {false, true, false, 1, "Other", "Every 1 min."},
      {false, true, false, 5, "Other", "Every 5 mins."},
      {false, true, false, 0, "Other", "Not Available"},
      {false, true, true, 0, "Waiting", "On Idle"},
      {false, true, true, 5, "Scanning", "On Idle"},
      {false, true, false, 5, "waiting", "At 10:30"},
      {false, true, false, 5, "SCANNING", "Now"},
      {true, true, false, 5, "Waiting", "Every 5 mins."},
      {false, false, false, 5, "Scanning", "Every 5 mins."},
      {true, false, false, 0, "Waiting", "Not Available"}};
  for (const Case& c : cases)
    EXPECT_EQ(console::monitorScheduleText(c.paused, c.running, c.idle, c.interval, c.status, "10:30"), c.want)
        << c.paused << c.running << c.idle << " " << c.interval << " " << c.status;
}

// Unlike toInt32, bad text gives 0 and no exception, and monitorScheduleText shows a 0 as "Not
// Available". 40000 is refused because an int16_t ends at 32767, and "7 " because of the trailing
// space.
TEST(MonitorTest, CheckInterval) {
  struct Case { const char* text; int16_t want; } cases[] = {
      {"15", 15}, {"1", 1}, {"", 0}, {"abc", 0}, {"-5", 0}, {"40000", 0}, {"7 ", 0}};
  for (const Case& c : cases) EXPECT_EQ(console::checkInterval(c.text), c.want) << c.text;
}

TEST(MonitorTest, MessageTexts) {
  EXPECT_EQ(CMailMonitorActivity().messageText(12), "12 total messages.");
  EXPECT_EQ(CPimMonitorActivity().messageText(3), "3 items retrieved.");
  EXPECT_EQ(CFeedsMonitorActivity().messageText(0), "0 items retrieved.");
  EXPECT_EQ(CMailMonitorActivity().key(), "Mail");
  EXPECT_EQ(CPimMonitorActivity().key(), "PIM");
  EXPECT_EQ(CFeedsMonitorActivity().key(), "Feeds");
}

const char kArchives[] = "/home/me/.local/share/Brevimark/Lumora/archives";

TEST(DisplayNameTest, Kinds) {
  struct Case { const char* path; const char* want; } cases[] = {
      {"/m/inbox/1.qzm", "Email messages."},
      {"/p/a.qzevent", "Appointments & Events."},
      {"/p/a.qzcontact", "Contacts."},
      {"/p/a.qztask", "Tasks."},
      {"/p/a.qzpim", "PIM documents."},
      {"/p/a.qzpd", "L-Notes."},
      {"/f/a.qzitem", "Feeds."},
      {"/n/a.qznote", "Notes."},
      // The first ".qzm" does not end the path: not a mail item.
      {"/d/x.qzm/y.qzm", "/d/x.qzm/y.qzm"},
      // Case counts.
      {"/d/y.QZM", "/d/y.QZM"}};
  for (const Case& c : cases) EXPECT_EQ(console::getDocumentDisplayName(c.path, 120, kArchives), c.want);
}

TEST(DisplayNameTest, Archives) {
  const std::string a = kArchives;
  EXPECT_EQ(console::getDocumentDisplayName(a + "/disk1.qzarc", 120, a), "Archive file disk1");
  EXPECT_EQ(console::getDocumentDisplayName(a + "/disk1/docs/a.txt.qzarc", 120, a),
            "'DISK1' archive file /docs/a.txt");
  EXPECT_EQ(console::getDocumentDisplayName(a + "/a.qzarc", 120, a), "Archive File");
}

// A shadow file outside the archives folder is shortened like any path,
// not cut at the archives folder's length.
TEST(DisplayNameTest, ArchiveOutsideTheFolderIsAPath) {
  const std::string a = kArchives;
  EXPECT_EQ(console::getDocumentDisplayName("/tmp/x/disk1.qzarc", 120, a), "/tmp/x/disk1.qzarc");
  // The kept head "/tmp/disk1/docs/" has 16 characters and the kept tail "/a.txt.qzarc" has 12,
  // together 28 of the 30; the dots come on top.
  EXPECT_EQ(console::getDocumentDisplayName("/tmp/disk1/docs/aaaaaaaaaaaaaaaa/a.txt.qzarc", 30, a),
            "/tmp/disk1/docs/.../a.txt.qzarc");
  // A folder whose name only starts like the archives folder.
  EXPECT_EQ(console::getDocumentDisplayName(a + "x/disk1.qzarc", 200, a), a + "x/disk1.qzarc");
}

TEST(DisplayNameTest, Shortened) {
  const std::string report = "C:/Documents and Settings/user/My Documents/report.doc";
  // Folders are kept from the left while they fit: "C:/" and "/report.doc" make 14 characters, and
  // the next folder would bring that to 37, over the 30.
  EXPECT_EQ(console::getDocumentDisplayName(report, 30, kArchives), "C:/.../report.doc");
  // Within the budget, or no budget: the path itself.
  EXPECT_EQ(console::getDocumentDisplayName("/home/me/a.txt", 120, kArchives), "/home/me/a.txt");
  EXPECT_EQ(console::getDocumentDisplayName(report, 0, kArchives), report);
  EXPECT_EQ(console::getDocumentDisplayName(report, -4, kArchives), report);
  // A long file name keeps at most 80% of the budget.
  const std::string longName = "/d/" + std::string(60, 'n') + ".txt";
  const std::string shown = console::getDocumentDisplayName(longName, 30, kArchives);
  // 80% of 30 is 24, so the last 24 characters of the name stay; with "/d/" and the dots that
  // makes 30.
  EXPECT_EQ(shown, "/d/..." + longName.substr(longName.size() - 24));
  // No slash at all: a tail of 20 characters.
  const std::string bare(40, 'b');
  // Taking the tail's 20 and the 3 dots from 30 leaves 7 for the head.
  EXPECT_EQ(console::getDocumentDisplayName(bare, 30, kArchives), bare.substr(0, 7) + "..." + bare.substr(20));
}

}  // namespace
