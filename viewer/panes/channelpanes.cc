/*
 * Creates the four panes with catalogs first, matching the index 0 that CChannelRules::showChannel
 * uses for that channel.
 */
#include "viewer/panes/catalogschannel.h"
#include "viewer/panes/contactschannel.h"
#include "viewer/panes/feedschannel.h"
#include "viewer/panes/streamchannel.h"
#include "viewer/panes/viewchannel.h"

std::vector<CChannelPane*> makeChannelPanes(CChannelBar* bar) {
  return {new CCatalogsChannel(bar), new CFeedsChannel(bar), new CStreamChannel(bar), new CContactsChannel(bar)};
}
