// The channel bar's rules apart from its windows: which channel a request
// selects, when the container closes first, and where it lies.
#pragma once

#include "platform/ui/atlwin.h"
#include "viewer/panes/availablesources.h"

#include <string>

class CChannelPane;

class CChannelRules {
 public:
  // What the rules drive: the bar's container and its panes.
  class Host {
   public:
    virtual bool hasContainer() = 0;
    virtual bool isContainerVisible() = 0;
    virtual bool hidePane() = 0;
    virtual void setPane(int index) = 0;
    virtual void placeContainer(int index) = 0;
    virtual void showPane() = 0;

   protected:
    ~Host() = default;
  };

  static constexpr int kFirstCommand = 5000;
  static constexpr int kChannels = 4;

  explicit CChannelRules(Host& host) : host_(host) {}

  // A channel's command (5000 to 5003): closes the open pane first; the
  // channel that was open stays closed.
  void select(int command);
  // Only "catalogs" is acted on, and not while it is the open channel.
  void showChannel(const std::string& name);
  int current() const { return current_; }

  // Where the container lies for `pane` (none: null), in the coordinates
  // of the bar's parent: right of the bar, 230 wide, the parent's height.
  static RECT containerRect(const RECT& barClient, const RECT& parentClient, CChannelPane* pane);
  // Stores `fresh` and answers true only when one of the flags changed.
  static bool takeSources(AvailableSources& stored, const AvailableSources& fresh);

 private:
  Host& host_;
  int current_ = -1;
};
