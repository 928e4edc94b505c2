// The server list and the roster.
//
// `CRosterAdmin` owns the process's one server list, loaded from the
// user settings ("servers" section) when the program starts, read again
// before an order when the settings file changed, and written back when it
// ends if the roster changed it; `CRoster` (class `Roster`) gives clients and the
// waitress read access, a kitchen per server and a per-server store of
// client settings. Server names are compared in code, never pasted into
// XPath. Every multi-step operation holds the roster lock, so two clients
// setting the same key leave one entry.
#pragma once

#include "broker/qorLumora/broker.h"
#include "broker/qorLumora/filestamp.h"

#include <mutex>
#include <optional>
#include <string>

namespace qorlumora {

class CRosterAdmin {
 public:
  CRosterAdmin() = default;
  virtual ~CRosterAdmin() = default;
  CRosterAdmin(const CRosterAdmin&) = delete;
  CRosterAdmin& operator=(const CRosterAdmin&) = delete;

  // The user's list; the template "SERVERS.XML" when the user has no
  // "servers" section yet or its text does not parse; E_FAIL when neither
  // parses. A settings store that cannot be reached or read otherwise
  // leaves the list empty and its HRESULT is returned.
  HRESULT load();
  // Steps of `load` after the settings were read: `text`, else the template.
  HRESULT loadText(const std::string& text);
  // Writes the servers that are not marked storage="jabber" back to the
  // user settings and empties the roster. Only a list that was loaded and
  // that the roster changed (the template taken, client settings set) is
  // written, and only while the stored text is still the one that was
  // read: a list another program stored meanwhile is kept. Failures are
  // logged, never thrown.
  void save();
  // Before an order: reads the stored list again when "user.xml" is no
  // longer the file the list was read from, so that a "servers" section
  // stored by another program is seen by the next order. A list the roster
  // changed itself (not yet saved) is kept, as is the list in hand when the
  // settings cannot be read.
  void refresh();
  // The roster changed its list: `save` writes it.
  void markChanged();
  bool loaded() const { return loaded_; }

  // The roster document; null before `load` and after `save`.
  MSXML2::IXMLDOMDocument2Ptr document() const;
  std::recursive_mutex& lock() { return lock_; }

  // _com_error(E_FAIL) without a server marked default="true".
  std::string getDefaultServerName();
  bool isLocalServer(const std::string& name);
  tagServerType getServerType(const std::string& name);

  // The first server anywhere in the list with that name; null when none.
  MSXML2::IXMLDOMElementPtr server(const std::string& name) const;

 private:
  mutable std::recursive_mutex lock_;
  MSXML2::IXMLDOMDocument2Ptr document_;
  bool loaded_ = false;
  bool changed_ = false;
  // The stored text as `load` read it; absent when the list came from
  // `loadText` alone.
  std::optional<std::string> storedText_;
  // "user.xml" when the list was read; not valid when it may have changed
  // during the read.
  FileStamp readStamp_;
};

}  // namespace qorlumora

class CRoster : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CRoster, &CLSID_Roster>,
                public IDispatchImpl<IRoster> {
 public:
  BEGIN_COM_MAP(CRoster)
  COM_INTERFACE_ENTRY(IRoster)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT get_length(LONG* pVal) override;
  HRESULT Item(VARIANT index, IKitchen** kitchen) override;
  HRESULT Add(IKitchen* kitchen) override;
  HRESULT Remove(VARIANT index) override;
  HRESULT getClientXML(BSTR server, BSTR clientKey, BSTR* clientXML) override;
  HRESULT setClientXML(BSTR server, BSTR clientKey, BSTR clientXML) override;
  HRESULT get_xml(BSTR* pVal) override;
  HRESULT getDefaultServerName(BSTR* serverName) override;
  HRESULT isLocalServer(BSTR serverName, VARIANT_BOOL* isLocal) override;
  HRESULT getDefaultServerType(tagServerType* serverType) override;
};
