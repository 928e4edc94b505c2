// What the broker's stylesheets call, bound to the prefix "qor" of
// kStylesheetNamespace: formatTerm and expandTimeTerm of the request
// stylesheets (query/termfunctions.h) and restoreEmailAddress.
#pragma once

#include "query/termfunctions.h"

#include <string>

namespace qorlumora {

inline constexpr const char* kStylesheetNamespace = qorquery::kExtensionNamespace;

// Everything up to and including the first ";;" removed.
std::string restoreEmailAddress(const std::string& value);

void registerStylesheetFunctions();

}  // namespace qorlumora
