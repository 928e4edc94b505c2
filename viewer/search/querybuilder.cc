#include "viewer/search/querybuilder.h"

#include <algorithm>

namespace {

std::string quoted(std::string value) {
  std::replace(value.begin(), value.end(), '"', ' ');
  return "\"" + value + "\"";
}

}  // namespace

std::string buildContactQuery(const std::string& fileAs, const std::string& firstName,
                              const std::string& lastName, const std::string& fullName,
                              const std::string& email, const std::string& companyName,
                              bool emailOnly) {
  const std::string user = email.substr(0, email.find('@'));
  std::string text = "(";
  bool written = false;
  auto term = [&](const std::string& body) {
    if (written) text += " OR ";
    text += body;
    written = true;
  };
  if (!user.empty()) term("(" + quoted(user) + ")");
  if (!emailOnly) {
    if (!firstName.empty() && !lastName.empty())
      term("(" + quoted(firstName) + " AND " + quoted(lastName) + ")");
    if (!companyName.empty()) term("(" + quoted(companyName) + ")");
  }
  term("( (title contains " + quoted(fileAs) +
       ") AND (content-type = \"application/x-lumora-contact\"))");
  return text + ")";
}

uint32_t blendColor(uint32_t from, uint32_t to, double t) {
  if (t >= 1.0) return to;
  uint32_t result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const double a = double((from >> shift) & 0xFF);
    const double b = double((to >> shift) & 0xFF);
    const auto channel = static_cast<int>(a + (b - a) * t);
    result |= uint32_t(channel & 0xFF) << shift;
  }
  return result;
}
