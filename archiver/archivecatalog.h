// The archive catalog as the workers and the program meet it: the content
// index's catalog of the kind "archive", named and placed by the
// installation settings.
//
// When the settings hold no archive catalog yet, its entry is written
// with the name "LumoraArchive" in the "catalogs" folder of the system's
// repository (the state folder's when the settings name none), as the
// other kinds are placed.
#pragma once

#include "archiver/archiveworker.h"

#include <functional>
#include <memory>
#include <string>

class CCIUtility;

class CArchiveCatalog : public ArchiveCatalog {
 public:
  // Nothing is asked of the index before the first call, so the object
  // may be made on one thread and used on the worker's (one at a time).
  CArchiveCatalog();
  ~CArchiveCatalog() override;

  LONG toIndex() override;
  LONG deferred() override;
  LONG total() override;
  bool isRunning() override;
  void start(int seconds) override;
  void addScope(const std::string& path) override;
  bool hasScope(const std::string& path) override;
  void removeScope(const std::string& path) override;
  void forceMasterMerge() override;
  void rescanIncremental(const std::string& path) override;
  // Through the indexing service's storage accessor.
  void syncDeletions() override;

 private:
  CCIUtility& utility();
  const std::string& name();

  std::unique_ptr<CCIUtility> utility_;
  std::string name_;
};

inline constexpr const char* kArchiveCatalogName = "LumoraArchive";

// The archive catalog's entry of the installation settings, written as
// the header says when there is none; its name and location.
void ensureArchiveCatalogEntry(std::string* name, std::string* location);

// The first start's checklist: true when the content index has no archive
// catalog yet. `advance` moves the checklist on after each of the three
// steps (create, restart the indexer, start the catalog).
bool archiveCatalogExists();
void createArchiveCatalog(const std::function<void()>& advance);
