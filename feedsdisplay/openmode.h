// The open-mode decision of the feeds display: whether a feed item is
// handed to the browser instead of being shown.
//
// The item's own address goes to the browser only when its feed is set to
// open in full and the address is an absolute http or https address; any
// other address (a file, a program, a script, another scheme) is shown as
// the item instead, since the item file comes from the network. The
// feed's entry is found by comparing its "url" in code, never by pasting
// the item's text into a query.
#pragma once

#include <string>

namespace feedsdisplay {

// An absolute http or https address with a host, longer than 7 characters.
bool isWebAddress(const std::string& link);

// The "open-mode" of the first "feed" element of a feeds list (the XML of
// its "feeds-list" element) whose "url" equals `feedUrl`; empty when there
// is none or the list does not parse.
std::string openModeOf(const std::string& feedsListXml, const std::string& feedUrl);

// The texts of "/*/link" and "/*/feed-url" of an item file, each empty
// when it cannot be read. Throws _com_error when the XML layer fails.
struct ItemAddresses {
  std::string link;
  std::string feedUrl;
};
ItemAddresses readItemAddresses(const std::string& path);

// The address to hand to the browser for the item at `path`, or empty to
// show the item. The user settings server is asked for the feeds list;
// when it cannot be asked, the item is shown.
std::string addressToOpenInFull(const std::string& path);

}  // namespace feedsdisplay
