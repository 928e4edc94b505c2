// LumoraQuery (ProgID "qorQuery.LumoraQuery"): the query runner object.
//
// Takes an order request document, turns it into content-index SQL with the
// query stylesheet, runs the SQL through ADO ("msidxs") into a client-side
// recordset and reports progress, completion, errors and cancellation as
// _ILumoraQueryEvents; the rows are then read through `row`, `count`,
// `sort`, `findDate` and `deleteRow`. A request that enables none of its
// catalogs is searched over the configured catalogs of the installation
// settings, enumerated anew at every `execute` (catalog/catalogaccessor.h).
//
// Apartment-threaded: every call, ADO notification and watchdog tick runs on
// the thread that created the object, which must run its message loop
// (platform/win/msgloop.h). The fetch watchdog: when no fetch notification
// follows the execution within 2000 ms the query is run once more
// (synchronously opened, fetched asynchronously); a second silence cancels it
// and fires `error` without an ADO error.
//
// Promises beyond the Windows object:
//  - `execute` puts the request's own `catalogs` element back in its place
//    whatever step fails (the request never keeps the resolved list).
//  - column names are translated through a map read once from the
//    stylesheet; names are never placed into an XPath expression.
//  - a failure inside an ADO notification (a property declaration refused,
//    for one) is reported through `error` instead of being lost.
#pragma once

#include "platform/db/ado.h"
#include "platform/xml/msxml.h"
#include "query/fieldmap.h"
#include "platform/com/ocidl.h"
#include "query/qorquery.h"
#include "runtime/logger.h"

#include <memory>
#include <string>

typedef struct _GSource GSource;

class CLumoraQuery : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CLumoraQuery, &CLSID_LumoraQuery>,
                     public IConnectionPointContainerImpl<CLumoraQuery>,
                     public CProxy_ILumoraQueryEvents<CLumoraQuery>,
                     public IDispatchImpl<ILumoraQuery, &IID_ILumoraQuery, &LIBID_qorQueryLib>,
                     public IProvideClassInfo2Impl<&CLSID_LumoraQuery, &DIID__ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(CLumoraQuery)
  COM_INTERFACE_ENTRY(ILumoraQuery)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CLumoraQuery)
  CONNECTION_POINT_ENTRY(DIID__ILumoraQueryEvents)
  END_CONNECTION_POINT_MAP()

  static constexpr unsigned kWatchdogMilliseconds = 2000;

  CLumoraQuery();
  ~CLumoraQuery();
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_request(IUnknown** pVal) override;
  HRESULT put_request(IUnknown* newVal) override;
  HRESULT get_row(LONG index, VARIANT column, VARIANT* pVal) override;
  HRESULT get_count(LONG* pVal) override;
  HRESULT get_sort(BSTR* pVal) override;
  HRESULT put_sort(BSTR newVal) override;
  HRESULT execute(VARIANT_BOOL async) override;
  HRESULT findDate(BSTR criteria, LONG startIdx, LONG SearchDirection, LONG* index) override;
  HRESULT deleteRow(LONG index) override;
  HRESULT cancel() override;

  // The provider the runner connects to ("provider=msidxs;"). Tests point
  // it at a provider that wraps the content index's.
  void useConnectionString(std::string connectionString) {
    connectionString_ = std::move(connectionString);
  }

 private:
  class AdoSink;
  struct Watchdog;
  friend class AdoSink;

  void internalExecute(bool async);
  void onConnectComplete(const ADODB::ErrorPtr& error, ADODB::EventStatusEnum status);
  void onExecuteComplete(const ADODB::ErrorPtr& error, ADODB::EventStatusEnum status);
  void onFetchProgress(long progress, long maxProgress);
  void onFetchComplete(const ADODB::ErrorPtr& error, ADODB::EventStatusEnum status);
  void onWatchdogTimer();

  void adviseSink();
  void unadviseSink();
  long recordsetState(long onError) const;
  void fireError(const ADODB::ErrorPtr& error);
  void fireError(const _com_error& error);
  IDispatch* self() { return static_cast<ILumoraQuery*>(this); }

  void startWatchdog();
  void destroyWatchdog();
  void postWatchdogClose();
  void removeWatchdogClose();

  bool debugFolder(std::string* folder) const;
  void dump(const char* prefix, const MSXML2::IXMLDOMNodePtr& node) const;
  void dumpRecordset() const;
  _variant_t repairAddress(const std::string& column, const _variant_t& value) const;

  std::string connectionString_ = "provider=msidxs;";
  MSXML2::IXMLDOMDocument2Ptr request_;
  MSXML2::IXMLDOMDocument2Ptr sql_;
  MSXML2::IXMLDOMDocument2Ptr stylesheet_;
  qorquery::FieldMap fieldMap_;
  ADODB::_ConnectionPtr connection_;
  ADODB::_RecordsetPtr recordset_;
  std::shared_ptr<AdoSink> sink_;
  DWORD connectionCookie_ = 0;
  DWORD recordsetCookie_ = 0;
  LONG fetched_ = 0;
  std::unique_ptr<Watchdog> watchdog_;
  mutable CSimpleLogger log_;
};
