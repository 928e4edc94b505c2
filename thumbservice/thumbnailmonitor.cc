// The thumbnail monitor.
#include "thumbservice/thumbnailmonitor.h"

#include "runtime/documentactivity.h"
#include "runtime/files.h"
#include "runtime/testlength.h"
#include "settings/qorproperties.h"
#include "thumbservice/comobjects.h"
#include "thumbservice/thumbnailagent.h"
#include "thumbservice/thumbnailpipeagent.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <iterator>

namespace {

// Upper limit passed to loadRequestList for one read of the stored queue. Run and dispatch use the
// same figure, so both draw on batches of the same size.
constexpr long kBatchSize = 10;
constexpr DWORD kAgentTimeout = 120000;
// 20 seconds longer than kAgentTimeout, which leaves an agent whose maker runs into its time-out
// the chance to set its done event before run gives up on it and replaces it.
constexpr DWORD kAgentWait = 140000;
// Atomic because setAgentWaitForTesting may change it while the monitor's thread reads it before a
// wait.
std::atomic<DWORD> agentWait{kAgentWait};

// For tests only: LUMORA_THUMBNAIL_TIMEOUTS="<agent ms>,<dispatch wait ms>"
// shortens the agents' time-out and the wait before an agent that does
// not finish is replaced. Anything else leaves both as they are.
struct TimeOuts {
  DWORD agent = kAgentTimeout;
  DWORD wait = kAgentWait;
};

const TimeOuts& timeOuts() {
  // Read once, on the first call; a later change of the environment has no effect.
  static const TimeOuts values = [] {
    TimeOuts out;
    const char* text = getenv("LUMORA_THUMBNAIL_TIMEOUTS");
    unsigned long agent = 0, wait = 0;
    char rest = 0;
    // The trailing %c catches leftovers: "5000,8000" converts two items and is accepted,
    // "5000,8000x" converts three and is refused. Both values must be above zero and no larger
    // than the defaults, so the variable can only shorten the waits.
    if (text && sscanf(text, "%lu,%lu%c", &agent, &wait, &rest) == 2 && agent > 0 &&
        agent <= kAgentTimeout && wait > 0 && wait <= kAgentWait) {
      out.agent = DWORD(agent);
      out.wait = DWORD(wait);
    }
    return out;
  }();
  return values;
}

// The background's idle time is set in minutes; tests shorten the minute
// (LUMORA_THUMBNAIL_IDLE_MINUTE).
DWORD idleMinute() {
  static const DWORD value = DWORD(lengthShortenedForTests("LUMORA_THUMBNAIL_IDLE_MINUTE", 60000));
  return value;
}

std::string lower(const std::string& text) { return toLowerAscii(text); }

// Returns the setting as text whatever variant type the service or the fallback has, so an int
// fallback of 1 comes back as "1". Callers handle a failed read as a _com_error.
std::string setting(const IqorPropertiesPtr& settings, const char* xpath, const _variant_t& fallback) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, fallback, &value));
  return _bstr_t(value).str();
}

// Words for the numbers that loadState gives speed_; used in log lines only.
const char* speedName(int speed) {
  switch (speed) {
    case 0: return "idle";
    case 1: return "slow";
    case 2: return "medium";
    default: return "fast";
  }
}

// Pause in milliseconds before a background request is handed out. Idle (0) and fast (3) both give
// 0: idle mode is held back by the user's activity instead, in run.
DWORD delayOf(int speed) {
  switch (speed) {
    case 1: return 2000;
    case 2: return 1000;
    default: return 0;
  }
}

}  // namespace

// Named, not file-local: the monitor's own subscription holds one.
namespace thumbnailmonitor {

// Delivers the indexing service's document activity to the monitor.
class CDocumentActivitySink : public CComObjectRootEx<CComMultiThreadModel>,
                              public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  BEGIN_COM_MAP(CDocumentActivitySink)
  COM_INTERFACE_ENTRY(_IDocumentActivityEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void setListener(CDocumentActivityListener* listener) {
    // The same lock is held while an event is delivered, so setListener(nullptr) returns only
    // after a delivery in progress has ended, and none reaches the old listener afterwards. The
    // mutex is not recursive: a listener must not call setListener from its callback.
    std::lock_guard<std::mutex> hold(lock_);
    listener_ = listener;
  }
  HRESULT documentActivity(BSTR xml) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (listener_) listener_->onDocumentActivity(xml);
    // Succeeds without a listener too, as an event may still arrive between setListener(nullptr)
    // and Unadvise.
    return S_OK;
  }

 private:
  std::mutex lock_;
  // Borrowed, not owned; exitInstance clears it before the monitor goes away.
  CDocumentActivityListener* listener_ = nullptr;
};

}  // namespace thumbnailmonitor

using thumbnailmonitor::CDocumentActivitySink;

namespace {

// Finds the point through which activity events are delivered. Advise and Unadvise both go through
// here, so the cookie is returned to the kind of point that issued it.
CComPtr<IConnectionPoint> activityPoint(const IDocumentActivityPtr& monitor) {
  CComPtr<IConnectionPointContainer> container;
  ComCheck(monitor->QueryInterface(IID_IConnectionPointContainer,
                                   reinterpret_cast<void**>(&container.p)));
  CComPtr<IConnectionPoint> point;
  ComCheck(container->FindConnectionPoint(DIID__IDocumentActivityEvents, &point.p));
  return point;
}

}  // namespace

// What is needed to end the subscription again. The plain sink pointer is valid only as long as
// holdSink keeps its reference, and cookie means something only after Advise succeeded.
struct CThumbnailMonitor::Subscription {
  IDocumentActivityPtr monitor;
  CComObject<CDocumentActivitySink>* sink = nullptr;
  CComPtr<IUnknown> holdSink;
  DWORD cookie = 0;
};

void CThumbnailMonitor::setAgentWaitForTesting(DWORD milliseconds) { agentWait = milliseconds; }

CThumbnailMonitor::CThumbnailMonitor()
    : CDaemon("CThumbnailMonitor", false, true, true), logger_("TNM", true, true) {
  // Written only when the environment shortens the wait, so that constructing a monitor does not
  // undo a value set through setAgentWaitForTesting.
  if (timeOuts().wait != kAgentWait) agentWait = timeOuts().wait;
}

CThumbnailMonitor::~CThumbnailMonitor() = default;

void CThumbnailMonitor::onIdleStateChange(bool idle, unsigned short inputKind) {
  SetEvent(idleChangeEvent_);
  logger_.write(std::string("(Hook) System is: ") + (idle ? "idle" : "active") + " type: " +
                (inputKind == 1 ? "kbd" : inputKind == 2 ? "mou" : "idle"));
}

// The content is ignored: the event only wakes run, which looks at the queue itself. The event
// resets itself, so several activities before the next wait cost one wake-up.
void CThumbnailMonitor::onDocumentActivity(const std::string&) { SetEvent(submitEvent_); }

// False means the request was not queued and will not be answered. That is also the result before
// loadState has first read the settings, since initInstance starts with just-in-time work off.
bool CThumbnailMonitor::addJITRequest(const CThumbnailRequest& request) {
  if (!jitEnabled_) return false;
  {
    std::lock_guard<std::mutex> hold(jitLock_);
    jitQueue_.push_back(request);
  }
  // Signalled after the request is in the queue and the lock is free; the other way round, run
  // could wake, find nothing and sleep again for up to waitTimeout_.
  SetEvent(submitEvent_);
  return true;
}

// Matches by destination, not by source, and removes the first match only. False also when run has
// already taken the request out to hand it to an agent.
bool CThumbnailMonitor::removeJITRequest(const CThumbnailRequest& request) {
  std::lock_guard<std::mutex> hold(jitLock_);
  for (auto it = jitQueue_.begin(); it != jitQueue_.end(); ++it) {
    if (it->destination == request.destination) {
      jitQueue_.erase(it);
      return true;
    }
  }
  return false;
}

void CThumbnailMonitor::signalSettingsChanged() {
  // The event exists only between initInstance and exitInstance; a change signalled outside that
  // time is dropped, and loadState reads the settings at the start of run anyway.
  if (modeEvent_) SetEvent(modeEvent_);
}

// Without an idle monitor the user counts as active. If the monitor could not be created while the
// speed is "idle", background work therefore stays held back.
bool CThumbnailMonitor::userIdle() const { return idleMonitor_ && idleMonitor_->isIdle(); }

bool CThumbnailMonitor::startAgent(Agent& agent, int number) {
  // Owned here, not deleting itself: an agent whose start failed must not
  // vanish under a request being posted to it.
  if (turbo_)
    agent.agent = new CThumbnailPipeAgent(agent.done, timeOuts().agent, false);
  else
    agent.agent = new CThumbnailAgent(agent.done, timeOuts().agent, false);
  // On a failed start the slot keeps its done event but has no agent. Dispatch treats such a slot
  // as busy, and run replaces it when its wait times out.
  if (agent.agent->start(&agent.handles, THREAD_PRIORITY_BELOW_NORMAL) == 0) {
    delete agent.agent;
    agent.agent = nullptr;
    return false;
  }
  logger_.write("Agent " + std::to_string(number) + " started.");
  return true;
}

// Gives a slot a new agent without waiting for the old one to finish its document. The retired
// copy keeps the old agent, its handles, its done event and its source, so inFlight still covers
// that document and answerEndedWork can still report its outcome.
void CThumbnailMonitor::replaceAgent(Agent& agent, int number) {
  CDaemon::stop(&agent.handles, 5000, false);
  retired_.push_back(agent);
  agent = Agent();
  // A new event, since the old agent may yet set its own. It starts set, which marks the new agent
  // as free.
  agent.done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  startAgent(agent, number);
  logger_.write("Restarted Agent " + std::to_string(number) + ".");
}

// Frees retired agents whose threads have ended. Run passes false on each pass, so it is not held
// up; exitInstance passes true, which first stops each one. An agent still running is left in the
// list, because its thread uses the object and the done event that would be freed here.
void CThumbnailMonitor::closeRetiredAgents(bool wait) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (wait) CDaemon::stop(&it->handles, 5000, true);
    // Kept until the requests waiting for its document are answered.
    if (CDaemon::isRunning(&it->handles) || (!wait && it->working)) {
      ++it;
      continue;
    }
    CDaemon::closeHandles(&it->handles);
    delete it->agent;
    CloseHandle(it->done);
    it = retired_.erase(it);
  }
}

bool CThumbnailMonitor::initInstance() {
  logger_.write("initInstance entered.");
  // These three reset themselves when a wait returns for them, so one signal causes one wake-up.
  submitEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  modeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  idleChangeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual reset matters here: atRequest and dispatch probe the event with a zero wait, and an
  // automatic one would be cleared by the probe and make a free agent look busy. Set at the start
  // because no request is posted yet.
  agent1_.done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  agent2_.done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  // Stays empty when the settings service cannot be reached; the steps below test for that and go
  // on with defaults.
  IqorPropertiesPtr settings;
  try {
    settings = createRunning<IqorProperties>(CLSID_SystemProperties);
    BSTR folder;
    ComCheck(settings->getApplicationDataPath(&folder));
    thumbnailsFolder_ = makePath(folder, "thumbnails", "");
    createDirectories(thumbnailsFolder_);
    if (!isDirectory(thumbnailsFolder_))
      logger_.write("initInstance: Failed to create thumbnails directory.");
  } catch (const _com_error&) {
    logger_.write("initInstance: Failed to create thumbnails directory.");
  }
  // Values in force until loadState first succeeds; a failed read leaves them in place. Speed 2 is
  // medium, and waitTimeout_ of 900000 ms makes run look at the queue every 15 minutes even if
  // nothing signals it.
  enabled_ = true;
  backgroundEnabled_ = true;
  jitEnabled_ = false;
  mode_ = "normal";
  speed_ = 2;
  idleTime_ = 1;
  waitTimeout_ = 900000;
  scheduled_ = false;

  try {
    // Kept in a local until Advise has succeeded, so subscription_ is either complete or null and
    // exitInstance can rely on that. Without a subscription the monitor still works, but finds new
    // documents by its wait time-out or another wake-up.
    auto subscription = std::make_unique<Subscription>();
    subscription->monitor = createRunning<IDocumentActivity>(CLSID_DocumentActivityMonitor);
    ComCheck(CComObject<CDocumentActivitySink>::CreateInstance(&subscription->sink));
    subscription->holdSink = subscription->sink->GetUnknown();
    // Set before Advise, so that an event delivered right away already has a listener.
    subscription->sink->setListener(this);
    ComCheck(activityPoint(subscription->monitor)->Advise(subscription->holdSink,
                                                           &subscription->cookie));
    subscription_ = std::move(subscription);
  } catch (const _com_error& e) {
    logger_.write("initInstance: no document activity subscription: " + e.ErrorMessage());
  }

  int threads = 1;
  if (settings) {
    try {
      // Must be settled before the first startAgent, which picks the agent class by turbo_.
      // LoadState does not read it again, so a change takes effect only when the monitor is
      // initialised anew.
      turbo_ = lower(setting(settings, "/*/thumbnail/@turbo", _variant_t("true"))) == "true";
      logger_.write(std::string("Turbo mode is: ") + (turbo_ ? "on" : "off"));
    } catch (const _com_error&) {
      turbo_ = true;
    }
  }
  startAgent(agent1_, 1);
  if (settings) {
    try {
      threads = std::stoi(setting(settings, "/*/thumbnail/background/@threads", _variant_t(int16_t(1))));
      logger_.write("numThreads=" + std::to_string(threads));
    } catch (...) {
      threads = 1;
    }
  }
  // More than one processor is enough for a second agent: a setting of 1 on a four-processor
  // machine gives two, and a setting of 4 gives two as well.
  haveAgent2_ = threads > 1 || sysconf(_SC_NPROCESSORS_ONLN) > 1;
  if (haveAgent2_) startAgent(agent2_, 2);
  logger_.write("initInstance exits.");
  return true;
}

// Runs at the start of run and on each mode event, on the monitor's thread. It reads the settings
// into locals, takes them over together, then brings the idle monitor into line with speed and
// idle time.
void CThumbnailMonitor::loadState() {
  logger_.write("loadState called.");
  try {
    IqorPropertiesPtr settings = createRunning<IqorProperties>(CLSID_SystemProperties);
    // Read first: whoever sees the new state sees it after the mail
    // setting was taken.
    const bool email =
        strcasecmp(setting(settings, "/*/thumbnail/@email", _variant_t("true")).c_str(), "true") == 0;
    // Acts only on the change from on to off, so the queue is not searched for mail at each
    // reload.
    if (!email && email_) {
      logger_.write("Email thumbnail flag has changed. Removing email from the queue...");
      try {
        CThumbnailQueue::instance().removeEmailFromQueue();
        logger_.write("... Removed email from the queue.");
      } catch (...) {
        logger_.write("Exception thrown removing email from the queue.");
      }
    }
    email_ = email;
    // Taken whole or not at all: a reading that fails keeps the state the
    // user chose, rather than turning background work on and the rest off.
    const bool enabled = lower(setting(settings, "/*/thumbnail/@enabled", _variant_t("true"))) == "true";
    const bool paused = lower(setting(settings, "/*/thumbnail/@paused", _variant_t("false"))) == "true";
    const bool jitEnabled =
        lower(setting(settings, "/*/thumbnail/jit/@enabled", _variant_t("false"))) == "true";
    // The fallback is empty, so a missing attribute turns background work off, whereas a missing
    // @enabled above counts as true.
    const bool backgroundEnabled =
        lower(setting(settings, "/*/thumbnail/background/@enabled", _variant_t(""))) == "true";
    const std::string mode = lower(setting(settings, "/*/thumbnail/background/@mode", _variant_t("normal")));
    const std::string speed =
        lower(setting(settings, "/*/thumbnail/background/@speed", _variant_t("medium")));
    const std::string idleText =
        setting(settings, "/*/thumbnail/background/@idleTime", _variant_t(int32_t(1)));
    int idleTime = 1;
    try {
      // Stoi accepts leading digits: "5 min" gives 5, while "soon" or a number too large for an
      // int throws and leaves 1.
      idleTime = std::stoi(idleText);
    } catch (const std::exception&) {
      // An idle time that is no number counts as absent.
      logger_.write("idleTime is not a number: " + idleText);
    }
    enabled_ = enabled;
    paused_ = paused;
    jitEnabled_ = jitEnabled;
    backgroundEnabled_ = backgroundEnabled;
    mode_ = mode;
    // A text that is none of the four names counts as medium.
    speed_ = speed == "idle" ? 0 : speed == "slow" ? 1 : speed == "fast" ? 3 : 2;
    idleTime_ = idleTime;
  } catch (const _com_error& e) {
    logger_.write("loadState: the settings cannot be read, the state stays: " + e.ErrorMessage());
  } catch (...) {
    logger_.write("loadState: the settings cannot be read, the state stays.");
  }
  logger_.write(std::string(" enabled: ") + (enabled_ ? "true" : "false") +
                " paused: " + (paused_ ? "true" : "false") + " background Type: " + mode_ +
                " speed: " + speedName(speed_) + " trigger: " + std::to_string(idleTime_));
  const DWORD trigger = DWORD(idleTime_) * idleMinute();
  // An idle monitor is needed only at speed 0. One with the right trigger is kept; for example,
  // going from 1 to 5 minutes changes the trigger from 60000 to 300000 ms and calls for a new one.
  if (idleMonitor_ && (speed_ != 0 || idleMonitor_->getTrigger() != trigger)) {
    logger_.write("deleting previous idle monitor");
    idleMonitor_.reset();
  }
  if (!idleMonitor_ && speed_ == 0) {
    try {
      idleMonitor_.reset(CIdleMonitor::createMonitor(this, trigger, "CThumbnailMonitor"));
      logger_.write("Idle monitor set for: " + std::to_string(idleTime_) + " minutes.");
    } catch (const CLumoraException& e) {
      logger_.write("Cannot start the idle monitor: " + e.getMessage());
    }
  }
  logger_.write("loadState exits.");
}

// Finds the next request in two steps: the just-in-time queue first, then the background batch. A
// request returned is already out of its queue or batch, so a caller that does not use it must put
// it back if it may not wait for a later batch. Called by run for the primary request and by
// dispatch for Agent 2.
bool CThumbnailMonitor::getNextRequest(CThumbnailRequest& request, long batchSize) {
  logger_.write("getNextRequest begins");
  answerEndedWork();
  bool found = false;
  // Tells run that work was passed over because of a busy agent, so that its long wait also
  // watches the agents.
  skippedInFlight_ = false;
  if (jitEnabled_) {
    // A request for a document an agent is at stays queued until that work
    // ends and is then answered with its outcome: a second agent at the
    // same document would pay for a hostile file twice and race the first
    // for its thumbnail.
    std::lock_guard<std::mutex> hold(jitLock_);
    for (auto it = jitQueue_.begin(); it != jitQueue_.end(); ++it) {
      if (inFlight(it->source)) {
        skippedInFlight_ = true;
        continue;
      }
      request = *it;
      jitQueue_.erase(it);
      found = true;
      break;
    }
  }
  if (!found && backgroundEnabled_) {
    // A document an agent is still at is not handed out again; a fresh
    // batch is read at most once per call.
    bool reloaded = false;
    for (;;) {
      MSXML2::IXMLDOMNodePtr node = batch_ ? batch_->nextNode() : nullptr;
      if (!node) {
        if (reloaded) break;
        logger_.write("selecting nodes to process...");
        // The new batch replaces the record of what was handed out, but documents the two agents
        // are at go straight back in. Such a document may still be listed in the store; if its
        // agent finishes before the batch reaches it, inFlight no longer holds it back and only
        // this record does.
        handedOutSinceBatch_.clear();
        for (const Agent* agent : {&agent1_, &agent2_})
          if (inFlight(agent->source)) handedOutSinceBatch_.insert(agent->source);
        batch_ = CThumbnailQueue::instance().loadRequestList(batchSize);
        reloaded = true;
        if (!batch_) return false;
        logger_.write("selected " + std::to_string(batch_->get_length()) + " nodes to process...");
        continue;
      }
      CThumbnailRequest candidate = CThumbnailQueue::requestFromNode(node);
      if (inFlight(candidate.source)) {
        skippedInFlight_ = true;
        continue;
      }
      // Catches a document whose agent has finished since the batch was read: the batch still
      // lists it although the work is done.
      if (handedOutSinceBatch_.count(candidate.source)) continue;
      request = candidate;
      found = true;
      break;
    }
  }
  logger_.write(std::string("getNextRequest complete with ") + (found ? "something" : "nothing") +
                " to do.");
  return found;
}

namespace {

template <typename Agent>
bool atRequest(const Agent& agent) {
  // An agent whose thread has ended is not at a request even if its done event was never set;
  // otherwise its document would count as in flight for good.
  return agent.agent && CDaemon::isRunning(&agent.handles) &&
         WaitForSingleObject(agent.done, 0) != WAIT_OBJECT_0;
}

}  // namespace

// Both slots plus the retired agents. The pointers are for immediate use: replaceAgent and
// closeRetiredAgents change retired_ and can make them invalid.
std::vector<CThumbnailMonitor::Agent*> CThumbnailMonitor::everyAgent() {
  std::vector<Agent*> agents = {&agent1_, &agent2_};
  for (Agent& agent : retired_) agents.push_back(&agent);
  return agents;
}

std::vector<const CThumbnailMonitor::Agent*> CThumbnailMonitor::everyAgent() const {
  const auto agents = const_cast<CThumbnailMonitor*>(this)->everyAgent();
  return {agents.begin(), agents.end()};
}

bool CThumbnailMonitor::inFlight(const std::string& source) const {
  // A replaced agent may still be at its document.
  for (const Agent* agent : everyAgent())
    if (agent->source == source && atRequest(*agent)) return true;
  return false;
}

// Closes the books on each agent that has finished or died since its last request. Queued requests
// for the same source, whatever their destination, are removed and reported with that agent's
// outcome instead of being run again. The working flag makes this happen once per posted request.
void CThumbnailMonitor::answerEndedWork() {
  for (Agent* agent : everyAgent()) {
    if (!agent->working || atRequest(*agent)) continue;
    agent->working = false;
    // An agent that ended before it was done made nothing.
    const bool made = agent->agent && WaitForSingleObject(agent->done, 0) == WAIT_OBJECT_0 &&
                      agent->agent->lastMade();
    std::vector<CThumbnailRequest> waiting;
    {
      std::lock_guard<std::mutex> hold(jitLock_);
      for (auto it = jitQueue_.begin(); it != jitQueue_.end();) {
        if (it->source != agent->source) {
          ++it;
          continue;
        }
        waiting.push_back(*it);
        it = jitQueue_.erase(it);
      }
    }
    // Reported after the lock is released, so addJITRequest and removeJITRequest are not blocked
    // meanwhile.
    for (const CThumbnailRequest& request : waiting) {
      logger_.write("answered: " + request.source + " by the agent that was at it.");
      raiseThumbnailedActivity(request.source, request.destination, made);
    }
  }
}

// Only busy agents are listed: a free agent's done event is set and would end the wait at once,
// again and again.
std::vector<HANDLE> CThumbnailMonitor::busyAgentEvents() const {
  std::vector<HANDLE> events;
  for (const Agent* agent : everyAgent()) {
    if (atRequest(*agent)) {
      events.push_back(agent->done);
      // An agent that ends instead never sets its event.
      events.push_back(agent->handles.thread);
    }
  }
  return events;
}

// Reports an agent that died after being given work. Its thread handle is already signalled, so
// the wait it is added to returns at once and run makes another pass; clearing posted limits this
// to one wake-up per request.
std::vector<HANDLE> CThumbnailMonitor::endedAgentEvents() {
  std::vector<HANDLE> events;
  for (Agent* agent : {&agent1_, &agent2_}) {
    if (agent->agent && agent->posted && !CDaemon::isRunning(&agent->handles)) {
      events.push_back(agent->handles.thread);
      agent->posted = false;
    }
  }
  return events;
}

// Hands out the primary request and, if Agent 2 is free as well, one more. Returns the agent that
// took the primary, or 0 if neither could. With both free, the primary goes to Agent 1, Agent 2
// fetches its own and the result is 1; with Agent 1 busy, Agent 2 takes the primary, the result is
// 2 and *secondToAgent2 stays false.
int CThumbnailMonitor::dispatch(const CThumbnailRequest& primary, bool* secondToAgent2) {
  // Before an idle agent takes new work and forgets how its last ended.
  answerEndedWork();
  int primaryTo = 0;
  *secondToAgent2 = false;
  // An agent whose thread has ended (its start failed) counts as busy, so
  // that it is replaced after the wait.
  if (agent1_.agent && CDaemon::isRunning(&agent1_.handles) &&
      WaitForSingleObject(agent1_.done, 0) == WAIT_OBJECT_0) {
    agent1_.source = primary.source;
    // Recorded before Agent 2 asks for work below, so the same document is not chosen again even
    // if Agent 1 finishes it at once.
    handedOutSinceBatch_.insert(primary.source);
    agent1_.agent->postRequest(primary);
    agent1_.posted = true;
    agent1_.working = true;
    logger_.write("queued: " + primary.source + "for execution on Agent 1.");
    primaryTo = 1;
  } else {
    logger_.write("Agent 1 is busy.");
  }
  if (haveAgent2_ && agent2_.agent && CDaemon::isRunning(&agent2_.handles) &&
      WaitForSingleObject(agent2_.done, 0) == WAIT_OBJECT_0) {
    CThumbnailRequest second;
    bool have = false;
    if (primaryTo == 0) {
      second = primary;
      logger_.write("Agent 2 processing primary request");
      have = true;
    } else {
      have = getNextRequest(second, kBatchSize);
      if (!have) logger_.write("Agent 2 is available but no work.");
    }
    if (have) {
      agent2_.source = second.source;
      handedOutSinceBatch_.insert(second.source);
      agent2_.agent->postRequest(second);
      agent2_.posted = true;
      agent2_.working = true;
      logger_.write("queued: " + second.source + "for execution on Agent 2.");
      if (primaryTo == 0) primaryTo = 2; else *secondToAgent2 = true;
    }
  } else if (haveAgent2_) {
    logger_.write("Agent 2 is busy.");
  }
  return primaryTo;
}

// Each pass settles finished work, then checks whether the settings and the user allow work. If
// so, it takes a request, waits out the speed's delay and hands it to an agent. With nothing to do
// it sleeps until an event or the time-out. Only the stop event ends the loop.
DWORD CThumbnailMonitor::run() {
  logger_.write("run entered.");
  loadState();
  // The tests on the wait results depend on the order in these arrays. Stop comes first because
  // the lowest index wins when several events are set.
  const HANDLE delayEvents[] = {getStopEvent(), modeEvent_, idleChangeEvent_};
  const HANDLE waitEvents[] = {getStopEvent(), submitEvent_, modeEvent_, idleChangeEvent_};
  for (;;) {
    try {
      answerEndedWork();
      closeRetiredAgents(false);
      bool jitWaiting;
      {
        std::lock_guard<std::mutex> hold(jitLock_);
        jitWaiting = !jitQueue_.empty();
      }
      // A mode other than these two closes the gate.
      const bool modeOk = mode_ == "normal" || (mode_ == "scheduled" && scheduled_);
      bool gateClosed = paused_ || !enabled_ || (!backgroundEnabled_ && !jitEnabled_) || !modeOk;
      // At speed "idle" a waiting just-in-time request opens the gate even while the user is
      // active; background work is checked again after the delay.
      if (!gateClosed && !jitWaiting && speed_ == 0 && !userIdle()) gateClosed = true;

      CThumbnailRequest request;
      if (!gateClosed && getNextRequest(request, kBatchSize)) {
        logger_.write("");
        logger_.write(std::string("processing loop. system is: ") + (userIdle() ? "idle" : "active"));
        const bool jit = request.type == 1;
        const DWORD delay = jit ? 0 : delayOf(speed_);
        logger_.write("waiting, delay= " + std::to_string(delay));
        // A delay of 0 still checks the events, so a stop or a changed setting takes effect before
        // the request is handed out.
        const DWORD woke = WaitForMultipleObjects(3, delayEvents, FALSE, delay);
        bool handOut = false;
        if (woke == WAIT_OBJECT_0) {
          logger_.write("process loop stop event.");
          break;
        } else if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_OBJECT_0 + 2) {
          if (woke == WAIT_OBJECT_0 + 1) {
            loadState();
            logger_.write("process loop mode event. state reloaded.");
          } else {
            logger_.write("process loop idle change event.");
          }
          // A just-in-time request is not lost to the interruption.
          if (jit) {
            std::lock_guard<std::mutex> hold(jitLock_);
            // To the front, so it keeps its turn ahead of requests that came later.
            jitQueue_.push_front(request);
          }
        } else {
          logger_.write("process loop processing (timeout).");
          // Needed although the gate was open: the user may have become active during the delay,
          // or the gate was opened by a just-in-time request whose document is in flight, and
          // getNextRequest returned a background one instead.
          if (!jit && speed_ == 0 && !userIdle()) {
            logger_.write("Oops! idle mode and user not idle. Skipping.");
          } else {
            if (!jit && speed_ == 0) logger_.write("In idle mode and user is idle. Processing...");
            handOut = true;
          }
        }
        if (handOut) {
          // Repeats until an agent has the request or the monitor is stopped. Each turn ends with
          // an agent becoming free or, after agentWait, with unfinished agents replaced, and then
          // dispatch is tried again.
          for (;;) {
            bool second = false;
            const int to = dispatch(request, &second);
            if (to != 0) {
              logger_.write("Primary request sent to Agent " + std::to_string(to) +
                            (!haveAgent2_ ? ". (No second agent.)"
                             : second     ? " Secondary request sent to Agent 2."
                                          : " No secondary request."));
              break;
            }
            logger_.write(std::string("No thread available for primary request. Waiting for "
                                      "thread(s) to complete. mode: ") +
                          speedName(speed_));
            // Only live agents are waited for (an ended one keeps its event
            // set); a stop ends the wait too.
            std::vector<HANDLE> waits;
            if (CDaemon::isRunning(&agent1_.handles)) waits.push_back(agent1_.done);
            if (haveAgent2_ && CDaemon::isRunning(&agent2_.handles)) waits.push_back(agent2_.done);
            waits.push_back(getStopEvent());
            const DWORD got = WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, agentWait);
            // The stop event is added last, so its index depends on how many agents are alive: 2
            // with both, 1 with one, 0 with none.
            if (got == WAIT_OBJECT_0 + waits.size() - 1) break;
            if (got != WAIT_TIMEOUT) continue;
            // Looked at again after the time-out, because an agent may have finished just then;
            // only those that have not are replaced.
            const bool set1 = CDaemon::isRunning(&agent1_.handles) &&
                              WaitForSingleObject(agent1_.done, 0) == WAIT_OBJECT_0;
            const bool set2 = haveAgent2_ && CDaemon::isRunning(&agent2_.handles) &&
                              WaitForSingleObject(agent2_.done, 0) == WAIT_OBJECT_0;
            logger_.write(std::string("Timeout waiting for agent(s). Agent 1 Event was: ") +
                          (set1 ? "signaled" : "unsignaled") + " Agent 2 Event was: " +
                          (set2 ? "signaled" : "unsignaled"));
            if (!set1) replaceAgent(agent1_, 1);
            if (haveAgent2_ && !set2) replaceAgent(agent2_, 2);
          }
          continue;
        }
        // A setting or idle change starts a new pass at once. A background request held back for
        // an active user goes on to the long wait instead, which the idle change event ends.
        if (woke != WAIT_TIMEOUT) continue;
      }

      logger_.write("");
      logger_.write(std::string("neutral. system is: ") + (userIdle() ? "idle" : "active") +
                    " waiting, timeout= " + std::to_string(waitTimeout_));
      // Documents skipped for their agents are taken, and requests waiting
      // for an agent's document answered, once an agent is done.
      {
        std::lock_guard<std::mutex> hold(jitLock_);
        jitWaiting = !jitQueue_.empty();
      }
      std::vector<HANDLE> events(std::begin(waitEvents), std::end(waitEvents));
      if (skippedInFlight_ || jitWaiting) {
        const std::vector<HANDLE> busy = busyAgentEvents();
        events.insert(events.end(), busy.begin(), busy.end());
      }
      // Indexes from 4 up belong to agents, whichever list they came from; the next pass finds out
      // what ended through answerEndedWork.
      const std::vector<HANDLE> ended = endedAgentEvents();
      events.insert(events.end(), ended.begin(), ended.end());
      const DWORD woke =
          WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, waitTimeout_);
      if (woke == WAIT_OBJECT_0) {
        logger_.write("wait loop stop event.");
        break;
      } else if (woke == WAIT_OBJECT_0 + 1) {
        logger_.write("wait loop submit event.");
      } else if (woke == WAIT_OBJECT_0 + 2) {
        loadState();
        logger_.write("wait loop mode event. state reloaded");
      } else if (woke == WAIT_OBJECT_0 + 3) {
        logger_.write("wait loop idle change event.");
      } else if (woke >= WAIT_OBJECT_0 + 4 && woke < WAIT_OBJECT_0 + events.size()) {
        logger_.write("wait loop agent done.");
      } else if (woke == WAIT_TIMEOUT) {
        logger_.write("wait loop save queue (timeout).");
      } else {
        logger_.write("WaitFor returned: " + std::to_string(GetLastError()));
      }
    } catch (...) {
      // A failure in one pass does not end the thread; the next pass starts again from the top.
      logger_.write("*** caught an exception???");
    }
  }
  logger_.write("run exits.");
  return 0;
}

// Undoes initInstance on the way out. The idle monitor and the subscription go first because their
// callbacks signal events that are closed at the end, and COM is released only after the objects
// obtained through it.
void CThumbnailMonitor::exitInstance() {
  logger_.write("exitInstance entered.");
  CThumbnailQueue::instance().releaseDocument();
  batch_ = nullptr;
  idleMonitor_.reset();
  if (subscription_) {
    // Done before Unadvise, so that no event reaches the monitor even if Unadvise fails.
    subscription_->sink->setListener(nullptr);
    try {
      activityPoint(subscription_->monitor)->Unadvise(subscription_->cookie);
    } catch (const _com_error&) {
    }
    subscription_.reset();
  }
  for (Agent* agent : {&agent1_, &agent2_}) {
    if (agent->agent) CDaemon::stop(&agent->handles, 5000, false);
    // A slot whose agent failed to start still owns a done event, so it is retired too and closed
    // with the rest.
    if (agent->agent || agent->done) retired_.push_back(*agent);
    *agent = Agent();
  }
  closeRetiredAgents(true);
  CoUninitialize();
  for (HANDLE* event : {&submitEvent_, &modeEvent_, &idleChangeEvent_}) {
    CloseHandle(*event);
    *event = nullptr;
  }
  logger_.write("exitInstance exits.");
}
