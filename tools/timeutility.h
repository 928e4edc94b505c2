// TimeUtility: dates formatted with strftime patterns of the Windows C run
// time in the user's locale, and the millisecond tick counter (class
// CTimeUtility, ProgID "qortools.TimeUtility").
#pragma once

#include "tools/qortools.h"

class CTimeUtility : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CTimeUtility, &CLSID_TimeUtility>,
                     public IDispatchImpl<ITimeUtility, &IID_ITimeUtility, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CTimeUtility)
  COM_INTERFACE_ENTRY(ITimeUtility)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // `time` as a VT_DATE, or converted to one by the VARIANT rules; a value
  // that does not convert, or a date out of range, gives "" with S_OK. The
  // pattern is formatted under the LC_TIME of the user's locale (the
  // environment's), held by this call alone, so that calls on other threads
  // never see it.
  HRESULT format(VARIANT time, BSTR pattern, BSTR* pVal) override;
  // GetTickCount: 32-bit milliseconds of the monotonic clock.
  HRESULT getTickCount(ULONG* pTickCount) override;
};
