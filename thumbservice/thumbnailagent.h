// Thumbnail agents: worker threads that turn one request at a time into a
// JPEG by having the launcher run the thumbnail maker, then mark the
// document done in the store (flag 1, whatever the maker did).
//
// The creator posts a request only while the agent's done event is set;
// `postRequest` resets it and the agent sets it again once the document is
// marked. The request is shared through that protocol alone.
//
// CThumbnailAgent runs one maker per request through `Launch` and waits
// for its end. A thumbnail not older than its source is not made again.
#pragma once

#include "runtime/daemon.h"
#include "runtime/logger.h"
#include "thumbservice/thumbnailqueue.h"

#include <atomic>
#include <string>

class CThumbnailAgent : public CDaemon {
 public:
  static constexpr int32_t kLaunchTimeout = 120000;

  // `doneEvent` stays the creator's. `timeout` (ms) is passed to the maker.
  // A one-shot maker silent for `launchTimeout` ms is ended by the
  // launcher, which bounds how long a request can hold the thread.
  CThumbnailAgent(HANDLE doneEvent, DWORD timeout, bool deleteOnExit,
                  int32_t launchTimeout = kLaunchTimeout);
  ~CThumbnailAgent() override;

  bool postRequest(const CThumbnailRequest& request);
  // Whether the last request left a thumbnail: made, or already up to
  // date. Read once the done event is set again.
  bool lastMade() const { return made_; }

  // Makes the thumbnail of one request; false when the launcher call
  // failed with a COM error.
  virtual bool processRequest(const CThumbnailRequest& request);

  // The maker of the source's extension: the registered one (not the
  // default) or the program beside the service's executables.
  std::string getThumbnailMaker(const CThumbnailRequest& request, bool* isDefault);
  static bool isThumbnailUpToDate(const CThumbnailRequest& request);

  // One line of "thumbnail-request.csv": source, milliseconds, the code in
  // hex and the maker, each quoted when it holds a comma, a quote or a
  // line break.
  static std::string requestLogLine(const std::string& source, DWORD milliseconds, HRESULT code,
                                    const std::string& maker);

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

  void writeRequestLog(const std::string& source, DWORD milliseconds, HRESULT code,
                       const std::string& maker);
  // Reports the document to the activity monitors and keeps the outcome.
  void reportThumbnailed(const CThumbnailRequest& request, bool success);

  HANDLE requestEvent_ = nullptr;
  HANDLE doneEvent_;
  CThumbnailRequest current_;
  CSimpleLogger logger_;
  std::string makerPath_;
  // The program beside the service's executables, asked of the settings
  // service once per agent: the folder does not move while it runs.
  std::string defaultMaker_;
  DWORD timeout_;
  int32_t launchTimeout_;
  std::atomic<bool> made_{false};
};
