// The thumbnail monitor: the one scheduler thread of the service. It takes
// just-in-time requests first and then background requests from the queue,
// paces background work by the speed setting (or the user's idleness), and
// hands each request to an idle agent. It wakes early on the indexing
// service's document activity, on a just-in-time request, on a settings
// change and on a change of the user's idle state. No document is at two
// agents at once: a just-in-time request for one that an agent is at waits
// for that work and is answered with its outcome (a thumbnailed notice).
//
// Flags are read by the accessor's bus threads while the monitor's thread
// reloads them, so they are atomic; the just-in-time queue has its mutex.
#pragma once

#include "idle/idle.h"
#include "runtime/daemon.h"
#include "runtime/logger.h"
#include "thumbservice/thumbnailqueue.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CThumbnailAgent;

class CDocumentActivityListener {
 public:
  virtual ~CDocumentActivityListener() = default;
  virtual void onDocumentActivity(const std::string& xml) = 0;
};

class CThumbnailMonitor : public CDaemon,
                          public CIdleEventListener,
                          public CDocumentActivityListener {
 public:
  CThumbnailMonitor();
  ~CThumbnailMonitor() override;

  void onIdleStateChange(bool idle, unsigned short inputKind) override;
  void onDocumentActivity(const std::string& xml) override;

  bool addJITRequest(const CThumbnailRequest& request);
  bool removeJITRequest(const CThumbnailRequest& request);
  // Makes the thread reload its settings.
  void signalSettingsChanged();

  bool isEnabled() const { return enabled_; }
  bool isPaused() const { return paused_; }
  bool isJitEnabled() const { return jitEnabled_; }
  bool isBackgroundEnabled() const { return backgroundEnabled_; }

  // How long background requests wait for an agent before it is replaced;
  // tests shorten it.
  static void setAgentWaitForTesting(DWORD milliseconds);

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  struct Agent {
    CThumbnailAgent* agent = nullptr;  // deleted once its thread has ended
    ThreadHandles handles;
    HANDLE done = nullptr;
    std::string source;  // of the request last posted
    // A request was posted and the loop has not yet seen the thread end.
    bool posted = false;
    // A request was posted and the requests waiting for its document have
    // not been answered yet.
    bool working = false;
  };

  void loadState();
  bool getNextRequest(CThumbnailRequest& request, long batchSize);
  // Whether an agent, a replaced one included, is still at a request for
  // `source`. A new batch may hold a document whose agent has not marked
  // it yet, and a client may ask again for a document being made.
  bool inFlight(const std::string& source) const;
  // The two agents and the replaced ones still kept.
  std::vector<Agent*> everyAgent();
  std::vector<const Agent*> everyAgent() const;
  // For each agent whose work has ended since it was posted, answers the
  // just-in-time requests still waiting for its document with what that
  // work gave: the document is made once however often it is asked for
  // meanwhile, and each request is answered once.
  void answerEndedWork();
  // The done events and threads of the agents that are at a request.
  std::vector<HANDLE> busyAgentEvents() const;
  // The threads of agents that ended after a request was posted to them,
  // each returned once: its request may have gone with it, and waiting for
  // the next submission could take the whole neutral time-out.
  std::vector<HANDLE> endedAgentEvents();
  bool userIdle() const;
  bool startAgent(Agent& agent, int number);
  // Stops an agent that does not finish and starts another on a fresh done
  // event; the old agent and its event go once the old thread has ended.
  void replaceAgent(Agent& agent, int number);
  void closeRetiredAgents(bool wait);
  // Hands the request to an idle agent; the agent's number or 0.
  int dispatch(const CThumbnailRequest& primary, bool* secondToAgent2);

  HANDLE submitEvent_ = nullptr;
  HANDLE modeEvent_ = nullptr;
  HANDLE idleChangeEvent_ = nullptr;
  std::string thumbnailsFolder_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> enabled_{false};
  DWORD waitTimeout_ = 900000;
  std::atomic<bool> jitEnabled_{false};
  std::atomic<bool> backgroundEnabled_{false};
  std::string mode_ = "normal";
  bool scheduled_ = false;
  int idleTime_ = 1;
  int speed_ = 2;
  bool email_ = false;
  bool turbo_ = true;
  // The last fetch passed over documents that agents were still at.
  bool skippedInFlight_ = false;

  CSimpleLogger logger_;
  std::unique_ptr<CIdleMonitor> idleMonitor_;
  MSXML2::IXMLDOMNodeListPtr batch_;
  // Sources handed out while the batch was read or since: the batch still
  // lists them as waiting after their agents have marked them.
  std::set<std::string> handedOutSinceBatch_;

  struct Subscription;
  std::unique_ptr<Subscription> subscription_;

  Agent agent1_;
  Agent agent2_;
  bool haveAgent2_ = false;
  std::vector<Agent> retired_;

  std::mutex jitLock_;
  std::deque<CThumbnailRequest> jitQueue_;
};
