// The remote HTML of a feed item made fit for the feeds display: script
// elements, frames, objects, embedded applets and forms are taken out with
// their content, event-handler attributes ("on...") and attributes whose
// value is a javascript: address are dropped; the rest is kept as parsed.
#pragma once

#include <string>

// `html` is a fragment (the body of an item's description), UTF-8; so is
// the result.
std::string cleanItemHtml(const std::string& html);

// Whether a link may be written as one: http, https and mailto addresses.
bool isWritableLink(const std::string& address);
