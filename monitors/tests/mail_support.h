// What the mail tests share: the system settings with the two mail storage
// rows, the user's e-mail settings, and stand-ins served from this
// process's class table: MailAdmin (which clients exist and which one is
// enabled), the mail session of "QORMailSession.OutlookSession" over a
// mailbox the test writes, and MailService (enabled or not, or failing).
#pragma once

#include "monitor_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mailtest {

inline bool waitFor(const std::function<bool()>& condition, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The system settings with the two mail storage rows, `selected` the type
// of the selected one ("" for none, anything else a third row), and `more`
// inside the root.
inline std::string systemSettings(const std::string& selected, const std::string& more = {}) {
  return "<properties><stores>"
         "<storage class='email' type='jet' name='email.qzstore' selected='" +
         std::string(selected == "jet" ? "true" : "false") +
         "'/><storage class='email' type='xml' name='email.xml' selected='" +
         std::string(selected == "xml" ? "true" : "false") + "'/>" +
         (selected != "jet" && selected != "xml" && !selected.empty()
              ? "<storage class='email' type='" + selected + "' name='x' selected='true'/>"
              : std::string()) +
         "</stores>" + more + "</properties>";
}

// The user settings document with one "email" element of these attributes.
inline void setUserEmail(const std::string& attributes) {
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/", _variant_t("<properties><email " + attributes +
                                           "/></properties>")),
            S_OK);
}

inline std::string emailFolder() {
  IPropertiesPtr user;
  EXPECT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR folder;
  EXPECT_EQ(user->getUserEmailPath(&folder), S_OK);
  return folder;
}

// ---------------------------------------------------------------- the mailbox

struct Message {
  std::string id;
  DATE date;
  bool sent = false;
  std::string text;  // what fetchRFC822 writes
};

// The mailbox every stand-in session reads, and what the sessions saw.
struct Mailbox {
  std::mutex lock;
  std::vector<Message> messages;
  bool complete = true;       // what getMessageIDs reports
  bool refuseDelete = false;  // deleteMessage fails
  // Called between two messages of a listing; false ends it incomplete.
  std::function<bool()> goOn;
  // Made, connected and released sessions.
  std::atomic<int> sessions{0};
  std::atomic<int> released{0};
  std::vector<std::string> logons;  // "user:password"
  std::vector<std::string> deleted;
  std::vector<std::string> fetched;  // "id complete|body"
  std::vector<std::string> sent;     // "path|address|subject"

  void reset() {
    std::lock_guard<std::mutex> hold(lock);
    messages.clear();
    complete = true;
    refuseDelete = false;
    goOn = nullptr;
    sessions = 0;
    released = 0;
    logons.clear();
    deleted.clear();
    fetched.clear();
    sent.clear();
  }
};

inline Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

// Which clients MailAdmin knows and which one is enabled and default.
struct Clients {
  std::mutex lock;
  std::set<std::string> supported{"Microsoft Outlook"};
  std::string enabled = "Microsoft Outlook";
  std::string byDefault;
};

inline Clients& clients() {
  static Clients c;
  return c;
}

class CFakeMailAdmin : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<IMailAdmin, &IID_IMailAdmin, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CFakeMailAdmin)
  COM_INTERFACE_ENTRY(IMailAdmin)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakeMailAdmin)

  HRESULT getClientLibrary(BSTR, BSTR* library) override {
    *library = "";
    return S_OK;
  }
  HRESULT getDefaultClientName(BSTR* name) override {
    std::lock_guard<std::mutex> hold(clients().lock);
    *name = clients().byDefault;
    return S_OK;
  }
  HRESULT getEnabledClientName(BSTR* name) override {
    std::lock_guard<std::mutex> hold(clients().lock);
    *name = clients().enabled;
    return S_OK;
  }
  HRESULT getSupportedClients(BSTR* xml) override {
    *xml = "<clients/>";
    return S_OK;
  }
  HRESULT isClientSupported(BSTR name, VARIANT_BOOL* supported) override {
    std::lock_guard<std::mutex> hold(clients().lock);
    *supported = clients().supported.count(name) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

class CFakeMailSession : public CComObjectRootEx<CComMultiThreadModel>,
                         public IDispatchImpl<IMailSession, &IID_IMailSession, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CFakeMailSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakeMailSession)

  HRESULT FinalConstruct() {
    ++mailbox().sessions;
    return S_OK;
  }
  void FinalRelease() { ++mailbox().released; }

  HRESULT connect(BSTR user, BSTR password) override {
    std::lock_guard<std::mutex> hold(mailbox().lock);
    mailbox().logons.push_back(std::string(user) + ":" + std::string(password));
    return S_OK;
  }
  HRESULT deleteMessage(BSTR id) override {
    std::lock_guard<std::mutex> hold(mailbox().lock);
    if (mailbox().refuseDelete) return E_ACCESSDENIED;
    mailbox().deleted.push_back(id);
    return S_OK;
  }
  HRESULT disconnect() override { return S_OK; }
  HRESULT fetchRFC822(BSTR id, BSTR savePath, VARIANT_BOOL complete) override {
    std::string text;
    {
      std::lock_guard<std::mutex> hold(mailbox().lock);
      bool found = false;
      for (const Message& m : mailbox().messages)
        if (m.id == std::string(id)) {
          text = m.text;
          found = true;
        }
      if (!found) return E_POINTER;
      mailbox().fetched.push_back(std::string(id) +
                                  (complete == VARIANT_TRUE ? " complete" : " body"));
    }
    montest::writeFile(savePath, text);
    return S_OK;
  }
  HRESULT getClientLibrary(BSTR* library) override {
    *library = "";
    return S_OK;
  }
  HRESULT getClientName(BSTR* name) override {
    *name = client_;
    return S_OK;
  }
  HRESULT getHeaders(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT getMessageIDs(IMailStore* store, VARIANT_BOOL* completed) override {
    std::vector<Message> messages;
    std::function<bool()> goOn;
    bool complete = true;
    {
      std::lock_guard<std::mutex> hold(mailbox().lock);
      messages = mailbox().messages;
      goOn = mailbox().goOn;
      complete = mailbox().complete;
    }
    *completed = VARIANT_FALSE;
    for (const Message& m : messages) {
      if (goOn && !goOn()) return S_OK;
      store->insert(m.id, m.date, m.sent ? VARIANT_TRUE : VARIANT_FALSE);
    }
    *completed = complete ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT getParts(BSTR, VARIANT_BOOL, BSTR*) override { return E_NOTIMPL; }
  HRESULT sendFile(BSTR path, BSTR address, BSTR subject) override {
    std::lock_guard<std::mutex> hold(mailbox().lock);
    mailbox().sent.push_back(std::string(path) + "|" + std::string(address) + "|" +
                             std::string(subject));
    return S_OK;
  }
  HRESULT setClient(BSTR name, BSTR) override {
    client_ = name;
    return S_OK;
  }
  HRESULT online(VARIANT_BOOL* online) override {
    *online = VARIANT_TRUE;
    return S_OK;
  }

 private:
  std::string client_;
};

// Whether the stand-in MailService says enabled; a failing one cannot be
// asked.
enum class ServiceState { kEnabled, kDisabled, kFailing };

inline std::atomic<ServiceState>& serviceState() {
  static std::atomic<ServiceState> state{ServiceState::kEnabled};
  return state;
}

class CFakeMailService : public CComObjectRootEx<CComMultiThreadModel>,
                         public IDispatchImpl<ILumoraService> {
 public:
  BEGIN_COM_MAP(CFakeMailService)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakeMailService)
  HRESULT get_name(BSTR* value) override {
    *value = "Mail Service";
    return S_OK;
  }
  HRESULT get_description(BSTR* value) override {
    *value = "";
    return S_OK;
  }
  HRESULT get_enabled(VARIANT_BOOL* value) override {
    if (serviceState() == ServiceState::kFailing) return RPC_E_DISCONNECTED;
    *value = serviceState() == ServiceState::kEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

template <class T>
void serve(const CLSID& clsid) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&T::_CreateInstance);
  EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  factory->Release();
}

inline constexpr const char kOutlookSession[] = "{4F346072-3566-11D7-B3F8-00D009EF4932}";

// Registers the settings servers and the name of the Outlook session class
// into the session (once), serves the stand-ins (`withService`: the MailService one
// too) and sets the system settings.
inline void useMailSession(const std::string& systemXml, bool withService) {
  static const bool served = [] {
    // The session class's name, as qorMailSession registers it.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, "QORMailSession.OutlookSession\\CLSID", 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::string text = kOutlookSession;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD(text.size() + 1));
    RegCloseKey(key);
    CLSID outlook{};
    EXPECT_EQ(CLSIDFromProgID("QORMailSession.OutlookSession", &outlook), S_OK);
    serve<CFakeMailSession>(outlook);
    serve<CFakeMailAdmin>(CLSID_MailAdmin);
    return true;
  }();
  (void)served;
  if (withService) {
    static const bool service = [] {
      serve<CFakeMailService>(CLSID_MailService);
      return true;
    }();
    (void)service;
  }
  ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(systemXml));
}

}  // namespace mailtest
