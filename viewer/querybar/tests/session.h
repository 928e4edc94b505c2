// What the query-bar tests share: their session (testing/querybarsession.h)
// as a GoogleTest environment (session_helper.cc), and requests.
#pragma once

#include "platform/xml/msxml.h"
#include "viewer/querybar/testing/querybarsession.h"

#include <string>

namespace querybartest {

// A search request of the default stream's fields over the local catalog
// for the words of `query` (one term each).
MSXML2::IXMLDOMDocument2Ptr makeRequest(const std::string& query);

// The user's e-mail and feeds folders as the settings server gives them.
std::string userEmailFolder();
std::string userFeedsFolder();

}  // namespace querybartest
