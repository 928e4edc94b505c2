// Texts that users type (queries, stream names) compared without regard to
// case, by Unicode case folding: "Mail" equals "mail", "STRASSE" equals
// "Straße", "ΣΟΦΟΣ" equals "σοφος". Every such comparison of the system goes
// through here so that two places never disagree about one name.
#pragma once

#include <string>
#include <string_view>

namespace QOR {

// The case-folded form of a UTF-8 text; a byte that is not UTF-8 becomes
// U+FFFD first, so such texts compare alike only when they fold alike.
std::string foldCase(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// <0, 0, >0 by the folded forms' bytes (code-point order).
int compareIgnoringCase(std::string_view a, std::string_view b);

}  // namespace QOR
