// Download: fetches one http or https URL into a file on a thread of its
// own and reports the transfer through events (class CDownload, ProgID
// "QorCache.Download").
//
// Setting `url` starts the transfer: into `path` when it is set, else into
// a new file of the download folder, whose name `path` then tells. With
// `async` false the setter waits and answers the transfer's result; with
// `async` true it answers at once and the end comes as `stopBinding`.
// While the transfer runs, `onProgress` follows each block of data; `abort`
// set to true stops it within about a second, data or not; a transfer that
// receives nothing for two minutes fails. Redirects are followed (http and
// https only, as for the first address) and `url` ends as the address the
// data came from. Cookies come from and go to the one cookie jar.
#pragma once

#include "cache/qorcache.h"

#include <atomic>
#include <mutex>
#include <string>

class CDownload : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CDownload, &CLSID_Download>,
                  public IConnectionPointContainerImpl<CDownload>,
                  public CProxy_IDownloadEvents<CDownload>,
                  public IDispatchImpl<IDownload> {
 public:
  DECLARE_NOT_AGGREGATABLE(CDownload)

  BEGIN_COM_MAP(CDownload)
  COM_INTERFACE_ENTRY(IDownload)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CDownload)
  CONNECTION_POINT_ENTRY(DIID__IDownloadEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT get_url(BSTR* pVal) override;
  // E_INVALIDARG for an address other than http or https; E_FAIL while a
  // transfer runs.
  HRESULT put_url(BSTR newVal) override;
  HRESULT get_path(BSTR* pVal) override;
  HRESULT put_path(BSTR newVal) override;
  HRESULT get_mimeType(BSTR* pVal) override;
  HRESULT get_redirected(VARIANT_BOOL* pVal) override;
  HRESULT get_async(VARIANT_BOOL* pVal) override;
  HRESULT put_async(VARIANT_BOOL newVal) override;
  HRESULT put_abort(VARIANT_BOOL newVal) override;
  HRESULT setCookie(BSTR url, BSTR cookie, BSTR data) override;

  // The most a transfer may bring.
  static constexpr long long kMaxBytes = 1ll << 30;

  // The binding's reports, from the transfer's thread.
  void onStartBinding();
  // BEGINDOWNLOADDATA (with the final address, its type and whether it was
  // redirected), then DOWNLOADINGDATA: false asks the transfer to stop.
  bool onData(long long progress, long long progressMax);
  void onBeginData(const std::string& finalUrl, const std::string& mimeType, bool redirected);
  void onCacheFileName(const std::string& path);
  void onStopBinding(HRESULT result, const std::string& error);

 private:
  friend class CDownloadThread;
  // Fields read by clients while the transfer writes them.
  std::mutex fields_;
  std::string url_;
  std::string mimeType_;
  std::string path_;
  bool redirected_ = false;
  bool async_ = false;
  std::atomic<bool> abort_{false};
  std::atomic<bool> running_{false};
};
