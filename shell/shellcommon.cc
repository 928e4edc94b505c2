/*
 * Gives the entry points one replaceable route to message boxes and program launches, a mutex
 * released by scope, and uniform error wording. Calls go through desktop(), whose members can be
 * reassigned until resetDesktop() restores them. Composing an error text is separate from showing
 * it with showError().
 */
#include "shell/shellcommon.h"

#include "runtime/files.h"
#include "shell/opendaemon.h"

#include <cstdio>

namespace qorshell {

namespace {

Desktop realDesktop() {
  Desktop d;
  d.messageBox = [](const std::string& text, const std::string& caption, UINT type) {
    return MessageBoxW(nullptr, text.c_str(), caption.c_str(), type);
  };
  d.shellExecuteEx = [](SHELLEXECUTEINFOW* info) { return ShellExecuteExW(info); };
  d.shellExecute = [](const char* verb, const char* file) {
    return ShellExecuteW(nullptr, verb, file, "", "", SW_SHOWNORMAL);
  };
  return d;
}

std::string hex(HRESULT hr) {
  char text[16];
  // Eight digits and the terminator fit easily; E_FAIL prints as 80004005.
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

Desktop& desktop() {
  static Desktop d = realDesktop();
  return d;
}

void resetDesktop() { desktop() = realDesktop(); }

std::string stubKey(const std::string& commandLine) { return getFileBaseName(commandLine); }

std::string makeKernelObjectName(const std::string& name) {
  std::string prefix;
  for (const char* p : {"Global\\", "Local\\"}) {
    if (name.compare(0, std::char_traits<char>::length(p), p) == 0) {
      prefix = p;
      break;
    }
  }
  std::string rest = name.substr(prefix.size());
  // "Global\A\B" becomes "Global\A_B", since Windows allows no backslash in an object name after
  // the prefix.
  for (char& c : rest)
    if (c == '\\') c = '_';
  return prefix + rest;
}

// Nothing is thrown on failure: a failed creation or a timeout just leaves held() false, so
// callers must ask.
CNamedMutex::CNamedMutex(const std::string& name, DWORD timeoutMilliseconds) {
  handle_ = CreateMutexW(nullptr, FALSE, makeKernelObjectName(name).c_str());
  if (!handle_) return;
  const DWORD result = WaitForSingleObject(handle_, timeoutMilliseconds);
  // An abandoned mutex is owned too: its last owner ended without releasing it, and the destructor
  // must release it here.
  held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

CNamedMutex::~CNamedMutex() {
  if (!handle_) return;
  if (held_) ReleaseMutex(handle_);
  CloseHandle(handle_);
}

// "a|x|b" gives entry "a" and store "b"; the middle part is dropped.
void splitOutlookId(const std::string& id, std::string* entry, std::string* store,
                    const std::string& notOutlookText) {
  const size_t first = id.find('|');
  if (first == std::string::npos) throw ThrownText{notOutlookText};
  *entry = id.substr(0, first);
  *store = id.substr(id.rfind('|') + 1);
}

std::string hresultErrorText(const std::string& action, HRESULT hr) {
  return "An error occurred while " + action + ": HRESULT 0x" + hex(hr) + "\n";
}

std::string comErrorText(const std::string& action, const _com_error& e) {
  return "An error occurred while " + action + ": COM error 0x" + hex(e.Error()) + " " +
         e.ErrorMessage() + "\n";
}

std::string lumoraErrorText(const std::string& action, HRESULT code, const std::string& message) {
  return "An error occurred while " + action + ": Lumora error 0x" + hex(code) + " " + message + "\n";
}

std::string unknownErrorText(const std::string& action) {
  return "An error occurred while " + action + ".";
}

void showError(const std::string& text) {
  // Closed before the box, because messageBox blocks until the user answers.
  COpenDaemon::closeWaitWindow();
  desktop().messageBox(text, kCaption, MB_ICONERROR);
}

}  // namespace qorshell
