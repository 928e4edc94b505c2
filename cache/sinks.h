// The retriever's three event sinks and the listener interfaces through
// which they call it. Each sink listens to one source (the broker's
// waitress, a leading retriever, a download) and calls its listener inside
// the retriever's mutex, which it shares, so that event delivery is
// serialised with `abort` and with the retriever's release.
#pragma once

#include "broker/qorlumora.h"
#include "cache/qorcache.h"

#include <memory>
#include <mutex>

class CWaitressListener {
 public:
  virtual void orderStatus(tagOrderStatus status, IDispatch* order) = 0;

 protected:
  ~CWaitressListener() = default;
};

// The events of a leading retriever.
class CRetrieverListener {
 public:
  virtual void leaderStateChange(tagRequestState state) = 0;
  virtual void leaderProgress(LONG progress, LONG progressMax) = 0;

 protected:
  ~CRetrieverListener() = default;
};

// The events of a download.
class CDownloadListener {
 public:
  virtual void downloadStarted() {}
  virtual void downloadStopped(LONG result, const BSTR& error) = 0;
  virtual void downloadProgress(LONG progress, LONG progressMax) = 0;

 protected:
  ~CDownloadListener() = default;
};

using RetrieverMutex = std::shared_ptr<std::recursive_mutex>;

// What the three sinks share: the listener, the retriever's mutex and the
// one connection to a source.
template <class Listener>
class CSinkBase {
 public:
  void setMutex(RetrieverMutex mutex) { mutex_ = std::move(mutex); }
  void setListener(Listener* listener) {
    std::lock_guard<std::mutex> hold(fields_);
    listener_ = listener;
  }
  // Connects to `source`'s event interface `diid`, dropping an earlier
  // connection first. False when the source refuses.
  bool connect(IUnknown* source, const IID& diid, IUnknown* self) {
    disconnect();
    CComPtr<IConnectionPointContainer> container;
    if (!source || FAILED(source->QueryInterface(IID_IConnectionPointContainer,
                                                 reinterpret_cast<void**>(&container.p))))
      return false;
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (FAILED(container->FindConnectionPoint(diid, &point.p)) ||
        FAILED(point->Advise(self, &cookie)))
      return false;
    std::lock_guard<std::mutex> hold(fields_);
    point_ = point;
    cookie_ = cookie;
    return true;
  }
  void disconnect() {
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    {
      std::lock_guard<std::mutex> hold(fields_);
      point.Attach(point_.Detach());
      cookie = cookie_;
      cookie_ = 0;
    }
    if (point) point->Unadvise(cookie);
  }
  bool connected() {
    std::lock_guard<std::mutex> hold(fields_);
    return point_ != nullptr;
  }

 protected:
  // Calls f(listener) inside the retriever's mutex when a listener is set.
  template <class F>
  HRESULT deliver(F&& f) {
    if (!mutex_) return S_OK;
    std::lock_guard<std::recursive_mutex> serialised(*mutex_);
    Listener* listener;
    {
      std::lock_guard<std::mutex> hold(fields_);
      listener = listener_;
    }
    if (listener) f(listener);
    return S_OK;
  }

 private:
  RetrieverMutex mutex_;
  std::mutex fields_;
  Listener* listener_ = nullptr;
  CComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

class CWaitressSink : public CComObjectRootEx<CComMultiThreadModel>,
                      public CSinkBase<CWaitressListener>,
                      public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(CWaitressSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT orderStatus(tagOrderStatus status, IDispatch* order) override {
    return deliver([&](CWaitressListener* l) { l->orderStatus(status, order); });
  }
};

class CRetrieverSink : public CComObjectRootEx<CComMultiThreadModel>,
                       public CSinkBase<CRetrieverListener>,
                       public IDispatchImpl<_IRetrieverEvents> {
 public:
  BEGIN_COM_MAP(CRetrieverSink)
  COM_INTERFACE_ENTRY(_IRetrieverEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT stateChange(tagRequestState state) override {
    return deliver([&](CRetrieverListener* l) { l->leaderStateChange(state); });
  }
  HRESULT onProgress(LONG progress, LONG progressMax) override {
    return deliver([&](CRetrieverListener* l) { l->leaderProgress(progress, progressMax); });
  }
};

class CDownloadSink : public CComObjectRootEx<CComMultiThreadModel>,
                      public CSinkBase<CDownloadListener>,
                      public IDispatchImpl<_IDownloadEvents> {
 public:
  BEGIN_COM_MAP(CDownloadSink)
  COM_INTERFACE_ENTRY(_IDownloadEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT startBinding() override {
    return deliver([&](CDownloadListener* l) { l->downloadStarted(); });
  }
  HRESULT stopBinding(LONG result, BSTR error) override {
    return deliver([&](CDownloadListener* l) { l->downloadStopped(result, error); });
  }
  HRESULT onProgress(LONG progress, LONG progressMax) override {
    return deliver([&](CDownloadListener* l) { l->downloadProgress(progress, progressMax); });
  }
};
