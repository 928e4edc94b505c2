// The default view in a host's window over a real content-index catalog:
// the host's request document runs through the view's query object, the
// settings server of a private bus keeps the mode, input comes by XTest and
// pixels are read back from the X server. A recording frame around the main
// frame writes down, on the view thread after each call, what the tests
// look at.
#include "visualview/host/viewwindow.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/com/ocidl.h"
#include "query/qorquery.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/tests/uitest.h"
#include "platform/ui/tests/xinput.h"
#include "platform/xml/msxml.h"
#include "indexsvc/qorlumorasvc.h"
#include "runtime/document.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"
#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/viewstart.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/card.h"
#include "visualview/views/layout.h"
#include "visualview/views/mainframe.h"
#include "visualview/views/modeview.h"
#include "visualview/views/statusbar.h"
#include "visualview/views/streamview.h"
#include "visualview/views/timeheader.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kDocuments = 200;
// A larger result: its rows come in fifteen batches.
constexpr int kPile = 1500;
constexpr int64_t kHour = 36000000000LL;
constexpr int64_t kDay = 864000000000LL;
// The mode buttons' edge and the status bar's title strip, as drawn.
constexpr unsigned long kButtonEdge = 0x1E283C, kBar = 0x3A5480;

std::string built(const std::string& relativePath) { return std::string(LUMORA_BUILD_DIR) + "/" + relativePath; }

// 200 documents a day apart from 2020-01-01 noon: the newest, 2020-07-18,
// is the current one. Then 1,500 "pile" documents an hour apart from 2010.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvcatalog-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    msxtest::usePrivateRegistry();
    catalog_ = std::make_unique<msxtest::Catalog>("ViewShelf", root() + "/catalog");
    catalog_->cacheSystemProperties();
    sqlite3_exec(catalog_->db(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kDocuments; ++i) {
      msxtest::Document d;
      d.path = "/shelf/day" + std::to_string(1000 + i) + ".txt";
      d.write = msxtest::ticks(2020, 1, 1, 12) + i * kDay;
      d.contents = "shelf words";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Day " + std::to_string(i))};
      catalog_->add(d);
    }
    for (int i = 0; i < kPile; ++i) {
      msxtest::Document d;
      d.path = "/pile/item" + std::to_string(1000 + i) + ".txt";
      d.write = msxtest::ticks(2010, 1, 1, 12) + i * kHour;
      d.contents = "pile words";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain")};
      catalog_->add(d);
    }
    // Letters: a sent mail stub in the user's mail folder, a copy of a
    // received stub elsewhere, and a file of a type the MIME types know.
    const std::pair<std::string, std::string> letters[] = {
        {root() + "/data/Brevimark/Lumora/email/s0001.qzm", "message/rfc822"},
        {"/backup/rx17.qzm", "message/rfc822"},
        {"/shelf/letter.pdf", "application/pdf"}};
    for (size_t i = 0; i < std::size(letters); ++i) {
      msxtest::Document d;
      d.path = letters[i].first;
      d.write = msxtest::ticks(2019, 6, 1, 12) + int64_t(i) * kDay;
      d.contents = "letter words";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, letters[i].second)};
      catalog_->add(d);
    }
    sqlite3_exec(catalog_->db(), "COMMIT", nullptr, nullptr, nullptr);
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    bustest::writeFile(data + "/user.xml", "<properties><view cards='15'><viewer name='x'><view mode='stream'/></viewer></view></properties>");
    bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/></properties>");
  }
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(built("query/libqorQuery.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(LUMORA_QORTOOLS, false, &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
  }
  void tearDownSession() override { catalog_.reset(); }

 private:
  std::unique_ptr<msxtest::Catalog> catalog_;
};
const auto* const gSession [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);
const auto* const gDisplay [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// What the view thread's frame showed after its last call.
struct Shown {
  int redraws = 0;
  int width = 0, height = 0;
  int mode = -1;
  int streamCount = -1;
  std::string pivotUrl;
  std::vector<std::string> statusTexts;
  int statusState = -1;
  std::vector<std::string> serverNames;
  // The stream's own first status entry.
  std::string streamStatus, streamMessage;
  SDL_Rect modeBar{};
  SDL_Rect modeButtons[3]{};
  SDL_Rect headerLink{};
  bool navigatorShown = false;
  HWND calendar = nullptr;
  SDL_Rect okButton{};
  // Event 21's count, and the navigator's day (yyyymmdd) when it came.
  int navigations = 0;
  int navigatedDay = 0;
  // What the documents of a small stream answer, asked on the view thread.
  std::vector<std::string> documentFacts;
};

// "url: stored sent glyph preview" of one document, as the views ask.
std::string factsOf(CResultDocument& document) {
  std::string preview;
  try {
    preview = document.isPreviewable() ? "preview" : "no-preview";
  } catch (const _com_error& e) {
    preview = "preview-raises";
  }
  return document.getPath() + ": " + (document.isStoredMail() ? "stored" : "not-stored") + " " +
         (document.isSentMail() ? "sent" : "not-sent") + " " + document.getGlyphPath() + " " + preview;
}

std::mutex g_lock;
Shown g_shown;

Shown shown() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_shown;
}

std::string describe(const Shown& s) {
  return "mode " + std::to_string(s.mode) + ", " + std::to_string(s.streamCount) + " documents (" +
         s.streamStatus + " '" + s.streamMessage + "'), pivot '" +
         s.pivotUrl + "', status bar " + std::to_string(s.statusState) + " " +
         ::testing::PrintToString(s.statusTexts) + ", servers " + ::testing::PrintToString(s.serverNames) +
         ", navigator " + (s.navigatorShown ? "shown" : "hidden") + " with OK at " + std::to_string(s.okButton.x) +
         "," + std::to_string(s.okButton.y) + ", " + std::to_string(s.navigations) + " navigations to " +
         std::to_string(s.navigatedDay);
}

SDL_Rect boundsOf(CWidget* widget) {
  return SDL_Rect{Sint16(widget->x()), Sint16(widget->y()), Uint16(widget->width()), Uint16(widget->height())};
}

// The main frame, each call passed on and then written down.
class CRecordingFrame : public CRootFrame {
 public:
  explicit CRecordingFrame(SDL_Surface* screen) : frame_(static_cast<CMainFrame*>(initView(screen))) { record(); }
  ~CRecordingFrame() override {
    frame_.reset();
    shutdownView();
  }

  void handleKey(int code) override { after([&] { frame_->handleKey(code); }); }
  void handleMouseDown(const CMouseEvent& e) override { after([&] { frame_->handleMouseDown(e); }); }
  void handleClick(const CMouseEvent& e) override { after([&] { frame_->handleClick(e); }); }
  void handleDoubleClick(const CMouseEvent& e) override { after([&] { frame_->handleDoubleClick(e); }); }
  void handleMouseHold(const CMouseEvent& e) override { after([&] { frame_->handleMouseHold(e); }); }
  void handleMouseUp(const CMouseEvent& e) override { after([&] { frame_->handleMouseUp(e); }); }
  void handleMouseMove(int x, int y) override { after([&] { frame_->handleMouseMove(x, y); }); }
  void handleDrag(int x, int y) override { after([&] { frame_->handleDrag(x, y); }); }
  void handleDragEnd() override { after([&] { frame_->handleDragEnd(); }); }
  void handleTick(int* tick) override { after([&] { frame_->handleTick(tick); }); }
  void handleUserEvent(CUserEvent* event) override {
    if (event->code == USER_EVENT_NAVIGATE_TO_DATE) {
      auto* stream = dynamic_cast<CStreamView*>(frame_->currentView());
      const SYSTEMTIME day = stream ? stream->timeNavigator()->getDate() : SYSTEMTIME{};
      std::lock_guard<std::mutex> hold(g_lock);
      ++navigations_;
      navigatedDay_ = day.wYear * 10000 + day.wMonth * 100 + day.wDay;
    }
    after([&] { frame_->handleUserEvent(event); });
  }
  void handleHiddenKeySequence(int value) override { after([&] { frame_->handleHiddenKeySequence(value); }); }
  void setScreen(SDL_Surface* screen) override { frame_->setScreen(screen); }
  void setSize(int w, int h) override { after([&] { frame_->setSize(w, h); }); }
  void redrawAll() override {
    after([&] { frame_->redrawAll(); });
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_shown.redraws;
  }

 private:
  template <class F>
  void after(F call) {
    call();
    record();
  }

  void record() {
    Shown now;
    now.width = frame_->width();
    now.height = frame_->height();
    if (frame_->modeBar()) now.modeBar = boundsOf(frame_->modeBar());
    for (size_t i = 0; i < 3 && i < frame_->modeButtons().size(); ++i)
      now.modeButtons[i] = boundsOf(frame_->modeButtons()[i]);
    if (CSearchStatusBar* bar = frame_->statusBar()) {
      now.statusState = bar->state();
      CContainer* box = bar->statusBox();
      for (int i = 0; box && i < box->childCount(); ++i)
        if (auto* label = dynamic_cast<CTextLabel*>(box->childAt(i))) now.statusTexts.push_back(label->text());
    }
    if (CModeView* view = frame_->currentView()) {
      now.mode = view->mode();
      if (CDocumentStream* stream = view->stream()) {
        now.streamCount = stream->getCount();
        for (int i = 0; now.streamCount <= 5 && i < now.streamCount; ++i) {
          std::unique_ptr<CResultDocument> document(stream->getDocumentAt(i));
          if (document) now.documentFacts.push_back(factsOf(*document));
        }
        const CStatusEntryArray status = stream->getStatus();
        for (int i = 0; i < status.count(); ++i) now.serverNames.push_back(status.at(i).name);
        if (status.count() > 0) {
          now.streamStatus = status.at(0).status;
          now.streamMessage = status.at(0).message;
        }
      }
      if (auto* stream = dynamic_cast<CStreamView*>(view)) {
        CCard* pivot = stream->layout() ? stream->cardAt(stream->layout()->getPivot()) : nullptr;
        if (pivot && stream->stream() && stream->streamShown()) {
          std::unique_ptr<CResultDocument> document(stream->stream()->getDocumentAt(pivot->getDocumentIndex()));
          if (document) now.pivotUrl = document->getAttribute("url");
        }
        if (CTimeHeader* header = stream->timeHeader(); header && header->isLink() && header->childCount() > 0)
          now.headerLink = boundsOf(header->childAt(0));
        if (CTimeNavigator* navigator = stream->timeNavigator()) {
          now.navigatorShown = !navigator->isHidden();
          now.calendar = navigator->calendar();
          if (navigator->okButton()) now.okButton = boundsOf(navigator->okButton());
        }
      }
    }
    std::lock_guard<std::mutex> hold(g_lock);
    now.redraws = g_shown.redraws;
    now.navigations = navigations_;
    now.navigatedDay = navigatedDay_;
    g_shown = now;
  }

  std::unique_ptr<CMainFrame> frame_;
  int navigations_ = 0, navigatedDay_ = 0;
};

// The installation's settings, as the indexing service would answer: its
// application-data folder under a name of its own (a link to the folder the
// process uses by default, so that the catalogs stay where they are).
class CSystemSettingsStandIn : public CComObjectRootEx<CComMultiThreadModel>,
                               public IDispatchImpl<IqorProperties> {
 public:
  BEGIN_COM_MAP(CSystemSettingsStandIn)
  COM_INTERFACE_ENTRY(IqorProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CSystemSettingsStandIn)

  static std::string folder() { return bustest::SessionEnvironment::root() + "/system-data"; }
  HRESULT getXPath(BSTR, VARIANT, VARIANT*) override { return E_NOTIMPL; }
  HRESULT setXPath(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT getApplicationDataPath(BSTR* path) override {
    *path = folder();
    return S_OK;
  }
  HRESULT getExecutableDirectoryPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getTempPath(BSTR*) override { return E_NOTIMPL; }
};

class CatalogViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!fs::exists(CSystemSettingsStandIn::folder()))
      fs::create_directory_symlink(bustest::SessionEnvironment::root() + "/state/Brevimark/Lumora",
                                   CSystemSettingsStandIn::folder());
    IClassFactory* factory = CComClassFactory::create(&CSystemSettingsStandIn::_CreateInstance);
    ASSERT_EQ(CoRegisterClassObject(CLSID_SystemProperties, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &systemCookie_),
              S_OK);
    factory->Release();
    // Each test starts in the stream mode, whatever the last one chose.
    ASSERT_TRUE(writeUserAttribute(CMainFrame::kModePath, "mode", "stream"));
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_shown = Shown();
    }
    setViewDataFolder(built("share/lumora/visualview"));
    setRootFrameFactory([](SDL_Surface* screen) { return new CRecordingFrame(screen); });
    WNDCLASSEXW wc;
    if (!GetClassInfoExW(nullptr, "CatalogViewTestHost", &wc)) {
      wc.lpfnWndProc = &DefWindowProcW;
      wc.lpszClassName = "CatalogViewTestHost";
      RegisterClassExW(&wc);
    }
    host_ = CreateWindowExW(0, "CatalogViewTestHost", "View host", WS_POPUP | WS_VISIBLE, 0, 0, 820, 620, nullptr,
                            nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    view_ = host_ ? viewImpl_.createView(host_) : nullptr;
    ASSERT_NE(view_, nullptr);
    RECT client;
    GetClientRect(view_, &client);
    ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(9, client.bottom - 45) == kButtonEdge; }, 30));
  }
  void TearDown() override {
    viewImpl_.destroyView();
    if (IsWindow(host_)) DestroyWindow(host_);
    setRootFrameFactory(nullptr);
    CoRevokeClassObject(systemCookie_);
    CoUninitialize();
  }

  // The host's request for one term, as the viewer's bridge hands it.
  void search(const std::string& term,
              const std::string& catalog = "display-name='The shelf' description='Documents on the shelf'") {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
    ASSERT_EQ(request->loadXML(
                  "<request><command name='Search'><order version='2'><fields><field name='id'/>"
                  "<field name='summary'/><field name='creation-time'/><field name='last-accessed-time'/>"
                  "<field name='last-modified-time'/><field name='title'/><field name='content-type'/>"
                  "<field name='url'/><field name='subject'/><field name='from'/><field name='to'/>"
                  "<field name='num-attachments'/><field name='attachment-info'/><field name='catalog-type'/>"
                  "<field name='message-size'/></fields><catalogs enable='yes'><catalog name='ViewShelf' type='local' "
                  "enable='yes' " + catalog + "/></catalogs>"
                  "<query type='term' term='" + term + "' field=''/>"
                  "<sort field='creation-time' order='descending'/></order></command></request>"),
              VARIANT_TRUE);
    viewImpl_.runQuery(request.GetInterfacePtr());
  }

  unsigned long pixelAt(int x, int y) {
    POINT p{x, y};
    ClientToScreen(view_, &p);
    Display* display = XOpenDisplay(nullptr);
    XImage* image = XGetImage(display, DefaultRootWindow(display), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xFFFFFF : 0xDEADBEEF;
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
  }

  void clickOn(const SDL_Rect& r, unsigned button = 1) {
    POINT at{r.x + r.w / 2, r.y + r.h / 2};
    ClientToScreen(view_, &at);
    ASSERT_TRUE(input_.pointAtWindowAt(at.x, at.y));
    input_.click(at.x, at.y, button);
  }

  ::testing::AssertionResult until(const std::function<bool(const Shown&)>& done, int seconds = 30) {
    if (uitest::pumpUntil([&] { return done(shown()); }, seconds)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the view showed " << describe(shown());
  }

  CLumoraXViewImpl viewImpl_{nullptr};
  HWND host_ = nullptr;
  HWND view_ = nullptr;
  uitest::XInput input_;
  DWORD systemCookie_ = 0;
};

// The catalog's rows reach the status bar: it slides out with the server's
// state and count and the request's catalog, and rises after the end.
TEST_F(CatalogViewTest, ASearchOfTheCatalogFillsTheStatusBarWhichClosesAfterTheEnd) {
  RECT client;
  GetClientRect(view_, &client);
  const int barX = client.right - 418 + 18 + 60;
  EXPECT_NE(pixelAt(barX, 20), kBar);
  search("shelf");
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(barX, 20) == kBar; }, 30));
  ASSERT_TRUE(until([](const Shown& s) { return s.streamCount == kDocuments; }));
  ASSERT_TRUE(until([](const Shown& s) {
    return std::find(s.statusTexts.begin(), s.statusTexts.end(), "Complete") != s.statusTexts.end();
  }));
  const Shown open = shown();
  SCOPED_TRACE(::testing::PrintToString(open.statusTexts));
  EXPECT_EQ(open.serverNames, std::vector<std::string>{"My Computer"});
  for (const char* text : {"Search Status", "Size", "Complete", "200", "The shelf"})
    EXPECT_NE(std::find(open.statusTexts.begin(), open.statusTexts.end(), text), open.statusTexts.end()) << text;
  EXPECT_EQ(open.pivotUrl, "/shelf/day1199.txt");
  // A few seconds after the end it closes again.
  EXPECT_TRUE(until([](const Shown& s) { return s.statusState == CSearchStatusBar::kClosed; }));
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(barX, 20) != kBar; }, 30));
}

// The view's own start-up knows the user's mail folder and the MIME types:
// only the stub inside the folder is stored (and sent) mail, a copy
// elsewhere is received mail the view never has deleted behind it, and a
// file's glyph and preview come from its type. Thumbnail files are looked
// for in the installation's application-data folder.
TEST_F(CatalogViewTest, TheStartUpGivesDocumentsTheMailFolderAndTheMimeTypes) {
  EXPECT_EQ(getApplicationDataPath(), CSystemSettingsStandIn::folder());
  IPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR folder;
  ASSERT_EQ(settings->getUserEmailPath(&folder), S_OK);
  IMimeTypesPtr mime;
  ASSERT_EQ(mime.CreateInstance("Qortools.MimeTypes"), S_OK);
  BSTR pdfGlyph;
  VARIANT_BOOL pdfPreview = VARIANT_FALSE;
  ASSERT_EQ(mime->getGlyphName("application/pdf", &pdfGlyph), S_OK);
  ASSERT_EQ(mime->isPreviewEnabled("application/pdf", &pdfPreview), S_OK);
  ASSERT_FALSE(std::string(pdfGlyph).empty());
  search("letter");
  ASSERT_TRUE(until([](const Shown& s) { return s.streamStatus == "Complete" && s.documentFacts.size() == 3; }));
  std::vector<std::string> facts = shown().documentFacts;
  std::vector<std::string> expected{
      "/backup/rx17.qzm: not-stored not-sent glance\\mailIn.png no-preview",
      "/shelf/letter.pdf: not-stored not-sent glance\\" + std::string(pdfGlyph) +
          (pdfPreview == VARIANT_TRUE ? " preview" : " no-preview"),
      std::string(folder) + "/s0001.qzm: stored sent glance\\mailOut.png no-preview"};
  std::sort(facts.begin(), facts.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(facts, expected);
  // The view's end releases its MIME types object.
  ASSERT_NE(viewMimeTypes(), nullptr);
  viewImpl_.destroyView();
  EXPECT_EQ(viewMimeTypes(), nullptr);
}

// What the host hears from the view's query object: the row count at each
// fetchComplete, on the host's thread.
class CHostQuerySink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(CHostQuerySink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT fetchProgress(LONG, LONG, IDispatch*) override { return S_OK; }
  HRESULT fetchComplete(IDispatch* query) override {
    LONG count = -1;
    ILumoraQuery* rows = nullptr;
    if (query && SUCCEEDED(query->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&rows))) && rows) {
      rows->get_count(&count);
      rows->Release();
    }
    completes.push_back(int(count));
    return S_OK;
  }
  HRESULT error(IDispatch*, IDispatch*) override { return S_OK; }
  HRESULT cancel(IDispatch*) override { return S_OK; }

  std::vector<int> completes;
};

// The host follows the view's searches through the view's query object, as
// the viewer's status bar does: each search's end reaches it, also the
// last of two asked for in quick succession (each after a cancel).
TEST_F(CatalogViewTest, TheHostHearsTheEndOfEverySearchFromTheViewsQueryObject) {
  IUnknown* query = viewImpl_.getWaitress();
  ASSERT_NE(query, nullptr);
  CComObject<CHostQuerySink>* sink = nullptr;
  ASSERT_EQ(CComObject<CHostQuerySink>::CreateInstance(&sink), S_OK);
  sink->AddRef();
  DWORD cookie = 0;
  ASSERT_EQ(AtlAdvise(query, sink->GetUnknown(), DIID__ILumoraQueryEvents, &cookie), S_OK);
  ILumoraQuery* runner = nullptr;
  ASSERT_EQ(query->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&runner)), S_OK);
  auto heard = [&](int count) {
    return uitest::pumpUntil([&] {
      return std::find(sink->completes.begin(), sink->completes.end(), count) != sink->completes.end();
    }, 30);
  };
  runner->cancel();
  search("letter");
  EXPECT_TRUE(heard(3)) << ::testing::PrintToString(sink->completes);
  runner->cancel();
  search("pile", "display-name='The pile' description='Pile'");
  runner->cancel();
  search("shelf");
  EXPECT_TRUE(heard(kDocuments)) << ::testing::PrintToString(sink->completes);
  EXPECT_TRUE(until([](const Shown& s) { return s.streamStatus == "Complete" && s.streamCount == kDocuments; }));
  runner->Release();
  AtlUnadvise(query, DIID__ILumoraQueryEvents, cookie);
  sink->Release();
  query->Release();
}

// The header's link opens the navigator; a day chosen in its calendar and
// OK move the real stream to the newest document of that day.
TEST_F(CatalogViewTest, TheNavigatorsDayMovesTheStackOfTheCatalogsStream) {
  search("shelf");
  ASSERT_TRUE(until([](const Shown& s) { return s.pivotUrl == "/shelf/day1199.txt" && s.headerLink.w > 0; }));
  ASSERT_TRUE(input_.ok());
  clickOn(shown().headerLink);
  ASSERT_TRUE(until([](const Shown& s) { return s.navigatorShown; }));
  const Shown open = shown();
  ASSERT_NE(open.calendar, nullptr);
  EXPECT_TRUE(uitest::pumpUntil([&] { return IsWindowVisible(open.calendar) != FALSE; }));
  SYSTEMTIME day{};
  day.wYear = 2020;
  day.wMonth = 3;
  day.wDay = 1;  // the 61st day of the catalog
  SendMessageW(open.calendar, MCM_SETCURSEL, 0, reinterpret_cast<LPARAM>(&day));
  SYSTEMTIME chosen{};
  SendMessageW(open.calendar, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&chosen));
  ASSERT_EQ(chosen.wYear * 10000 + chosen.wMonth * 100 + chosen.wDay, 20200301);
  clickOn(open.okButton);
  EXPECT_TRUE(until([](const Shown& s) { return s.pivotUrl == "/shelf/day1060.txt"; }))
      << "OK was at " << open.okButton.x << "," << open.okButton.y;
  EXPECT_FALSE(shown().navigatorShown);
  EXPECT_FALSE(IsWindowVisible(open.calendar));
}

// The host's resize to 1024 x 768: one full redraw with the mode bar at
// y 719; a click on the thumbnail button then stores the mode and the new
// view takes the stream.
TEST_F(CatalogViewTest, AResizeRedrawsOnceAndAClickedModeIsStoredAndTakesTheStream) {
  ASSERT_NE(pixelAt(9, 723), kButtonEdge);
  const int before = shown().redraws;
  MoveWindow(host_, 0, 0, 1024, 768, TRUE);
  MoveWindow(view_, 0, 0, 1024, 768, TRUE);
  ASSERT_TRUE(until([](const Shown& s) { return s.width == 1024 && s.height == 768; }));
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(9, 723) == kButtonEdge; }));
  EXPECT_EQ(shown().modeBar.x, 5);
  EXPECT_EQ(shown().modeBar.y, 719);
  EXPECT_EQ(shown().redraws, before + 1);

  search("shelf");
  ASSERT_TRUE(until([](const Shown& s) { return s.pivotUrl == "/shelf/day1199.txt"; }));
  ASSERT_TRUE(input_.ok());
  clickOn(shown().modeButtons[kSkinThumbnail]);
  EXPECT_TRUE(until([](const Shown& s) { return s.mode == kSkinThumbnail && s.streamCount == kDocuments; }));
  EXPECT_EQ(readUserAttribute(CMainFrame::kModePath, "mode", "none"), "thumbnail");
  clickOn(shown().modeButtons[kSkinTabular]);
  EXPECT_TRUE(until([](const Shown& s) { return s.mode == kSkinTabular && s.streamCount == kDocuments; }));
  EXPECT_EQ(readUserAttribute(CMainFrame::kModePath, "mode", "none"), "tabular");
}

// A result larger than one batch of rows: the stack shows its newest
// document and the status bar the whole count. A request whose catalog
// lacks its names is refused at once, though the query was started: the
// stream ends in an error and the stack stays empty.
TEST_F(CatalogViewTest, ALargeResultShowsItsNewestCardAndARefusedRequestNone) {
  struct Case {
    const char* name;
    std::string catalog;
    std::string status, message;
    std::string pivot;
  };
  const Case cases[] = {
      {"whole request", "display-name='The pile' description='Pile'", "Complete", "", "/pile/item2499.txt"},
      {"catalog without names", "", "Search Error", "Search Execution Failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search("pile", c.catalog);
    ASSERT_TRUE(until([&](const Shown& s) { return s.streamStatus == c.status; }));
    const Shown done = shown();
    EXPECT_EQ(done.streamMessage, c.message);
    EXPECT_EQ(done.pivotUrl, c.pivot);
    if (!c.pivot.empty()) {
      EXPECT_EQ(done.streamCount, kPile);
      EXPECT_TRUE(until([](const Shown& s) {
        return std::find(s.statusTexts.begin(), s.statusTexts.end(), std::to_string(kPile)) != s.statusTexts.end();
      }));
    }
  }
}

}  // namespace
