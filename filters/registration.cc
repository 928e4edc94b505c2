/*
 * Links document extensions to persistent handlers and handlers to filters, and keeps that linkage
 * reversible. Registration writes the library's own handlers first, then its place in the content
 * index's library list, then puts the proxy in front of the registered filters and switches
 * extensions to queued handlers. The last two steps each read the registry into an XML document
 * and then apply that document. The registry is the only state carried between runs: the replaced
 * ids are saved beside the new ones, and unregistration reads them back before it deletes the
 * library's own keys.
 */
#include "filters/registration.h"

#include "filters/doctypemanager.h"
#include "filters/regutil.h"
#include "platform/index/config.h"
#include "platform/index/filter.h"
#include "platform/xml/msxml.h"
#include "runtime/files.h"

#include <algorithm>
#include <cstring>

namespace qorfilters {

namespace {

using namespace MSXML2;

constexpr const char kClassesKey[] = "SOFTWARE\\Classes\\CLSID";

// Folds ASCII letters only, which is enough for the hex digits of class ids. It lets ids spelled
// in different case compare equal as text.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

// A value of HKCR\path, or "" when it cannot be read.
std::string classesText(const std::string& path, const char* name = nullptr) {
  // A missing key, a missing value and a value that is not text all come back as "", so callers
  // test only for empty.
  return reg::readString(HKEY_CLASSES_ROOT, path, name).value_or("");
}

// The extension's handler: its own "PersistentHandler", else through its
// program id's class.
std::string extensionHandler(const std::string& extension) {
  // The key's presence decides, not its content: an extension with a PersistentHandler key but no
  // readable default yields "" and does not fall back to the program id.
  if (reg::keyExists(HKEY_CLASSES_ROOT, extension + "\\PersistentHandler"))
    return classesText(extension + "\\PersistentHandler");
  // Follows three links, for example ".abc" to "AbcFile", "AbcFile\CLSID" to "{X}", then
  // "CLSID\{X}\PersistentHandler". A break at either of the first two ends the search with "".
  const std::string progId = classesText(extension);
  if (progId.empty()) return {};
  const std::string clsid = classesText(progId + "\\CLSID");
  if (clsid.empty()) return {};
  return classesText("CLSID\\" + clsid + "\\PersistentHandler");
}

// Handler fix-ups that follow the proxy installation in both directions.
void fixUpHandlers(bool registering) {
  // The key is tested first because writeString creates missing keys, and this must not invent a
  // server entry for a class that is not installed.
  if (registering &&
      reg::keyExists(HKEY_CLASSES_ROOT, "CLSID\\{4C904448-74A9-11d0-AF6E-00C04FD8DC02}\\InprocServer32"))
    reg::writeString(HKEY_CLASSES_ROOT, "CLSID\\{4C904448-74A9-11d0-AF6E-00C04FD8DC02}\\InprocServer32",
                     "ThreadingModel", "Both");
  // Text that does not parse as a class id, including a missing handler, is replaced by the
  // all-zero id, so the loop below always writes a well-formed one.
  std::string exeHandler = classesText(".exe\\PersistentHandler");
  if (!guidFromString(exeHandler)) exeHandler = "{00000000-0000-0000-0000-000000000000}";
  // Only fills a gap: the extension must exist already and have no PersistentHandler key. A
  // handler set by anyone else is left alone, also on a second run.
  for (const char* extension : {".zot", ".pub"}) {
    if (reg::keyExists(HKEY_CLASSES_ROOT, extension) &&
        !reg::keyExists(HKEY_CLASSES_ROOT, std::string(extension) + "\\PersistentHandler"))
      reg::writeString(HKEY_CLASSES_ROOT, std::string(extension) + "\\PersistentHandler", nullptr,
                       exeHandler);
  }
  // ".qzpd" copies whatever handler ".html" has now. The fixed id below serves only when the
  // ".html" handler key cannot be opened; an open key with an empty default leaves ".qzpd"
  // untouched.
  reg::Key html(HKEY_CLASSES_ROOT, ".html\\PersistentHandler", KEY_READ);
  if (html) {
    auto handler = reg::readString(html.get(), nullptr);
    if (handler && !handler->empty())
      reg::writeString(HKEY_CLASSES_ROOT, ".qzpd\\PersistentHandler", nullptr, *handler);
  } else {
    reg::writeString(HKEY_CLASSES_ROOT, ".qzpd\\PersistentHandler", nullptr,
                     "{eec97550-47a9-11cf-b952-00aa0051fe20}");
  }
}

// Throws on text that does not parse, so a damaged document cannot pass for one that simply lists
// nothing.
IXMLDOMDocument2Ptr newDocument(const std::string& xml) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  if (doc->loadXML(xml) != VARIANT_TRUE) _com_issue_errorex(E_FAIL, "bad registration document");
  return doc;
}

}  // namespace

std::string addinSubkey() {
  return "PersistentAddinsRegistered\\" + guidToString(IID_IFilter);
}

// Built once, on first use. A row without a handler is skipped by both registerHandlers and
// unregisterHandlers; a row with a handler but no extensions still gets its class key, though no
// extension is pointed at it.
const std::vector<FilterClassScript>& filterClassScripts() {
  static const std::vector<FilterClassScript> scripts = {
      {makeGuid("A71A5A80-E4CA-46C0-9183-0CBC48108EA7"), nullptr, nullptr, {}},
      {makeGuid("0DE9957F-E255-47CC-B920-1CFD54251DED"), "{888471FB-9560-47cf-A4B4-3B9E89B56C6D}",
       "MP3 File Persistent Handler", {{".mp3", nullptr, nullptr}}},
      {makeGuid("933C0515-6815-4fcb-88C3-336590F7FADA"), "{5304AD60-35B0-43f0-8F29-4F4AB558A7AA}",
       "Ogg Vorbis File Persistent Handler", {{".ogg", nullptr, nullptr}}},
      {makeGuid("9B29738C-ECCB-4fee-9851-8F5D22E66A80"), "{7A0A1557-46F8-4687-8512-456CD892A6D0}",
       "URL File Persistent Handler", {{".url", nullptr, nullptr}}},
      {makeGuid("1EA6ECE6-4BB3-4e6e-9ECE-9AB728505106"), "{9904CB72-7FC7-489d-A836-B4109CC4427A}",
       "Brevimark Lumora Stream Persistent Handler",
       {{".qzs", "Brevimark Lumora Stream", "application/x-lumora-stream"}}},
      {makeGuid("8AED2654-017E-11D7-B3E2-00D009EF4932"), "{8AED2655-017E-11D7-B3E2-00D009EF4932}",
       "Brevimark Lumora Message Persistent Handler", {{".qzm", nullptr, nullptr}}},
      {makeGuid("EBEDC251-296C-11D7-B3F4-00D009EF4932"), "{EBEDC252-296C-11D7-B3F4-00D009EF4932}",
       "Brevimark Lumora PIM Persistent Handler",
       {{".qzcontact", nullptr, nullptr},
        {".qzevent", nullptr, nullptr},
        {".qznote", nullptr, nullptr},
        {".qztask", nullptr, nullptr}}},
      {makeGuid("32E04D12-5E47-11D7-B40F-00D009EF4932"), "{32E04D13-5E47-11D7-B40F-00D009EF4932}",
       "Brevimark Lumora SimpleFileFilterAdapter Persistent Handler", {}},
      {makeGuid("32E04D14-5E47-11D7-B40F-00D009EF4932"), nullptr, nullptr, {}},
      {makeGuid("32E04D16-5E47-11D7-B40F-00D009EF4932"), "{32E04D18-5E47-11D7-B40F-00D009EF4932}",
       "Brevimark Lumora XMLFilter Persistent Handler", {{".xml", nullptr, nullptr}}},
      {makeGuid("32E04D17-5E47-11D7-B40F-00D009EF4932"), "{32E04D19-5E47-11D7-B40F-00D009EF4932}",
       "Brevimark Lumora XMLProxyFilter Persistent Handler", {}},
      {makeGuid("32E04D1A-5E47-11D7-B40F-00D009EF4932"), "{32E04D1B-5E47-11D7-B40F-00D009EF4932}",
       "Brevimark Lumora HTTP Persistent Handler", {{".qzhttp", nullptr, nullptr}}},
      {makeGuid("32E04D1C-5E47-11D7-B40F-00D009EF4932"), "{32E04D1D-5E47-11D7-B40F-00D009EF4932}",
       "Brevimark Lumora FeedItem Persistent Handler",
       {{".qzitem", "Brevimark Lumora FeedsDisplay", nullptr}}},
      {makeGuid("42EF1EF4-F295-4f4c-B48E-2E06D31FF3AB"), "{9F1B0CF7-D27C-4b23-8BDB-AC3CCC97B916}",
       "Archive File Persistent Handler", {{".zip", nullptr, nullptr}}},
      {makeGuid("2C5DCA21-FB2B-4839-835D-A80973CFB41E"), "{353807BA-8819-414d-90FB-2BCBED9C5B3B}",
       "Qzarc File Persistent Handler", {{".qzarc", nullptr, nullptr}}},
  };
  return scripts;
}

// Stops at the first failed write and returns its error; keys written before that stay.
HRESULT registerHandlers(const std::set<GUID>& classes) {
  for (const FilterClassScript& s : filterClassScripts()) {
    if (!s.handler || !classes.count(s.clsid)) continue;
    const std::string handlerKey = std::string("CLSID\\") + s.handler;
    LSTATUS e = reg::writeString(HKEY_CLASSES_ROOT, handlerKey, nullptr, s.handlerDescription);
    // This puts the native filter back as the default even where the proxy stood, so
    // registerLibrary has to install the proxy after this step, not before.
    if (e == ERROR_SUCCESS)
      e = reg::writeString(HKEY_CLASSES_ROOT, handlerKey + "\\" + addinSubkey(), nullptr,
                           guidToString(s.clsid));
    // The error is carried in e through the whole row: a failed handler write keeps its extensions
    // from being pointed at an incomplete handler.
    for (const ExtensionScript& x : s.extensions) {
      if (e != ERROR_SUCCESS) break;
      const std::string ext = x.extension;
      if (x.defaultValue) e = reg::writeString(HKEY_CLASSES_ROOT, ext, nullptr, x.defaultValue);
      if (e == ERROR_SUCCESS && x.contentType)
        e = reg::writeString(HKEY_CLASSES_ROOT, ext, "content-type", x.contentType);
      if (e == ERROR_SUCCESS)
        e = reg::writeString(HKEY_CLASSES_ROOT, ext + "\\PersistentHandler", nullptr, s.handler);
    }
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(DWORD(e));
  }
  return S_OK;
}

HRESULT unregisterHandlers(const std::set<GUID>& classes) {
  for (const FilterClassScript& s : filterClassScripts()) {
    if (!s.handler || !classes.count(s.clsid)) continue;
    const auto handler = guidFromString(s.handler);
    for (const ExtensionScript& x : s.extensions) {
      const std::string key = std::string(x.extension) + "\\PersistentHandler";
      // Both sides are parsed to GUIDs, so letter case does not matter. An extension that has
      // since been given to another handler, or whose value does not parse, keeps its key.
      auto named = guidFromString(classesText(key));
      if (named && handler && *named == *handler) SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    }
    // The handler goes only while its filter is still this class (or the
    // proxy that stands in front of it).
    const std::string handlerKey = std::string("CLSID\\") + s.handler;
    auto filter = guidFromString(classesText(handlerKey + "\\" + addinSubkey()));
    // The restore in unregisterLibrary normally has put the class's own id back by now. The proxy
    // id is accepted too because errors of that restore are swallowed there, and the handler must
    // still go.
    if (filter && (*filter == s.clsid || *filter == CLSID_LumoraCISProxyFilterClass))
      SHDeleteKeyW(HKEY_CLASSES_ROOT, handlerKey.c_str());
  }
  return S_OK;
}

std::string buildRegisteredFilters() {
  reg::Key classes(HKEY_LOCAL_MACHINE, kClassesKey, KEY_READ);
  // subkeys returns an empty list for a key it cannot open, so the failure is raised here to keep
  // it apart from a registry without handlers.
  if (!classes) _com_issue_errorex(E_FAIL, "Cannot open " + std::string(kClassesKey));
  const std::string proxy = guidToString(CLSID_LumoraCISProxyFilterClass);
  IXMLDOMDocument2Ptr doc = newDocument("<registered-filters/>");
  IXMLDOMElementPtr root = doc->get_documentElement();
  for (const std::string& name : reg::subkeys(HKEY_LOCAL_MACHINE, kClassesKey)) {
    const std::string handlerKey = std::string(kClassesKey) + "\\" + name;
    reg::Key addin(HKEY_LOCAL_MACHINE, handlerKey + "\\" + addinSubkey(), KEY_READ);
    // Only classes with an IFilter add-in key are persistent handlers; other class ids are passed
    // over.
    if (!addin) continue;
    auto current = reg::readString(addin.get(), nullptr);
    if (!current) continue;
    const std::string saved = reg::readString(addin.get(), kSavedFilterValue).value_or("");
    IXMLDOMElementPtr filter = doc->createElement("filter");
    // The description is for readers of the document; applyRegisteredFilters uses only the
    // attributes. It comes from the handler, else from the saved filter's class, else from that
    // class's server entry.
    std::string text = reg::readString(HKEY_LOCAL_MACHINE, handlerKey, nullptr).value_or("");
    if (text.empty())
      text = reg::readString(HKEY_LOCAL_MACHINE, std::string(kClassesKey) + "\\" + saved, nullptr)
                 .value_or("");
    if (text.empty())
      text = reg::readString(HKEY_LOCAL_MACHINE,
                             std::string(kClassesKey) + "\\" + saved + "\\InprocServer32", nullptr)
                 .value_or("");
    filter->put_text(text);
    // An exact text comparison works for values written by applyRegisteredFilters, because both
    // sides come from guidToString.
    const bool installed = *current == proxy;
    filter->setAttribute("PersistentHandler", upper(name));
    // "IFilter" names the native filter in both states. With default N it is N; with default proxy
    // and saved N it is N again. Registering twice therefore never saves the proxy as the filter
    // it stands in front of.
    filter->setAttribute("IFilter", upper(installed ? saved : *current));
    filter->setAttribute("proxy", installed ? "true" : "false");
    root->appendChild(filter);
  }
  return doc->get_xml();
}

// Works from the two ids alone and ignores the "proxy" attribute, so a handler already in the
// wanted state is written again with the same ids.
void applyRegisteredFilters(const std::string& xml, bool registering) {
  IXMLDOMDocument2Ptr doc = newDocument(xml);
  const std::string proxy = guidToString(CLSID_LumoraCISProxyFilterClass);
  IXMLDOMNodeListPtr filters = doc->selectNodes("//registered-filters/filter");
  for (long i = 0; i < filters->get_length(); ++i) {
    IXMLDOMElementPtr filter = filters->get_item(i);
    const std::string handler = filter->getAttribute("PersistentHandler");
    const std::string native = filter->getAttribute("IFilter");
    reg::Key addin(HKEY_LOCAL_MACHINE, std::string(kClassesKey) + "\\" + handler + "\\" + addinSubkey(),
                   KEY_ALL_ACCESS);
    // A handler whose key is gone or cannot be opened for writing is skipped; the others are still
    // done.
    if (!addin) continue;
    if (registering) {
      reg::writeString(addin.get(), nullptr, proxy);
      reg::writeString(addin.get(), kSavedFilterValue, native);
    } else {
      // For a handler without the proxy this writes its own filter id back, in upper case, and
      // clears a leftover saved value if there is one.
      reg::writeString(addin.get(), nullptr, native);
      RegDeleteValueW(addin.get(), kSavedFilterValue);
    }
  }
  fixUpHandlers(registering);
}

std::string buildExtensionInventory() {
  IXMLDOMDocument2Ptr doc =
      newDocument("<inventory-extensions-ret><extensions></extensions></inventory-extensions-ret>");
  IXMLDOMNodePtr extensions = doc->selectSingleNode("/*/extensions");
  for (const std::string& name : reg::subkeys(HKEY_CLASSES_ROOT, "")) {
    // The root of the classes mixes extensions with program ids and other keys; the leading dot
    // tells them apart.
    if (name.empty() || name[0] != '.') continue;
    const std::string handler = extensionHandler(name);
    if (handler.empty()) continue;
    IXMLDOMElementPtr extension = doc->createElement("extension");
    extension->setAttribute("name", name);
    extension->setAttribute("persistent-handler", upper(handler));
    extensions->appendChild(extension);
  }
  return doc->get_xml();
}

void applyExtensionInventory(const std::string& xml, bool registering) {
  IXMLDOMDocument2Ptr doc = newDocument(xml);
  IXMLDOMNodeListPtr extensions = doc->selectNodes("/*/extensions/extension");
  for (long i = 0; i < extensions->get_length(); ++i) {
    IXMLDOMElementPtr extension = extensions->get_item(i);
    const std::string name = extension->getAttribute("name");
    reg::Key key(HKEY_CLASSES_ROOT, name + "\\PersistentHandler", KEY_ALL_ACCESS);
    // An extension that gets its handler through its program id has no key of its own, so it
    // appears in the inventory but is passed over here.
    if (!key) continue;
    if (registering) {
      auto queued = reg::readString(key.get(), kNewExtensionValue);
      if (!queued) continue;
      auto current = reg::readString(key.get(), nullptr);
      // Without a readable default there would be nothing to restore later. The throw ends the
      // loop, and extensions already switched stay switched.
      if (!current) _com_issue_errorex(E_FAIL, "Fail, no default value");
      // Already the queued handler (the manager applies it at once): saving
      // it would lose the handler it replaced, which the restore brings back.
      if (upper(*current) == upper(*queued)) continue;
      // The old handler is saved before it is overwritten. With default A and queued B this leaves
      // saved A and default B; a second run stops at the test above, and unregistering brings back
      // A.
      reg::writeString(key.get(), kSavedExtensionValue, *current);
      reg::writeString(key.get(), nullptr, *queued);
    } else {
      auto saved = reg::readString(key.get(), kSavedExtensionValue);
      // No saved value means no queued change replaced this handler, so it is left as it is.
      if (!saved) continue;
      reg::writeString(key.get(), nullptr, *saved);
      // Dropping the queued handler keeps a later registration from applying the same change
      // again.
      RegDeleteValueW(key.get(), kNewExtensionValue);
    }
  }
}

void updateDllsToRegister(const std::string& libraryPath, bool registering) {
  reg::Key key(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, KEY_ALL_ACCESS);
  if (!key) return;
  std::string buffer(10240, '\0');
  DWORD type = 0, size = DWORD(buffer.size());
  // A value longer than the buffer makes the query fail, and the list is then left unchanged
  // rather than cut short. The type is kept for writing back.
  if (RegQueryValueExW(key.get(), "DLLsToRegister", nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return;
  buffer.resize(size);
  // This library's entry is the one of its file name, whatever its folder;
  // a name that merely contains it ("old-libqorFilters.so") is another's.
  const std::string ownName = getFileName(libraryPath);
  std::vector<std::string> others;
  std::string pdf;
  bool ownLast = false;
  bool pdfBeforeOwn = true;
  std::vector<std::string> order;
  // Splits NUL-terminated entries: "a\0b\0\0" gives "a" and "b", the empty piece at the end being
  // skipped. A last entry without its terminator is still taken.
  for (size_t at = 0; at < buffer.size();) {
    size_t end = buffer.find('\0', at);
    if (end == std::string::npos) end = buffer.size();
    std::string entry = buffer.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const std::string folded = toLowerAscii(entry);
    // The own-name test comes first, so this library is never taken for the PDF filter, even when
    // its folder contains "pdffilt".
    order.push_back(getFileName(entry) == ownName ? "own"
                    : folded.find("pdffilt") != std::string::npos ? "pdf"
                                                                  : "other");
    if (order.back() == "own") continue;
    if (order.back() == "pdf") pdf = entry;
    else others.push_back(entry);
  }
  if (registering && !order.empty() && order.back() == "own") {
    ownLast = true;
    // The order "x, pdf, own" is left unwritten, while "pdf, x, own" is rebuilt as "x, pdf, own".
    if (!pdf.empty()) pdfBeforeOwn = order.size() >= 2 && order[order.size() - 2] == "pdf";
    if (ownLast && pdfBeforeOwn) return;
  }
  std::string value;
  for (const std::string& e : others) value += e + '\0';
  if (!pdf.empty()) value += pdf + '\0';
  // Own entries were left out while splitting, so several of them collapse into this one, and
  // unregistering simply adds none. The extra NUL below ends the list.
  if (registering) value += getLongPath(libraryPath) + '\0';
  value += '\0';
  RegSetValueExW(key.get(), "DLLsToRegister", 0, type, reinterpret_cast<const BYTE*>(value.data()),
                 DWORD(value.size()));
}

HRESULT registerLibrary(const std::string& libraryPath, const std::set<GUID>& classes,
                        bool configured) {
  // Must come first: the proxy step scans the handler keys, and so finds the library's own new
  // handlers as well.
  HRESULT hr = registerHandlers(classes);
  if (FAILED(hr)) return hr;
  try {
    updateDllsToRegister(libraryPath, true);
  } catch (const _com_error&) {
    // The value stays as it was; the proxy work goes on.
  }
  if (!configured) return S_OK;
  try {
    applyRegisteredFilters(buildRegisteredFilters(), true);
  } catch (const _com_error&) {
    // Handlers done so far stay done; the extension step still runs.
  }
  try {
    applyExtensionInventory(buildExtensionInventory(), true);
  } catch (const _com_error& e) {
    // Unlike the two steps before, a failure here is reported to the caller.
    return e.Error();
  }
  return S_OK;
}

HRESULT unregisterLibrary(const std::string& libraryPath, const std::set<GUID>& classes) {
  try {
    updateDllsToRegister(libraryPath, false);
  } catch (const _com_error&) {
  }
  try {
    applyRegisteredFilters(buildRegisteredFilters(), false);
  } catch (const _com_error&) {
  }
  HRESULT hr = S_OK;
  try {
    applyExtensionInventory(buildExtensionInventory(), false);
  } catch (const _com_error& e) {
    // The error is only remembered, so the handler keys are still removed.
    hr = e.Error();
  }
  // Runs after both restores because it judges each key by what it names now: an extension just
  // given back to another handler keeps it.
  unregisterHandlers(classes);
  // Unregistering the archive filter hands ".zip" to the null handler.
  static constexpr CLSID kArchiveFilter = makeGuid("42EF1EF4-F295-4F4C-B48E-2E06D31FF3AB");
  // Follows unregisterHandlers, which may delete the ".zip" handler key.
  if (classes.count(kArchiveFilter))
    setExtensionFilter(".zip", "{098f2470-bae0-11cd-b579-08002b30bfeb}");
  return hr;
}

}  // namespace qorfilters
