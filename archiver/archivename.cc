/*
 * Trims and judges archive names, words the refusal, and tests whether a folder lies inside the
 * archives store. The name checks work on the text alone, while the folder test asks the file
 * system.
 */
#include "archiver/archivename.h"

#include <glib.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

std::string trimArchiveName(const std::string& name) {
  const char* blanks = " \t\r\n\v\f";
  // For "  a b " first is 2 and the last non-blank is 4, so 3 characters are kept: "a b".
  const size_t first = name.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return name.substr(first, name.find_last_not_of(blanks) - first + 1);
}

ArchiveNameCheck checkArchiveName(const std::string& name) {
  if (name.empty()) return ArchiveNameCheck::kEmpty;
  if (name.find_first_of(kArchiveNameForbidden) != std::string::npos) return ArchiveNameCheck::kForbiddenCharacter;
  if (name == "." || name == ".." || name.size() > kMaxArchiveNameBytes ||
      !g_utf8_validate(name.data(), gssize(name.size()), nullptr))
    return ArchiveNameCheck::kNotAName;
  // The unsigned type matters: as signed chars, the bytes of non-ASCII UTF-8 would be negative and
  // count as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return ArchiveNameCheck::kNotAName;
  return ArchiveNameCheck::kGood;
}

std::string archiveNameMessage(ArchiveNameCheck check) {
  switch (check) {
    case ArchiveNameCheck::kGood:
      return {};
    case ArchiveNameCheck::kEmpty:
      return "You must provide a name for the Archive.";
    case ArchiveNameCheck::kForbiddenCharacter: {
      std::string text = "Invalid name. The name of the Archive cannot contain any of the following characters:\n ";
      for (const char* c = kArchiveNameForbidden; *c; ++c) {
        text += *c;
        if (c[1]) text += ' ';
      }
      return text;
    }
    case ArchiveNameCheck::kNotAName:
      return "Invalid name. The name of the Archive cannot be \".\" or \"..\", hold control characters or be "
             "longer than " + std::to_string(kMaxArchiveNameBytes) + " bytes.";
  }
  return {};
}

bool isArchiveFolder(const std::string& archivesFolder, const std::string& folder) {
  auto resolve = [](const std::string& path) {
    // realpath allocates the result with malloc, hence free. It fails for a path that does not
    // exist, and isArchiveFolder then answers false.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
  };
  const std::string store = resolve(archivesFolder), target = resolve(folder);
  if (store.empty() || target.empty()) return false;
  // With the store "/d/archives", "/d/archives/x" passes; "/d/archives2/x" shares the prefix but
  // has "2" where the "/" must be.
  return target.size() > store.size() + 1 && target.compare(0, store.size(), store) == 0 &&
         target[store.size()] == '/';
}
