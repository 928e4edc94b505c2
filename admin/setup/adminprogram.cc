/*
 * Turns a command line into one run of the administration program and answers its exit code.
 * Registration, uninstall and update return at once, while the other modes first pass the check
 * that the system is configured and that this user has settings. What remains opens the settings
 * sheet, which a named event keeps to one instance, or the wizard. The sheet and the event closer
 * are hooks in file globals, so they must be set before run() is called. The formatting helpers
 * end in a plain message box.
 */
#include "admin/setup/adminprogram.h"

#include "admin/setup/configwizard.h"
#include "admin/setup/migration.h"
#include "admin/setup/uninstall.h"
#include "admin/setup/qorlmradmin.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/registration.h"
#include "platform/ui/dialog.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"
#include "runtime/files.h"
#include "runtime/oneuser.h"
#include "runtime/registrykey.h"

#include <strings.h>

#include <cstdio>

namespace adminprogram {

// Tries each "-" or "/" from left to right and compares everything after it, so "/wizard /update"
// fails on "wizard /update" and then matches "update". A trailing blank defeats a word as well.
// Without a match the mode stays None.
CommandLine parseCommandLine(const std::string& commandLine) {
  static const struct {
    const char* word;
    Mode mode;
  } kWords[] = {{"UnregServer", Mode::UnregServer}, {"RegServer", Mode::RegServer}};
  static const struct {
    const char* word;
    Mode mode;
  } kLaterWords[] = {{"wizard", Mode::Wizard},
                     {"uninstall", Mode::Uninstall},
                     {"update", Mode::Update},
                     {"p2pOnly", Mode::PeerOnly}};
  CommandLine parsed;
  for (size_t at = commandLine.find_first_of("-/"); at != std::string::npos;
       at = commandLine.find_first_of("-/", at + 1)) {
    const std::string rest = commandLine.substr(at + 1);
    for (const auto& w : kWords)
      if (strcasecmp(rest.c_str(), w.word) == 0) {
        parsed.mode = w.mode;
        return parsed;
      }
    // Only the prefix counts: "/administrator" also selects the settings, with no start page.
    if (rest.rfind("admin", 0) == 0) {
      parsed.mode = Mode::Settings;
      // Index 5 is the character after "admin". "/admin:My_Page" gives "My Page", and a bare
      // "/admin:" gives an empty page, since substr(6) at the end of the text is allowed.
      if (rest.size() > 5 && rest[5] == ':') {
        parsed.startPage = rest.substr(6);
        for (char& c : parsed.startPage)
          if (c == '_') c = ' ';
      }
      return parsed;
    }
    for (const auto& w : kLaterWords)
      if (strcasecmp(rest.c_str(), w.word) == 0) {
        parsed.mode = w.mode;
        return parsed;
      }
  }
  return parsed;
}

namespace {

// A value that is not a string reads as empty; a COM error passes to the caller.
std::string settingText(const IqorPropertiesPtr& settings, const char* xpath) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(""), &value));
  _variant_t held(value);
  return held.vt == VT_BSTR ? _bstr_t(held).str() : std::string();
}

// The user's own settings document has content below its root.
bool hasUserSettings() {
  // A missing value is passed as the default, so getting it back means the query found nothing. A
  // COM error counts as having no settings, which makes run() refuse this user.
  try {
    IqorPropertiesPtr user;
    ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    VARIANT value;
    ComCheck(user->getXPath("/*/*", vtMissing, &value));
    return !_variant_t(value).isMissing();
  } catch (const _com_error&) {
    return false;
  }
}

// The refusal has to appear even when the system settings cannot be read; the names are then left
// empty.
std::string configuredUserMessage() {
  try {
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    return oneUserMessage(settingText(system, "/*/user/@name"), settingText(system, "/*/user/@domain"));
  } catch (const _com_error&) {
    return oneUserMessage("", "");
  }
}

SettingsRun gSettingsRun = nullptr;
RunningEventCloser gCloseRunningEvent = nullptr;

constexpr char kSettingsBeacon[] = "Brevimark Lumora AdminWizard single instance beacon";

// The tray program, started when it does not run, and given at most 5 s
// to show its window.
void startTrayIfMissing() {
  // Opening the mutex only tests that it exists. The handle is closed at once so that this process
  // does not keep the name alive after the tray has ended.
  if (HANDLE running = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, "Global\\QOR_Lumora_UI_Running")) {
    CloseHandle(running);
    return;
  }
  try {
    IqorPropertiesPtr user;
    ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    BSTR folder;
    ComCheck(IPropertiesPtr(user)->getExecutableDirectoryPath(&folder));
    if (!runProgram(makePath(_bstr_t(folder).str(), "qorLmrUI", ""), "", false)) return;
  } catch (const _com_error&) {
    return;
  }
  // The signed difference survives the tick counter's wrap: from 0xFFFFFF00 the limit becomes
  // 4744, and the subtraction still yields 5000 ms. When the time is up the run goes on without
  // the window.
  const DWORD until = GetTickCount() + 5000;
  while (!FindWindowW(nullptr, "Lumora TrayUI") && int(until - GetTickCount()) > 0) Sleep(50);
}

int notLinked(const char* what) {
  std::fprintf(stderr, "qorLmrAdmin: %s is not linked into this program\n", what);
  return 0;
}

}  // namespace

void setSettingsRun(SettingsRun run) { gSettingsRun = run; }

void setRunningEventCloser(RunningEventCloser close) { gCloseRunningEvent = close; }

int run(const std::string& commandLine, const std::string& programPath) {
  setAdminProgramPath(programPath);
  const CommandLine parsed = parseCommandLine(commandLine);
  Mode mode = parsed.mode;
  switch (mode) {
    case Mode::UnregServer: {
      // All three steps run even if an earlier one fails, so as much as possible is removed; the
      // first failure in this order becomes the exit code.
      const HRESULT app = com::unregisterAppId(TypeLib_QORLMRADMINLib, programPath);
      const HRESULT sink = com::unregisterClass(CoClassInfo_JabberAdminSink);
      const HRESULT lib = com::unregisterTypeLibrary(TypeLib_QORLMRADMINLib);
      return FAILED(app) ? app : FAILED(sink) ? sink : lib;
    }
    case Mode::RegServer: {
      // The sink's class is named by its ProgIDs; no class object of it is
      // served, so no activation file names this program for it.
      const HRESULT app = com::registerAppId(TypeLib_QORLMRADMINLib, programPath);
      const HRESULT sink = com::registerClass(CoClassInfo_JabberAdminSink, programPath, true);
      const HRESULT lib = com::registerTypeLibrary(TypeLib_QORLMRADMINLib, programPath);
      return FAILED(app) ? app : FAILED(sink) ? sink : lib;
    }
    case Mode::Uninstall:
      // The closer has to run before the uninstall starts, and likewise before the migration
      // below.
      if (gCloseRunningEvent) gCloseRunningEvent();
      return uninstallSystem();
    case Mode::Update:
      if (gCloseRunningEvent) gCloseRunningEvent();
      return migrateConfiguration(CMigration::kVersionPattern, CMigration::kNewVersion);
    default:
      break;
  }
  const bool configured = isConfigured();
  // A configured system ends a wizard request silently, before the user check, so no box appears.
  // PeerOnly is not stopped here.
  if (mode == Mode::Wizard && configured) return 0;
  if (configured && !hasUserSettings()) {
    showMessage(configuredUserMessage(), MB_OK);
    return 0;
  }
  // On an unconfigured system a run without a mode does nothing, while a settings request becomes
  // the wizard, because there are no settings to edit yet.
  if (mode != Mode::Wizard && mode != Mode::PeerOnly && !configured) {
    if (mode == Mode::None) return 0;
    mode = Mode::Wizard;
  }
  if (mode == Mode::Settings) {
    // Held for the rest of the run: one settings sheet per logon.
    HANDLE beacon = CreateEventW(nullptr, FALSE, FALSE, kSettingsBeacon);
    if (!beacon) return 0;
    // CreateEventW returns a valid handle for an existing event too, so only the last error tells
    // the second instance apart. It must be read before any other call can overwrite it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      if (HWND sheet = FindWindowW(nullptr, "Brevimark Lumora Settings")) SetForegroundWindow(sheet);
      return 0;
    }
    startTrayIfMissing();
    return gSettingsRun ? gSettingsRun(parsed.startPage) : notLinked("the settings sheet");
  }
  if (mode == Mode::Wizard || mode == Mode::PeerOnly) {
    // Whatever the wizard throws stops here, so the exit code is 0 in that case too.
    try {
      CConfigWizard wizard(mode == Mode::PeerOnly);
      if (wizard.doModal(GetActiveWindow()) == -1) std::fprintf(stderr, "qorLmrAdmin: the wizard needs a display\n");
    } catch (...) {
    }
  }
  return 0;
}

int showMessage(const std::string& text, UINT style) {
  return MessageBoxW(nullptr, text.c_str(), "Brevimark Lumora", style);
}

// Makes one pass over the text and never rescans what it inserted, so a "%" inside an argument is
// shown as it is. "%1 of %2" with the single argument "3" gives "3 of %2".
std::string formatInserts(const std::string& text, const std::vector<std::string>& arguments) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" as the last character has nothing to introduce and is copied.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '0') break;
    if (next == 'n') {
      out += '\n';
      ++i;
      continue;
    }
    if (next < '1' || next > '9') {
      out += next;  // "%%", "%!", "%." and the like: the character itself
      ++i;
      continue;
    }
    // At most two digits belong to the number: "%123" is insert 12 followed by a literal "3".
    size_t end = i + 2;
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The first digit is 1 to 9, so the number is at least 1 and the index below cannot underflow.
    const size_t number = std::stoul(text.substr(i + 1, end - i - 1));
    if (end < text.size() && text[end] == '!') {
      // For "%1!s!" the search starts behind the first "!" and moves the end from 2 to 5, past the
      // closing one. Without a closing "!" the mark stays in the output as ordinary text.
      const size_t close = text.find('!', end + 1);
      if (close != std::string::npos) end = close + 1;
    }
    if (number <= arguments.size()) out += arguments[number - 1];
    else out += text.substr(i, end - i);
    // The loop's own increment then lands on the first character after the insert.
    i = end - 1;
  }
  return out;
}

int showFormattedMessage(UINT style, HINSTANCE, const char* textOrId, const std::vector<std::string>& arguments) {
  // A resource id travels as a pointer value below 64K; it must be caught before it is read as
  // text.
  if (!textOrId || IS_INTRESOURCE(textOrId)) return 0;
  return showMessage(formatInserts(textOrId, arguments), style);
}

}  // namespace adminprogram
