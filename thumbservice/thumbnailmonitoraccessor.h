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
// Every accessor of the process shares one thumbnail monitor: the first
// creates it (stopped), `start` and `stop` run its thread, and the last
// release stops and deletes it. The members but isThumbnailable are
// serialised by one process-wide lock.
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

  HRESULT get_numInQueue(BSTR* counts) override;
  HRESULT get_enabled(LONG* result) override;
  HRESULT get_paused(LONG* result) override;
  HRESULT get_running(LONG* result) override;
  HRESULT get_jitEnabled(LONG* result) override;
  HRESULT get_backgroundEnabled(LONG* result) override;
  // Deletes the thumbnails of each listed catalog type. A "catalog-type"
  // that is not one plain folder name is skipped and logged. A monitor
  // paused here is resumed on every way out.
  HRESULT clearThumbnails(BSTR xml) override;
  HRESULT pause(LONG action) override;
  HRESULT start() override;
  HRESULT stop() override;
  HRESULT syncSettings() override;
  HRESULT queueJITRequest(BSTR docpath, BSTR id, BSTR catalogType) override;
  HRESULT dequeueJITRequest(BSTR docpath, BSTR id, BSTR catalogType) override;
  HRESULT startBatch() override { return S_OK; }
  HRESULT stopBatch() override { return S_OK; }
  HRESULT isThumbnailable(BSTR docpath, LONG* result) override;

  // The program's shutdown: waits up to `waitMs` for a monitor that
  // accessors still hold, then stops it with a bounded wait.
  static void reap(DWORD waitMs = 30000);

 private:
  CSimpleLogger logger_;
  IMimeTypesPtr mimeTypes_;
};
