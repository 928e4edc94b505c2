// The uninstall (qorLmrAdmin "/uninstall"): takes the system off the
// user's account in a fixed order: the configured user's start-up entry and
// streams link, the tray program (WM_CLOSE), the content index daemon, the
// document-type bindings, the catalogs the first run deactivated, the
// system's catalogs, the system's services, the wait for the system's
// programs, the product's registry key, the data folders and the exit
// survey. Each guarded step runs on its own: its failure is logged ("XIN"
// log, "FAILED ...") and counted, and the rest runs.
//
// Deletions are guarded, since the folders come from settings a user can
// edit: a folder is deleted only when it is absolute, no symbolic link,
// neither a file-system root, the home, a folder of the desktop's user
// folders (xdg-user-dir), the program folder nor an ancestor of any of
// them, and either one of the product's own folders (its data and state
// folders; the log folder inside one of these or inside a marked
// repository) or holds the first run's repository marker. Links inside are
// removed, never followed. The traces in the configured user's folders are
// the two fixed names only, unlinked without following a link on the way.
#pragma once

#include "admin/setup/setupprogress.h"
#include "runtime/logger.h"

#include <string>
#include <vector>

class CUninstall {
 public:
  static constexpr const char* kTitle =
      "Please wait while the Lumora infrastructure is removed from your computer. ...";
  static constexpr int kSteps = 11;
  static constexpr int kWaitRounds = 7;

  CUninstall();
  virtual ~CUninstall();

  // Every step; 0 when each ran well, 1 when a step failed (logged).
  int run(CSetupProgress& progress);

  // What the configured installation says; the defaults otherwise.
  struct Configuration {
    bool survey = true;
    std::string surveyUrl;  // none built in
    std::string userData;
    std::string userRepository;
    std::string systemRepository;
    std::vector<std::string> catalogs;
  };
  Configuration defaults();
  void readConfiguration(Configuration& configuration);

  // ---- the steps; each false when it failed (and logged why)
  // The configured user's streams link and start-up entry; for this
  // account also the programs menu entry.
  bool removeUserTraces();
  bool closeTray();
  // "cisvc" (the content index daemon), "qorLumoraSvc" or "QORTMonitor";
  // one that does not run is passed over.
  bool stopService(const std::string& service);
  bool restoreDocumentTypes();
  // Every "deactivated-catalog" marked deactivated is made active again.
  bool reactivateCatalogs();
  // The catalogs of the index among `names`, with their folders.
  bool removeCatalogs(const std::vector<std::string>& names);
  // Up to kWaitRounds one-second rounds; true when no program of the
  // system was left.
  bool waitForSystemPrograms();
  bool removeProductKey();
  // The folder, when the guards let it (`logFolder`: the "Debug" folder,
  // judged by the folder holding it); true when it is gone afterwards or
  // was left alone on purpose (logged).
  bool deleteDataFolder(const std::string& path, bool logFolder = false);
  // Opens the address when it is an absolute http or https address.
  bool openSurvey(const std::string& address);

  // ---- the guards
  // Why the folder must not be deleted; empty when it may be.
  static std::string refusalOf(const std::string& path, bool logFolder);
  static bool isSurveyAddress(const std::string& address);
  // Unlinks the name at `path` (a file or link, never a folder; a link
  // itself, never what it names). Its folders are walked without following
  // a link unless `followFolders` (the user's own paths, whose desktop or
  // home may well be a link). True when it is gone (or was never there).
  static bool unlinkEntry(const std::string& path, bool followFolders = false);
  // The marker the first run's finish writes into the repository folders
  // it creates.
  static bool hasRepositoryMarker(const std::string& folder);

  CSimpleLogger& log() { return log_; }
  int failures() const { return failures_; }

 protected:
  // The one-second pause between the rounds of the wait; tests replace it.
  virtual void pause(DWORD milliseconds);
  // The desktop's handler of the address (ShellExecute); tests record it.
  virtual void openAddress(const std::string& address);

 private:
  bool failed(const std::string& step, const std::string& why);

  CSimpleLogger log_;
  int failures_ = 0;
};

// qorLmrAdmin "/uninstall": the uninstall with its progress window, the
// steps on a worker thread. Its exit code.
int uninstallSystem();
// The configured user's traces, on their own.
void removeUserTraces();
