// The extension functions of the request stylesheets (the query runner's
// "CIREQUEST.XSL" and the broker's variant), registered with the XML layer
// in C++ under kExtensionNamespace:
//
//   qor:formatTerm(nodes)    the string value of the first node between
//                            double quotes, every double quote in it doubled.
//   qor:expandTimeTerm(term, operator)
//                            "today", "now", "yesterday", "tomorrow" (any
//                            case, anywhere in the term) with an optional
//                            signed offset ("today-7", "now + 4") become a
//                            time stamp "YYYY/MM/DD hh:mm:ss" in UTC; any
//                            other text comes back unchanged. Day words give
//                            the UTC instant at which the local day (today
//                            plus the offset in days) begins, or its last
//                            second with the operators "<=" and ">"; "now"
//                            gives the current minute plus the offset in
//                            hours, at second 00, or 59 with "<=" and ">".
//
// Single quotes are left alone: the stylesheets double them inside every
// single-quoted literal.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace qorquery {

inline constexpr const char kExtensionNamespace[] = "http://xml.brevimark.com/lumora/xslt";

// Registers formatTerm and expandTimeTerm for every later transform of the
// process (idempotent).
void registerRequestFunctions();

// The clock expandTimeTerm reads; an empty function restores the system
// clock. For tests.
void setClock(std::function<std::time_t()> clock);

std::string formatTerm(const std::string& term);
std::string expandTimeTerm(const std::string& term, const std::string& op, std::time_t now);

}  // namespace qorquery
