// The request-to-SQL road: the query stylesheet "CIREQUEST.XSL". The two
// extension functions it calls (query/termfunctions.h) stand in for the
// script block of the Windows stylesheet.
//
// The stylesheet writes every value it puts between single quotes with its
// single quotes doubled (terms, phrases, comparison and LIKE values).
#pragma once

#include "platform/xml/msxml.h"
#include "query/termfunctions.h"

#include <string>

namespace qorquery {

// The query stylesheet's text as built (for tests and the benchmark, which
// do not load the library's resources).
std::string stylesheetText();

// A DOM document holding the stylesheet, with "SelectionNamespaces" binding
// xsl to the XSLT namespace. Throws _com_error when the text does not load.
MSXML2::IXMLDOMDocument2Ptr loadStylesheet(const std::string& text);

}  // namespace qorquery
