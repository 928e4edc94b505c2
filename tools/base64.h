// Base64: the Base64 object of the tools library (class CBase64, ProgID
// "Qortools.Base64").
//
// Standard alphabet, "=" padding, no line breaks written or expected. The
// decoder validates nothing: characters outside the alphabet, line breaks
// and misplaced "=" decode to wrong bytes, never to an error; only the
// input's last two characters count as padding; characters after the last
// full group of four are ignored; an input shorter than four characters
// decodes to nothing.
//
// Texts are UTF-8 (the system's multibyte form). The two "Unicode" methods
// work on the UTF-16LE bytes of their BSTR, as byte strings do on Windows:
// EncodeUnicodeString encodes the text's UTF-16LE bytes and packs the Base64
// characters two to a UTF-16 unit; DecodeUnicodeString reverses that. A
// decoded byte string of odd length gets its last unit completed with a
// zero byte; units that do not form characters become U+FFFD.
//
// The byte-array methods take a VARIANT holding a VT_ARRAY|VT_UI1 array and
// put a new one in its place (DISP_E_TYPEMISMATCH for anything else).
#pragma once

#include "tools/qortools.h"

class CBase64 : public CComObjectRootEx<CComSingleThreadModel>,
                public CComCoClass<CBase64, &CLSID_Base64>,
                public IDispatchImpl<IBase64, &IID_IBase64, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CBase64)
  COM_INTERFACE_ENTRY(IBase64)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT EncodeMBCSString(BSTR data, BSTR* result) override;
  HRESULT EncodeUnicodeString(BSTR data, BSTR* result) override;
  HRESULT DecodeMBCSString(BSTR data, BSTR* result) override;
  HRESULT DecodeUnicodeString(BSTR data, BSTR* result) override;
  HRESULT EncodeByteArray(VARIANT* UserDataArray) override;
  HRESULT DecodeByteArray(VARIANT* UserDataArray) override;
};
