#include "runtime/textcase.h"

#include <glib.h>

namespace QOR {

std::string foldCase(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  gchar* folded = g_utf8_casefold(valid, -1);
  std::string out(folded);
  g_free(folded);
  g_free(valid);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return foldCase(a) == foldCase(b);
}

int compareIgnoringCase(std::string_view a, std::string_view b) {
  return foldCase(a).compare(foldCase(b));
}

}  // namespace QOR
