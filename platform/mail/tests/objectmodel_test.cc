// The object model as the sessions drive it: the registered application
// class, items by identifier, deletion of each kind, occurrences and
// exceptions of a series, and refused calls.
#include "mapiclient.h"
#include "platform/mail/outlook.h"
#include "platform/mail/provider.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using mailtest::MapiClient;

// Gives local wall-clock time as an OLE date, whole days since 30 December 1899 with the time as a
// fraction: 12 January 2026, 9:30 is about 46034.3958. No time zone is applied.
DATE localDate(int y, int m, int d, int h, int min) {
  SYSTEMTIME st{};
  st.wYear = WORD(y), st.wMonth = WORD(m), st.wDay = WORD(d), st.wHour = WORD(h), st.wMinute = WORD(min);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

// A file that cannot be opened reads as empty text, so a search in it finds nothing.
std::string file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a profile of its own, the registered application object and its MAPI namespace.
// Items are reached by identifiers built from folder and file name, and the tests then look at the
// files on disk to see what a call did.
class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered after the fixture has given the process its own registry.
    HMODULE module = LoadLibraryExW(mailtest::libraryPath().c_str(), nullptr, 0);
    // Registration has to come before CoCreateInstance, which finds the class by its CLSID in the
    // registry.
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // S_FALSE, COM already initialised on this thread, counts as success too and also needs its
    // CoUninitialize.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&unknown)),
              S_OK);
    ASSERT_EQ(OleRun(unknown), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID__Application, reinterpret_cast<void**>(&application)), S_OK);
    unknown->Release();
    _NameSpace* ns = nullptr;
    ASSERT_EQ(application->GetNamespace("MAPI", &ns), S_OK);
    // The member takes over the reference from GetNamespace; TearDown releases it.
    nameSpace = ns;
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT stopped SetUp half way, so either pointer may still be
    // null.
    if (nameSpace) nameSpace->Release();
    if (application) application->Release();
    // Clears refusals that a test stopped early has left unused, so that they do not hit the next
    // test.
    mapi::refuseObjectModelCalls(0, S_OK);
    CoUninitialize();
  }

  // The hex identifiers of the item held in `file` of a folder of the default store.
  std::pair<std::string, std::string> ids(const std::string& folder, const std::string& key) {
    // Encodes the identifiers from the profile's first store and the given names instead of
    // reading them from a table. That works for an item that no longer exists too. The entry
    // identifier comes first, the store's second.
    const mapi::Profile profile = mapi::Profile::read();
    auto data = mapi::provider::SessionData::fromProfile(profile);
    const auto& store = data->stores[0];
    auto hex = [](const std::vector<BYTE>& bytes) {
      // SBinary wants a pointer to writable bytes; hex only reads them.
      SBinary bin{ULONG(bytes.size()), const_cast<BYTE*>(bytes.data())};
      return MapiClient::hex(bin);
    };
    return {hex(mapi::provider::encodeEntryId({mapi::provider::EntryKind::Item, store.key, folder, key})),
            hex(mapi::provider::encodeEntryId({mapi::provider::EntryKind::Store, store.key, {}, {}}))};
  }

  // Opens the item and asks it for one interface. The caller owns the result, which is null when
  // the item was not found or does not answer to the interface; `qi` receives the QueryInterface
  // result to tell a refusal from its reason.
  template <class I>
  I* item(const std::string& folder, const std::string& key, const IID& iid, HRESULT* qi = nullptr) {
    const auto [entry, store] = ids(folder, key);
    VARIANT storeId;
    storeId.vt = VT_BSTR;
    storeId.bstrVal = store;
    IDispatch* dispatch = nullptr;
    EXPECT_EQ(nameSpace->GetItemFromID(entry, storeId, &dispatch), S_OK);
    if (!dispatch) return nullptr;
    I* out = nullptr;
    const HRESULT hr = dispatch->QueryInterface(iid, reinterpret_cast<void**>(&out));
    if (qi) *qi = hr;
    // The interface in `out` holds its own reference, so the item outlives this one.
    dispatch->Release();
    return out;
  }

  // Being a member, the profile is set up before SetUp runs and lasts until after TearDown.
  mailtest::ProfileFixture fixture;
  _Application* application = nullptr;
  _NameSpace* nameSpace = nullptr;
};

TEST_F(ObjectModelTest, OnlyTheMapiNamespaceExists) {
  _NameSpace* other = nullptr;
  EXPECT_TRUE(FAILED(application->GetNamespace("Other", &other)));
  EXPECT_EQ(other, nullptr);
}

TEST_F(ObjectModelTest, EachItemAnswersItsOwnKindOnly) {
  // Starts as S_OK, so the first E_NOINTERFACE below must have come from QueryInterface.
  HRESULT hr = S_OK;
  _MailItem* mail = item<_MailItem>("", "1000.plain", IID__MailItem);
  ASSERT_NE(mail, nullptr);
  mail->Release();
  // A refused interface leaves the pointer null, so there is nothing to release.
  EXPECT_EQ(item<_ContactItem>("", "1000.plain", IID__ContactItem, &hr), nullptr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  EXPECT_EQ(item<_NoteItem>("#Contacts", "jane.vcf", IID__NoteItem, &hr), nullptr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  EXPECT_EQ(item<_PostItem>("#Notes", "shopping.ics", IID__PostItem, &hr), nullptr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  _TaskItem* task = item<_TaskItem>("#Tasks", "taxes.ics", IID__TaskItem);
  ASSERT_NE(task, nullptr);
  task->Release();
}

TEST_F(ObjectModelTest, DeletingMovesMessagesAndFilesToTheirTrash) {
  _MailItem* mail = item<_MailItem>("", "1001.pdf", IID__MailItem);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->Delete(), S_OK);
  mail->Release();
  // A message keeps its maildir name with its flags in the trash; the contact, task, note and
  // calendar files below go to a folder named after their own with ".Trash" added.
  EXPECT_TRUE(fs::exists(fixture.maildir() + "/.Trash/cur/1001.pdf:2,S"));
  EXPECT_FALSE(fs::exists(fixture.maildir() + "/cur/1001.pdf:2,S"));

  _ContactItem* contact = item<_ContactItem>("#Contacts", "jane.vcf", IID__ContactItem);
  ASSERT_NE(contact, nullptr);
  EXPECT_EQ(contact->Delete(), S_OK);
  EXPECT_EQ(contact->Delete(), MAPI_E_NOT_FOUND);  // already gone
  contact->Release();
  EXPECT_TRUE(fs::exists(fixture.root() + "/Contacts.Trash/jane.vcf"));
  EXPECT_FALSE(fs::exists(fixture.root() + "/Contacts/jane.vcf"));

  _TaskItem* task = item<_TaskItem>("#Tasks", "taxes.ics", IID__TaskItem);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Delete(), S_OK);
  task->Release();
  EXPECT_TRUE(fs::exists(fixture.root() + "/Tasks.Trash/taxes.ics"));

  _NoteItem* note = item<_NoteItem>("#Notes", "shopping.ics", IID__NoteItem);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->Delete(), S_OK);
  note->Release();
  EXPECT_TRUE(fs::exists(fixture.root() + "/Notes.Trash/shopping.ics"));

  // A series goes whole.
  _AppointmentItem* series = item<_AppointmentItem>("#Calendar", "weekly.ics", IID__AppointmentItem);
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->Delete(), S_OK);
  series->Release();
  EXPECT_TRUE(fs::exists(fixture.root() + "/Calendar.Trash/weekly.ics"));

  // A gone item is not found.
  const auto [entry, store] = ids("#Contacts", "jane.vcf");
  // The identifiers come from names alone, so they can still be built after the deletion; it is
  // GetItemFromID that notices the missing file.
  VARIANT storeId;
  storeId.vt = VT_BSTR;
  storeId.bstrVal = store;
  IDispatch* gone = nullptr;
  EXPECT_EQ(nameSpace->GetItemFromID(entry, storeId, &gone), MAPI_E_NOT_FOUND);
}

// The weekly series has 19 January deleted and 26 January moved to 27 January, 14:00.
// GetOccurrence answers only for starts the rule itself yields and the series still holds.
TEST_F(ObjectModelTest, OccurrencesAreFoundAtCalculatedStartsOnly) {
  _AppointmentItem* series = item<_AppointmentItem>("#Calendar", "weekly.ics", IID__AppointmentItem);
  ASSERT_NE(series, nullptr);
  VARIANT_BOOL recurring = VARIANT_FALSE;
  ASSERT_EQ(series->get_IsRecurring(&recurring), S_OK);
  EXPECT_EQ(recurring, VARIANT_TRUE);
  ::RecurrencePattern* pattern = nullptr;
  ASSERT_EQ(series->GetRecurrencePattern(&pattern), S_OK);
  _AppointmentItem* occurrence = nullptr;
  ASSERT_EQ(pattern->GetOccurrence(localDate(2026, 1, 12, 9, 30), &occurrence), S_OK);
  DATE start = 0;
  ASSERT_EQ(occurrence->get_Start(&start), S_OK);
  // Compared without tolerance, so get_Start must give exactly the value that localDate makes.
  EXPECT_EQ(start, localDate(2026, 1, 12, 9, 30));
  occurrence->Release();
  // Another time of the day, the deleted day, the moved occurrence's day
  // and its new time, and after the last one: none is calculated.
  for (DATE other : {localDate(2026, 1, 12, 10, 0), localDate(2026, 1, 19, 9, 30), localDate(2026, 1, 26, 9, 30),
                     localDate(2026, 1, 27, 14, 0), localDate(2026, 2, 16, 9, 30)}) {
    _AppointmentItem* none = nullptr;
    EXPECT_TRUE(FAILED(pattern->GetOccurrence(other, &none)));
    // A failed lookup must leave the out pointer as it was, since the caller would otherwise have
    // an object to release.
    EXPECT_EQ(none, nullptr);
  }
  pattern->Release();
  series->Release();

  _AppointmentItem* single = item<_AppointmentItem>("#Calendar", "single.ics", IID__AppointmentItem);
  ASSERT_NE(single, nullptr);
  // `recurring` still holds VARIANT_TRUE from the series, so a call that wrote nothing would show
  // up here.
  ASSERT_EQ(single->get_IsRecurring(&recurring), S_OK);
  EXPECT_EQ(recurring, VARIANT_FALSE);
  single->Release();
}

TEST_F(ObjectModelTest, ExceptionsListTheMovedOccurrenceByItsNewStart) {
  _AppointmentItem* series = item<_AppointmentItem>("#Calendar", "weekly.ics", IID__AppointmentItem);
  ASSERT_NE(series, nullptr);
  ::RecurrencePattern* pattern = nullptr;
  ASSERT_EQ(series->GetRecurrencePattern(&pattern), S_OK);
  Exceptions* exceptions = nullptr;
  ASSERT_EQ(pattern->get_Exceptions(&exceptions), S_OK);
  LONG count = 0;
  ASSERT_EQ(exceptions->get_Count(&count), S_OK);
  // Only the moved occurrence is listed; the deleted day does not count as an exception here.
  EXPECT_EQ(count, 1);
  VARIANT index;
  index.vt = VT_INT;
  // The collection counts from 1, so with one exception index 2 is already past the end.
  index.intVal = 1;
  Exception* exception = nullptr;
  ASSERT_EQ(exceptions->Item(index, &exception), S_OK);
  _AppointmentItem* moved = nullptr;
  ASSERT_EQ(exception->get_AppointmentItem(&moved), S_OK);
  DATE start = 0;
  ASSERT_EQ(moved->get_Start(&start), S_OK);
  EXPECT_EQ(start, localDate(2026, 1, 27, 14, 0));
  index.intVal = 2;
  Exception* missing = nullptr;
  EXPECT_TRUE(FAILED(exceptions->Item(index, &missing)));

  // Deleting the moved occurrence leaves the series without it, and valid.
  EXPECT_EQ(moved->Delete(), S_OK);
  moved->Release();
  exception->Release();
  // The same collection object is asked again: it has to follow the deletion, not keep the count
  // it had when it was fetched.
  ASSERT_EQ(exceptions->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  exceptions->Release();
  pattern->Release();
  series->Release();
  const std::string text = file(fixture.root() + "/Calendar/weekly.ics");
  EXPECT_EQ(text.find("RECURRENCE-ID"), std::string::npos);
  // The excluded date is the occurrence's calculated start, 26 January 9:30, not the 27 January
  // 14:00 it was moved to. Without it the rule would bring the occurrence back at its old time.
  EXPECT_NE(text.find("EXDATE;TZID=Europe/Berlin:20260126T093000"), std::string::npos) << text;
}

TEST_F(ObjectModelTest, DeletingAnOccurrenceAddsAnExdateAndKeepsTheFileValid) {
  _AppointmentItem* series = item<_AppointmentItem>("#Calendar", "weekly.ics", IID__AppointmentItem);
  ASSERT_NE(series, nullptr);
  ::RecurrencePattern* pattern = nullptr;
  ASSERT_EQ(series->GetRecurrencePattern(&pattern), S_OK);
  _AppointmentItem* occurrence = nullptr;
  ASSERT_EQ(pattern->GetOccurrence(localDate(2026, 2, 2, 9, 30), &occurrence), S_OK);
  ASSERT_EQ(occurrence->Delete(), S_OK);
  occurrence->Release();
  _AppointmentItem* again = nullptr;
  // The pattern fetched before the deletion must already know of it.
  EXPECT_TRUE(FAILED(pattern->GetOccurrence(localDate(2026, 2, 2, 9, 30), &again)));
  pattern->Release();
  series->Release();

  const std::string text = file(fixture.root() + "/Calendar/weekly.ics");
  EXPECT_NE(text.find("EXDATE;TZID=Europe/Berlin:20260202T093000"), std::string::npos) << text;
  icalcomponent* parsed = icalparser_parse_string(text.c_str());
  ASSERT_NE(parsed, nullptr);
  // libical returns a component even for text with faulty lines and records the errors inside it,
  // so a non-null result alone does not prove the file valid.
  EXPECT_EQ(icalcomponent_count_errors(parsed), 0);
  icalcomponent_free(parsed);
  // The provider reads the series with the new deleted day.
  MapiClient client(mailtest::libraryPath());
  const auto [entry, store] = ids("#Calendar", "weekly.ics");
  // Opens the changed file by the other route, through MAPI instead of the object model.
  IUnknown* object = client.openById(entry, store);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(client.text(static_cast<IMessage*>(object), PR_SUBJECT_A), "Team meeting");
  object->Release();
}

TEST_F(ObjectModelTest, RefusedCallsFailAsInjectedThenSucceed) {
  constexpr HRESULT kBusy = HRESULT(0x8001010Au);
  // The count covers calls of different kinds: GetNamespace uses up the first refusal,
  // GetItemFromID the second, and the repeated GetItemFromID goes through.
  mapi::refuseObjectModelCalls(2, kBusy);
  _NameSpace* ns = nullptr;
  EXPECT_EQ(application->GetNamespace("MAPI", &ns), kBusy);
  const auto [entry, store] = ids("#Contacts", "jane.vcf");
  VARIANT storeId;
  storeId.vt = VT_BSTR;
  storeId.bstrVal = store;
  IDispatch* dispatch = nullptr;
  EXPECT_EQ(nameSpace->GetItemFromID(entry, storeId, &dispatch), kBusy);
  ASSERT_EQ(nameSpace->GetItemFromID(entry, storeId, &dispatch), S_OK);
  _ContactItem* contact = nullptr;
  ASSERT_EQ(dispatch->QueryInterface(IID__ContactItem, reinterpret_cast<void**>(&contact)), S_OK);
  dispatch->Release();
  // Set only once the contact is in hand, so that the refusal falls on Delete.
  mapi::refuseObjectModelCalls(1, kBusy);
  EXPECT_EQ(contact->Delete(), kBusy);
  // A refused Delete must not have moved the file; the same object can then simply be asked again.
  EXPECT_TRUE(fs::exists(fixture.root() + "/Contacts/jane.vcf"));
  EXPECT_EQ(contact->Delete(), S_OK);
  contact->Release();
}

// The sessions find the library through the client registration.
TEST_F(ObjectModelTest, TheRegisteredLibraryPathLoadsTheLayer) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Mail\\Microsoft Outlook", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char path[4096] = {};
  DWORD size = sizeof path, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, "DLLPathEx", nullptr, &type, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  // Both paths are made canonical, so links or relative parts in either do not matter; a path that
  // does not exist would throw.
  EXPECT_EQ(fs::canonical(path), fs::canonical(mailtest::libraryPath()));
  MapiClient client(path);
  IMAPITable* table = nullptr;
  ASSERT_EQ(client.session->GetMsgStoresTable(0, &table), S_OK);
  size_t stores = 0;
  // The callback ignores the row and only counts it; one column is enough for that.
  client.readTable(table, {PR_ENTRYID}, [&](const SRow&) { ++stores; });
  table->Release();
  EXPECT_EQ(stores, 2u);
}

}  // namespace
