// The query bar's glance card: a tool window docked to the left of the
// query bar that shows the selected result row: its icon and title, a
// block of labelled fields by the kind of document, a separator, a picture
// (the document's thumbnail, else the stock picture of its type) and its
// text. A document without a thumbnail is asked for one, once per record,
// through the card's daemon thread when the thumbnail service offers
// just-in-time thumbnails; the daemon posts a repaint when it is made.
//
// The card never keeps the activation (it is created not to accept it),
// so clicking it leaves the query bar open. It deletes itself when its
// window is destroyed.
#pragma once

#include "platform/ui/atlwin.h"
#include "runtime/daemon.h"
#include "runtime/locks.h"
#include "skin/kivelwindow.h"
#include "viewer/panes/querybaractivity.h"
#include "viewer/search/resultdocument.h"

#include <string>
#include <vector>

// One line of the field block: a label with its value over `lines` rows of
// 14 pixels, or (empty label) a gap of `lines` pixels.
struct CGlanceFieldLine {
  std::string label, value;
  int lines = 1;
  bool operator==(const CGlanceFieldLine&) const = default;
};

// "1023 bytes", "1.0 KB", "3.0 MB"; 64 bits, so that files of 2 GB and
// more do not turn negative.
std::string glanceSizeText(int64_t bytes);
// Reads the record's url, title, time and detail fields once.
void loadGlanceRecord(CResultItemInfo& item);
// The field block of a loaded record and its label width.
std::vector<CGlanceFieldLine> glanceFieldLines(CResultItemInfo& item, int* labelWidth);

// The query bar's slides, shared by the bar and its card: in shows the
// window topmost (animated only on the old system), out drops the topmost
// state and hides it. Each does nothing when the window is already so.
void slideWindowIn(HWND window);
void slideWindowOut(HWND window);

class CQueryBarGlance : public CWindowImpl<CQueryBarGlance>, public Kivels::CKivelWindow<CQueryBarGlance> {
 public:
  static constexpr UINT kSetRecord = WM_USER + 100;
  static constexpr UINT kSlideOut = WM_USER + 101;
  static constexpr UINT kThumbnailMade = WM_USER + 102;
  // The daemon hands a record back for its release on the card's thread.
  static constexpr UINT kReleaseRecord = WM_USER + 103;

  // Asks the thumbnail service for one document's picture at a time and
  // posts kThumbnailMade to the card when the service reports it made.
  // Holds a reference on its pending and its current record.
  class CQueryBarGlanceJITDaemon : public CDaemon, public CQueryBarActivityListener {
   public:
    CQueryBarGlanceJITDaemon(HWND notifyWindow, CQueryBarActivity* activity);
    ~CQueryBarGlanceJITDaemon() override;

    // Replaces the pending record (the newest request wins).
    virtual void request(CResultItemInfo* record);

    std::string getPath() override;
    void onDocumentState(const MSXML2::IXMLDOMElementPtr& element) override;

    // Drops the card's window and the activity list: for a thread that
    // did not end in time, which then only finishes its call.
    void detach();

    // What tests look at: the url of the current record, empty when idle.
    std::string currentUrl() { return getPath(); }

   protected:
    DWORD run() override;

   private:
    void withdrawCurrent(IUnknown* accessor);
    void releaseOnCardThread(CResultItemInfo* record);
    // Registers (or unregisters) with the activity list; false once detached.
    bool listen(bool on);

    QOR::CriticalSection lock_;
    HANDLE doneEvent_;
    HANDLE requestEvent_;
    CResultItemInfo* pending_ = nullptr;
    CResultItemInfo* current_ = nullptr;
    bool success_ = false;
    // Guards `activity_` and `notifyWindow_` while they are used.
    QOR::CriticalSection attachLock_;
    CQueryBarActivity* activity_;
    HWND notifyWindow_;
  };

  // `skin` may be null (the built-in look); `activity` is not owned.
  CQueryBarGlance(Kivels::CKivel* skin, CQueryBarActivity* activity);
  ~CQueryBarGlance() override;

  HWND create(HWND activateWindow);
  void makeTopmost(HWND insertAfter);

  // Whether the thumbnail service is enabled, not paused, running and
  // makes just-in-time thumbnails; false on any error.
  static bool isJitAvailable();

  // What tests look at.
  CResultItemInfo* getRecord() const { return record_; }
  bool isThumbnailRequested() const { return thumbnailRequested_; }
  CQueryBarGlanceJITDaemon* getDaemon() const { return jitDaemon_; }
  // The picture painted last: "thumbnail", "stock" or "outline"; and the
  // skin's background colour as pictures take it.
  const std::string& lastPicture() const { return lastPicture_; }
  COLORREF pictureBackground() const;
  // The surface of a picture file or of a stock picture by name, as the
  // card draws it (transparent pixels take the background), or null.
  struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
  };
  bool readPicture(const std::string& file, const std::string& stockName, Pixels* out);

  BEGIN_MSG_MAP(CQueryBarGlance)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CQueryBarGlance>)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  MESSAGE_HANDLER(WM_SETFOCUS, OnSetFocus)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_PRINTCLIENT, OnPrintClient)
  MESSAGE_HANDLER(kSetRecord, OnSetRecord)
  MESSAGE_HANDLER(kSlideOut, OnSlideOut)
  MESSAGE_HANDLER(kThumbnailMade, OnThumbnailMade)
  MESSAGE_HANDLER(kReleaseRecord, OnReleaseRecord)
  END_MSG_MAP()

 protected:
  void OnFinalMessage(HWND) override { delete this; }

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSetFocus(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPrintClient(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSetRecord(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSlideOut(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnThumbnailMade(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnReleaseRecord(UINT, WPARAM, LPARAM, BOOL&);

  void paint(HDC dc, const RECT& r);
  void drawHeader(HDC dc, const RECT& client);
  int drawFields(HDC dc, const std::vector<CGlanceFieldLine>& lines, int x, int labelWidth, const RECT& client);
  void drawBody(HDC dc, int bottom, const std::string& text, const RECT& client);
  bool drawPicture(HDC dc, int x, int y, SIZE* size);
  bool drawPixels(HDC dc, const Pixels* pixels, int x, int y, SIZE* size);
  std::string stockPicture(const std::string& name);

  HWND activateWindow_ = nullptr;
  CResultItemInfo* record_ = nullptr;
  bool thumbnailRequested_ = false;
  struct _GResource* toolsModule_ = nullptr;
  CQueryBarGlanceJITDaemon* jitDaemon_ = nullptr;
  CDaemon::ThreadHandles jitDaemonHandles_;
  CQueryBarActivity* activity_;
  Kivels::CKivel* skin_;
  std::string lastPicture_;
};
