// What the query-bar tests share of their session (session_helper.cc): a
// private bus with the settings server, the indexing service, the broker,
// the monitors and the content index; the query runner and the tools
// library registered in-process; a configured installation with a local
// catalog, and the tray program's mutex held.
#pragma once

#include "platform/xml/msxml.h"

#include <functional>
#include <string>

namespace querybartest {

inline constexpr const char kLocalCatalog[] = "QueryBarLocal";

// Runs the calling thread's loop until `done` or `ms` passed; false on time-out.
bool pumpUntil(const std::function<bool()>& done, unsigned ms);

// A search request of the default stream's fields over the local catalog
// for the words of `query` (one term each).
MSXML2::IXMLDOMDocument2Ptr makeRequest(const std::string& query);

// The user's e-mail folder as the settings server gives it.
std::string userEmailFolder();

}  // namespace querybartest
