// The MAPI binding and utilities of the PIM session against the mail layer
// in this process: values as variants, identifiers split and whole, and the
// initialisation balanced when the library goes.
#include "pimsession/mapiutilities.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/msgloop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

class MapiTest : public ::testing::Test {
 protected:
  CPimLog log_;
  CMapiSession session_{&log_, "mapi32.dll"};
  CMapiUtilities utilities_{&log_, &session_, false};
};

FILETIME fileTime(int year, int month, int day, int hour, int minute) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  return ft;
}

TEST_F(MapiTest, ValuesBecomeVariantsByTheirType) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::vector<BYTE> longId(600);
  for (size_t i = 0; i < longId.size(); ++i) longId[i] = BYTE(i);
  std::string longHex;
  for (BYTE b : longId) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    longHex += pair;
  }
  char empty[] = "", a[] = "a", b[] = "b";
  char* firstEmpty[] = {empty, a};
  char* two[] = {a, b};
  char text[] = "Gr\xc3\xbc\xc3\x9f" "e";

  struct Row {
    const char* name;
    SPropValue value;
    VARTYPE vt;
    std::string text;  // of the variant
  };
  auto value = [](ULONG tag, auto set) {
    SPropValue v{};
    v.ulPropTag = tag;
    set(v.Value);
    return v;
  };
  const Row rows[] = {
      {"long", value(PR_IMPORTANCE, [](_PV& p) { p.l = -7; }), VT_I4, "-7"},
      {"boolean", value(PROP_TAG(PT_BOOLEAN, 0x8223), [](_PV& p) { p.b = 2; }), VT_BOOL, "-1"},
      {"8-bit text", value(PR_SUBJECT_A, [&](_PV& p) { p.lpszA = text; }), VT_BSTR, text},
      // The whole value: 600 bytes give 1200 digits.
      {"long binary",
       value(PR_ENTRYID, [&](_PV& p) { p.bin = {ULONG(longId.size()), longId.data()}; }),
       VT_BSTR, longHex},
      {"multi-valued, first empty",
       value(PROP_TAG(PT_MV_STRING8, 0x8000), [&](_PV& p) { p.MVszA = {2, firstEmpty}; }),
       VT_BSTR, "a"},
      {"multi-valued",
       value(PROP_TAG(PT_MV_STRING8, 0x8000), [&](_PV& p) { p.MVszA = {2, two}; }), VT_BSTR,
       "a; b"},
      {"error", value(PROP_TAG(PT_ERROR, 0x8000), [](_PV& p) { p.err = MAPI_E_NOT_FOUND; }),
       VT_EMPTY, ""},
      // UTC shifted to local time (one hour in winter), but not the
      // exception start time.
      {"time", value(PR_LAST_MODIFICATION_TIME,
                     [](_PV& p) { p.ft = fileTime(2026, 1, 5, 12, 0); }),
       VT_DATE, "1/5/2026 1:00:00 PM"},
      {"exception start", value(PR_EXCEPTION_STARTTIME,
                                [](_PV& p) { p.ft = fileTime(2026, 1, 5, 12, 0); }),
       VT_DATE, "1/5/2026 12:00:00 PM"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const _variant_t v = utilities_.getProperty(row.value);
    EXPECT_EQ(v.vt, row.vt);
    if (v.vt != VT_EMPTY) {
      EXPECT_EQ(std::string(v), row.text);
    }
  }
}

TEST_F(MapiTest, ItemIdentifiersSplitAtTheFirstAndLastBar) {
  struct Row {
    const char* id;
    const char* entry;
    const char* store;
  };
  for (const Row& row : {Row{"AB|CD", "AB", "CD"}, Row{"AB;123|CD", "AB;123", "CD"},
                         Row{"AB|XX|CD", "AB", "CD"}, Row{"|", "", ""}}) {
    SCOPED_TRACE(row.id);
    std::string entry, store;
    CMapiUtilities::splitItemID(row.id, entry, store);
    EXPECT_EQ(entry, row.entry);
    EXPECT_EQ(store, row.store);
  }
  std::string entry, store;
  try {
    CMapiUtilities::splitItemID("ABCD", entry, store);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "CMapiUtilities::splitItemID: invalid item ID");
  }
  try {
    CMapiUtilities::splitItemID(_bstr_t(), entry, store);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "CMapiUtilities::splitItemID: null item ID");
  }
}

// The library loads on the first use, logs on once, and when it goes its
// initialisation is balanced: the layer then refuses a log-on.
TEST_F(MapiTest, FreeingTheLibraryBalancesItsInitialisation) {
  mailtest::ProfileFixture fixture;
  EXPECT_EQ(session_.getSession(), nullptr);
  session_.logon();
  IMAPISession* first = session_.getSession();
  ASSERT_NE(first, nullptr);
  session_.logon();
  EXPECT_EQ(session_.getSession(), first);
  session_.logoff();
  EXPECT_EQ(session_.getSession(), nullptr);
  session_.logoff();
  session_.freeLibrary();

  IMAPISession* direct = nullptr;
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x8063, &direct), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(mapi::liveBufferChains(), 0u);

  // Loaded again on demand.
  session_.logon();
  EXPECT_NE(session_.getSession(), nullptr);
  session_.freeLibrary();
  EXPECT_EQ(session_.getSession(), nullptr);
}

TEST_F(MapiTest, AMissingLibraryFailsWithTheLoadersError) {
  session_.setLibraryPath("/nonexistent/libnothing.so");
  try {
    session_.logon();
    ADD_FAILURE() << "no exception";
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  }
  session_.setLibraryPath("");
  try {
    session_.loadLibrary();
    ADD_FAILURE() << "no exception";
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, E_FAIL);
  }
}

// A reading's check stops on a quit it takes from the queue (whatever the
// handler says), and leaves the quit, with its code, for the thread's loop.
TEST_F(MapiTest, AQuitInterruptsAndReachesTheOuterLoop) {
  CMapiUtilities::CInterruptableHandler neverInterrupted;
  EXPECT_NO_THROW(utilities_.throwIfInterrupted(neverInterrupted));
  PostQuitMessage(6);
  EXPECT_THROW(utilities_.throwIfInterrupted(neverInterrupted),
               CMapiUtilities::CInterruptedException);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // no wait: a lost quit fails
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, WPARAM(6));
}

}  // namespace
