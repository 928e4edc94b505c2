// The request-to-SQL road: the query stylesheet "CIREQUEST.XSL" and the two
// extension functions it calls.
//
// Stands in for the script block of the Windows stylesheet: the functions
// are registered with the XML layer in C++ under kExtensionNamespace.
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
// The stylesheet writes every value it puts between single quotes with its
// single quotes doubled (terms, phrases, comparison and LIKE values).
#pragma once

#include "platform/xml/msxml.h"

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

// The query stylesheet's text as built (for tests and the benchmark, which
// do not load the library's resources).
std::string stylesheetText();

// A DOM document holding the stylesheet, with "SelectionNamespaces" binding
// xsl to the XSLT namespace. Throws _com_error when the text does not load.
MSXML2::IXMLDOMDocument2Ptr loadStylesheet(const std::string& text);

}  // namespace qorquery
