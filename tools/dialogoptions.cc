#include "tools/dialogoptions.h"

#include <optional>
#include <regex>

#include <strings.h>

namespace {

// The option script's two templates.
constexpr char kNumberTemplate[] = R"((^|;)\s*%\s*:\s*([^;]*)\s*(;|$))";
constexpr char kBooleanTemplate[] = R"((^|;)\s*%\s*:\s*(yes|no|1|0|true|false)\s*(;|$))";

// The value as script text; nothing when script could not read it.
std::optional<std::string> scriptText(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY: return std::string("undefined");
    case VT_NULL: return std::string("null");
    case VT_BOOL: return std::string(value.boolVal != VARIANT_FALSE ? "true" : "false");
    default: break;
  }
  VARIANT text;
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return std::nullopt;
  return std::string(text.bstrVal);
}

// The second group of the option's first item, or nothing.
std::optional<std::string> findOption(const char* pattern, const std::string& name,
                                const std::string& options) {
  std::string expression = pattern;
  for (size_t at = expression.find('%'); at != std::string::npos;
       at = expression.find('%', at + name.size()))
    expression.replace(at, 1, name);
  try {
    std::smatch match;
    const std::regex re(expression, std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(options, match, re)) return std::nullopt;
    return match[2].str();
  } catch (const std::regex_error&) {
    return std::nullopt;  // as the script's exception: no match
  }
}

}  // namespace

DialogOptions evaluateDialogOptions(const VARIANT& options) {
  DialogOptions values;
  const std::optional<std::string> text = scriptText(options);
  for (const char* name : {"unadorned", "resizable", "center", "scroll"}) {
    bool on = false;
    if (text) {
      if (std::optional<std::string> word = findOption(kBooleanTemplate, name, *text)) {
        const std::string w = *word;
        on = w == "1" || strcasecmp(w.c_str(), "yes") == 0 || strcasecmp(w.c_str(), "true") == 0;
      }
    }
    values[name] = on ? -1 : 0;
  }
  if (!text) return values;
  for (const char* name : {"dialogTop", "dialogHeight", "dialogLeft", "dialogWidth"}) {
    std::optional<std::string> number = findOption(kNumberTemplate, name, *text);
    if (!number) continue;
    VARIANT given;
    given.vt = VT_BSTR;
    given.bstrVal = *number;
    VARIANT converted;
    if (SUCCEEDED(VariantChangeType(&converted, &given, 0, VT_I4))) values[name] = converted.lVal;
  }
  return values;
}
