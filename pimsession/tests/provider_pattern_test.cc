// A weekly series of the mail layer's calendar, read through Extended MAPI
// as the recurrence reader reads an appointment (named properties, the
// pattern bytes, the clip dates and the exception attachments), gives back
// its rule, its deleted day and its moved occurrence.
#include "pimsession/recurrence.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A UTC FILETIME as a local automation date, as the PIM session converts it.
DATE localDate(const FILETIME& utc) {
  // The null zone selects the machine's active one, and the offset is picked for the date being
  // converted, so winter and summer dates each get their own.
  SYSTEMTIME u{}, local{};
  FileTimeToSystemTime(&utc, &u);
  SystemTimeToTzSpecificLocalTime(nullptr, &u, &local);
  DATE date = 0;
  SystemTimeToVariantTime(&local, &date);
  return date;
}
// Without a zone shift, as the exception start time is read.
DATE plainDate(const FILETIME& ft) {
  // The stored fields are taken as they stand. A zone shift here would move the 14:00 expected for
  // the moved occurrence by the machine's offset.
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

// The first row of a table whose text column equals `text`: its entry id.
std::vector<BYTE> findRow(IMAPITable* table, ULONG textTag, const std::string& text) {
  // The column order set here is what lets the loop read the entry id at index 0 and the text at
  // index 1.
  SizedSPropTagArray<2> columns;
  columns.aulPropTag[0] = PR_ENTRYID;
  columns.aulPropTag[1] = textTag;
  EXPECT_EQ(table->SetColumns(columns.get(), TBL_BATCH), S_OK);
  std::vector<BYTE> found;
  // Rows come in batches of up to 1024, and only an empty batch ends the loop, so a short one is
  // followed by another query.
  for (;;) {
    SRowSet* rows = nullptr;
    EXPECT_EQ(table->QueryRows(1024, 0, &rows), S_OK);
    const ULONG count = rows->cRows;
    for (ULONG i = 0; i < count; ++i) {
      const SPropValue* v = rows->aRow[i].lpProps;
      // The tag is compared before the string is touched, because a row without the property
      // carries an error tag and no text pointer. The first match wins; later rows are still
      // walked so that they get freed.
      if (found.empty() && v[1].ulPropTag == textTag && text == v[1].Value.lpszA)
        found.assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
      // Each row's property array is an allocation of its own and must go before the row set that
      // points to it.
      MAPIFreeBuffer(rows->aRow[i].lpProps);
    }
    MAPIFreeBuffer(rows);
    if (count == 0) break;
  }
  // The caller's reference ends here, so a table passed in must not be used afterwards. With no
  // match the result is empty.
  table->Release();
  return found;
}

// Goes from the logon through the store, its root folder and the calendar to the series message.
// It gathers there what readPattern needs, checks the model it fills, then opens the moved
// occurrence's embedded message.
TEST(ProviderPatternTest, WeeklySeriesReadsBackWithItsDeletedAndMovedOccurrences) {
  mailtest::ProfileFixture fixture;
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  IMAPISession* session = nullptr;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x8063, &session), S_OK);
  IMAPITable* stores = nullptr;
  ASSERT_EQ(session->GetMsgStoresTable(0, &stores), S_OK);
  const std::vector<BYTE> storeId = findRow(stores, PR_DISPLAY_NAME_A, "Mailbox - Mail");
  IMsgStore* store = nullptr;
  ASSERT_EQ(session->OpenMsgStore(0, ULONG(storeId.size()), reinterpret_cast<const ENTRYID*>(storeId.data()),
                                  nullptr, 0x89, &store),
            S_OK);
  ULONG type = 0;
  IUnknown* root = nullptr;
  // An entry id of length zero opens the store's root folder.
  ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &root), S_OK);
  IMAPITable* hierarchy = nullptr;
  ASSERT_EQ(static_cast<IMAPIFolder*>(root)->GetHierarchyTable(0, &hierarchy), S_OK);
  const std::vector<BYTE> calendarId = findRow(hierarchy, PR_DISPLAY_NAME_A, "Calendar");
  IUnknown* calendar = nullptr;
  ASSERT_EQ(store->OpenEntry(ULONG(calendarId.size()), reinterpret_cast<const ENTRYID*>(calendarId.data()),
                             nullptr, 0, &type, &calendar),
            S_OK);
  IMAPITable* contents = nullptr;
  ASSERT_EQ(static_cast<IMAPIFolder*>(calendar)->GetContentsTable(0, &contents), S_OK);
  const std::vector<BYTE> seriesId = findRow(contents, PR_SUBJECT_A, "Team meeting");
  // An empty id would make the next OpenEntry return the root folder, which the cast to IMessage
  // below would then misread.
  ASSERT_FALSE(seriesId.empty());
  IUnknown* object = nullptr;
  ASSERT_EQ(store->OpenEntry(ULONG(seriesId.size()), reinterpret_cast<const ENTRYID*>(seriesId.data()), nullptr,
                             0, &type, &object),
            S_OK);
  auto* message = static_cast<IMessage*>(object);

  // The named properties, resolved and read as the reader does.
  GUID appointment = PSETID_Appointment;
  MAPINAMEID names[4];
  MAPINAMEID* pointers[4];
  // The order fixes the slots used below: the pattern bytes, the two clip dates, then the start.
  const LONG ids[4] = {0x8216, 0x8235, 0x8236, 0x820D};
  for (int i = 0; i < 4; ++i) {
    names[i].lpguid = &appointment;
    names[i].ulKind = MNID_ID;
    names[i].Kind.lID = ids[i];
    pointers[i] = &names[i];
  }
  SPropTagArray* resolved = nullptr;
  // Without the create flag an unknown name gives a warning code instead of S_OK, so passing this
  // check means that all four names were resolved.
  ASSERT_EQ(message->GetIDsFromNames(4, pointers, 0, &resolved), S_OK);
  SizedSPropTagArray<5> tags;
  // Resolved names come back without a property type, so each one gets the type it is to be read
  // as.
  tags.aulPropTag[0] = CHANGE_PROP_TYPE(resolved->aulPropTag[0], PT_BINARY);
  for (int i = 1; i < 4; ++i) tags.aulPropTag[i] = CHANGE_PROP_TYPE(resolved->aulPropTag[i], PT_SYSTIME);
  tags.aulPropTag[4] = PR_SUBJECT_A;
  MAPIFreeBuffer(resolved);
  ULONG count = 0;
  SPropValue* v = nullptr;
  // S_OK, and not the warning for partial errors, means that all five values are present and can
  // be read without looking at their tags.
  ASSERT_EQ(message->GetProps(tags.get(), 0, &count, &v), S_OK);
  // The bytes are copied, as is the subject below, because both point into the buffer that is
  // freed after them.
  const std::vector<BYTE> state(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
  const DATE rangeStart = localDate(v[1].Value.ft), rangeEnd = localDate(v[2].Value.ft);
  const DATE start = localDate(v[3].Value.ft);
  const std::string subject = v[4].Value.lpszA;
  MAPIFreeBuffer(v);

  // The changed occurrences: one attachment each, numbered from 0.
  std::vector<DATE> changed;
  IMAPITable* attachments = nullptr;
  ASSERT_EQ(message->GetAttachmentTable(0, &attachments), S_OK);
  SizedSPropTagArray<1> numberColumn;
  numberColumn.aulPropTag[0] = PR_ATTACH_NUM;
  attachments->SetColumns(numberColumn.get(), TBL_BATCH);
  for (;;) {
    SRowSet* rows = nullptr;
    ASSERT_EQ(attachments->QueryRows(1024, 0, &rows), S_OK);
    const ULONG n = rows->cRows;
    for (ULONG i = 0; i < n; ++i) {
      IAttach* attach = nullptr;
      // Attachments are opened by the number in the row and not by the loop index, since a later
      // batch starts its index at 0 again.
      EXPECT_EQ(message->OpenAttach(ULONG(rows->aRow[i].lpProps[0].Value.l), nullptr, 0, &attach), S_OK);
      SizedSPropTagArray<1> exceptionStart;
      exceptionStart.aulPropTag[0] = PR_EXCEPTION_STARTTIME;
      SPropValue* value = nullptr;
      ULONG c = 0;
      EXPECT_EQ(attach->GetProps(exceptionStart.get(), 0, &c, &value), S_OK);
      changed.push_back(plainDate(value->Value.ft));
      MAPIFreeBuffer(value);
      attach->Release();
      MAPIFreeBuffer(rows->aRow[i].lpProps);
    }
    MAPIFreeBuffer(rows);
    if (n == 0) break;
  }
  attachments->Release();

  CRecurrence recurrence;
  recurrence.readPattern(state, start, rangeStart, rangeEnd, subject, changed);
  EXPECT_EQ(recurrence.getType(), recurWeekly);
  EXPECT_EQ(recurrence.getInterval(), 1u);
  EXPECT_EQ(recurrence.getDayMask(), 0x02u);  // Monday
  // The count includes the deleted and moved days: 5, 12, 19 and 26 January, 2 and 9 February.
  EXPECT_EQ(recurrence.getOccurrenceCount(), 6u);
  EXPECT_EQ(recurrence.getTimeOfDay(), 9u * 60 + 30);
  EXPECT_EQ(recurrence.getStartDate().toVariantTime(), CMapiDateTime(2026, 1, 5, 0, 0, 0).toVariantTime());
  EXPECT_EQ(recurrence.getEndDate().toVariantTime(), CMapiDateTime(2026, 2, 9, 0, 0, 0).toVariantTime());
  EXPECT_EQ(recurrence.getTitle(), "Team meeting");
  // The EXDATE and the moved occurrence's original day are deleted; the
  // moved occurrence is an additional date at its new start.
  auto dates = [](const CRecurrence::DateSet& set) {
    std::vector<DATE> out;
    for (CMapiDateTime d : set) out.push_back(d.toVariantTime());
    return out;
  };
  // 19 January is the plain deletion. 26 January is the original day of the occurrence that now
  // stands on 27 January at 14:00.
  EXPECT_EQ(dates(recurrence.getDeletedDates()),
            (std::vector<DATE>{CMapiDateTime(2026, 1, 19, 0, 0, 0).toVariantTime(),
                               CMapiDateTime(2026, 1, 26, 0, 0, 0).toVariantTime()}));
  EXPECT_EQ(dates(recurrence.getAdditionalDates()),
            std::vector<DATE>{CMapiDateTime(2026, 1, 27, 14, 0, 0).toVariantTime()});

  // The moved occurrence's message carries what changed.
  IAttach* attach = nullptr;
  ASSERT_EQ(message->OpenAttach(0, nullptr, 0, &attach), S_OK);
  IUnknown* embedded = nullptr;
  // The attachment's data is itself a message, so it is opened as an object with the IMessage
  // interface and not read as bytes.
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &embedded), S_OK);
  SizedSPropTagArray<1> subjectTag;
  subjectTag.aulPropTag[0] = PR_SUBJECT_A;
  ASSERT_EQ(static_cast<IMessage*>(embedded)->GetProps(subjectTag.get(), 0, &count, &v), S_OK);
  EXPECT_STREQ(v[0].Value.lpszA, "Team meeting (moved)");
  MAPIFreeBuffer(v);
  embedded->Release();
  attach->Release();

  // Objects are released from the inside out, before the session that they were opened through
  // logs off.
  message->Release();
  calendar->Release();
  root->Release();
  store->Release();
  session->Logoff(0, 0, 0);
  session->Release();
  MAPIUninitialize();
  // Counted after everything is released, so a buffer missed in one of the loops above shows up
  // here.
  EXPECT_EQ(mapi::liveBufferChains(), 0u);
}

}  // namespace
