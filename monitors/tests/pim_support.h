// What the PIM tests share: the system settings with the two PIM storage
// rows, the user's "pim" settings, and stand-ins served from this process's
// class table: the PIM session of "QORPimSession.OutlookSession" over items
// the test writes, and PimService (enabled or not, or failing).
#pragma once

#include "mail_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pimtest {

using mailtest::waitFor;

// The system settings with the two PIM storage rows, `selected` the type of
// the selected one (anything else a third row), and `more` inside the root.
inline std::string systemSettings(const std::string& selected, const std::string& more = {}) {
  return "<properties><stores>"
         "<storage class='pim' type='jet' name='pim.qzstore' selected='" +
         std::string(selected == "jet" ? "true" : "false") +
         "'/><storage class='pim' type='xml' name='pim.xml' selected='" +
         std::string(selected == "xml" ? "true" : "false") + "'/>" +
         (selected != "jet" && selected != "xml" && !selected.empty()
              ? "<storage class='pim' type='" + selected + "' name='x' selected='true'/>"
              : std::string()) +
         "</stores>" + more + "</properties>";
}

// The user settings document with one "pim" element: its attributes and
// its children (e.g. "<contacts enabled='true'/>").
inline void setUserPim(const std::string& attributes, const std::string& children) {
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/", _variant_t("<properties><pim " + attributes + ">" + children +
                                           "</pim></properties>")),
            S_OK);
}

inline std::string pimFolder() {
  IPropertiesPtr user;
  EXPECT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR folder;
  EXPECT_EQ(user->getUserPimPath(&folder), S_OK);
  return folder;
}

struct Item {
  std::string id;
  LONG type;
  DATE date;
  std::string version;
  std::string file;  // what fetchItem writes
};

// The items every stand-in session lists, and what the sessions saw.
struct Items {
  std::mutex lock;
  std::vector<Item> items;
  bool complete = true;
  std::atomic<int> sessions{0};
  std::vector<LONG> masks;           // of getItemIDs
  std::vector<std::string> logons;   // "user:password"
  std::vector<std::string> deleted;  // "id type"
  std::vector<std::string> fetched;  // "id type"

  void reset() {
    std::lock_guard<std::mutex> hold(lock);
    items.clear();
    complete = true;
    sessions = 0;
    masks.clear();
    logons.clear();
    deleted.clear();
    fetched.clear();
  }
};

inline Items& items() {
  static Items all;
  return all;
}

class CFakePimSession : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IPimSession, &IID_IPimSession, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CFakePimSession)
  COM_INTERFACE_ENTRY(IPimSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakePimSession)

  HRESULT FinalConstruct() {
    ++items().sessions;
    return S_OK;
  }
  HRESULT connect(BSTR user, BSTR password) override {
    std::lock_guard<std::mutex> hold(items().lock);
    items().logons.push_back(std::string(user) + ":" + std::string(password));
    return S_OK;
  }
  HRESULT deleteItem(BSTR id, LONG type) override {
    std::lock_guard<std::mutex> hold(items().lock);
    items().deleted.push_back(std::string(id) + " " + std::to_string(type));
    return S_OK;
  }
  HRESULT disconnect() override { return S_OK; }
  HRESULT fetchItem(BSTR id, LONG type, BSTR savePath) override {
    std::string file;
    {
      std::lock_guard<std::mutex> hold(items().lock);
      bool found = false;
      for (const Item& item : items().items)
        if (item.id == std::string(id)) {
          file = item.file;
          found = true;
        }
      if (!found) return E_POINTER;
      items().fetched.push_back(std::string(id) + " " + std::to_string(type));
    }
    montest::writeFile(savePath, file);
    return S_OK;
  }
  HRESULT getClientName(BSTR* name) override {
    *name = "Microsoft Outlook";
    return S_OK;
  }
  HRESULT getItemIDs(IPimStore* store, LONG mask, VARIANT_BOOL* completed) override {
    std::vector<Item> listed;
    bool complete = true;
    {
      std::lock_guard<std::mutex> hold(items().lock);
      items().masks.push_back(mask);
      listed = items().items;
      complete = items().complete;
    }
    for (const Item& item : listed)
      if (item.type & mask) store->insert(item.id, item.type, item.date, item.version);
    *completed = complete ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT setClientName(BSTR) override { return S_OK; }
};

inline std::atomic<mailtest::ServiceState>& serviceState() {
  static std::atomic<mailtest::ServiceState> state{mailtest::ServiceState::kEnabled};
  return state;
}

class CFakePimService : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<ILumoraService> {
 public:
  BEGIN_COM_MAP(CFakePimService)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakePimService)
  HRESULT get_name(BSTR* value) override {
    *value = "PIM Service";
    return S_OK;
  }
  HRESULT get_description(BSTR* value) override {
    *value = "";
    return S_OK;
  }
  HRESULT get_enabled(VARIANT_BOOL* value) override {
    if (serviceState() == mailtest::ServiceState::kFailing) return RPC_E_DISCONNECTED;
    *value = serviceState() == mailtest::ServiceState::kEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

inline constexpr const char kOutlookPimSession[] = "{4F346073-3566-11D7-B3F8-00D009EF4932}";

// Registers the settings servers and the name of the PIM session class into
// the session (once), serves the stand-ins (`withService`: the PimService
// one too) and sets the system settings.
inline void usePimSession(const std::string& systemXml, bool withService) {
  static const bool served = [] {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, "QORPimSession.OutlookSession\\CLSID", 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::string text = kOutlookPimSession;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD(text.size() + 1));
    RegCloseKey(key);
    CLSID outlook{};
    EXPECT_EQ(CLSIDFromProgID("QORPimSession.OutlookSession", &outlook), S_OK);
    mailtest::serve<CFakePimSession>(outlook);
    return true;
  }();
  (void)served;
  if (withService) {
    static const bool service = [] {
      mailtest::serve<CFakePimService>(CLSID_PimService);
      return true;
    }();
    (void)service;
  }
  ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(systemXml));
}

}  // namespace pimtest
