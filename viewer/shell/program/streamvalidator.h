// The three rules every new stream name passes (not empty, none of the
// nine characters a file title cannot hold, not another stream's name),
// as an interface that the owner of the stream list implements: only it
// knows the other names. A failing rule tells the user in a message box.
#pragma once

#include "platform/ui/window.h"

#include <string>

class CStreamValidator {
 public:
  virtual ~CStreamValidator() = default;
  // Trims `name` in place; the caller goes on with the trimmed name.
  virtual bool checkNotEmpty(HWND owner, std::string& name) = 0;
  virtual bool checkCharacters(HWND owner, const std::string& name) = 0;
  virtual bool checkUnique(HWND owner, const std::string& name) = 0;
};

// One saved stream in the manage-streams dialog's working copy.
struct StreamEntry {
  int index = 0;  // its row while selected rows are collected
  std::string name, savedName;
  std::string description, savedDescription;
  std::string guid;  // never changes: the key of the toolbar lists
};

namespace streamnames {

inline constexpr char kRenameCaption[] = "Rename Stream";
inline constexpr char kEmptyMessage[] = "The Stream name is empty. Please type in a Stream name.";
inline constexpr char kInvalidMessage[] =
    "Invalid name. A Stream name cannot contain any of the following characters:\n \\ / : * ? \" < > |";
// The longest name or description the dialogs take.
inline constexpr int kMaxText = 258;
inline constexpr char kAllDocuments[] = "All Documents";

std::string uniqueMessage(const std::string& name);
// Leading and trailing white space off.
std::string trim(const std::string& text);
// Line feeds, carriage returns and tabs as blanks, then trimmed.
std::string clean(const std::string& text);
bool hasForbiddenCharacter(const std::string& name);
// The first `count` characters (UTF-8 sequences kept whole).
std::string cut(const std::string& text, size_t count);
// An exclamation box with OK.
void warn(HWND owner, const std::string& text, const char* caption);

}  // namespace streamnames
