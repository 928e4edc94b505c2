// The view's order requests: the search request it builds around a bare
// query text, and what it reads back from any request it runs.
#pragma once

#include "platform/xml/msxml.h"
#include "visualview/host/resultstream.h"

#include <string>

// The request text for a query text: the fixed template with the text as
// the "query" parameter (escaped as an attribute value) and, when the text
// parses, its query tree as the last child of the version-2 "order".
std::string buildSearchRequest(const std::string& queryText);

// How a request is read back: orders run through the waitress keep going
// past a bad catalog or contact filter; requests run through the query
// object fail (std::runtime_error) on a bad catalog and without a sort
// element with both attributes.
enum class RequestRun { kWaitressOrder, kQueryObject };

// Fills the stream's hit terms, catalogs and, by the run, its sort, or its
// contact filter; for waitress orders also returns one status entry per
// "/request/servers/name" ({name, "In Progress", "", -1}), else an empty
// array.
CStatusEntryArray readRequest(const MSXML2::IXMLDOMDocument2Ptr& request, CDocumentStream& stream,
                              RequestRun run);
