// The "mailto:" address of one e-mail address, for the desktop's mail
// program. Every place that writes such a link goes through here.
#pragma once

#include <string>
#include <string_view>

namespace QOR {

// Letters, digits, the unreserved marks and "@" stay; every other byte
// ("?", "&", "%", "," among them) is percent-encoded, so an address can add
// no header, body or second recipient.
std::string mailtoUrl(std::string_view address);

}  // namespace QOR
