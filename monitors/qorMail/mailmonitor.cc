#include "monitors/qorMail/mailmonitor.h"

#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "runtime/datetime.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "settings/qorproperties.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace {

IPropertiesPtr userSettings() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

std::string emailAttribute(const char* name) {
  BSTR value;
  ComCheck(userSettings()->getAttributeByPath("email", name, &value));
  return value;
}

void setEmailAttribute(const char* name, const std::string& value) {
  ComCheck(userSettings()->setAttributeByPath("email", name, value));
}

// An "email" attribute as a number, at least 1; _com_error when it is none.
LONG emailNumber(const char* name) {
  _variant_t value(emailAttribute(name));
  value.ChangeType(VT_I4);
  return std::max<LONG>(value.lVal, 1);
}

std::string systemXPath(const char* xpath, const char* fallback) {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  return _bstr_t(value);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// A local-time DATE as seconds since 1970 (UTC).
int64_t utcSeconds(DATE localDate) {
  FILETIME ft{};
  CMapiDateTime(localDate).toUniversalTime().toFileTime(ft);
  const int64_t ticks = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000000LL;
}

}  // namespace

CMailMonitor::CMailMonitor()
    : CIdleListeningMonitor("CMailMonitor", "EML"),
      wakeupEvent_(CreateEventW(nullptr, TRUE, FALSE, kWakeupEventName)) {}

CMailMonitor::~CMailMonitor() = default;

LONG CMailMonitor::checkSizeFor(LONG messageRate, LONG messageCount) {
  const LONG t = messageCount / 20;
  // A twentieth below 25 rounds to 0, which would take every new message.
  if (messageRate < t) return std::max(((t + 25) / 50) * 50, messageRate);
  return messageRate;
}

bool CMailMonitor::backlogged(LONG unfiltered, LONG checkSize, LONG messageRate) {
  const LONG limit = (checkSize > 0 ? checkSize : messageRate) / 2;
  return unfiltered > limit;
}

bool CMailMonitor::initInstance() {
  write("Initializing monitor.");
  ready_ = false;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    emailFolder_ = CMailManager::getEmailFolder();
    createDirectories(emailFolder_);
    if (!isDirectory(emailFolder_)) {
      write("initInstance: Could not create email directory.");
      return false;
    }
    ready_ = true;
    if (!catalogPaused()) {
      write("Starting the indexer.");
      IIndexerAccessorPtr indexer;
      ComCheck(indexer.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL));
      ComCheck(indexer->startIndexer(vtMissing));
      ComCheck(indexer->startCatalog(CATTYPE_EMAIL, vtMissing));
    }
    auto flag = [&](const char* name) {
      std::string text;
      try {
        text = emailAttribute(name);
      } catch (const _com_error&) {
      }
      const bool on = lowered(text) == "true";
      if (on) write(std::string(name) + ": true");
      return on;
    };
    tracing_ = flag("tracing");
    turbo_ = flag("turbo");
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("initInstance: unknown exception");
  }
  return ready_;
}

void CMailMonitor::exitInstance() {
  write("Exiting monitor.");
  dropIdleMonitor();
  CoUninitialize();
}

bool CMailMonitor::catalogPaused() {
  return systemXPath("/*/CIS/catalogs/catalog[@catalog-type='email']/@paused", "false") == "true";
}

void CMailMonitor::setPerformance() {
  const bool idleMode = lowered(emailAttribute("idle-mode")) == "true";
  messageRate_ = emailNumber("message-rate");
  backgroundWait_ = DWORD(emailNumber("check-interval")) * 60000;
  idleWait_ = DWORD(emailNumber("idle-trigger")) * 60000;
  if (turbo_) {
    backgroundWait_ /= 1000;
    idleWait_ /= 1000;
  }
  setIdleMode(idleMode, idleWait_, "CMailMonitor");
}

void CMailMonitor::onError() {
  const time_t now = time(nullptr);
  if (now > lastErrorTime_) {
    errorCount_ = 0;
  } else if (++errorCount_ >= 2) {
    SetEvent(getStopEvent());
  }
  lastErrorTime_ = now;
}

DWORD CMailMonitor::run() {
  if (!ready_) return 0;
  write("Running.");
  std::unique_ptr<CNamedMutex> beacon;
  try {
    beacon = std::make_unique<CNamedMutex>(kBeaconName, INFINITE);
  } catch (const CLumoraException& e) {
    logger_.logLastError("CreateMutex", __FILE__, __LINE__);
    return 0;
  }
  if (!SetEvent(wakeupEvent_.get())) logger_.logLastError("SetEvent", __FILE__, __LINE__);
  LONG checkSize = 0;

  while (!isStopped(0)) {
    try {
      write("Preparing to wait.");
      setPerformance();
      const bool idleMode = inIdleMode();
      const DWORD timeout = idleMode ? idleWait_ : backgroundWait_;
      write((idleMode ? std::string("Idle mode: System is ") + (isIdle() ? "idle." : "active.")
                      : std::string("Background mode:")) +
            " Begin waiting " + std::to_string(timeout) + " millis");
      setEmailAttribute("status", "Waiting");
      {
        const time_t end = time(nullptr) + timeout / 1000;
        struct tm local {};
        localtime_r(&end, &local);
        char text[32];
        strftime(text, sizeof text, "%I:%M %p", &local);
        setEmailAttribute("wakeup", text[0] == '0' ? text + 1 : text);
      }
      const HANDLE events[] = {getStopEvent(), wakeupEvent_.get(), idleChangeEvent()};
      const DWORD result = WaitForMultipleObjects(idleMode ? 3 : 2, events, FALSE, timeout);
      if (result == WAIT_OBJECT_0) {
        write("Received a stop event. Stopping.");
        continue;
      } else if (result == WAIT_OBJECT_0 + 1) {
        write("Received a wake-up event.");
        if (!ResetEvent(wakeupEvent_.get())) logger_.logLastError("ResetEvent", __FILE__, __LINE__);
      } else if (result == WAIT_OBJECT_0 + 2) {
        write("Change in idle state.");
      } else if (result == WAIT_TIMEOUT) {
        write("Wait timeout.");
      } else {
        logger_.logLastError("WaitForMultipleObjects", __FILE__, __LINE__);
        throw std::runtime_error("run: WaitForMultipleObjects failed");
      }
      if (idleMode && !isIdle()) continue;
      setEmailAttribute("status", "Scanning");
      setEmailAttribute("wakeup", "");
      write("Cycle begins...");

      CMailStoreFactory factory;
      CMailStore* store = CMailStoreFactory::getStore();
      if (!store) {
        write("run: CMailStoreFactory::getStore failed");
        break;
      }
      cycle(*store, checkSize);
    } catch (const CLumoraStorageException& e) {
      logger_.write(e, __FILE__, __LINE__);
      onError();
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
      onError();
    } catch (const std::exception& e) {
      logger_.write(e, __FILE__, __LINE__);
      onError();
    } catch (...) {
      write("run: unknown exception");
      onError();
    }
  }
  return 0;
}

bool CMailMonitor::cycle(CMailStore& store, LONG& checkSize) {
  times_ = {};
  const LONG unfiltered = store.getFilteredCount(false);
  if (backlogged(unfiltered, checkSize, messageRate_)) {
    write(std::to_string(unfiltered) + " unfiltered messages... skipping cycle.");
    requestRescan();
    return false;
  }
  if (!getMessageIDs(store)) return false;
  if (isInterrupted(0)) return false;
  write("Synchronize deletions...");
  const int deleted = syncDeletions(store);
  write("... done synchronizing deletions.");
  if (isInterrupted(0)) {
    store.endCycle();
    return false;
  }
  checkSize = checkSizeFor(messageRate_, store.getMessageCount());
  write("Check current messages...");
  const int created = scanMessages(store, checkSize);
  write("... done checking current messages.");
  // Whatever this cycle changed survives a crash of the process.
  store.endCycle();
  if (isInterrupted(0)) return false;
  if (created > 0 || deleted > 0) requestRescan();
  write("... cycle ends.");
  return true;
}

bool CMailMonitor::getMessageIDs(CMailStore& store) {
  CStopWatch watch;
  watch.start();
  LONG count = 0;
  bool complete = false;
  try {
    store.openMessages();
    IMailSessionPtr session = CMailManager::createEnabledSession();
    if (!session) {
      write("getMessageIDs: IMailManager::openEnabledSession failed");
    } else {
      CMailManager::connect(session);
      VARIANT_BOOL done = VARIANT_FALSE;
      ComCheck(session->getMessageIDs(static_cast<IMailStore*>(&store), &done));
      if (done == VARIANT_TRUE)
        complete = true;
      else
        write("getMessageIDs: Incomplete.");
      count = store.getMessageCount();
      if (complete) store.putTotalMessageCount(count);
    }
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("getMessageIDs: unknown exception");
  }
  times_.listing = watch.finish();
  std::ostringstream line;
  line << "getMessageIDs: elapsed: " << times_.listing << " millis scanned: " << count;
  write(line.str());
  return complete;
}

int CMailMonitor::syncDeletions(CMailStore& store) {
  CStopWatch watch;
  watch.start();
  int scanned = 0;
  int deleted = 0;
  try {
    std::vector<std::string> keys;
    store.getDeletedKeys(keys);
    for (const std::string& key : keys) {
      if (isInterrupted(0)) break;
      ++scanned;
      if (tracing_) write("syncDeletions: deleting " + key);
      try {
        const std::string stub = CMailManager::stubPath(store, emailFolder_, key);
        if (::unlink(stub.c_str()) != 0) logger_.logLastError("DeleteFile", __FILE__, __LINE__);
        ++deleted;
        store.removeDocument(key);
      } catch (const CLumoraException& e) {
        logger_.write(e, __FILE__, __LINE__);
      } catch (const _com_error& e) {
        logger_.write(e, __FILE__, __LINE__);
      } catch (HRESULT hr) {
        // A key that names no stub: its record goes all the same.
        logger_.write("syncDeletions: no stub for " + key + "\n", __FILE__, __LINE__);
        store.removeDocument(key);
      }
    }
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("syncDeletions: unknown exception");
  }
  times_.deletions = watch.finish();
  std::ostringstream line;
  line << "syncDeletions: elapsed: " << times_.deletions << " millis scanned: " << scanned
       << " deleted: " << deleted;
  write(line.str());
  return deleted;
}

int CMailMonitor::scanMessages(CMailStore& store, LONG checkSize) {
  CStopWatch watch;
  watch.start();
  int scanned = 0;
  int created = 0;
  try {
    std::vector<std::string> keys;
    store.getNewMessageKeys(keys, checkSize);
    for (const std::string& key : keys) {
      if (isInterrupted(0)) break;
      ++scanned;
      const std::string messageID = store.getMessageID(key);
      if (tracing_) write("scanMessages: creating " + key);
      if (createStub(store, key, messageID)) ++created;
    }
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("scanMessages: unknown exception");
  }
  times_.stubs = watch.finish();
  std::ostringstream line;
  line << "scanMessages: elapsed: " << times_.stubs << " millis scanned: " << scanned
       << " created: " << created;
  write(line.str());
  return created;
}

bool CMailMonitor::createStub(CMailStore& store, const std::string& key,
                              const std::string& messageID) {
  try {
    CLumoraDocument document(key);
    document.setProperty("message-id", messageID);
    document.setProperty("short-stub", "true");
    store.insertDocument(document);
    const std::string stub = CMailManager::stubPath(store, emailFolder_, key);
    const int fd = ::open(stub.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      logger_.logLastError("CreateFile", __FILE__, __LINE__);
      store.removeDocument(key);
      return false;
    }
    ::close(fd);
    if (!setFileTime(stub, utcSeconds(store.getMessageDate(key))))
      logger_.logLastError("SetFileTime", __FILE__, __LINE__);
    return true;
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("createStub: unknown exception");
  }
  return false;
}

void CMailMonitor::requestRescan() {
  if (catalogPaused()) return;
  if (systemXPath("/*/email/@rescan-catalog", "false") == "false") {
    write("Skipping rescan of email scope.");
    return;
  }
  write("Requesting a rescan of email scope.");
  IIndexerAccessorPtr indexer;
  ComCheck(indexer.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL));
  ComCheck(indexer->startIndexer(vtMissing));
  ComCheck(indexer->startCatalog(CATTYPE_EMAIL, vtMissing));
  ComCheck(indexer->rescanScope(CATTYPE_EMAIL, emailFolder_, VARIANT_FALSE));
}
