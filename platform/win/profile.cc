#include "platform/win/profile.h"

#include "platform/win/kernel.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kErrorWriteFault = 29;  // ERROR_WRITE_FAULT

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The section a line opens, or nothing.
bool sectionOf(const std::string& line, std::string& section) {
  if (line.empty() || line[0] != '[') return false;
  const size_t end = line.find(']');
  if (end == std::string::npos) return false;
  section = trim(line.substr(1, end - 1));
  return true;
}

// The key of a "key=value" line, or nothing.
bool keyOf(const std::string& line, std::string& key, std::string& value) {
  if (line.empty() || line[0] == ';') return false;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  return true;
}

bool readLines(const char* file, std::vector<std::string>& lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines.push_back(trim(line));
  return !in.bad();
}

}  // namespace

DWORD GetPrivateProfileStringW(const char* section, const char* key, const char* defaultValue,
                               char* out, DWORD size, const char* file) {
  std::string result = defaultValue ? defaultValue : "";
  std::vector<std::string> lines;
  if (!readLines(file, lines)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    bool inSection = false;
    for (const std::string& line : lines) {
      std::string name, value;
      if (sectionOf(line, name)) {
        inSection = sameName(name, section);
      } else if (inSection && keyOf(line, name, value) && sameName(name, key)) {
        result = value;
        break;
      }
    }
  }
  if (!out || size == 0) return 0;
  const size_t copied = std::min<size_t>(result.size(), size - 1);
  std::memcpy(out, result.data(), copied);
  out[copied] = 0;
  return DWORD(copied);
}

BOOL WritePrivateProfileStringW(const char* section, const char* key, const char* value,
                                const char* file) {
  if (!section || !key || !value || std::strpbrk(value, "\r\n") || std::strpbrk(key, "\r\n=[") ||
      std::strpbrk(section, "\r\n]")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> lines;
  readLines(file, lines);
  const std::string entry = std::string(key) + "=" + value;
  bool inSection = false, done = false;
  size_t sectionEnd = std::string::npos;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name, old;
    if (sectionOf(lines[i], name)) {
      if (inSection) break;
      inSection = sameName(name, section);
      if (inSection) sectionEnd = i + 1;
    } else if (inSection) {
      if (keyOf(lines[i], name, old) && sameName(name, key)) {
        lines[i] = entry;
        done = true;
      } else if (!lines[i].empty()) {
        sectionEnd = i + 1;
      }
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      lines.push_back(std::string("[") + section + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + long(sectionEnd), entry);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  // In place, so the file keeps its inode, owner and mode.
  std::ofstream outFile(file, std::ios::binary | std::ios::trunc);
  if (!outFile) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  outFile << text;
  outFile.close();
  if (!outFile) {
    SetLastError(kErrorWriteFault);
    return FALSE;
  }
  return TRUE;
}
