// The Init rules and IPersistFile half shared by the library's file filters.
#include "easydrive.h"
#include "filters/easyfilterbase.h"
#include "filters/zipfilter.h"

namespace {

using namespace qorfilters;

// Fills in the id form only (PRSPEC_PROPID), so a request built here cannot name a property by
// string.
FULLPROPSPEC property(const GUID& set, PROPID id) {
  FULLPROPSPEC p;
  p.guidPropSet = set;
  p.psProperty.ulKind = PRSPEC_PROPID;
  p.psProperty.propid = id;
  return p;
}

// The rows with a list pass flags 0, so their result comes from the list alone. The title by
// itself leaves both outputs on, while adding the contents property to it turns both off.
TEST(EasyFilterInit, WhatEachRequestAsksFor) {
  const FULLPROPSPEC title = property(FMTID_SummaryInformation, PIDSI_TITLE);
  const FULLPROPSPEC contents = property(PSGUID_STORAGE, PID_STG_CONTENTS);
  const FULLPROPSPEC both[] = {title, contents};
  const FULLPROPSPEC titleOnly[] = {title};
  struct Case {
    ULONG flags;
    ULONG count;
    const FULLPROPSPEC* list;
    bool chunks, properties;
  } cases[] = {
      {0, 0, nullptr, true, false},
      {IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, true, true},
      {IFILTER_INIT_CANON_SPACES, 0, nullptr, true, true},
      {0, 1, titleOnly, true, true},
      {0, 2, both, false, false},
  };
  for (const Case& c : cases) {
    easyfilter::InitRequest r;
    EXPECT_EQ(easyfilter::readInitRequest(c.flags, c.count, c.list, &r, nullptr), S_OK);
    EXPECT_EQ(r.emitChunks, c.chunks) << c.flags << "/" << c.count;
    EXPECT_EQ(r.emitProperties, c.properties) << c.flags << "/" << c.count;
  }
}

// The flags word starts as 0xABCD so that even a write of 0 would show. A count of 2 with a null
// list has to be refused before the output is touched.
TEST(EasyFilterInit, CountWithoutAListLeavesTheFlagsWordAlone) {
  CComObject<CArchiveFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CArchiveFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  ULONG flags = 0xABCD;
  EXPECT_EQ(filter->Init(0, 2, nullptr, &flags), E_INVALIDARG);
  EXPECT_EQ(flags, 0xABCDu);
}

// GetCurFile fails until Load has given a name. Nothing here creates /archives/a.zip, so Load has
// to accept and remember a path without the file being there.
TEST(EasyFilterPersist, CurrentFileAndClassId) {
  CComObject<CArchiveFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CArchiveFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  CComPtr<IPersistFile> persist;
  ASSERT_EQ(filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p)), S_OK);
  LPOLESTR name = nullptr;
  EXPECT_EQ(persist->GetCurFile(&name), E_FAIL);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  EXPECT_EQ(persist->Save("/x", TRUE), E_FAIL);
  ASSERT_EQ(persist->Load("/archives/a.zip", STGM_READ), S_OK);
  ASSERT_EQ(persist->GetCurFile(&name), S_OK);
  EXPECT_STREQ(name, "/archives/a.zip");
  // The name comes from the task allocator and belongs to the caller.
  CoTaskMemFree(name);
  CLSID clsid{};
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ArchiveFilter);
}

// The text is six bytes. With room for three, the third would be the first half of the two-byte
// character, so only "ab" is given. Each call also takes what it gave off the front of `text`,
// which ends empty.
TEST(EasyFilterText, TextIsNeverCutInsideACharacter) {
  // The literal is split because a hex escape takes in every hex digit after it, and "c" and "d"
  // are hex digits.
  std::string text = "ab\xC3\xA9" "cd";  // "abécd"
  char buffer[8];
  ULONG n = 3;
  easyfilter::giveText(text, &n, buffer);
  EXPECT_EQ(std::string(buffer, n), "ab");
  n = 3;
  easyfilter::giveText(text, &n, buffer);
  EXPECT_EQ(std::string(buffer, n), "\xC3\xA9" "c");
  n = 8;
  easyfilter::giveText(text, &n, buffer);
  EXPECT_EQ(std::string(buffer, n), "d");
  EXPECT_TRUE(text.empty());
}

}  // namespace
