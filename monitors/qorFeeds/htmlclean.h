// The remote HTML of a feed item made fit for the feeds display: only
// elements and attributes of text, pictures, links, lists and tables are
// kept. What runs, loads, styles or moves the page (script, frames,
// objects, forms, style, meta, base, link) and foreign content (svg, math)
// go with their content; other elements give way to their content;
// comments go; an address that is not a web or mail address (or one
// without a scheme) is dropped.
#pragma once

#include <string>

// `html` is a fragment (the body of an item's description), UTF-8; so is
// the result.
std::string cleanItemHtml(const std::string& html);

// Whether a link may be written as one: http, https and mailto addresses.
bool isWritableLink(const std::string& address);
