/*
 * Maps message keys to stub paths and back, picks a session class by client name, and sends or
 * deletes mail through such sessions. The COM methods run their work inside managerGuarded, so the
 * helpers report failure by throwing and the guard turns that into the HRESULT. The static helpers
 * do the real work, and the mail monitor calls them too. Nothing is kept between calls: the admin
 * object, the settings and the store factory are made anew when needed.
 */
#include "monitors/qorMail/mailmanager.h"

#include "monitors/managerguard.h"
#include "monitors/roadsupport.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/utf16.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"

#include <gio/gio.h>
#include <unistd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

IMailAdminPtr mailAdmin() {
  IMailAdminPtr admin;
  ComCheck(admin.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
  return admin;
}

// The message a modal box would show, as a desktop notification: a server
// in the background has no one to click a box away.
void notify(MailLog& log, const char* caption, const char* text) {
  // Must start as null, as GLib requires. Both calls can share it because the second runs only
  // when the first gave a bus and so left it unset.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    // The caption serves as both application name and summary. The two null arguments build an
    // empty action list and an empty hint dictionary, and -1 leaves the display time to the
    // desktop. The call blocks for ten seconds at most.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", caption, 0u, "dialog-error", caption, text, nullptr,
                      nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
  }
  // Set when either the bus or the call failed; the failure is logged and goes no further.
  if (error) {
    log.log(std::string("notify: ") + error->message, __FILE__, __LINE__);
    g_error_free(error);
  }
}

}  // namespace

std::string CMailManager::getEmailFolder() {
  IPropertiesPtr user;
  ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(user->getUserEmailPath(&folder));
  return folder;
}

// The record is read first because its properties choose the form, so it must be in the store
// before its stub path can be asked for.
std::string CMailManager::stubPath(CStore& store, const std::string& emailFolder,
                                   const std::string& key) {
  const CLumoraDocument document = store.getDocument(key);
  std::string folder;
  std::string name;
  if (document.getProperty("short-stub") == "true") {
    const std::string localId = document.getProperty("local-id");
    const LONG number = numberOf(localId);
    char subfolder[8];
    // The second modulo keeps the folder name at two digits without a sign: 1234 gives "34", 5
    // gives "05", and -7 gives -7 + 100 = "93".
    std::snprintf(subfolder, sizeof subfolder, "%02d", int(((number % 100) + 100) % 100));
    folder = makePath(emailFolder, subfolder, "");
    // Key "rabc" with local id 1234 becomes "rx1234"; keyOf finds the record again from the digits
    // after the "x".
    name = key.substr(0, 1) + "x" + localId;
  } else {
    // The key becomes a file name unchanged, so it is checked before any folder is made.
    if (key.empty() || key.find('/') != std::string::npos || key.find("..") != std::string::npos)
      throw HRESULT(E_INVALIDARG);
    // Runs over UTF-16 units and wraps at 32 bits; the low twelve bits name the folder. For "ab":
    // 97 * 113 + 98 = 11059 = 0x2B33, so "b33". Another hash would look for existing stubs in
    // other folders.
    uint32_t hash = 0;
    for (char16_t unit : utf8ToUtf16(key)) hash = hash * 113 + unit;
    char subfolder[8];
    std::snprintf(subfolder, sizeof subfolder, "%03x", unsigned(hash & 0xFFF));
    folder = makePath(emailFolder, subfolder, "");
    name = key;
  }
  // Happens on mere lookups as well, so key2stub may also create a folder.
  createDirectories(folder);
  return makePath(folder, name, "qzm");
}

std::string CMailManager::keyOf(CStore& store, const std::string& stub) {
  const std::string name = getFileBaseName(stub);
  std::string key = name;
  // The length test comes first so that name[1] exists. From "rx1234" the part after the "x" is
  // local id 1234, whose record holds the key.
  if (name.size() > 1 && name[1] == 'x')
    key = store.getDocument(numberOf(name.substr(2))).getProperty("key");
  return toLowerAscii(key);
}

bool CMailManager::isStubPath(const std::string& emailFolder, const std::string& path) {
  return isRoadStub(emailFolder, path, "qzm");
}

IMailSessionPtr CMailManager::createSession(const std::string& clientName) {
  IMailAdminPtr admin = mailAdmin();
  VARIANT_BOOL supported = VARIANT_FALSE;
  ComCheck(admin->isClientSupported(clientName, &supported));
  if (supported != VARIANT_TRUE) return nullptr;
  // Any supported client other than these two is served through Simple MAPI.
  const char* progId = clientName == "Microsoft Outlook" ? "QORMailSession.OutlookSession"
                       : clientName == "Eudora"          ? "QORMailSession.EudoraSession"
                                                         : "QORMailSession.SimpleMAPISession";
  IMailSessionPtr session;
  const HRESULT hr = session.CreateInstance(progId, nullptr, CLSCTX_ALL);
  // A session class that cannot be created is logged and answered with null, whereas a failed call
  // to the admin object throws. Callers must therefore handle both.
  if (FAILED(hr)) {
    CMailLog().logHResult(hr, __FILE__, __LINE__);
    return nullptr;
  }
  BSTR library;
  ComCheck(admin->getClientLibrary(clientName, &library));
  session->setClient(clientName, library);
  return session;
}

IMailSessionPtr CMailManager::createEnabledSession() {
  BSTR name;
  ComCheck(mailAdmin()->getEnabledClientName(&name));
  return createSession(name);
}

void CMailManager::connect(IMailSession* session) {
  const std::string user = systemXPath("/*/email/@session-user", "user");
  const std::string password = systemXPath("/*/email/@session-password", "quorvand");
  ComCheck(session->connect(user, password));
}

HRESULT CMailManager::openEnabledSession(IMailSession** ppSession) {
  if (!ppSession) return E_POINTER;
  log("CMailManager::openEnabledSession", __FILE__, __LINE__);
  // Tells "no session" apart from an exception: a null session throws nothing, so it shows only
  // here, as E_FAIL. On success the caller owns the detached reference and still has to connect
  // the session.
  HRESULT result = E_FAIL;
  const HRESULT hr = managerGuarded(*this, "CMailManager::openEnabledSession", [&] {
    IMailSessionPtr session = createEnabledSession();
    *ppSession = session.Detach();
    result = *ppSession ? S_OK : E_FAIL;
  });
  return FAILED(hr) ? hr : result;
}

HRESULT CMailManager::openSession(BSTR clientName, IMailSession** ppSession) {
  if (!ppSession) return E_POINTER;
  log("CMailManager::openSession", __FILE__, __LINE__);
  // Same scheme as in openEnabledSession, for a client the caller names.
  HRESULT result = E_FAIL;
  const HRESULT hr = managerGuarded(*this, "CMailManager::openSession", [&] {
    IMailSessionPtr session = createSession(clientName);
    *ppSession = session.Detach();
    result = *ppSession ? S_OK : E_FAIL;
  });
  return FAILED(hr) ? hr : result;
}

HRESULT CMailManager::sendFile(BSTR path, BSTR address, BSTR subject) {
  log("CMailManager::sendFile", __FILE__, __LINE__);
  return managerGuarded(*this, "CMailManager::sendFile", [&] {
    IMailAdminPtr admin = mailAdmin();
    BSTR name;
    ComCheck(admin->getEnabledClientName(&name));
    std::string client = name;
    // The enabled client is preferred; the default one is asked for only when none is enabled.
    if (client.empty()) {
      ComCheck(admin->getDefaultClientName(&name));
      client = name;
    }
    if (client.empty()) {
      notify(*this, "Brevimark Lumora",
             "An email client compatible with Lumora does not appear to be installed.");
      return;
    }
    IMailSessionPtr session = createSession(client);
    // A client is known here but gives no session, which is an error, unlike having no client at
    // all.
    if (!session) throw HRESULT(E_FAIL);
    ComCheck(session->sendFile(path, address, subject));
  });
}

HRESULT CMailManager::key2stub(BSTR key, BSTR* pStub) {
  if (!pStub) return E_POINTER;
  // The path comes from the key's record, so a key without one has no stub path.
  return managerGuarded(*this, "CMailManager::key2stub", [&] {
    const std::string folder = getEmailFolder();
    CMailStoreFactory factory;
    *pStub = stubPath(factory.require("CEmailManager::key2stub"), folder, key);
  });
}

HRESULT CMailManager::stub2key(BSTR stub, BSTR* pKey) {
  if (!pKey) return E_POINTER;
  return managerGuarded(*this, "CMailManager::stub2key", [&] {
    const std::string name = getFileBaseName(stub);
    // Repeats the test in keyOf so that a long name is answered without opening a store.
    if (name.size() > 1 && name[1] == 'x') {
      CMailStoreFactory factory;
      *pKey = keyOf(factory.require("CMailManager::stub2key"), stub);
    } else {
      *pKey = toLowerAscii(name);
    }
  });
}

HRESULT CMailManager::deleteMessage(BSTR path) {
  log("CMailManager::deleteMessage: " + std::string(path), __FILE__, __LINE__);
  return managerGuarded(*this, "CMailManager::deleteMessage", [&] {
    CMailStoreFactory factory;
    CMailStore& store = factory.require("CMailManager::deleteMessage");
    const std::string folder = getEmailFolder();
    // The message is picked by the path's base name: only the very path of
    // its stub names it. Any other path (another folder, a file that only
    // shares the name) would delete a message the caller never named.
    requireRoadStub(folder, path, "qzm");
    const std::string key = keyOf(store, path);
    // Read before anything is deleted, because the message identifier is needed after the stub is
    // gone.
    const CLumoraDocument document = store.getDocument(key);
    // The path is worked out again from the record and must match exactly. "rx1234.qzm" in folder
    // "35" is refused, since local id 1234 belongs in "34".
    const std::string stub = stubPath(store, folder, key);
    if (stub != std::string(path)) throw HRESULT(E_INVALIDARG);
    ::unlink(stub.c_str());
    const std::string messageID = document.getProperty("message-id");
    if (!messageID.empty()) {
      // From here the client can no longer stop the deletion: whatever it throws is logged, and
      // the record is still removed. Without a session the client is simply not asked.
      try {
        IMailSessionPtr session = createEnabledSession();
        if (session) {
          connect(session);
          ComCheck(session->deleteMessage(messageID));
        }
      } catch (const _com_error& e) {
        logComError(e, __FILE__, __LINE__);
      } catch (...) {
        log("CMailManager::deleteMessage: unknown exception", __FILE__, __LINE__);
      }
    }
    // Goes last, because keyOf and stubPath both work from the record.
    store.removeDocument(key);
  });
}
