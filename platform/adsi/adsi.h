// The directory objects of the web server's administration, as far as the
// setup helper uses them.
//
// Stands in for ADsGetObject with the web server provider's objects below
// "IIS://LocalHost/W3SVC": the web service (a container of sites), a site
// "IIS://LocalHost/W3SVC/<n>" (class "IIsWebServer": a container with
// Start and Stop) and its root virtual directory ".../<n>/ROOT" (class
// "IIsWebVirtualDir", an application). The interfaces derive from IUnknown
// (nothing here crosses a process); GetObject and Create hand out IUnknown.
//
// The metabase is the folder "$XDG_CONFIG_HOME/Brevimark/Lumora/w3svc":
// a folder per site number, taken by creating it (so two creators never get
// the same number), holding "site.xml" and "ROOT.xml" (class, GUID and the
// properties) and the site's nginx configuration "nginx.conf" with its pid,
// log and temporary files. Each stored change of a site or its root writes
// that configuration anew: "ServerBindings" ("ip:port:host") become
// `listen` and `server_name`, the root's "Path" the `root`. A site runs as
// one nginx of the caller's own ("nginx -p <folder> -c nginx.conf -e
// <log>"); Stop sends QUIT to the process of its pid file once it is known
// to be the caller's nginx of that folder, and waits a bounded time.
//
// Values that would change the configuration's meaning are refused
// (E_INVALIDARG) when put: bindings other than "[IPv4]:port:[host name]",
// a "Path" that is not absolute or holds a control character or "$", any
// text with a control character other than tab, line feed and carriage
// return. Paths other than those three forms (other providers, "..",
// numbers with leading zeros) are refused (E_ADS_BAD_PATHNAME).
//
// The nginx program is the value "nginx" of HKEY_CURRENT_USER
// "Software\QOR\Lumora\ADSI" (default "/usr/sbin/nginx"); when it names no
// executable file nothing binds.
#pragma once

#include "platform/com/com.h"

#include <string>

struct IADs : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Class(BSTR* className) = 0;
  // "{XXXXXXXX-...}", fixed when the object is created.
  virtual HRESULT get_GUID(BSTR* guid) = 0;
  virtual HRESULT get_ADsPath(BSTR* path) = 0;
  virtual HRESULT get_Parent(BSTR* path) = 0;
  // E_ADS_PROPERTY_NOT_FOUND for a property never put. "ServerBindings"
  // reads as VT_ARRAY|VT_VARIANT of strings.
  virtual HRESULT Get(BSTR name, VARIANT* value) = 0;
  // Strings, 16- and 32-bit integers, booleans and arrays of strings.
  virtual HRESULT Put(BSTR name, VARIANT value) = 0;
  // Stores what was put.
  virtual HRESULT SetInfo() = 0;

 protected:
  ~IADs() = default;
};
inline constexpr IID IID_IADs = makeGuid("FD8256D0-FD15-11CE-ABC4-02608C9E7553");
COM_DECLARE_INTERFACE(IADs, IID_IADs)

struct IADsContainer : IUnknown {
  // An IEnumVARIANT over the children (VT_UNKNOWN, each an IADs), sites in
  // the order of their numbers.
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
  virtual HRESULT GetObject(BSTR className, BSTR relativeName, IUnknown** object) = 0;
  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when the name is taken.
  virtual HRESULT Create(BSTR className, BSTR relativeName, IUnknown** object) = 0;
  // Removes the child with what it holds; a running site is stopped first.
  virtual HRESULT Delete(BSTR className, BSTR relativeName) = 0;

 protected:
  ~IADsContainer() = default;
};
inline constexpr IID IID_IADsContainer = makeGuid("001677D0-FD16-11CE-ABC4-02608C9E7553");
COM_DECLARE_INTERFACE(IADsContainer, IID_IADsContainer)

struct IADsServiceOperations : IADs {
  // S_OK when the site's nginx runs afterwards (also when it already ran).
  virtual HRESULT Start() = 0;
  // S_OK when no nginx of the site runs afterwards.
  virtual HRESULT Stop() = 0;

 protected:
  ~IADsServiceOperations() = default;
};
inline constexpr IID IID_IADsServiceOperations = makeGuid("5D7B33F0-31CA-11CF-A98A-00AA006BC149");
COM_DECLARE_INTERFACE(IADsServiceOperations, IID_IADsServiceOperations)

struct IISApp : IADs {
  // Marks the directory as an application ("AppRoot", "AppIsolated") and
  // stores it. No script handler is configured: the site serves files.
  virtual HRESULT AppCreate(VARIANT_BOOL inProcess) = 0;

 protected:
  ~IISApp() = default;
};
inline constexpr IID IID_IISApp = makeGuid("46FBBB80-0192-11D1-9C39-00A0C922E703");
COM_DECLARE_INTERFACE(IISApp, IID_IISApp)

constexpr HRESULT E_ADS_BAD_PATHNAME = HRESULT(0x80005000);
constexpr HRESULT E_ADS_UNKNOWN_OBJECT = HRESULT(0x80005004);
constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = HRESULT(0x8000500D);

// Binds the object at `path` and asks it for `iid`.
HRESULT ADsGetObject(const char* path, REFIID iid, void** object);

namespace adsi {
// The web service's root path.
inline constexpr const char kW3svcPath[] = "IIS://LocalHost/W3SVC";
// The nginx program the layer runs; empty when none is usable.
std::string nginxProgram();
// A site's folder in the metabase ("" for a path that is not a site's).
std::string siteFolder(const std::string& sitePath);
}  // namespace adsi
