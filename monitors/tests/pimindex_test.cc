// The PIM road end to end: PimService in a real qorMonitor lists a PIM
// profile of the mail layer through the real qorPimSession, stubs every
// contact, occurrence, task and note under the user's PIM folder, and asks
// the indexer to rescan; this process fetches an item over the PIM pipe
// from the monitor's PIM server as the PIM filter does, and the content
// index (ciservice with the system's filter library) would read each stub
// through the PIM filter. The indexer works at idle priority: its waits
// are long.
#include "index_support.h"
#include "monitor_support.h"
#include "pim_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";
constexpr const char kCatalog[] = "LumoraPim";

// Before the session's bus starts: qorPimSession finds the mail layer
// beside it only once installed.
const bool layerPath [[maybe_unused]] = [] {
  const std::string layer = mailtest::libraryPath();
  setenv("LD_LIBRARY_PATH", layer.substr(0, layer.rfind('/')).c_str(), 1);
  return true;
}();

// "YYYYMMDDThhmmss" of a local day `offset` days from today at a time.
std::string icalLocal(int offset, int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_mday += offset;
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  std::time_t noon = std::mktime(&day);
  localtime_r(&noon, &day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d00", day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday, hour, minute);
  return text;
}

using mailtest::kCalendarHead;

// Two contacts, a single event, a weekly series from 36 days ago whose
// second date is excluded (so with a cut-off of 14 days it has 7
// occurrences: days -36, -22, -15, -8, -1, 6 and 13), a task and a note.
std::string writeProfile() {
  const std::string base = bustest::SessionEnvironment::root() + "/pim";
  std::error_code ec;
  fs::remove_all(base, ec);
  for (const char* sub : {"/Mail/cur", "/Mail/new", "/Mail/tmp"}) fs::create_directories(base + sub);
  using mailtest::ProfileFixture;
  ProfileFixture::write(base + "/Contacts/jane.vcf",
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Doe\r\nN:Doe;Jane;;;\r\n"
                        "ORG:Quillfeather Shipping\r\nREV:2026-02-01T08:00:00Z\r\nEND:VCARD\r\n");
  ProfileFixture::write(base + "/Contacts/john.vcf",
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Smith;John;;;\r\nTEL;TYPE=HOME:555\r\n"
                        "REV:2026-03-01T09:15:00Z\r\nEND:VCARD\r\n");
  ProfileFixture::write(base + "/Calendar/single.ics",
                        std::string(kCalendarHead) +
                            "BEGIN:VEVENT\r\nUID:single@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
                            "DTSTART:20260310T080000Z\r\nDTEND:20260310T090000Z\r\n"
                            "SUMMARY:Dentist\r\nLAST-MODIFIED:20260105T120000Z\r\nEND:VEVENT\r\n"
                            "END:VCALENDAR\r\n");
  ProfileFixture::write(base + "/Calendar/weekly.ics",
                        std::string(kCalendarHead) +
                            "BEGIN:VEVENT\r\nUID:weekly@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
                            "DTSTART:" + icalLocal(-36, 9, 30) + "\r\nDTEND:" +
                            icalLocal(-36, 10, 30) + "\r\nRRULE:FREQ=WEEKLY\r\nEXDATE:" +
                            icalLocal(-29, 9, 30) +
                            "\r\nSUMMARY:Team meeting\r\nLAST-MODIFIED:20260201T100000Z\r\n"
                            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  mailtest::writeTaskAndNote(base);
  EXPECT_EQ(mailtest::writeStoresProfile(base), S_OK);
  return base;
}

// The value of the property `name` of a record's XML; empty when absent.
std::string field(const std::string& xml, const std::string& name) {
  const std::string open = "<property name=\"" + name + "\" value=\"";
  const size_t at = xml.find(open);
  if (at == std::string::npos) return {};
  const size_t end = xml.find('"', at + open.size());
  return end == std::string::npos ? std::string() : xml.substr(at + open.size(), end - at - open.size());
}

class PimIndexTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(montest::built("pimsession/qorPimSession"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(mailtest::libraryPath(), false, &err)) << err;
    // The log folder switches the logs on.
    fs::create_directories(getDefaultLogDirectory());
    fs::create_directories(getDefaultLogDirectory() + ".Filter");
  }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    tray_ = std::make_unique<montest::TrayMutex>();
    ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(pimtest::systemSettings(
        GetParam(), std::string("<pim rescan-catalog='true'/><CIS><catalogs><catalog "
                                "catalog-type='pim' catalog-name='") +
                        kCatalog + "'/></catalogs></CIS><repository><user location='" +
                        bustest::SessionEnvironment::root() + "/repository'/></repository>")));
    profile_ = writeProfile();
    folder_ = pimtest::pimFolder();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::remove_all(folder_ + ".system", ec);
    fs::create_directories(folder_);
    location_ = bustest::SessionEnvironment::root() + "/catalogs-" + GetParam();
    ASSERT_NO_FATAL_FAILURE(montest::prepareIndex(kCatalog, location_, folder_));
  }

  void TearDown() override {
    if (service_) service_->stop();
    service_ = nullptr;
    // qorMonitor runs at idle priority: on a loaded machine its last steps
    // wait for idle processor time.
    const pid_t pid = montest::ownerPid(kBusName);
    if (pid > 0) {
      EXPECT_TRUE(montest::processEnds(pid, 60000));
    }
    if (HasFailure()) {
      for (const auto& entry : fs::recursive_directory_iterator(bustest::SessionEnvironment::root()))
        if (entry.path().extension() == ".log" || entry.path().extension() == ".tmp" ||
            entry.path().parent_path().filename() == "Debug.Filter")
          std::cerr << "---- " << entry.path() << "\n" << montest::readFile(entry.path()) << "\n";
    }
    montest::stopIndexerQuietly();
    tray_.reset();
    CoUninitialize();
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim(
        "check-interval='1' idle-trigger='1' item-rate='400' turbo='true' "
        "recurring-events='true' recurring-cutoff='14'",
        "<contacts enabled='true'/><calendar enabled='true'/><notes enabled='true'/>"
        "<tasks enabled='true'/>"));
    ASSERT_EQ(service_.CreateInstance(CLSID_PimService, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(service_->start(), S_OK);
  }

  // The stubs under the PIM folder by extension.
  std::map<std::string, std::set<std::string>> stubs() {
    std::map<std::string, std::set<std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ec))
      if (entry.is_regular_file()) out[entry.path().extension()].insert(entry.path());
    return out;
  }

  // The record of a stub through the accessor; empty when it has none.
  std::string record(const std::string& stub) {
    IPimStoreAccessorPtr accessor;
    if (FAILED(accessor.CreateInstance(CLSID_PimStoreAccessor, nullptr, CLSCTX_ALL))) return {};
    BSTR xml;
    if (FAILED(accessor->get(_bstr_t(stub.c_str()), &xml))) return {};
    return std::string(xml);
  }

  std::unique_ptr<montest::TrayMutex> tray_;
  std::string profile_;
  std::string folder_;
  std::string location_;
  ILumoraControlPtr service_;
};

TEST_P(PimIndexTest, EveryKindIsStubbedFetchedThroughThePimServerAndDeletedEverywhere) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 2 contacts, the single event and 7 occurrences, a task, a note.
  ASSERT_TRUE(pimtest::waitFor(
      [&] {
        auto all = stubs();
        return all[".qzcontact"].size() == 2 && all[".qzevent"].size() == 8 &&
               all[".qztask"].size() == 1 && all[".qznote"].size() == 1;
      },
      60))
      << stubs()[".qzevent"].size() << " event stubs";
  auto all = stubs();

  // Empty stubs named by local id and dated with the item date; the single
  // event starts at 2026-03-10 08:00 UTC.
  std::map<std::string, std::string> occurrences;  // item id -> stub
  std::string single, jane;
  for (const auto& [extension, paths] : all)
    for (const std::string& path : paths) {
      EXPECT_EQ(fs::file_size(path), 0u) << path;
      const std::string xml = record(path);
      ASSERT_FALSE(xml.empty()) << path;
      const std::string localId = field(xml, "local-id");
      EXPECT_EQ(fs::path(path).stem().string(), localId) << xml;
      char folder[8];
      std::snprintf(folder, sizeof folder, "%02d", std::atoi(localId.c_str()) % 100);
      EXPECT_EQ(fs::path(path).parent_path().filename().string(), folder) << path;
      EXPECT_FALSE(field(xml, "item-version").empty()) << xml;
      const std::string id = field(xml, "item-id");
      if (extension == ".qzevent" && id.find(';') != std::string::npos) occurrences[id] = path;
      if (extension == ".qzevent" && id.find(';') == std::string::npos) single = path;
    }
  EXPECT_EQ(occurrences.size(), 7u) << "one stub per occurrence up to the cut-off";
  ASSERT_FALSE(single.empty());
  struct stat st {};
  ASSERT_EQ(stat(single.c_str(), &st), 0);
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 10;
  utc.tm_hour = 8;
  EXPECT_EQ(st.st_mtime, timegm(&utc));

  // A fetch over the PIM pipe from this process, as the PIM filter makes
  // it, hands over Jane's item XML and marks the record filtered.
  for (const std::string& path : all[".qzcontact"])
    if (field(record(path), "item-id").find("6a616e65") != std::string::npos ||
        field(record(path), "item-id").find("6A616E65") != std::string::npos)
      jane = path;
  ASSERT_FALSE(jane.empty()) << "no stub of jane.vcf";
  const std::string saved = bustest::SessionEnvironment::root() + "/fetched.xml";
  CPimServerClient client;
  ASSERT_EQ(client.get(jane, saved, true, 30000), S_OK);
  EXPECT_NE(montest::readFile(saved).find("Quillfeather Shipping"), std::string::npos)
      << montest::readFile(saved);
  // The fetch kept the contact's XML and the contacts document lists it.
  EXPECT_TRUE(pimtest::waitFor(
      [&] { return record(jane).find("Quillfeather") != std::string::npos; }, 30))
      << record(jane);
  IPimStoreAccessorPtr accessor;
  ASSERT_EQ(accessor.CreateInstance(CLSID_PimStoreAccessor, nullptr, CLSCTX_ALL), S_OK);
  BSTR contacts;
  ASSERT_EQ(accessor->getContactsXML(&contacts), S_OK);
  const std::string contactsXml = contacts;
  EXPECT_NE(contactsXml.find("<company-name>Quillfeather Shipping</company-name>"), std::string::npos)
      << contactsXml;
  EXPECT_NE(contactsXml.find("<local-id>" + fs::path(jane).stem().string() + "</local-id>"),
            std::string::npos)
      << contactsXml;
  LONG modified = 0;
  ASSERT_EQ(accessor->getContactsModifiedCount(&modified), S_OK);
  EXPECT_GE(modified, 3) << "two inserts and one item-xml store";

  // Deleting an occurrence excludes its date from the series; deleting a
  // contact moves its card to the trash; stub and record go either way.
  const std::string weekly = montest::readFile(profile_ + "/Calendar/weekly.ics");
  const std::string occurrence = occurrences.rbegin()->second;
  IPimManagerPtr manager;
  ASSERT_EQ(manager.CreateInstance(CLSID_PimManager, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(manager->deleteItem(_bstr_t(occurrence.c_str())), S_OK);
  EXPECT_FALSE(fs::exists(occurrence));
  EXPECT_TRUE(record(occurrence).empty() || field(record(occurrence), "item-id").empty());
  const std::string changed = montest::readFile(profile_ + "/Calendar/weekly.ics");
  auto exdates = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("EXDATE"); at != std::string::npos; at = text.find("EXDATE", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(exdates(changed), exdates(weekly) + 1) << changed;

  ASSERT_EQ(manager->deleteItem(_bstr_t(jane.c_str())), S_OK);
  EXPECT_FALSE(fs::exists(jane));
  EXPECT_FALSE(fs::exists(profile_ + "/Contacts/jane.vcf"));
  EXPECT_TRUE(fs::exists(profile_ + "/Contacts.Trash/jane.vcf"));

  // The next complete passes keep to what is left: the deleted occurrence
  // is no longer listed, so a stub that a pass already under way made for
  // it again goes with the next one.
  EXPECT_TRUE(pimtest::waitFor([&] { return stubs()[".qzevent"].size() == 7u; }, 60))
      << stubs()[".qzevent"].size();
  LONG before = 0;
  ASSERT_EQ(accessor->getTotalItemCount(&before), S_OK);
  EXPECT_TRUE(pimtest::waitFor(
      [&] {
        LONG total = 0;
        return SUCCEEDED(accessor->getTotalItemCount(&total)) && total == 10;
      },
      60))
      << before;
  EXPECT_EQ(stubs()[".qzevent"].size(), 7u);
  // Jane's stub, too, may be made once more by a pass under way.
  EXPECT_TRUE(pimtest::waitFor([&] { return stubs()[".qzcontact"].size() == 1u; }, 60))
      << stubs()[".qzcontact"].size();
}

// A contact that stays unreadable (a link to a file that is not there)
// holds back the deletions of contacts only: a note that vanished loses its
// stub, a contact that vanished keeps its own until every contact can be
// read again; the activity log names the kind that could not be read whole.
TEST_P(PimIndexTest, AnUnreadableItemHoldsBackOnlyTheDeletionsOfItsKind) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(pimtest::waitFor(
      [&] { return stubs()[".qzcontact"].size() == 2 && stubs()[".qznote"].size() == 1; }, 60));
  const std::string unreadable = profile_ + "/Contacts/gone.vcf";
  fs::create_symlink(profile_ + "/nowhere.vcf", unreadable);
  ASSERT_TRUE(fs::remove(profile_ + "/Contacts/john.vcf"));
  ASSERT_TRUE(fs::remove(profile_ + "/Notes/plumber.ics"));
  auto activity = [] {
    std::string text;
    for (const auto& entry : fs::directory_iterator(getDefaultLogDirectory()))
      if (entry.path().filename().string().rfind("PIM", 0) == 0) text += montest::readFile(entry.path());
    return text;
  };
  EXPECT_TRUE(pimtest::waitFor([&] { return stubs()[".qznote"].empty(); }, 60));
  EXPECT_TRUE(pimtest::waitFor(
      [&] {
        return activity().find("getItemIDs: could not read every item of: contacts") !=
               std::string::npos;
      },
      30));
  EXPECT_EQ(stubs()[".qzcontact"].size(), 2u);
  EXPECT_EQ(stubs()[".qztask"].size(), 1u);

  fs::remove(unreadable);
  EXPECT_TRUE(pimtest::waitFor([&] { return stubs()[".qzcontact"].size() == 1; }, 60))
      << stubs()[".qzcontact"].size();
}

// PIM stubs are empty files: the index must still run their filter.
TEST_P(PimIndexTest, AQueryFindsAContactByItsCompanyName) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(pimtest::waitFor([&] { return stubs()[".qzcontact"].size() == 2; }, 60));
  ASSERT_TRUE(pimtest::waitFor(
      [&] { return montest::indexMatch(location_, "quillfeather").size() == 1; }, 180))
      << "the contact was never indexed:\n" << montest::indexDocuments(location_);
  EXPECT_EQ(stubs()[".qzcontact"].count(*montest::indexMatch(location_, "quillfeather").begin()),
            1u);
  EXPECT_TRUE(pimtest::waitFor(
      [&] { return montest::indexMatch(location_, "plumber").size() == 1; }, 120));
}

INSTANTIATE_TEST_SUITE_P(Stores, PimIndexTest, ::testing::Values("jet", "xml"));

}  // namespace
