// The extension functions of the broker's stylesheets (prefix "qor").
#include "broker/qorLumora/stylesheetfunctions.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>

namespace qorlumora {

namespace {

std::string firstString(const std::vector<MSXML2::XsltArgument>& args, size_t i) {
  return i < args.size() ? args[i].string : std::string();
}

}  // namespace

std::string formatTerm(const std::string& term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string expandTimeTerm(const std::string& term, const std::string& op, time_t now) {
  static const std::regex word("(today|now|yesterday|tomorrow)(\\s*[-+]\\s*\\d+)?",
                               std::regex::icase);
  std::smatch match;
  if (!std::regex_search(term, match, word)) return term;
  std::string name = match[1].str();
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  long offset = 0;
  if (match[2].matched) {
    std::string number;
    for (char c : match[2].str())
      if (!std::isspace(static_cast<unsigned char>(c))) number += c;
    offset = std::strtol(number.c_str(), nullptr, 10);
  }
  const bool hours = name == "now";
  if (name == "yesterday") offset -= 1;
  if (name == "tomorrow") offset += 1;
  const time_t when = now + time_t(offset) * (hours ? 3600 : 86400);
  std::tm local{};
  localtime_r(&when, &local);
  const bool endOfSpan = op == "<=" || op == ">";
  char text[40];
  if (hours)
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  endOfSpan ? "59" : "00");
  else
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %s", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, endOfSpan ? "23:59:59" : "00:00:00");
  return text;
}

std::string restoreEmailAddress(const std::string& value) {
  const size_t mark = value.find(";;");
  return mark == std::string::npos ? value : value.substr(mark + 2);
}

void registerStylesheetFunctions() {
  MSXML2::registerXsltExtensionFunction(
      kStylesheetNamespace, "formatTerm",
      [](const std::vector<MSXML2::XsltArgument>& args) {
        return _variant_t(formatTerm(firstString(args, 0)));
      });
  MSXML2::registerXsltExtensionFunction(
      kStylesheetNamespace, "expandTimeTerm",
      [](const std::vector<MSXML2::XsltArgument>& args) {
        return _variant_t(expandTimeTerm(firstString(args, 0), firstString(args, 1), time(nullptr)));
      });
  MSXML2::registerXsltExtensionFunction(
      kStylesheetNamespace, "restoreEmailAddress",
      [](const std::vector<MSXML2::XsltArgument>& args) {
        return _variant_t(restoreEmailAddress(firstString(args, 0)));
      });
}

}  // namespace qorlumora
