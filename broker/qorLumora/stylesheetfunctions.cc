// The extension functions of the broker's stylesheets (prefix "qor").
#include "broker/qorLumora/stylesheetfunctions.h"

#include "platform/xml/msxml.h"

namespace qorlumora {

std::string restoreEmailAddress(const std::string& value) {
  const size_t mark = value.find(";;");
  // Later marks stay: "a;;b;;c" gives "b;;c", and "a;;" gives an empty text. Without a mark the
  // value comes back whole.
  return mark == std::string::npos ? value : value.substr(mark + 2);
}

void registerStylesheetFunctions() {
  qorquery::registerRequestFunctions();
  MSXML2::registerXsltExtensionFunction(
      kStylesheetNamespace, "restoreEmailAddress",
      [](const std::vector<MSXML2::XsltArgument>& args) {
        // A call without arguments works on an empty text; arguments after the first are ignored.
        return _variant_t(restoreEmailAddress(args.empty() ? std::string() : args[0].string));
      });
}

}  // namespace qorlumora
