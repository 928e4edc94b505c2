// The migration of an older release's configuration (qorLmrAdmin
// "/update"): sections of both settings documents replaced from the
// built-in default document "WIZARD.XML", the visual view selected, the
// content index's tuning written, the catalogs the older release lacked
// added, the old skin folders removed and the viewer started. A checklist
// of six steps shows the progress; any failure ends the migration with one
// message box, what was written before it staying written.
#pragma once

#include "admin/setup/setupprogress.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <string>
#include <vector>

class CMigration {
 public:
  static constexpr const char* kTitle = "Updating existing installation ...";
  static const std::vector<std::string>& checklistSteps();
  // The sections replaced, in order.
  static const std::vector<std::string>& replacedSections();
  static const std::vector<std::string>& oldSkinFolders();
  static constexpr const char* kErrorText =
      "An error occurred while updating your Brevimark Lumora installation.\n"
      "Please contact Brevimark Lumora Technical Support";

  // The releases migrated and the one they become.
  static constexpr const char* kVersionPattern = "1.3.*";
  static constexpr const char* kNewVersion = "2.1.0";

  CMigration(std::string versionPattern = kVersionPattern, std::string newVersion = kNewVersion);
  virtual ~CMigration();

  // Every step, reporting to `progress` (which it advances and dismisses);
  // 0 in every case. A failure shows `kErrorText` and ends the run. Only a
  // configuration whose version matches the pattern is migrated (and then
  // carries the new version): the steps replace whole sections, which on
  // any other installation would lose the user's feeds and PIM choices.
  int run(CSetupProgress& progress);

  // The version of the installed configuration: the "version" of the
  // working file the first run saved; empty when there is none.
  std::string installedVersion();

  // ---- the steps; each throws _com_error (or another exception) on failure
  void stopIndexer();
  // The built-in "WIZARD.XML", parsed; "Cannot load Wizard.xml" when it
  // does not parse.
  MSXML2::IXMLDOMDocument2Ptr loadDefaultDocument();
  // Each section the document has replaces the same section of the user
  // settings, then of the system settings.
  void replaceSections(const MSXML2::IXMLDOMDocument2Ptr& defaults);
  // "classic" selected becomes "x"; true when it changed.
  bool selectVisualView();
  // The system settings' registry keys at their indexing speed.
  void applyIndexerTuning();
  // The catalog kinds the older release lacked: their entries (in the
  // catalog folder of the system repository) and their index catalogs.
  void addMissingCatalogs();
  // The catalog folder: the system repository's "catalogs", or the
  // installation's when the repository setting is empty.
  std::string catalogFolder();
  // The four old skin folders of the program folder's "skins".
  void removeOldSkins();
  void startViewer();
  // Writes the new version into the working file, so that a second update
  // finds nothing to do.
  void markMigrated();

  CSimpleLogger& log() { return log_; }

 protected:
  // The message box; tests record it.
  virtual void showError(const std::string& text);
  // The folder holding "skins": the program folder.
  virtual std::string programFolder();

 private:
  CSimpleLogger log_;
  std::string versionPattern_, newVersion_;
};

// qorLmrAdmin "/update": the migration of a configuration whose version
// matches `versionPattern` ("*" any text, "?" one character) to
// `newVersion`, with its checklist window, the steps on a worker thread. 0.
int migrateConfiguration(const std::string& versionPattern, const std::string& newVersion);
