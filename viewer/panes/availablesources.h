// Which kinds of source the viewer may offer, and whether the mail, PIM and
// feeds monitor services are switched on. A value record of ten flags.
#pragma once

struct AvailableSources {
  AvailableSources() = default;
  bool operator==(const AvailableSources& other) const = default;

  bool email = false;
  bool pim = false;
  bool network = false;
  bool feeds = false;
  bool archive = false;
  bool crm = false;
  bool mailServiceEnabled = false;
  bool pimServiceEnabled = false;
  bool feedsServiceEnabled = false;
  bool local = false;
};

// Fills every flag, asking the three services afresh. A service that cannot
// be created or asked counts as switched off (logged): a monitor program
// that is missing or broken must not keep the viewer's windows from opening.
void getAvailableSources(AvailableSources& out);
