// The filter contract of the content index: what a document filter
// implements and what the filter host calls.
//
// Stands in for <filter.h>/<filterr.h> (IFilter, STAT_CHUNK, FULLPROPSPEC,
// the FILTER_E_*/FILTER_S_* codes, the IFILTER_INIT_* flags) and the parts
// of <objidl.h>/<propidl.h> a filter needs (IPersistFile, PROPSPEC,
// PROPVARIANT, CoTaskMemAlloc). Filters are in-process COM classes in
// shared libraries (platform/com); the binary layout below is the ABI
// between the filter host and every filter library of the system.
//
// Text. WCHAR is a UTF-8 code unit (char): GetText fills a buffer of
// *pcwcBuffer units and stores the number written. A filter should not cut
// a character in two; the host repairs text that is not valid UTF-8.
// PROPVARIANT strings (VT_LPWSTR, VT_BSTR, vectors of VT_LPWSTR) are UTF-8,
// zero-terminated, in memory from CoTaskMemAlloc; the caller of GetValue
// owns the PROPVARIANT and frees it with PropVariantClear + CoTaskMemFree.
//
// The host's calls for one document: CoCreateInstance of the filter class
// (CLSCTX_INPROC_SERVER), QueryInterface for IPersistFile, Load(path,
// STGM_READ), Init(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, &flags),
// then GetChunk until FILTER_E_END_OF_CHUNKS, with GetText until
// FILTER_E_NO_MORE_TEXT for text chunks and GetValue until
// FILTER_E_NO_MORE_VALUES for value chunks, then Release.
#pragma once

#include "platform/com/com.h"
#include "platform/com/persist.h"
#include "platform/win/types.h"
#include "platform/win/unknwn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using WCHAR = char;
using PROPID = ULONG;

// How many bytes of `text` from `from` a GetText buffer of `room` units
// takes without cutting a character. A room smaller than the next character
// still takes `room` bytes, so that the caller always progresses.
inline size_t textThatFits(const std::string& text, size_t from, size_t room) {
  const size_t n = std::min(room, text.size() - from);
  if (from + n == text.size()) return n;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[from + cut]) & 0xC0) == 0x80) --cut;
  return cut > 0 ? cut : n;
}

// ---------------------------------------------------------------- codes
constexpr HRESULT FILTER_E_END_OF_CHUNKS = HRESULT(0x80041700u);
constexpr HRESULT FILTER_E_NO_MORE_TEXT = HRESULT(0x80041701u);
constexpr HRESULT FILTER_E_NO_MORE_VALUES = HRESULT(0x80041702u);
constexpr HRESULT FILTER_E_ACCESS = HRESULT(0x80041703u);
constexpr HRESULT FILTER_W_MONIKER_CLIPPED = HRESULT(0x00041704u);
constexpr HRESULT FILTER_E_NO_TEXT = HRESULT(0x80041705u);
constexpr HRESULT FILTER_E_NO_VALUES = HRESULT(0x80041706u);
constexpr HRESULT FILTER_E_EMBEDDING_UNAVAILABLE = HRESULT(0x80041707u);
constexpr HRESULT FILTER_E_LINK_UNAVAILABLE = HRESULT(0x80041708u);
constexpr HRESULT FILTER_S_LAST_TEXT = HRESULT(0x00041709u);
constexpr HRESULT FILTER_S_LAST_VALUES = HRESULT(0x0004170Au);
constexpr HRESULT FILTER_E_PASSWORD = HRESULT(0x8004170Bu);
constexpr HRESULT FILTER_E_UNKNOWNFORMAT = HRESULT(0x8004170Cu);
// In place of FILTER_E_END_OF_CHUNKS: the filter stopped reading the
// document before its end (a size or nesting limit).
constexpr HRESULT FILTER_E_PARTIALLY_FILTERED = HRESULT(0x80041732u);

// ---------------------------------------------------------------- Init flags
constexpr ULONG IFILTER_INIT_CANON_PARAGRAPHS = 0x1;
constexpr ULONG IFILTER_INIT_HARD_LINE_BREAKS = 0x2;
constexpr ULONG IFILTER_INIT_CANON_HYPHENS = 0x4;
constexpr ULONG IFILTER_INIT_CANON_SPACES = 0x8;
constexpr ULONG IFILTER_INIT_APPLY_INDEX_ATTRIBUTES = 0x10;
constexpr ULONG IFILTER_INIT_APPLY_OTHER_ATTRIBUTES = 0x20;
constexpr ULONG IFILTER_INIT_INDEXING_ONLY = 0x40;
constexpr ULONG IFILTER_INIT_SEARCH_LINKS = 0x80;
constexpr ULONG IFILTER_INIT_APPLY_CRAWL_ATTRIBUTES = 0x100;
constexpr ULONG IFILTER_INIT_FILTER_OWNED_VALUE_OK = 0x200;
// What Init reports through pFlags.
constexpr ULONG IFILTER_FLAGS_OLE_PROPERTIES = 0x1;

// ---------------------------------------------------------------- chunks
enum CHUNKSTATE : int { CHUNK_TEXT = 0x1, CHUNK_VALUE = 0x2, CHUNK_FILTER_OWNED_VALUE = 0x4 };
enum CHUNK_BREAKTYPE : int {
  CHUNK_NO_BREAK = 0,
  CHUNK_EOW = 1,
  CHUNK_EOS = 2,
  CHUNK_EOP = 3,
  CHUNK_EOC = 4
};

constexpr ULONG PRSPEC_LPWSTR = 0;
constexpr ULONG PRSPEC_PROPID = 1;

// A property: by number, or by name (`lpwstr`, owned by whoever filled it:
// a filter's name stays valid until its next GetChunk).
struct PROPSPEC {
  ULONG ulKind = PRSPEC_PROPID;
  union {
    PROPID propid;
    LPOLESTR lpwstr;
  };
  PROPSPEC() : propid(0) {}
};

struct FULLPROPSPEC {
  GUID guidPropSet{};
  PROPSPEC psProperty;
};

struct STAT_CHUNK {
  ULONG idChunk = 0;
  CHUNK_BREAKTYPE breakType = CHUNK_NO_BREAK;
  CHUNKSTATE flags = CHUNK_TEXT;
  LCID locale = 0;
  FULLPROPSPEC attribute;
  ULONG idChunkSource = 0;
  ULONG cwcStartSource = 0;
  ULONG cwcLenSource = 0;
};

struct FILTERREGION {
  ULONG idChunk = 0;
  ULONG cwcStart = 0;
  ULONG cwcExtent = 0;
};

// ---------------------------------------------------------------- PROPVARIANT
struct CALPWSTR {
  ULONG cElems;
  LPOLESTR* pElems;
};

// The value of a value chunk. The types filters use: VT_EMPTY, VT_I2, VT_I4,
// VT_UI4, VT_I8, VT_UI8, VT_R8, VT_BOOL, VT_FILETIME, VT_LPWSTR, VT_BSTR
// (both UTF-8 text, as pwszVal / bstrVal) and VT_VECTOR|VT_LPWSTR.
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    int64_t hVal;
    uint64_t uhVal;
    float fltVal;
    double dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    SCODE scode;
    FILETIME filetime;
    LPOLESTR pwszVal;
    char* pszVal;
    char* bstrVal;
    CALPWSTR calpwstr;
  };
};

inline void PropVariantInit(PROPVARIANT* pv) { std::memset(static_cast<void*>(pv), 0, sizeof *pv); }

// Frees what the value owns (its strings) and makes it VT_EMPTY; the
// PROPVARIANT itself is not freed.
inline HRESULT PropVariantClear(PROPVARIANT* pv) {
  if (!pv) return S_OK;
  switch (pv->vt) {
    case VT_LPWSTR:
    case VT_LPSTR:
      CoTaskMemFree(pv->pwszVal);
      break;
    case VT_BSTR:
      CoTaskMemFree(pv->bstrVal);
      break;
    case VT_VECTOR | VT_LPWSTR:
      if (pv->calpwstr.pElems) {
        for (ULONG i = 0; i < pv->calpwstr.cElems; ++i) CoTaskMemFree(pv->calpwstr.pElems[i]);
        CoTaskMemFree(pv->calpwstr.pElems);
      }
      break;
    default:
      break;
  }
  PropVariantInit(pv);
  return S_OK;
}

// ---------------------------------------------------------------- interfaces
struct IFilter : IUnknown {
  virtual SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                     ULONG* pFlags) = 0;
  virtual SCODE GetChunk(STAT_CHUNK* pStat) = 0;
  virtual SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) = 0;
  virtual SCODE GetValue(PROPVARIANT** ppPropValue) = 0;
  virtual SCODE BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) = 0;

 protected:
  ~IFilter() = default;
};

// Also the key under a persistent handler's "PersistentAddinsRegistered"
// that names the handler's filter class.
inline constexpr IID IID_IFilter = makeGuid("89BCB740-6119-101A-BCB7-00DD010655AF");
COM_DECLARE_INTERFACE(IFilter, IID_IFilter)

// ---------------------------------------------------------------- property sets
// Storage: PID_STG_CONTENTS is the document's text; the host's own file
// properties (path, size, write time) are in this set too.
inline constexpr GUID PSGUID_STORAGE = makeGuid("B725F130-47EF-101A-A5F1-02608C9EEBAC");
constexpr PROPID PID_STG_CONTENTS = 19;
// Summary information: PIDSI_TITLE 2, PIDSI_AUTHOR 4, PIDSI_KEYWORDS 5.
inline constexpr GUID FMTID_SummaryInformation = makeGuid("F29F85E0-4FF9-1068-AB91-08002B27B3D9");
constexpr PROPID PIDSI_TITLE = 2;
constexpr PROPID PIDSI_AUTHOR = 4;
constexpr PROPID PIDSI_KEYWORDS = 5;
// Mail and news headers: subject 5, from 6; "To" and "Cc" by name.
inline constexpr GUID PSGUID_MAIL_HEADERS = makeGuid("AA568EEC-E0E5-11CF-8FDA-00AA00A14F93");
constexpr PROPID PID_MAIL_SUBJECT = 5;
constexpr PROPID PID_MAIL_FROM = 6;

// The null persistent handler: what a file whose extension has no handler
// is filtered with.
inline constexpr CLSID CLSID_NullPersistentHandler =
    makeGuid("098F2470-BAE0-11CD-B579-08002B30BFEB");
