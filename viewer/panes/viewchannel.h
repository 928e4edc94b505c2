// The channel bar: the 27-pixel strip at the left of the client window from
// which the catalogs, RSS feeds, saved streams and contacts panes slide out
// in a container lying over the result view. Without a skin a tab strip
// fills it; with one the skin's "channels" window draws it.
#pragma once

#include "platform/ui/atlwin.h"
#include "skin/kivelwindow.h"
#include "viewer/panes/availablesources.h"
#include "viewer/panes/channelpane.h"
#include "viewer/panes/channelrules.h"
#include "viewer/panes/channeltabs.h"
#include "viewer/panes/viewclientwindow.h"

#include <functional>
#include <string>
#include <vector>

class CGenericPane;

class CViewChannel : public CWindowImpl<CViewChannel>,
                     public Kivels::CKivelWindow<CViewChannel>,
                     public CViewClientPane,
                     public CChannelBar,
                     private CChannelRules::Host {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraViewerChannel")
  static constexpr UINT kClosePanes = WM_USER + 1001;  // 2025
  static constexpr int kWidth = 27;

  // Makes the four panes in channel order, each given the bar.
  using PaneFactory = std::function<std::vector<CChannelPane*>(CChannelBar*)>;
  using SourcesReader = std::function<void(AvailableSources&)>;

  // `skin` null: no skin in use. The factory and the reader default to the
  // real panes and to asking the monitor services.
  explicit CViewChannel(Kivels::CKivel* skin, PaneFactory factory = {}, SourcesReader sources = {});

  HWND create(HWND parent);

  // CViewClientPane
  RECT layout(const RECT& available) override;
  HWND getPaneWindow() override { return m_hWnd; }

  // CChannelBar
  void showPane() override;
  bool hidePane() override;
  void openSettings(std::string page) override;

  void showChannel(const std::string& name) { rules_.showChannel(name); }
  void refreshAvailableSources();

  // What the frame and the tests look at.
  int getCurrentChannel() const { return rules_.current(); }
  CGenericPane* getContainer() const { return container_; }
  const std::vector<CChannelPane*>& getPanes() const { return panes_; }
  CChannelTabs& getTabs() { return tabs_; }
  const AvailableSources& getAvailableSources() const { return sources_; }
  bool isSkinned() const { return getWindowSkin() != nullptr; }
  // The program that openSettings last started ("" before), and its argv.
  const std::vector<std::string>& lastSettingsCommand() const { return lastSettings_; }

  void afterPaint(HWND, HDC) override;
  void OnFinalMessage(HWND) override;

  BEGIN_MSG_MAP(CViewChannel)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CViewChannel>)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(CChannelTabs::kSelect, OnTabSelect)
  MESSAGE_HANDLER(kClosePanes, OnClosePanes)
  MESSAGE_HANDLER(WM_COMMAND, OnCommand)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTabSelect(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClosePanes(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);

  void enableChannel(const std::string& name, bool enabled);
  void readSources(AvailableSources& out);

  // CChannelRules::Host
  bool hasContainer() override;
  bool isContainerVisible() override;
  void setPane(int index) override;
  void placeContainer(int index) override;

  Kivels::CKivel* skin_;
  PaneFactory factory_;
  SourcesReader sourcesReader_;
  AvailableSources sources_;
  HWND parent_ = nullptr;
  CGenericPane* container_ = nullptr;
  std::vector<CChannelPane*> panes_;
  std::vector<HWND> paneWindows_;  // null for a pane without a window
  CChannelRules rules_{*this};
  CChannelTabs tabs_;
  std::vector<std::string> lastSettings_;
};

// The four real panes in channel order.
std::vector<CChannelPane*> makeChannelPanes(CChannelBar* bar);
