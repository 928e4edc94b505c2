#include "tools/dialogoptions.h"

#include <optional>
#include <string>

#include <strings.h>

namespace {

// Script's white space, as "\s" reads it in the option script's templates.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& text, size_t from, size_t to, bool trailing) {
  while (from < to && isSpace(text[from])) ++from;
  while (trailing && to > from && isSpace(text[to - 1])) --to;
  return text.substr(from, to - from);
}

bool isWord(const std::string& value) {
  for (const char* word : {"yes", "no", "1", "0", "true", "false"})
    if (strcasecmp(value.c_str(), word) == 0) return true;
  return false;
}

// The value of the first item "name: value" (name in any case, blanks
// around both) of the text split at ";"; with `words` only an item whose
// value is one of yes, no, 1, 0, true and false counts. Split by hand: an
// expression engine that recurses once per character cannot take a text
// of any length.
std::optional<std::string> findOption(const std::string& name, const std::string& options,
                                      bool words) {
  for (size_t begin = 0; begin <= options.size();) {
    size_t end = options.find(';', begin);
    if (end == std::string::npos) end = options.size();
    size_t at = begin;
    while (at < end && isSpace(options[at])) ++at;
    if (end - at >= name.size() && strncasecmp(options.c_str() + at, name.c_str(), name.size()) == 0) {
      at += name.size();
      while (at < end && isSpace(options[at])) ++at;
      if (at < end && options[at] == ':') {
        // A number keeps the blanks after it, up to the ";".
        if (!words) return trimmed(options, at + 1, end, false);
        std::string value = trimmed(options, at + 1, end, true);
        if (isWord(value)) return value;
      }
    }
    begin = end + 1;
  }
  return std::nullopt;
}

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

}  // namespace

DialogOptions evaluateDialogOptions(const VARIANT& options) {
  DialogOptions values;
  const std::optional<std::string> text = scriptText(options);
  for (const char* name : {"unadorned", "resizable", "center", "scroll"}) {
    bool on = false;
    if (text) {
      if (std::optional<std::string> word = findOption(name, *text, true)) {
        const std::string w = *word;
        on = w == "1" || strcasecmp(w.c_str(), "yes") == 0 || strcasecmp(w.c_str(), "true") == 0;
      }
    }
    values[name] = on ? -1 : 0;
  }
  if (!text) return values;
  for (const char* name : {"dialogTop", "dialogHeight", "dialogLeft", "dialogWidth"}) {
    std::optional<std::string> number = findOption(name, *text, false);
    if (!number) continue;
    VARIANT given;
    given.vt = VT_BSTR;
    given.bstrVal = *number;
    VARIANT converted;
    if (SUCCEEDED(VariantChangeType(&converted, &given, 0, VT_I4))) values[name] = converted.lVal;
  }
  return values;
}
