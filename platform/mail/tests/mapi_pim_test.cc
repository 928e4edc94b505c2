// Contacts, appointments, tasks and notes read through their named
// properties as the PIM session reads them, and entry identifiers that hold
// in another process and across a flag rename.
#include "mapiclient.h"
#include "platform/mail/provider.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/kernel.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

// Handed to the spawned child, so that it sees the registry folder and the zone the fixture set in
// this process.
extern char** environ;

namespace {

using mailtest::MapiClient;
using mapi::provider::unixFromFileTime;

// Names a property within a set either by text or, when the text is null, by number.
struct Name {
  const GUID* set;
  LONG id;
  const char* text;
};

// The fixture is a member, so its stores and profile exist before SetUp makes the client. Tests
// release the objects they open before they end, because TearDown drops the client and then
// expects no live buffer chain.
class MapiPimTest : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<MapiClient>(mailtest::libraryPath()); }
  void TearDown() override {
    // The client goes first, so that buffers it still holds do not count as leaks.
    client.reset();
    EXPECT_EQ(mapi::liveBufferChains(), 0u);
  }

  // Takes the first row of the stores table as the default store. The caller owns the returned
  // store and must release it.
  IMsgStore* defaultStore() {
    IMAPITable* table = nullptr;
    EXPECT_EQ(client->session->GetMsgStoresTable(0, &table), S_OK);
    std::vector<BYTE> id;
    client->readTable(table, {PR_ENTRYID}, [&](const SRow& row) {
      // The check for an empty identifier keeps the first row; later rows would otherwise
      // overwrite it.
      if (id.empty()) id.assign(row.lpProps[0].Value.bin.lpb, row.lpProps[0].Value.bin.lpb + row.lpProps[0].Value.bin.cb);
    });
    table->Release();
    IMsgStore* store = nullptr;
    EXPECT_EQ(client->session->OpenMsgStore(0, ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                                            nullptr, 0x89, &store),
              S_OK);
    return store;
  }

  // The items of a PIM folder of the default store, opened, by file name.
  std::map<std::string, IMessage*> items(const std::string& folderName) {
    // Walks from the store's root through the hierarchy table to the folder and opens each row of
    // its contents. The caller owns the messages and gives them back through release().
    std::map<std::string, IMessage*> out;
    IMsgStore* store = defaultStore();
    IUnknown* root = nullptr;
    ULONG type = 0;
    // A null identifier of length zero asks for the root folder.
    EXPECT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &root), S_OK);
    IMAPITable* hierarchy = nullptr;
    static_cast<IMAPIFolder*>(root)->GetHierarchyTable(0, &hierarchy);
    std::vector<BYTE> folderId;
    client->readTable(hierarchy, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_CONTAINER_CLASS_A}, [&](const SRow& row) {
      if (folderName == row.lpProps[1].Value.lpszA)
        folderId.assign(row.lpProps[0].Value.bin.lpb, row.lpProps[0].Value.bin.lpb + row.lpProps[0].Value.bin.cb);
    });
    hierarchy->Release();
    IUnknown* folder = nullptr;
    EXPECT_EQ(store->OpenEntry(ULONG(folderId.size()), reinterpret_cast<const ENTRYID*>(folderId.data()), nullptr, 0,
                               &type, &folder),
              S_OK);
    IMAPITable* contents = nullptr;
    static_cast<IMAPIFolder*>(folder)->GetContentsTable(0, &contents);
    // Identifiers are copied out first, so the table can be released before any item is opened.
    std::vector<std::vector<BYTE>> ids;
    client->readTable(contents, {PR_ENTRYID}, [&](const SRow& row) {
      ids.emplace_back(row.lpProps[0].Value.bin.lpb, row.lpProps[0].Value.bin.lpb + row.lpProps[0].Value.bin.cb);
    });
    contents->Release();
    for (const auto& id : ids) {
      IUnknown* item = nullptr;
      EXPECT_EQ(static_cast<IMAPIFolder*>(folder)->OpenEntry(ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                                                             nullptr, 0, &type, &item),
                S_OK);
      // The item part of the decoded identifier is the file name, which lets the tests look
      // messages up by names such as "jane.vcf" whatever the order of the table.
      mapi::provider::EntryRef ref;
      mapi::provider::decodeEntryId(id.data(), id.size(), ref);
      out[ref.item] = static_cast<IMessage*>(item);
    }
    // The parents are released while the messages live on, so an opened item has to work without
    // its folder and store being held here.
    folder->Release();
    root->Release();
    store->Release();
    return out;
  }

  // The map keeps its pointers after this, and they must not be used again.
  static void release(std::map<std::string, IMessage*>& messages) {
    for (auto& [name, m] : messages) m->Release();
  }

  // The tags of named properties, resolved on `object`.
  std::vector<ULONG> resolve(IMAPIProp* object, const std::vector<Name>& names, HRESULT* result = nullptr) {
    // Sized once up front, because the pointers collected below point into this vector and a
    // reallocation would leave them dangling.
    std::vector<MAPINAMEID> ids(names.size());
    std::vector<MAPINAMEID*> pointers;
    for (size_t i = 0; i < names.size(); ++i) {
      ids[i].lpguid = const_cast<GUID*>(names[i].set);
      ids[i].ulKind = names[i].text ? MNID_STRING : MNID_ID;
      if (names[i].text) ids[i].Kind.lpwstrName = names[i].text;
      else ids[i].Kind.lID = names[i].id;
      pointers.push_back(&ids[i]);
    }
    SPropTagArray* tags = nullptr;
    // Tags come back in the order of the names. A name that does not resolve keeps its place with
    // an error tag, so callers can index the result by position.
    const HRESULT hr = object->GetIDsFromNames(ULONG(pointers.size()), pointers.data(), 0, &tags);
    if (result) *result = hr;
    std::vector<ULONG> out(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    client->freeBuffer(tags);
    return out;
  }

  // One value of `object` by tag; `check` inspects it.
  void value(IMAPIProp* object, ULONG tag, const std::function<void(const SPropValue&)>& check) {
    SizedSPropTagArray<1> tags;
    tags.aulPropTag[0] = tag;
    ULONG count = 0;
    SPropValue* v = nullptr;
    // Accepts any success code, since a missing property is reported by a warning and an
    // error-typed value, not by a failure.
    ASSERT_TRUE(SUCCEEDED(object->GetProps(tags.get(), 0, &count, &v)));
    // The value lives in the buffer freed next, so a check must copy what it wants to keep.
    check(v[0]);
    client->freeBuffer(v);
  }
  // Renders a value as text so that one comparison covers several types: times become Unix seconds
  // and lists are joined with "; ". Error values and types without a branch here, PT_BINARY among
  // them, stay "<missing>", so the recurrence state has to be read through value() instead.
  std::string named(IMAPIProp* object, const Name& name) {
    const ULONG tag = resolve(object, {name})[0];
    std::string out = "<missing>";
    value(object, tag, [&](const SPropValue& v) {
      if (PROP_TYPE(v.ulPropTag) == PT_STRING8) out = v.Value.lpszA;
      else if (PROP_TYPE(v.ulPropTag) == PT_LONG) out = std::to_string(v.Value.l);
      else if (PROP_TYPE(v.ulPropTag) == PT_BOOLEAN) out = v.Value.b ? "true" : "false";
      else if (PROP_TYPE(v.ulPropTag) == PT_SYSTIME) out = std::to_string(unixFromFileTime(v.Value.ft));
      else if (PROP_TYPE(v.ulPropTag) == PT_MV_STRING8) {
        out.clear();
        for (ULONG i = 0; i < v.Value.MVszA.cValues; ++i) out += (i ? "; " : "") + std::string(v.Value.MVszA.lppszA[i]);
      }
    });
    return out;
  }

  mailtest::ProfileFixture fixture;
  std::unique_ptr<MapiClient> client;
};

// The text selects a string name, so the number 0 is not used.
const Name kKeywords{&PS_PUBLIC_STRINGS, 0, "Keywords"};
// The null text makes resolve() ask by number.
Name address(LONG id) { return {&PSETID_Address, id, nullptr}; }
Name appointment(LONG id) { return {&PSETID_Appointment, id, nullptr}; }
Name common(LONG id) { return {&PSETID_Common, id, nullptr}; }

// Resolves the whole list in one call and expects distinct tags from 0x8000 up, the range of named
// properties. Two names sharing a tag would make one field read as another.
TEST_F(MapiPimTest, EveryNameTheSessionsAskForResolvesAndNoOther) {
  auto contacts = items("Contacts");
  IMessage* jane = contacts.at("jane.vcf");
  std::vector<Name> names = {kKeywords, common(0x853A), common(0x8516), common(0x8517), {&PSETID_Task, 0x8101, nullptr}};
  for (LONG id : {0x8005, 0x801A, 0x801B, 0x801C, 0x8022, 0x802B, 0x8082, 0x8083, 0x8084, 0x8092, 0x8093, 0x8094,
                  0x80A2, 0x80A3, 0x80A4})
    names.push_back(address(id));
  for (LONG id : {0x8208, 0x820D, 0x8223, 0x8216, 0x8235, 0x8236}) names.push_back(appointment(id));
  HRESULT hr = E_FAIL;
  const std::vector<ULONG> tags = resolve(jane, names, &hr);
  EXPECT_EQ(hr, S_OK);
  std::set<ULONG> distinct;
  for (ULONG tag : tags) {
    EXPECT_NE(PROP_TYPE(tag), PT_ERROR);
    EXPECT_GE(PROP_ID(tag), 0x8000u);
    distinct.insert(tag);
  }
  EXPECT_EQ(distinct.size(), tags.size());
  // A known name stands last among unknown ones: the call then ends in a warning, yet the known
  // name must still resolve at its own position. The number 0x820E sits right beside the known
  // 0x820D, so near misses have to be refused too.
  const std::vector<ULONG> unknown =
      resolve(jane, {address(0x9999), {&PS_PUBLIC_STRINGS, 0, "Nope"}, appointment(0x820E), kKeywords}, &hr);
  EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(unknown[0], PROP_TAG(PT_ERROR, 0));
  EXPECT_EQ(unknown[1], PROP_TAG(PT_ERROR, 0));
  EXPECT_EQ(unknown[2], PROP_TAG(PT_ERROR, 0));
  EXPECT_NE(PROP_TYPE(unknown[3]), PT_ERROR);
  release(contacts);
}

TEST_F(MapiPimTest, ContactCarriesTheVCardFields) {
  auto contacts = items("Contacts");
  IMessage* jane = contacts.at("jane.vcf");
  EXPECT_EQ(client->text(jane, PR_MESSAGE_CLASS_A), "IPM.Contact");
  EXPECT_EQ(client->text(jane, PR_DISPLAY_NAME_A), "Jane Q. Doe");
  EXPECT_EQ(client->text(jane, PR_GIVEN_NAME_A), "Jane");
  EXPECT_EQ(client->text(jane, PR_SURNAME_A), "Doe");
  EXPECT_EQ(client->text(jane, PR_TITLE_A), "Engineer");
  EXPECT_EQ(client->text(jane, PR_COMPANY_NAME_A), "Acme Corp");
  EXPECT_EQ(client->text(jane, PR_BUSINESS_TELEPHONE_NUMBER_A), "+49 30 1234");
  EXPECT_EQ(client->text(jane, PR_BUSINESS_FAX_NUMBER_A), "+49 30 1235");
  EXPECT_EQ(client->text(jane, PR_HOME_TELEPHONE_NUMBER_A), "+49 30 9876");
  EXPECT_EQ(client->text(jane, PR_MOBILE_TELEPHONE_NUMBER_A), "+49 170 5555");
  EXPECT_EQ(client->text(jane, PR_BODY_A), "Met at the conference, 2025.\nLikes tea.");
  // Surname first, unlike the display name above.
  EXPECT_EQ(named(jane, address(0x8005)), "Doe, Jane");
  // Address lines are joined by CRLF, while the body above keeps bare line feeds. The city is
  // followed by a comma, then by region and postal code with a space between; an address without a
  // region, as here, goes straight to the code, and one without a country ends a line earlier.
  EXPECT_EQ(named(jane, address(0x801A)), "1 Home St\r\nBerlin, 10115\r\nGermany");
  EXPECT_EQ(named(jane, address(0x801B)), "2 Work Ave\r\nBerlin, BE 10117\r\nGermany");
  EXPECT_EQ(named(jane, address(0x801C)), "3 Other Rd\r\nHamburg, 20095");
  EXPECT_EQ(named(jane, address(0x8022)), "2");
  EXPECT_EQ(named(jane, address(0x802B)), "https://jane.example.org/");
  EXPECT_EQ(named(jane, address(0x8082)), "SMTP");
  EXPECT_EQ(named(jane, address(0x8083)), "jane@example.org");
  // Built from the display name with the address in parentheses.
  EXPECT_EQ(named(jane, address(0x8084)), "Jane Q. Doe (jane@example.org)");
  EXPECT_EQ(named(jane, address(0x8093)), "jane.doe@work.example");
  EXPECT_EQ(named(jane, address(0x80A2)), "SMTP");
  EXPECT_EQ(named(jane, address(0x80A3)), "jd@else.example");
  EXPECT_EQ(named(jane, kKeywords), "Friends; Work");
  value(jane, PR_LAST_MODIFICATION_TIME,
        [](const SPropValue& v) { EXPECT_EQ(unixFromFileTime(v.Value.ft), 1769932800); });  // 2026-02-01 08:00 UTC
  // A vCard in another charset is read as Windows-1252.
  EXPECT_EQ(client->text(contacts.at("juergen.vcf"), PR_SURNAME_A), "M\xc3\xbcller");
  EXPECT_EQ(client->text(contacts.at("juergen.vcf"), PR_HOME_TELEPHONE_NUMBER_A), "123");
  release(contacts);
}

TEST_F(MapiPimTest, SingleEventStartsAtItsZonesInstant) {
  auto events = items("Calendar");
  IMessage* event = events.at("single.ics");
  EXPECT_EQ(client->text(event, PR_SUBJECT_A), "Dentist");
  EXPECT_EQ(client->text(event, PR_BODY_A), "Bring the card, please");
  EXPECT_EQ(named(event, appointment(0x8208)), "Main St 5");
  // New York has been on summer time since 8 March, so the offset is four hours; standard time
  // would give 14:00 UTC. Reading 09:00 in the process's own zone, Berlin, would give 08:00 UTC.
  EXPECT_EQ(named(event, appointment(0x820D)), "1773147600");  // 2026-03-10 09:00 EDT = 13:00 UTC
  EXPECT_EQ(named(event, appointment(0x8223)), "false");
  EXPECT_EQ(named(event, kKeywords), "Health");
  EXPECT_EQ(named(event, appointment(0x8216)), "<missing>");
  release(events);
}

TEST_F(MapiPimTest, WeeklySeriesCarriesPatternClipDatesAndTheMovedOccurrence) {
  auto events = items("Calendar");
  IMessage* series = events.at("weekly.ics");
  EXPECT_EQ(named(series, appointment(0x8223)), "true");
  // Both clip dates are local midnights, 23:00 UTC of the day before in winter. They lie 3024000
  // seconds apart, which is 35 days, so both fall on a Monday.
  EXPECT_EQ(named(series, appointment(0x8235)), "1767567600");  // 2026-01-05 00:00 Berlin
  EXPECT_EQ(named(series, appointment(0x8236)), "1770591600");  // 2026-02-09 00:00 Berlin
  // The request names the binary type itself, and the check below compares the type that came
  // back, so an error value fails there before its bytes are read.
  const ULONG stateTag = CHANGE_PROP_TYPE(resolve(series, {appointment(0x8216)})[0], PT_BINARY);
  value(series, stateTag, [](const SPropValue& v) {
    ASSERT_EQ(v.ulPropTag, CHANGE_PROP_TYPE(v.ulPropTag, PT_BINARY));
    ASSERT_GE(v.Value.bin.cb, 4u);
    // The same opening word, lowest byte first, that the encoder's tests expect at offset 0.
    EXPECT_EQ(v.Value.bin.lpb[0] | v.Value.bin.lpb[1] << 8 | v.Value.bin.lpb[2] << 16 | v.Value.bin.lpb[3] << 24,
              0x30043004);
  });
  IMAPITable* table = nullptr;
  ASSERT_EQ(series->GetAttachmentTable(0, &table), S_OK);
  std::vector<LONG> numbers;
  client->readTable(table, {PR_ATTACH_NUM}, [&](const SRow& row) { numbers.push_back(row.lpProps[0].Value.l); });
  table->Release();
  // Only the moved occurrence has an attachment; the deleted one shows up in none.
  ASSERT_EQ(numbers, std::vector<LONG>{0});
  IAttach* attach = nullptr;
  ASSERT_EQ(series->OpenAttach(0, nullptr, 0, &attach), S_OK);
  value(attach, PR_ATTACH_METHOD, [](const SPropValue& v) { EXPECT_EQ(v.Value.l, ATTACH_EMBEDDED_MSG); });
  // The new local start, without a zone: 2026-01-27 14:00 as written.
  value(attach, PR_EXCEPTION_STARTTIME,
        [](const SPropValue& v) { EXPECT_EQ(unixFromFileTime(v.Value.ft), 1769522400); });
  IUnknown* object = nullptr;
  // The attachment holds a message, so it is opened as an object through its interface identifier
  // and not read as bytes.
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &object), S_OK);
  auto* changed = static_cast<IMessage*>(object);
  EXPECT_EQ(client->text(changed, PR_SUBJECT_A), "Team meeting (moved)");
  EXPECT_EQ(named(changed, appointment(0x8208)), "Room 2");
  // One hour, 3600 seconds, below the exception start above: this is the true instant of 14:00 in
  // Berlin's winter time, while the attachment carries the wall clock reading as if it were UTC.
  EXPECT_EQ(named(changed, appointment(0x820D)), "1769518800");  // 13:00 UTC
  changed->Release();
  attach->Release();
  release(events);
}

TEST_F(MapiPimTest, TasksCarryDatesStatusAndImportance) {
  auto tasks = items("Tasks");
  IMessage* taxes = tasks.at("taxes.ics");
  EXPECT_EQ(client->text(taxes, PR_MESSAGE_CLASS_A), "IPM.Task");
  EXPECT_EQ(client->text(taxes, PR_SUBJECT_A), "File taxes");
  // 2026-03-01 08:00 UTC.
  EXPECT_EQ(named(taxes, common(0x8516)), "1772352000");
  // 2026-03-31 17:00 UTC.
  EXPECT_EQ(named(taxes, common(0x8517)), "1774976400");
  EXPECT_EQ(named(taxes, {&PSETID_Task, 0x8101, nullptr}), "1");
  // On the MAPI scale 2 is high, 1 normal and 0 low.
  value(taxes, PR_IMPORTANCE, [](const SPropValue& v) { EXPECT_EQ(v.Value.l, 2); });
  IMessage* plants = tasks.at("plants.ics");
  EXPECT_EQ(named(plants, {&PSETID_Task, 0x8101, nullptr}), "2");
  // An absent date stays absent instead of turning into a zero time.
  EXPECT_EQ(named(plants, common(0x8517)), "<missing>");
  value(plants, PR_IMPORTANCE, [](const SPropValue& v) { EXPECT_EQ(v.Value.l, 0); });
  release(tasks);
}

// The first line serves as the subject and also stays in the body, so the body is the complete
// note.
TEST_F(MapiPimTest, NoteTakesItsSubjectFromTheFirstLine) {
  auto notes = items("Notes");
  IMessage* note = notes.at("shopping.ics");
  EXPECT_EQ(client->text(note, PR_MESSAGE_CLASS_A), "IPM.StickyNote");
  EXPECT_EQ(client->text(note, PR_SUBJECT_A), "Shopping list");
  EXPECT_EQ(client->text(note, PR_BODY_A), "Shopping list\nMilk\nBread");
  release(notes);
}

TEST_F(MapiPimTest, IdentifiersHoldInAnotherProcessAndAfterAFlagRename) {
  auto events = items("Calendar");
  SizedSPropTagArray<2> tags;
  tags.aulPropTag[0] = PR_ENTRYID;
  tags.aulPropTag[1] = PR_STORE_ENTRYID;
  ULONG count = 0;
  SPropValue* v = nullptr;
  // S_OK and not just success: a warning would mean that one of the two identifiers is missing.
  ASSERT_EQ(events.at("weekly.ics")->GetProps(tags.get(), 0, &count, &v), S_OK);
  // Turned into text before the buffer that holds the bytes is freed. The store identifier serves
  // for the inbox message too, as both items come from the default store.
  const std::string eventHex = MapiClient::hex(v[0].Value.bin), storeHex = MapiClient::hex(v[1].Value.bin);
  client->freeBuffer(v);
  release(events);

  // The inbox message in new/ is read and renamed into cur/ with its flags.
  IMsgStore* store = defaultStore();
  // The root folder's contents are the inbox, and the first row is expected to be the message in
  // new/.
  IUnknown* root = nullptr;
  ULONG type = 0;
  ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &root), S_OK);
  IMAPITable* contents = nullptr;
  static_cast<IMAPIFolder*>(root)->GetContentsTable(0, &contents);
  std::string messageHex;
  client->readTable(contents, {PR_ENTRYID}, [&](const SRow& row) {
    if (messageHex.empty()) messageHex = MapiClient::hex(row.lpProps[0].Value.bin);
  });
  contents->Release();
  root->Release();
  store->Release();
  // Moves the file between folders and adds the flags R and S, which is how a Maildir records
  // replied and seen. Only the part before the colon, "1000.plain", stays the same, so the
  // identifier taken above has to find the message by that.
  std::filesystem::rename(fixture.maildir() + "/new/1000.plain", fixture.maildir() + "/cur/1000.plain:2,RS");

  // The event's file has not changed and tests the other process alone; the message tests the
  // rename as well.
  for (const auto& [hex, subject] :
       {std::pair{eventHex, std::string("Team meeting")}, std::pair{messageHex, std::string("Plain message")}}) {
    const std::string program = std::string(LUMORA_TEST_BINARY_DIR) + "/platform_mail_openid_child";
    const std::string library = mailtest::libraryPath();
    // The child gets the library, the item, the store and the expected subject, in this order. The
    // array holds raw pointers into the strings around it, so they must live until the spawn, and
    // the null at the end closes the list.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(library.c_str()),
                            const_cast<char*>(hex.c_str()), const_cast<char*>(storeHex.c_str()),
                            const_cast<char*>(subject.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawn returns its error number directly, so 0 is the check.
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << subject;
  }
  // A gone item answers not found.
  std::filesystem::remove(fixture.maildir() + "/cur/1000.plain:2,RS");
  // The store is still there, so the null comes from the removed file.
  EXPECT_EQ(client->openById(messageHex, storeHex), nullptr);
}

TEST_F(MapiPimTest, TheWindowsLibraryNameLoadsTheLayer) {
  HMODULE module = LoadLibraryExW("MAPI32.DLL", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  // Equal addresses show that the module is the very code linked into this test, not a second copy
  // with state of its own.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "MAPILogonEx")), reinterpret_cast<void*>(&MAPILogonEx));
  EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
  // Read straight after the failed lookup, before another call can replace the error.
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(LoadLibraryExW("/nonexistent/libnothing.so", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
