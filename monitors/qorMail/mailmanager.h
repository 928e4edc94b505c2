// MailManager ("QORMonitor.MailManager"): the one place that knows which
// session class serves which mail client, where a message's stub lives and
// how a message is deleted everywhere at once.
//
// Stubs lie under the user's e-mail folder, in one of two forms chosen by
// the message's document record:
//   short ("short-stub" is "true", what the monitor writes):
//       <local id % 100, two digits>/<key's first character>x<local id>.qzm
//   long (any other record): <hash of the key, three hex digits>/<key>.qzm
//       The key is a client's message identifier: one holding "/" or ".."
//       would leave the folder and is refused with E_INVALIDARG.
// The second character of a stub's name is "x" exactly in the short form.
//
// deleteMessage deletes the stub, asks the enabled client to delete the
// message (a refusal is logged only) and removes the record; a stub path
// given from outside is deleted only when it lies in the e-mail folder and
// ends in ".qzm". sendFile without any mail client shows its message as a
// desktop notification and answers S_OK. Failures: a thrown HRESULT as
// itself, _com_error as its HRESULT, a store failure or a missing store as
// E_FAIL, each logged to "qorMail.log".
#pragma once

#include "monitors/qormonitor.h"
#include "runtime/logger.h"
#include "runtime/store.h"

#include <string>

class CMailManager : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CMailManager, &CLSID_MailManager>,
                     public IDispatchImpl<IMailManager, &IID_IMailManager, &LIBID_QORMonitor>,
                     public CMailLog {
 public:
  DECLARE_AGGREGATABLE(CMailManager)

  BEGIN_COM_MAP(CMailManager)
  COM_INTERFACE_ENTRY(IMailManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT deleteMessage(BSTR path) override;
  HRESULT openEnabledSession(IMailSession** ppSession) override;
  HRESULT openSession(BSTR clientName, IMailSession** ppSession) override;
  HRESULT sendFile(BSTR path, BSTR address, BSTR subject) override;
  HRESULT key2stub(BSTR key, BSTR* pStub) override;
  HRESULT stub2key(BSTR stub, BSTR* pKey) override;

  // ---- the same, for the store, the monitor and the server in this process.
  // The user's e-mail folder; throws _com_error.
  static std::string getEmailFolder();
  // The stub of the key's document; makes its folder. Throws the store's
  // exceptions, _com_error (a local id that is no number) and E_INVALIDARG
  // (a long-form name that would leave the folder).
  static std::string stubPath(CStore& store, const std::string& emailFolder,
                              const std::string& key);
  // The key of a stub; the store is asked only for the short form.
  static std::string keyOf(CStore& store, const std::string& stub);
  // Whether `path` names a stub: a ".qzm" file inside the e-mail folder.
  static bool isStubPath(const std::string& emailFolder, const std::string& path);
  // A new session of the client with setClient done, or null when the
  // client is not supported or its session cannot be made.
  static IMailSessionPtr createSession(const std::string& clientName);
  // The enabled client's session, or null.
  static IMailSessionPtr createEnabledSession();
  // The log-on that qorMonitor gives every session it opens, from the
  // installation settings ("/*/email/@session-user" and
  // "@session-password", "user" and "quorvand" when absent); never logged.
  static void connect(IMailSession* session);
};
