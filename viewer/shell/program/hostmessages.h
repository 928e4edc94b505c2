// What a window of this process needs to ask the main frame for a contact
// search, and how the frame reads the result view's selection.
#pragma once

#include "platform/ui/window.h"
#include "platform/xml/msxml.h"

#include <string>

// 10104: wParam owns a copy of the PIM item's XML (a `std::string` made
// with new), which the frame's handler deletes; lParam is the e-mail-only
// flag. Only this process can send it: other programs' posts of it are
// dropped before they reach a window.
inline constexpr UINT kContactSearchMessage = 10104;

// Posts 10104 to `window` (the frame, or the client window that passes it
// on) with a copy of `pimItemXml`; false, the copy freed, when the post fails.
bool postContactSearch(HWND window, const std::string& pimItemXml, bool emailOnly);

// The selection as a "targets" document: the text itself when it is XML,
// else one "target" whose text node holds it (so "&" and "<" in a path
// stay a path). Null when even that cannot be made.
MSXML2::IXMLDOMDocument2Ptr loadTargetsDocument(const std::string& text);
