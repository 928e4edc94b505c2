// What the settings sheet and the setup wizard share beside the page base:
// the two texts of their error boxes, the registered extra-page handlers
// and the customizers that may answer a question before the program acts.
#pragma once

#include "platform/win/types.h"
#include "platform/xml/msxml.h"

#include <string>
#include <vector>

// "COM error = " and the system's text for the code, then, when the error
// carries them, "\nSource = " with its source and "\nDescription = " with
// its description.
std::string formatComError(const _com_error& error);

// "<file>, line <line>:\n"; without the line when it is negative; empty
// without a file.
std::string formatSourceLocation(const std::string& file, int line);

// The default values of the subkeys of the product's key
// "<name>\PropertySheetHandlers", in enumeration order; a subkey without
// a default value is passed over, a missing key gives none.
std::vector<std::string> getPropertySheetHandlers(const std::string& name);

// The class a handler text names: a CLSID when it starts with "{", else
// a ProgID. Throws _com_error when it names none.
CLSID handlerClassId(const std::string& text);

// Asks every customizer registered under the product's
// "customize\<questionId>" (enumeration order) through ICustomizer::ask;
// each sees the answers of those before it on `question`'s root. A
// customizer that cannot be made, or lacks the interface, ends the walk
// with its COM error; what `ask` returns is not looked at.
void askCustomizers(const std::string& questionId, long code,
                    const MSXML2::IXMLDOMDocumentPtr& question);
