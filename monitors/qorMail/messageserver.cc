/*
 * Supplies the mail steps of a pipe server: holding the store, opening and checking the client's
 * session, fetching a message and setting its Filtered flag. A fetch goes from stub path to
 * document key, from the key to the record's message ID, and from there to the session, which
 * writes the file itself. It uses both store_ and session_, so holdStore and openSession must have
 * succeeded before it runs.
 */
#include "monitors/qorMail/messageserver.h"

#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

const CPipeServerNames kNames{"CMessageServer",
                              "MSG",
                              "email-performance.csv",
                              "email",
                              CMessageServer::kBeaconName,
                              kMessageServerPipe,
                              kMessageServerReadyEvent,
                              CMailMonitor::kWakeupEventName,
                              "CMailStoreFactory",
                              "getMailSession",
                              5};

std::string enabledClientName() {
  IMailAdminPtr admin;
  ComCheck(admin.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
  BSTR name;
  ComCheck(admin->getEnabledClientName(&name));
  return name;
}

}  // namespace

CMessageServer::CMessageServer() : CItemPipeServer(kNames) {}

CMessageServer::~CMessageServer() = default;

bool CMessageServer::holdStore() {
  factory_ = std::make_unique<CMailStoreFactory>();
  store_ = factory_->store();
  return store_ != nullptr;
}

// store_ is a plain pointer obtained from the factory, so it is cleared before the factory is
// destroyed.
void CMessageServer::releaseStore() {
  store_ = nullptr;
  factory_.reset();
}

// Compares the open session's client with the one enabled now, so it needs an open session. A
// failed COM call is thrown, not answered with true or false.
bool CMessageServer::sessionStale() {
  BSTR name;
  ComCheck(session_->getClientName(&name));
  return std::string(name) != enabledClientName();
}

void CMessageServer::sendRelease() {
  CMessageServerClient release;
  release.get("", "", false, 1, 1000);
}

bool CMessageServer::openSession() {
  try {
    IMailSessionPtr session = CMailManager::createEnabledSession();
    if (!session) {
      write("getMailSession: IMailManager::openEnabledSession failed");
      return false;
    }
    CMailManager::connect(session);
    // Kept only once connect has returned: a log-on that throws leaves session_ unchanged, and
    // hasSession does not report a session that never connected.
    session_ = session;
    return true;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    return false;
  }
}

void CMessageServer::setFiltered(const std::string& stub) {
  try {
    // Failures are logged and go no further, so a document removed since its fetch merely leaves
    // no flag behind.
    store_->setFiltered(CMailManager::keyOf(*store_, stub), true);
  } catch (const CLumoraDocumentNotFoundException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("setFiltered: unknown exception");
  }
}

HRESULT CMessageServer::fetch(const CFetchRequestPacket& packet) {
  try {
    CStopWatch watch;
    watch.start();
    const std::string key = CMailManager::keyOf(*store_, packet.key());
    // The key is a lower-cased and cut form of the message ID, so it cannot be turned back; the ID
    // for the session is read from the record.
    const std::string messageID = store_->getDocument(key).getProperty("message-id");
    ComCheck(session_->fetchRFC822(messageID, packet.savePath(),
                                  packet.complete() ? VARIANT_TRUE : VARIANT_FALSE));
    // ComCheck throws when the fetch fails, so only successful fetches get a performance line.
    const DWORD elapsed = watch.finish();
    writePerformance(packet,
                     std::string(packet.complete() ? "complete" : "body only") + ",message/rfc822",
                     elapsed);
    return S_OK;
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    // A COM error keeps its own code, while the exceptions caught above fall through to E_FAIL.
    return e.Error();
  } catch (HRESULT hr) {
    // A key that names no stub.
    write("fetch: refused key");
    return hr;
  } catch (...) {
    write("fetch: unknown exception");
  }
  return E_FAIL;
}
