// The simple file filter plug-in interface: what a plug-in of the simple
// file filter adapter implements. A plug-in is loaded with a file path and
// then hands out one chunk at a time, each a piece of text or one property
// value; the adapter (simplefilteradapter.h) turns them into IFilter
// chunks.
//
// SIMPLE_CHUNK is the record a plug-in fills. The adapter zeroes it before
// each GetChunk (break type 2 and the system locale preset) and takes
// ownership of what the plug-in put in it: `name` and `text` are UTF-8
// strings from CoTaskMemAlloc (the platform's BSTR of this binary
// interface), `value` a PROPVARIANT from CoTaskMemAlloc.
#pragma once

#include "platform/index/filter.h"

struct SIMPLE_CHUNK {
  ULONG breakType;     // 0 none, 1 word, 2 sentence, 3 paragraph, 4 chapter
  LCID locale;
  GUID propertySet;    // of a named property; all zero for the system's names
  char* name;          // null: the contents; else the property's name
  char* text;          // not null: a text chunk
  PROPVARIANT* value;  // a value chunk's value
};

struct ISimpleFileFilter : IUnknown {
  // The next chunk; FILTER_E_END_OF_CHUNKS when there is none.
  virtual HRESULT GetChunk(SIMPLE_CHUNK* chunk) = 0;
  virtual HRESULT Load(const char* path) = 0;

 protected:
  ~ISimpleFileFilter() = default;
};
inline constexpr IID IID_ISimpleFileFilter = makeGuid("32E04D10-5E47-11D7-B40F-00D009EF4932");
COM_DECLARE_INTERFACE(ISimpleFileFilter, IID_ISimpleFileFilter)
