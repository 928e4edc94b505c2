// ThumbnailMonitorAccessor: the class through which the rest of the system
// asks the thumbnail service about documents.
//
// isThumbnailable(docpath) answers 1 when the service would make a
// thumbnail for the file, else 0, and always returns S_OK:
//  1. The file's extension (without its dot) gives its MIME type through
//     the tools library's MimeTypes.
//  2. For "message/rfc822" the system setting /*/thumbnail/@email (read
//     through the indexing service's SystemProperties; "true" when that
//     service is not there) must be "true", ignoring case, for step 3.
//  3. A type whose thumbnail method is not empty answers 1.
//  4. Otherwise 1 when HKCR\.<extension>\QORThumbnail exists, or when
//     HKCR\.<extension>\PersistentHandler has a value "QORLumoraTempPH".
//     An extension holding a backslash names no such key.
// Any COM error on the way (no MimeTypes object included) answers 0.
//
// Objects are free-threaded: calls arrive on the worker pool, in parallel.
// Each object logs its construction and release to "qortna.log".
#pragma once

#include "runtime/logger.h"
#include "thumbservice/qortmonitor.h"
#include "tools/qortools.h"

class CThumbnailMonitorAccessor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CThumbnailMonitorAccessor, &CLSID_ThumbnailMonitorAccessor>,
      public IDispatchImpl<IThumbnailMonitorAccessor, &IID_IThumbnailMonitorAccessor,
                           &LIBID_qorTMonitorLib> {
 public:
  CThumbnailMonitorAccessor();

  BEGIN_COM_MAP(CThumbnailMonitorAccessor)
  COM_INTERFACE_ENTRY(IThumbnailMonitorAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Creates the MIME type object; the accessor goes on without one when
  // that fails.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT isThumbnailable(BSTR docpath, LONG* result) override;

 private:
  CSimpleLogger logger_;
  IMimeTypesPtr mimeTypes_;
};
