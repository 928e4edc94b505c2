// The request stylesheets' extension functions, shared by the query runner
// and the broker.
#include "query/termfunctions.h"

#include "platform/xml/msxml.h"

#include <cctype>
#include <mutex>
#include <string>

namespace qorquery {

namespace {

std::mutex g_clockLock;
std::function<std::time_t()> g_clock;

std::time_t currentTime() {
  std::lock_guard lock(g_clockLock);
  return g_clock ? g_clock() : std::time(nullptr);
}

std::string twoDigits(int n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

std::string utcStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::to_string(tm.tm_year + 1900) + "/" + twoDigits(tm.tm_mon + 1) + "/" +
         twoDigits(tm.tm_mday) + " " + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" +
         twoDigits(tm.tm_sec);
}

}  // namespace

void setClock(std::function<std::time_t()> clock) {
  std::lock_guard lock(g_clockLock);
  g_clock = std::move(clock);
}

std::string formatTerm(const std::string& term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first time word of the text (any case) and the signed offset written
// after it ("-7", "+ 4"; spaces allowed), as text without spaces. Scanned by
// hand: a term may be long, and nothing here may recurse on its length.
bool findTimeWord(const std::string& text, std::string* word, std::string* offset) {
  static const char* const kWords[] = {"today", "now", "yesterday", "tomorrow"};
  for (size_t at = 0; at < text.size(); ++at) {
    for (const char* w : kWords) {
      const size_t n = std::char_traits<char>::length(w);
      if (at + n > text.size()) continue;
      bool same = true;
      for (size_t k = 0; k < n && same; ++k)
        same = std::tolower(static_cast<unsigned char>(text[at + k])) == w[k];
      if (!same) continue;
      *word = w;
      offset->clear();
      size_t p = at + n;
      while (p < text.size() && isBlank(text[p])) ++p;
      if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        std::string number(1, text[p]);
        for (++p; p < text.size() && (isBlank(text[p]) || isDigit(text[p])); ++p)
          if (isDigit(text[p])) number += text[p];
        if (number.size() > 1) *offset = number;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::string expandTimeTerm(const std::string& term, const std::string& op, std::time_t now) {
  std::string name, digits;
  if (!findTimeWord(term, &name, &digits)) return term;
  long offset = 0;
  if (!digits.empty()) {
    try {
      offset = std::stol(digits);
    } catch (const std::out_of_range&) {
      return term;  // no date lies that far away
    }
  }
  const bool upper = op == "<=" || op == ">";
  if (name == "now") {
    if (offset > 24L * 366 * 10000 || offset < -24L * 366 * 10000) return term;
    std::time_t t = now + std::time_t(offset) * 3600;
    t -= ((t % 60) + 60) % 60;
    return utcStamp(upper ? t + 59 : t);
  }
  if (name == "yesterday") offset -= 1;
  if (name == "tomorrow") offset += 1;
  if (offset > 366L * 10000 || offset < -366L * 10000) return term;
  // The local day by the calendar, so that a change of daylight-saving time
  // cannot move it; its bounds are then written as UTC instants.
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday += int(offset);
  local.tm_hour = upper ? 23 : 0;
  local.tm_min = upper ? 59 : 0;
  local.tm_sec = upper ? 59 : 0;
  local.tm_isdst = -1;
  const std::time_t bound = mktime(&local);
  if (bound == std::time_t(-1)) return term;
  return utcStamp(bound);
}

void registerRequestFunctions() {
  static std::once_flag once;
  std::call_once(once, [] {
    MSXML2::registerXsltExtensionFunction(
        kExtensionNamespace, "formatTerm", [](const std::vector<MSXML2::XsltArgument>& args) {
          return _variant_t(formatTerm(args.empty() ? std::string() : args[0].string));
        });
    MSXML2::registerXsltExtensionFunction(
        kExtensionNamespace, "expandTimeTerm",
        [](const std::vector<MSXML2::XsltArgument>& args) {
          const std::string term = args.empty() ? std::string() : args[0].string;
          const std::string op = args.size() < 2 ? std::string() : args[1].string;
          return _variant_t(expandTimeTerm(term, op, currentTime()));
        });
  });
}

}  // namespace qorquery
