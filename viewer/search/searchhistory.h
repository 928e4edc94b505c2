// The search history: the streams the user ran, newest first, at most 15,
// each kept in memory and as one file "<guid>.xml" in the history folder
// (the settings server's application folder plus ".history"), so that the
// history outlives the viewer.
//
// Only files that hold a stream document whose identifier is a well-formed
// GUID equal to the file's title are entries; anything else in the folder
// is logged and left alone. An entry's file is the file it was read from or
// written to, and only that file is ever deleted.
#pragma once

#include "viewer/search/events.h"
#include "viewer/search/lumorastream.h"

#include <string>
#include <vector>

class CSearchHistory : public CSearchHistoryEventSource {
 public:
  // Reads the folder (made when missing) and keeps the 15 newest entries.
  // An empty `folder` asks the settings server for it; when that fails the
  // history lives in "lumora/streams" of the user's private temporary folder.
  explicit CSearchHistory(const std::string& folder = {});
  virtual ~CSearchHistory() = default;

  // Records a stream that was run: an entry with the same query text
  // (without regard to case) moves to the front as the new copy; the event
  // carries its former index, or 0 for a new entry.
  void add(const CLumoraStream& stream);
  // Every entry and its file; the event carries -1.
  void clear();
  // Drops the oldest entries and their files until at most `count` remain.
  bool trim(int count);

  int getCount() const { return int(entries_.size()); }
  // Index 0 is the newest; std::out_of_range beyond the last.
  CLumoraStream& operator[](int index) { return entries_.at(size_t(index)).stream; }
  const std::string& getFolder() const { return folder_; }

  // The entry file of `guid` in the folder; true when it was deleted.
  bool deleteEntryFile(const std::string& guid);
  // The stream's document saved as the entry file of `guid`; COM errors
  // reach the caller.
  void saveEntryFile(const std::string& guid, const CLumoraStream& stream);

 private:
  struct Entry {
    CLumoraStream stream;
    std::string file;
  };

  void initFolder(const std::string& folder);
  void load();
  std::string entryPath(const std::string& guid) const;
  void removeEntry(size_t index);

  int limit_ = 15;
  std::string folder_;
  std::vector<Entry> entries_;
};

// True when a's last-write time is later than b's (newest first).
bool isNewerHistoryFile(const std::string& a, const std::string& b);
