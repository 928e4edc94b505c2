// The follow-up of the desktop's "Delete" on the stream view's selection:
// the selected documents whose files are gone leave the stream and the host
// hears of it, with its own window after the Delete key.
#include "visualview/views/streamview.h"
#include "workerwait.h"

#include "../../toolkit/tests/sdl_fixture.h"
#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/win/window.h"
#include "tools/qortools.h"
#include "visualview/host/eventloop.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/card.h"
#include "visualview/views/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// The menu object: its "Delete" removes the files it was told to.
class CDeletingMenu : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IContextMenuHelper> {
 public:
  BEGIN_COM_MAP(CDeletingMenu)
  COM_INTERFACE_ENTRY(IContextMenuHelper)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CDeletingMenu)

  std::vector<std::string> removes;
  int commands = 0;
  HRESULT result = S_OK;

  HRESULT get_targetPath(BSTR* value) override {
    *value = "";
    return S_OK;
  }
  HRESULT put_targetPath(BSTR) override { return S_OK; }
  HRESULT get_menuXML(IUnknown** value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  HRESULT put_menuXML(IUnknown*) override { return S_OK; }
  HRESULT get_hwndOwner(LONGLONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT put_hwndOwner(LONGLONG) override { return S_OK; }
  HRESULT get_hMenu(LONGLONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT show(VARIANT, VARIANT, IUnknown** item) override {
    *item = nullptr;
    return S_OK;
  }
  HRESULT doCommand(IUnknown*) override {
    ++commands;
    for (const std::string& path : removes) unlink(path.c_str());
    return result;
  }
};

std::vector<std::pair<UINT, LPARAM>> g_posted;

LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kHostMessageSelectionChanged) {
    g_posted.emplace_back(message, lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class DeleteTest : public SdlTest {
 protected:
  static void SetUpTestSuite() {
    SdlTest::SetUpTestSuite();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  static void TearDownTestSuite() {
    CoUninitialize();
    SdlTest::TearDownTestSuite();
  }
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    createSharedSurfaces();
    char pattern[] = "/tmp/delete-test-XXXXXX";
    folder = mkdtemp(pattern);
    WNDCLASSEXW wc;
    if (!GetClassInfoExW(nullptr, "DeleteTestHost", &wc)) {
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "DeleteTestHost";
      RegisterClassExW(&wc);
    }
    host = CreateWindowExW(0, "DeleteTestHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    setViewHostWindow(host);
    g_posted.clear();
    // Three files of this computer and, last, one of another server whose
    // url names a file here, the newest first.
    std::string xml = "<response><server name='My Computer' protocol='ci' status='complete'/>"
                      "<server name='Remote' protocol='soap' status='Complete'/><server merged=''>"
                      "<stream-size>4</stream-size>";
    for (int i = 0; i < 4; ++i) {
      files.push_back(folder + "/f" + std::to_string(i) + ".txt");
      std::ofstream(files.back()) << "x";
      xml += std::string("<document><meta-data><attributes><attribute><name>server</name><value>") +
             (i < 3 ? "My Computer" : "Remote") + "</value></attribute>"
             "<attribute><name>url</name><value>" + files.back() +
             "</value></attribute><attribute><name>creation-time</name><value>2020-01-0" + std::to_string(4 - i) +
             "T00:00:00</value></attribute></attributes></meta-data></document>";
    }
    xml += "</server></response>";
    MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
    ASSERT_EQ(dom->loadXML(xml), VARIANT_TRUE);
    auto* stream = CXmlResultStream::create();
    stream->setResultDocument(dom, "2100-01-01T00:00:00");
    view = std::make_unique<CStreamView>(0, 0, 100, 800, 600);
    CUserEvent changed;
    changed.code = USER_EVENT_STREAM_CHANGED;
    changed.payload = stream;
    CDirtyRegion region;
    view->onUserEvent(&changed, &region);
    stream->release();
    selection().selected = {0, 1, 2};
    ASSERT_EQ(CComObject<CDeletingMenu>::CreateInstance(&menu), S_OK);
    menu->AddRef();
  }
  void TearDown() override {
    view.reset();
    waitForPictureWorkers();
    selection().selected.clear();
    menu->Release();
    DestroyWindow(host);
    setViewHostWindow(nullptr);
    freeSharedSurfaces();
    std::system(("rm -rf '" + folder + "'").c_str());
    files.clear();
  }

  // User event 19 for the item of this label, as the host's menu (value 0)
  // or the Delete key (value 1) hands it over.
  void command(const std::string& label, int value) {
    std::string text;
    for (char c : label) text += c == '&' ? std::string("&amp;") : std::string(1, c);
    MSXML2::IXMLDOMDocument2Ptr item = MSXML2::createDOMDocument();
    ASSERT_EQ(item->loadXML("<item id='40'><label>" + text + "</label></item>"), VARIANT_TRUE);
    MSXML2::IXMLDOMNodePtr element = item->get_documentElement();
    menu->AddRef();
    element->AddRef();
    CUserEvent event;
    event.code = USER_EVENT_HOST_COMMAND;
    event.value = value;
    event.payload = static_cast<IContextMenuHelper*>(menu);
    event.value2 = reinterpret_cast<intptr_t>(static_cast<IUnknown*>(element.GetInterfacePtr()));
    CDirtyRegion region;
    view->onUserEvent(&event, &region);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  std::vector<std::string> pathsLeft() {
    std::vector<std::string> paths;
    CDocumentStream* s = view->stream();
    for (int i = 0; i < s->getCount(); ++i) {
      std::unique_ptr<CResultDocument> d(s->getDocumentAt(i));
      if (d) paths.push_back(d->getPath());
    }
    return paths;
  }

  std::string folder;
  std::vector<std::string> files;
  HWND host = nullptr;
  CComObject<CDeletingMenu>* menu = nullptr;
  std::unique_ptr<CStreamView> view;
};

TEST_F(DeleteTest, TheDeleteKeysItemRemovesTheGoneFilesAndTellsTheHostWithItsWindow) {
  menu->removes = {files[0], files[2]};
  command("&Delete", 1);
  EXPECT_EQ(menu->commands, 1);
  EXPECT_EQ(view->stream()->getCount(), 2);
  EXPECT_EQ(pathsLeft(), std::vector<std::string>({files[1], files[3]}));
  EXPECT_TRUE(selection().selected.empty());
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0].second, reinterpret_cast<LPARAM>(host));
}

TEST_F(DeleteTest, TheMenusDeleteTellsTheHostWithoutAWindow) {
  menu->removes = {files[1]};
  command("Delete", 0);
  EXPECT_EQ(pathsLeft(), std::vector<std::string>({files[0], files[2], files[3]}));
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0].second, 0);
}

TEST_F(DeleteTest, NothingGoneRemovesNothingAndOtherItemsFollowNothing) {
  command("Delete", 1);
  EXPECT_EQ(view->stream()->getCount(), 4);
  EXPECT_TRUE(g_posted.empty());
  menu->removes = {files[0]};
  command("Properties", 0);
  EXPECT_EQ(menu->commands, 2);
  EXPECT_EQ(view->stream()->getCount(), 4);
  EXPECT_TRUE(g_posted.empty());
}

// A card leaves only after a delete that happened, and only when it is
// this computer's: another server's url names no file here, whether or not
// one of that name is gone.
TEST_F(DeleteTest, OnlyADeleteThatSucceededTakesOnlyThisComputersGoneDocumentsAway) {
  const struct {
    const char* what;
    HRESULT result;
    std::vector<int> selected;
    std::vector<int> gone;
    std::vector<int> left;
  } cases[] = {
      {"failed", E_FAIL, {0, 1}, {0, 1}, {0, 1, 2, 3}},
      {"remote", S_OK, {2, 3}, {2, 3}, {0, 1, 3}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    menu->result = c.result;
    selection().selected = c.selected;
    for (int i : c.gone) menu->removes.push_back(files[size_t(i)]);
    command("Delete", 1);
    std::vector<std::string> expected;
    for (int i : c.left) expected.push_back(files[size_t(i)]);
    EXPECT_EQ(pathsLeft(), expected);
  }
}

}  // namespace
