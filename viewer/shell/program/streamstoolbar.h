// The frame's toolbar of saved streams: Open, Save and Manage (commands the
// frame handles), a separator, then one button per stream of the saved
// streams' toolbar list. A click on a stream button opens that stream; its
// tooltip is the stream's description. It rebuilds itself when the saved
// streams say that their toolbar list changed.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "viewer/search/events.h"

#include <string>

class CSearchModel;
class CSubstreamsModel;

class CStreamsToolBar : public CSearchEventReceiver, public CSubstreamsEventReceiver, public CWindowImpl<CStreamsToolBar> {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraStreamsToolBar")
  static constexpr int kFirstStreamCommand = 5254;
  static constexpr int kOpen = 276, kSave = 277, kManage = 279;

  CStreamsToolBar();

  HWND create(HWND parent);
  void setSearchModel(CSearchModel* model) { searchModel_ = model; }
  void setSubstreams(CSubstreamsModel* model);
  bool isStreamCommand(int command) const { return command >= firstStreamCommand_ && command <= lastStreamCommand_; }
  std::string getToolTipText(int command);
  int getFirstStreamCommand() const { return firstStreamCommand_; }
  int getLastStreamCommand() const { return lastStreamCommand_; }

  void onToolbarChanged() override;

  BEGIN_MSG_MAP(CStreamsToolBar)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_COMMAND, OnCommand)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);
  void deleteButtons();
  void build();
  std::string buttonText(int command) const;

  CSearchModel* searchModel_ = nullptr;
  CSubstreamsModel* substreams_ = nullptr;
  HWND parent_ = nullptr;
  int firstStreamCommand_ = 0, lastStreamCommand_ = 0;
  HIMAGELIST normal_ = nullptr, disabled_ = nullptr;
};
