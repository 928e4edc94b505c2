// What an archive's name may be, and which folders a Delete may remove.
//
// An archive's folder is "<data folder>/archives/<name>", and a failed or
// cancelled New rolls back by deleting that folder with everything in it:
// a name that leaves that place ("." or "..") would make the roll-back
// remove every archive, "archives.db" or the settings.
#pragma once

#include <string>

// The nine characters a name may not hold, as the message lists them.
inline constexpr char kArchiveNameForbidden[] = "\\/:*?\"<>|";
inline constexpr size_t kMaxArchiveNameBytes = 200;

enum class ArchiveNameCheck { kGood, kEmpty, kForbiddenCharacter, kNotAName };

// The name with white space trimmed at both ends.
std::string trimArchiveName(const std::string& name);
// Judges a trimmed name: empty; one of the nine characters; or "." or
// "..", a control character (a line break would not survive the shadow
// files' attributes), text that is not UTF-8, or more than
// kMaxArchiveNameBytes bytes.
ArchiveNameCheck checkArchiveName(const std::string& trimmedName);
// The message the dialog shows for a check that failed; empty for kGood.
std::string archiveNameMessage(ArchiveNameCheck check);

// True when `folder`, resolved, lies strictly below the resolved
// `archivesFolder` (the archives store) and is not the store itself.
bool isArchiveFolder(const std::string& archivesFolder, const std::string& folder);
