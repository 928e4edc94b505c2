// Retriever: fetches a document or a thumbnail of a remote server into the
// cache through the broker's orders, for page script (class CRetriever,
// ProgID "QorCache.Retriever").
//
// A fetch sends GetDocument (packet by packet) or GetThumbnail orders
// through a waitress; answers come inline in packets with checksums or as
// one out-of-band URL fetched with a Download. Retrievers fetching the same
// thing at the same time share one fetch: the first leads, the others
// follow its events (CCacheCoordinator). Every end of a fetch is
// RS_COMPLETE (with `path`, or an empty `path` for a refusal or a failure)
// or RS_CANCELED, raised once with `stateChange`.
//
// Locks, always taken in this order: the retriever's mutex (event
// delivery, abort, release), the object's critical section (properties),
// the coordinator's lock; the critical section is never held while the
// coordinator's lock is taken from an event handler.
#pragma once

#include "cache/qorcache.h"
#include "cache/sinks.h"
#include "platform/com/ocidl.h"
#include "platform/xml/msxml.h"

#include <cstdio>
#include <memory>
#include <string>

class CRetriever : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CRetriever, &CLSID_Retriever>,
                   public IConnectionPointContainerImpl<CRetriever>,
                   public CProxy_IRetrieverEvents<CRetriever>,
                   public IObjectWithSiteImpl<CRetriever>,
                   public IProvideClassInfo2Impl<&CLSID_Retriever, &DIID__IRetrieverEvents>,
                   public IObjectSafetyImpl<CRetriever, INTERFACESAFE_FOR_UNTRUSTED_CALLER>,
                   public IDispatchImpl<IRetriever>,
                   public CWaitressListener,
                   public CRetrieverListener,
                   public CDownloadListener {
 public:
  DECLARE_NOT_AGGREGATABLE(CRetriever)

  BEGIN_COM_MAP(CRetriever)
  COM_INTERFACE_ENTRY(IRetriever)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  COM_INTERFACE_ENTRY(IObjectSafety)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CRetriever)
  CONNECTION_POINT_ENTRY(DIID__IRetrieverEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // A reference for the coordinator's find: false when the object is
  // already being freed.
  bool tryAddRef();

  HRESULT get_docId(BSTR* pVal) override;
  HRESULT put_docId(BSTR newVal) override;
  HRESULT get_server(BSTR* pVal) override;
  HRESULT put_server(BSTR newVal) override;
  HRESULT get_async(VARIANT_BOOL* pVal) override;
  HRESULT put_async(VARIANT_BOOL newVal) override;
  HRESULT fetch() override;
  HRESULT abort() override;
  HRESULT get_packetSize(LONG* pVal) override;
  HRESULT put_packetSize(LONG newVal) override;
  HRESULT get_state(tagRequestState* pVal) override;
  HRESULT get_path(BSTR* pVal) override;
  HRESULT get_thumbnail(VARIANT_BOOL* pVal) override;
  HRESULT put_thumbnail(VARIANT_BOOL newVal) override;
  HRESULT get_thumbnailVersion(BSTR* pVal) override;
  HRESULT put_thumbnailVersion(BSTR newVal) override;
  HRESULT get_stockThumbnail(VARIANT_BOOL* pVal) override;
  HRESULT put_stockThumbnail(VARIANT_BOOL newVal) override;

  // The listeners.
  void orderStatus(tagOrderStatus status, IDispatch* order) override;
  void leaderStateChange(tagRequestState state) override;
  void leaderProgress(LONG progress, LONG progressMax) override;
  void downloadStopped(LONG result, const BSTR& error) override;
  void downloadProgress(LONG progress, LONG progressMax) override;

  // The sum of the signed bytes of the `q` texts of a data element equals
  // its "checksum".
  static bool verifyChecksum(const MSXML2::IXMLDOMNodePtr& data);
  // How often a packet whose checksum does not match is asked for again
  // before the fetch ends as a refusal.
  static constexpr int kChecksumRetries = 3;

 private:
  std::string cacheKey() const;
  bool thumbnailCached();
  bool openTempFile();
  void closeTempFile(bool remove);
  void sendOrder();
  std::string buildGetDocumentRequest();
  std::string buildGetThumbnailRequest();
  bool appendChunks(const MSXML2::IXMLDOMNodePtr& data);
  void storeThumbnail(const MSXML2::IXMLDOMDocument2Ptr& response);
  void storeDocumentPacket(const MSXML2::IXMLDOMDocument2Ptr& response);
  void unpackDocument();
  // A checksum mismatch: the same packet again, or the end after the
  // retries.
  void checksumMismatch(bool document);
  // Ends the retrieval as state s under the coordinator's lock and
  // withdraws the registration; `path` stays as it is.
  void end(tagRequestState s);
  void finish(tagRequestState s);
  void detachFromLeader();
  void setState(tagRequestState s);
  tagRequestState currentState();

  RetrieverMutex mutex_;
  CComObject<CWaitressSink>* waitressSink_ = nullptr;
  CComObject<CRetrieverSink>* retrieverSink_ = nullptr;
  CComObject<CDownloadSink>* downloadSink_ = nullptr;

  bool thumbnail_ = false;
  bool stockThumbnail_ = false;
  std::string thumbnailVersion_;
  bool async_ = true;
  std::string server_;
  std::string docId_;
  FILE* tempStream_ = nullptr;
  // What the inline packets of this fetch brought so far, and their bound:
  // each passes whole through the broker's XML, so a document beyond it
  // comes out of band.
  static constexpr size_t kMaxInlineBytes = size_t(32) << 20;
  size_t inlineBytes_ = 0;
  std::string serverFolder_;
  std::string tempFileName_;
  IWaitressPtr waitress_;
  std::string path_;
  IRetrieverPtr leader_;
  IDownloadPtr download_;
  LONG packetSize_ = 5;
  LONG numPackets_ = 0;
  LONG packetNum_ = 0;
  std::string resourceId_;
  std::string sessionId_;
  tagRequestState state_ = RS_NEW;
  // The key under which this retriever leads; empty when it does not.
  std::string registeredKey_;
  // The document id, kind and version of the running fetch.
  std::string fetchDocId_;
  bool fetchThumbnail_ = false;
  bool fetchStock_ = false;
  int checksumFailures_ = 0;
};
