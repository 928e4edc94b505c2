// The channel bar in a client window of a real frame, unskinned, with its
// four real panes over the real search model.
#include "panestest.h"

#include "skin/kivel.h"
#include "viewer/panes/catalogschannel.h"
#include "viewer/panes/genericpane.h"
#include "viewer/panes/viewchannel.h"
#include "viewer/panes/viewclientwindow.h"

#include <set>
#include <vector>

namespace {

using namespace panestest;
using namespace MSXML2;

class ChannelBarTest : public PanesTest {
 protected:
  virtual Kivels::CKivel* skin() { return nullptr; }
  void SetUp() override {
    PanesTest::SetUp();
    client_ = new CViewClientWindow;
    ASSERT_TRUE(client_->create(frame_.m_hWnd));
    bar_ = new CViewChannel(skin(), {}, [this](AvailableSources& out) {
      ++reads_;
      out = sources_;
    });
    sources_.feeds = sources_.crm = sources_.pim = true;
    ASSERT_TRUE(bar_->create(client_->m_hWnd));
    client_->addPane(bar_);
    RECT r;
    frame_.GetClientRect(&r);
    client_->SetWindowPos(nullptr, 0, 0, r.right, r.bottom, SWP_NOZORDER);
    frame_.ShowWindow(SW_SHOW);
    ASSERT_TRUE(uitest::pumpUntil([&] { return IsWindowVisible(bar_->m_hWnd); }, 20));
  }

  CGenericPane* container() { return bar_->getContainer(); }
  bool open() { return container() && container()->IsWindowVisible(); }
  RECT containerRect() {
    RECT r{};
    container()->GetWindowRect(&r);
    POINT p{r.left, r.top};
    client_->ScreenToClient(&p);
    return RECT{p.x, p.y, p.x + r.right - r.left, p.y + r.bottom - r.top};
  }
  // Presses the tab through the strip's own message.
  void pressTab(int index) {
    CChannelTabs& tabs = bar_->getTabs();
    tabs.layoutTabs();
    const RECT r = tabs.tabs()[size_t(index)].rect;
    tabs.SendMessage(WM_LBUTTONDOWN, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  }
  bool settle(bool wantOpen) { return uitest::pumpUntil([&] { return open() == wantOpen; }, 20); }

  CViewClientWindow* client_ = nullptr;
  CViewChannel* bar_ = nullptr;
  AvailableSources sources_;
  int reads_ = 0;
};

TEST_F(ChannelBarTest, ChoosingClosingReopeningAndSwitchingChannels) {
  ASSERT_EQ(bar_->getPanes().size(), 4u);
  RECT barRect;
  bar_->GetWindowRect(&barRect);
  EXPECT_EQ(barRect.right - barRect.left, 27);

  pressTab(0);
  ASSERT_TRUE(settle(true));
  EXPECT_EQ(bar_->getCurrentChannel(), 0);
  EXPECT_EQ(container()->GetWindowText(), "Catalogs");
  RECT r = containerRect();
  EXPECT_EQ(r.left, 27);
  EXPECT_EQ(r.right - r.left, 230);
  EXPECT_LE(r.bottom, 205);
  auto* catalogs = dynamic_cast<CCatalogsChannel*>(bar_->getPanes()[0]);
  ASSERT_NE(catalogs, nullptr);
  EXPECT_EQ(CListViewCtrl(catalogs->getList()).GetItemCount(), int(model_->getCatalogs().size()));
  EXPECT_TRUE(IsWindowVisible(catalogs->m_hWnd));

  pressTab(0);  // the open channel closes
  ASSERT_TRUE(settle(false));
  pressTab(0);  // and opens again with the same pane
  ASSERT_TRUE(settle(true));
  EXPECT_EQ(container()->getPane(), bar_->getPanes()[0]);

  // Streams while catalogs is open: out and in again with the streams pane.
  bar_->SendMessage(WM_COMMAND, MAKEWPARAM(5002, 0), 0);
  ASSERT_TRUE(settle(true));
  EXPECT_EQ(bar_->getCurrentChannel(), 2);
  EXPECT_EQ(container()->GetWindowText(), "Streams");
  EXPECT_FALSE(IsWindowVisible(catalogs->m_hWnd));
  EXPECT_GT(containerRect().bottom, 205);

  bar_->showChannel("streams");
  EXPECT_EQ(bar_->getCurrentChannel(), 2);
  bar_->showChannel("catalogs");
  ASSERT_TRUE(settle(true));
  EXPECT_EQ(bar_->getCurrentChannel(), 0);
  bar_->showChannel("catalogs");  // already open: nothing
  EXPECT_TRUE(open());
  EXPECT_EQ(bar_->getCurrentChannel(), 0);

  // Contacts: at least to x 280.
  bar_->SendMessage(WM_COMMAND, MAKEWPARAM(5003, 0), 0);
  ASSERT_TRUE(settle(true));
  EXPECT_GE(containerRect().right, 280);

  // 2025 from the visual view, through the client window, closes it.
  client_->PostMessage(WM_USER + 1001, 0, 0);
  ASSERT_TRUE(settle(false));
  EXPECT_EQ(bar_->getCurrentChannel(), 3);
}

TEST_F(ChannelBarTest, WithoutACatalogTheCatalogsPaneStaysOpen) {
  bar_->SendMessage(WM_COMMAND, MAKEWPARAM(5000, 0), 0);
  ASSERT_TRUE(settle(true));
  auto* catalogs = dynamic_cast<CCatalogsChannel*>(bar_->getPanes()[0]);
  CListViewCtrl list(catalogs->getList());
  ASSERT_GT(list.GetItemCount(), 0);
  for (int i = 0; i < list.GetItemCount(); ++i) list.SetCheckState(i, FALSE);
  EXPECT_FALSE(IsWindowEnabled(catalogs->getSearchButton()));
  const int before = searches_.evaluations;
  bar_->SendMessage(WM_COMMAND, MAKEWPARAM(5002, 0), 0);
  EXPECT_TRUE(open());
  EXPECT_EQ(bar_->getCurrentChannel(), 0);
  EXPECT_GT(searches_.evaluations, before);  // the model reported the missing catalog
  container()->SendMessage(WM_USER + 1001, 0, 0);  // a press in the view
  EXPECT_TRUE(open());
  container()->SendMessage(WM_CLOSE, 0, 0);  // the caption's close button
  EXPECT_TRUE(open());

  // Select All checks them again and writes them; then Search closes the
  // pane and runs a search without re-reading the marks.
  catalogs->SendMessage(WM_COMMAND, MAKEWPARAM(CCatalogsChannel::kSelectAll, 0), 0);
  for (int i = 0; i < list.GetItemCount(); ++i) EXPECT_TRUE(model_->isCatalogEnabled(list.GetItemText(i, 0)));
  const int runs = searches_.runs;
  catalogs->SendMessage(WM_COMMAND, MAKEWPARAM(CCatalogsChannel::kSearch, 0), 0);
  EXPECT_EQ(searches_.runs, runs + 1);
  ASSERT_TRUE(settle(false));

  // A search started elsewhere re-reads the marks.
  model_->setCatalogEnabled(list.GetItemText(0, 0), false);
  model_->setMode(0);
  model_->setQuery("", false);
  model_->search();
  EXPECT_FALSE(list.GetCheckState(0));

  // Settings names the catalogs page.
  catalogs->SendMessage(WM_COMMAND, MAKEWPARAM(CCatalogsChannel::kSettings, 0), 0);
  ASSERT_EQ(bar_->lastSettingsCommand().size(), 2u);
  EXPECT_EQ(std::filesystem::path(bar_->lastSettingsCommand()[0]).filename(), "qorLmrAdmin");
  EXPECT_EQ(bar_->lastSettingsCommand()[1], "/admin:Catalogs");
}

TEST_F(ChannelBarTest, TabsDisabledTabsAndTheSources) {
  CChannelTabs& tabs = bar_->getTabs();
  tabs.layoutTabs();
  const RECT rss = tabs.tabs()[1].rect, streams = tabs.tabs()[2].rect;
  EXPECT_GT(rss.bottom - rss.top, 16);

  // The sources are applied again only when a flag changed.
  const int reads = reads_;
  bar_->refreshAvailableSources();
  EXPECT_EQ(reads_, reads + 1);
  EXPECT_TRUE(tabs.tabs()[1].enabled);
  sources_.feeds = false;
  bar_->refreshAvailableSources();
  EXPECT_FALSE(tabs.tabs()[1].enabled);
  EXPECT_FALSE(bar_->getAvailableSources().feeds);

  tabs.layoutTabs();
  EXPECT_EQ(tabs.tabs()[1].rect.bottom - tabs.tabs()[1].rect.top, 0);
  EXPECT_EQ(tabs.tabs()[2].rect.top, rss.top);  // the tabs below move up
  EXPECT_LT(tabs.tabs()[2].rect.top, streams.top);
  // The disabled tab is never hit: a press where it was selects the
  // streams tab that lies there now.
  const POINT where{(rss.left + rss.right) / 2, (rss.top + rss.bottom) / 2};
  for (int y = 0; y < 800; ++y) EXPECT_NE(tabs.hitTest(POINT{where.x, y}), 1);
  EXPECT_EQ(tabs.hitTest(where), 2);
  tabs.SendMessage(WM_LBUTTONDOWN, 0, MAKELPARAM(where.x, where.y));
  ASSERT_TRUE(settle(true));
  EXPECT_EQ(bar_->getCurrentChannel(), 2);

  // Hover: the hot tab repaints in the hot fill.
  const RECT first = tabs.tabs()[0].rect;
  tabs.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(first.left + 2, first.top + 2));
  EXPECT_EQ(tabs.hotTab(), 0);
  tabs.SendMessage(WM_MOUSELEAVE, 0, 0);
  EXPECT_EQ(tabs.hotTab(), -1);
}

// A bitmap file's pixels (COLORREF) by column and row.
struct FilePixels {
  explicit FilePixels(const std::string& file) {
    auto bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, file.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (!bitmap) return;
    BITMAP info{};
    GetObjectW(bitmap, sizeof info, &info);
    width = info.bmWidth;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    for (int y = 0; y < info.bmHeight; ++y)
      for (int x = 0; x < info.bmWidth; ++x) pixels.push_back(GetPixel(dc, x, y));
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  COLORREF at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  int width = 0;
  std::vector<COLORREF> pixels;
};

// How many pixels of a 16 x 16 image of `file` at `cellX` differ from the
// window's own surface at (x, y): its key colour must not show, every
// other pixel must.
int differingPixels(HWND window, int x, int y, const FilePixels& file, int cellX) {
  HDC dc = GetDC(window);
  int differing = 0;
  for (int dy = 0; dy < 16; ++dy)
    for (int dx = 0; dx < 16; ++dx) {
      const COLORREF want = file.at(cellX + dx, dy), shown = GetPixel(dc, x + dx, y + dy);
      differing += want == RGB(255, 0, 255) ? shown == want : shown != want;
    }
  ReleaseDC(window, dc);
  return differing;
}

TEST_F(ChannelBarTest, TheTabsShowTheirPicturesAndTheCatalogsListItsCheckBoxes) {
  const FilePixels tabPictures(viewerBitmapFolder() + "/344.bmp");
  const FilePixels checkBoxes(viewerBitmapFolder() + "/297.bmp");
  ASSERT_EQ(tabPictures.width, 64);
  ASSERT_EQ(checkBoxes.width, 32);

  // Each tab's picture, centred at the top of the tab.
  CChannelTabs& tabs = bar_->getTabs();
  tabs.layoutTabs();
  for (int i = 0; i < 4; ++i) {
    const RECT r = tabs.tabs()[size_t(i)].rect;
    const int x = r.left + (r.right - r.left - 16) / 2, y = r.top + 3;
    EXPECT_TRUE(uitest::pumpUntil(
        [&] {
          ::InvalidateRect(tabs.m_hWnd, nullptr, TRUE);
          ::UpdateWindow(tabs.m_hWnd);
          return differingPixels(tabs.m_hWnd, x, y, tabPictures, 16 * i) == 0;
        },
        20))
        << "tab " << i << ": " << differingPixels(tabs.m_hWnd, x, y, tabPictures, 16 * i) << " pixels differ";
  }

  // A catalog row's state 1 (unchecked) or 2 (checked) shows the first or
  // the second picture of the lists' bitmap.
  pressTab(0);
  ASSERT_TRUE(settle(true));
  auto* catalogs = dynamic_cast<CCatalogsChannel*>(bar_->getPanes()[0]);
  ASSERT_NE(catalogs, nullptr);
  HWND list = catalogs->getList();
  HIMAGELIST states = HIMAGELIST(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_STATE, 0));
  ASSERT_NE(states, nullptr);
  EXPECT_EQ(ImageList_GetImageCount(states), 2);
  const int rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  ASSERT_GT(rows, 0);
  std::set<int> seen;
  for (int row = 0; row < rows; ++row) {
    const int index = int(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_STATEIMAGEMASK) >> 12);
    ASSERT_TRUE(index == 1 || index == 2) << index;
    seen.insert(index);
    RECT box{};
    box.left = LVIR_ICON;
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), LPARAM(&box)));
    EXPECT_TRUE(uitest::pumpUntil(
        [&] {
          ::InvalidateRect(list, nullptr, TRUE);
          ::UpdateWindow(list);
          return differingPixels(list, box.left, box.top, checkBoxes, 16 * (index - 1)) == 0;
        },
        20))
        << "row " << row << " state " << index << ": "
        << differingPixels(list, box.left, box.top, checkBoxes, 16 * (index - 1)) << " pixels differ";
  }
  EXPECT_TRUE(seen.count(2)) << "no checked catalog to look at";
}

// With the shipped skin the skin's "channels" window draws the bar: the
// tab strip's request is ignored, the channel buttons' commands select.
class SkinnedChannelBarTest : public ChannelBarTest {
 protected:
  Kivels::CKivel* skin() override {
    if (!skin_.isLoaded()) skin_.load("default");
    return &skin_;
  }
  Kivels::CKivel skin_{std::string(LUMORA_BUILD_DIR) + "/skin/skins"};
};

TEST_F(SkinnedChannelBarTest, TheSkinsButtonsSelectAndTheStripsRequestIsIgnored) {
  ASSERT_TRUE(skin_.isLoaded());
  ASSERT_TRUE(bar_->isSkinned());
  EXPECT_FALSE(bar_->getTabs().m_hWnd);
  bar_->SendMessage(CChannelTabs::kSelect, 0, 5000);
  EXPECT_FALSE(open());
  EXPECT_EQ(bar_->getCurrentChannel(), -1);
  bar_->SendMessage(WM_COMMAND, MAKEWPARAM(5002, 0), 0);
  ASSERT_TRUE(settle(true));
  EXPECT_EQ(bar_->getCurrentChannel(), 2);
  // The contacts button follows the sources.
  Kivels::CKivelElement* contacts = bar_->getWindowSkin()->findElement("contacts");
  ASSERT_NE(contacts, nullptr);
  EXPECT_TRUE(contacts->isEnabled());
  sources_.crm = false;
  bar_->refreshAvailableSources();
  EXPECT_FALSE(contacts->isEnabled());
}

}  // namespace
