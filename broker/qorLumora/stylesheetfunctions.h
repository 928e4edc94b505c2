// What the broker's stylesheets call: formatTerm, expandTimeTerm and
// restoreEmailAddress, bound to the prefix "qor" of kStylesheetNamespace.
#pragma once

#include "platform/xml/msxml.h"

#include <ctime>
#include <string>

namespace qorlumora {

inline constexpr const char kStylesheetNamespace[] = "http://xml.brevimark.com/lumora/xslt";

// The term between double quotes, its double quotes doubled.
std::string formatTerm(const std::string& term);
// A relative time word ("today-7", "now + 4", "yesterday", "tomorrow")
// anywhere in the term as a local time stamp "yyyy/mm/dd hh:mm:ss" from
// `now`; other terms unchanged.
std::string expandTimeTerm(const std::string& term, const std::string& op, time_t now);
// Everything up to and including the first ";;" removed.
std::string restoreEmailAddress(const std::string& value);

void registerStylesheetFunctions();

}  // namespace qorlumora
