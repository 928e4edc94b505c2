// What the shell entry points share: the stub key, kernel object names,
// the MAPI log-on mutex holder, the identifier split, the error texts and
// boxes, and the desktop calls that tests replace.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"
#include "platform/win/kernel.h"
#include "platform/win/types.h"

#include <functional>
#include <string>

namespace qorshell {

inline constexpr const char kCaption[] = "Brevimark Lumora";
inline constexpr const char kErrorCaption[] = "Brevimark Lumora Error";
inline constexpr const char kMapiLogonMutex[] = "Global\\QOR_Lumora_MAPI_Logon_Mutex";

// A text thrown for the user to read as it stands.
struct ThrownText {
  std::string text;
};

// The desktop as the entry points reach it; tests replace the members.
struct Desktop {
  std::function<int(const std::string& text, const std::string& caption, UINT type)> messageBox;
  std::function<BOOL(SHELLEXECUTEINFOW* info)> shellExecuteEx;
  std::function<HINSTANCE(const char* verb, const char* file)> shellExecute;
};
Desktop& desktop();
// Puts back the real desktop.
void resetDesktop();

// The stub's key: the base name of the path (only the last extension goes).
std::string stubKey(const std::string& commandLine);

// "Global\" or "Local\" kept, every other backslash made '_'.
std::string makeKernelObjectName(const std::string& name);

// Holds a named mutex from construction to destruction.
class CNamedMutex {
 public:
  CNamedMutex(const std::string& name, DWORD timeoutMilliseconds);
  ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE handle_ = nullptr;
  bool held_ = false;
};

// entry = before the first '|', store = after the last one; no '|' throws
// `notOutlookText`.
void splitOutlookId(const std::string& id, std::string* entry, std::string* store,
                    const std::string& notOutlookText);

// The error texts: `action` is "opening the message", "opening the item"
// or "sending the file". Codes are lower-case hexadecimal; a composed text
// ends with a line break.
std::string hresultErrorText(const std::string& action, HRESULT hr);
std::string comErrorText(const std::string& action, const _com_error& e);
std::string lumoraErrorText(const std::string& action, HRESULT code, const std::string& message);
std::string unknownErrorText(const std::string& action);


// No owner, "Brevimark Lumora", the error icon. On a worker with a
// please-wait window, that window is closed first (see COpenDaemon).
void showError(const std::string& text);

}  // namespace qorshell
