/*
 * Turns channel commands and names into an ordered series of host calls, with current_ remembering
 * the last channel chosen, and works out the container's rectangle.
 */
#include "viewer/panes/channelrules.h"

#include "viewer/panes/channelpane.h"

void CChannelRules::select(int command) {
  const int index = command - kFirstCommand;
  if (index < 0 || index >= kChannels) return;
  if (!host_.hasContainer()) return;
  if (host_.isContainerVisible()) {
    // A pane that refuses to close leaves current_ and the display unchanged.
    if (!host_.hidePane()) return;
  } else {
    // The remembered channel is no longer showing. Without this reset, choosing it again would
    // match current_ below and open nothing.
    current_ = -1;
  }
  // The open channel was pressed again: it has just been hidden, so the press acts as a toggle.
  if (index == current_) return;
  current_ = index;
  host_.setPane(index);
  host_.placeContainer(index);
  host_.showPane();
}

void CChannelRules::showChannel(const std::string& name) {
  if (name != "catalogs") return;
  if (host_.hasContainer() && host_.isContainerVisible() && current_ == 0) return;
  select(kFirstCommand);
}

RECT CChannelRules::containerRect(const RECT& barClient, const RECT& parentClient, CChannelPane* pane) {
  if (barClient.right - barClient.left <= 0 || barClient.bottom - barClient.top <= 0) return RECT{0, 0, 0, 0};
  // A bar 24 wide gives a container from x = 24 to 254.
  RECT r{barClient.right - barClient.left, 0, 0, parentClient.bottom - parentClient.top};
  r.right = r.left + 230;
  if (pane) pane->adjustRect(r);
  return r;
}

bool CChannelRules::takeSources(AvailableSources& stored, const AvailableSources& fresh) {
  if (stored == fresh) return false;
  stored = fresh;
  return true;
}
