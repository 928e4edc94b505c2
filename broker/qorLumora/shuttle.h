// The shuttle request: what the SOAP and Jabber chefs send to their
// server. It is the order's request, marked with the chef's server entry
// ("selected", with the server list's user and the Base64 of its password
// when the request gives none), with the contents of documents to add or
// update embedded as Base64 segments of 64 bytes each, turned into a
// `shuttle-request` by "REQUEST.XSL"; every command carries the chef's
// command protocol.
//
// Uploads: a `content` element names a local file. Only a regular file
// inside a configured catalog scope (not excluded) or inside the system's
// own folders is sent, and only when it can be read whole; otherwise the
// build fails with a _com_error naming the file, so nothing else of the
// user's disk can leave the machine and no file silently arrives empty.
// A local server whose document store works by reference gets no content:
// it opens the files itself.
#pragma once

#include "broker/qorLumora/broker.h"

#include <string>

namespace qorlumora {

// The shuttle request for the server of `serverDocument` (a `server`
// element of the list) from the order's request. E_POINTER when the
// request names no such server; _com_error for everything else.
MSXML2::IXMLDOMDocument2Ptr buildShuttleRequest(const MSXML2::IXMLDOMDocument2Ptr& serverDocument,
                                                IOrder* order,
                                                const std::string& commandProtocol);

// Appends the `data-segment` elements to every `content` of `working`
// (unless the server is local and stores documents by reference).
void embedDocumentContent(const MSXML2::IXMLDOMDocument2Ptr& serverDocument,
                          const MSXML2::IXMLDOMDocument2Ptr& working);

// Whether `path` may be uploaded: a regular file (after links are
// followed) inside an included catalog scope or the system's own folders.
bool mayUpload(const std::string& path);

// The Base64 text of `bytes` (standard alphabet, "=" padding).
std::string base64(const std::string& bytes);

// A copy of `document` with every password attribute and element blanked
// out, for debug dumps.
MSXML2::IXMLDOMDocument2Ptr withoutPasswords(const MSXML2::IXMLDOMDocumentPtr& document);

}  // namespace qorlumora
