/*
 * Reads and writes the per-extension filter choices in the registry and reports them as XML.
 * Setters go through regWrite, whose failures are thrown and turned into a result code by guarded.
 * setExtensionFilter keeps the previous handler beside the new one, and RestoreDefaults later uses
 * these kept values and markers to undo the change. EnumFilters builds on the two narrower filter
 * listings and numbers the merged result. No state is held between calls, so the registry values
 * are the only link between setting and restoring.
 */
#include "filters/doctypemanager.h"

#include "filters/registration.h"
#include "filters/regutil.h"
#include "platform/xml/msxml.h"

#include <cstring>

namespace qorfilters {

namespace {

using namespace MSXML2;

// Persistent handlers that EnumFilters leaves out of the registered list. They are compared as
// plain text, so an entry must match the braces and capitals that buildRegisteredFilters produces.
constexpr const char* kOwnHandlers[] = {
    "{32E04D19-5E47-11D7-B40F-00D009EF4932}", "{32E04D13-5E47-11D7-B40F-00D009EF4932}",
    "{9904CB72-7FC7-489D-A836-B4109CC4427A}", "{8AED2655-017E-11D7-B3E2-00D009EF4932}",
    "{EBEDC252-296C-11D7-B3F4-00D009EF4932}", "{353807BA-8819-414D-90FB-2BCBED9C5B3B}",
    "{32E04D1D-5E47-11D7-B40F-00D009EF4932}", "{32E04D1B-5E47-11D7-B40F-00D009EF4932}",
};

// Changes only the letters a to z and ignores the locale; digits, braces and other bytes stay as
// they are.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

// loadXML reports malformed text by its return value, so it is turned into an exception here.
// Callers can then use the document without testing it, and selections are read as XPath.
IXMLDOMDocument2Ptr newDocument(const std::string& xml) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  if (doc->loadXML(xml) != VARIANT_TRUE) _com_issue_errorex(E_FAIL, "bad document");
  return doc;
}

// Keeps exceptions from leaving a COM method. A _com_error keeps its own code, so a registry
// failure thrown by regWrite reaches the caller; anything else becomes E_FAIL.
template <class F>
HRESULT guarded(F&& f) {
  try {
    return f();
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

// The last backslash divides key from value. "a\b\c" is value c of key a\b, while "a\b\" has an
// empty value name and so means the default value of a\b, or the whole key when deleting. Callers
// must therefore take care with the trailing backslash.
void regWrite(const std::string& name, const VARIANT& value) {
  const size_t slash = name.rfind('\\');
  const std::string path = slash == std::string::npos ? std::string() : name.substr(0, slash);
  const std::string valueName = slash == std::string::npos ? name : name.substr(slash + 1);
  // This is the form of vtMissing, the marker for an omitted argument, and it asks for deletion.
  // An empty text is different: it is written as a value.
  const bool missing = value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND;
  LSTATUS e = ERROR_SUCCESS;
  if (missing) {
    if (valueName.empty()) {
      e = SHDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    } else {
      reg::Key key(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
      e = key ? RegDeleteValueW(key.get(), valueName.c_str()) : ERROR_FILE_NOT_FOUND;
    }
    // Deleting what is already gone counts as done, so callers need not look first.
    if (e == ERROR_FILE_NOT_FOUND) e = ERROR_SUCCESS;
  } else {
    e = reg::writeString(HKEY_LOCAL_MACHINE, path, valueName.c_str(),
                         _bstr_t(static_cast<const _variant_t&>(_variant_t(value))));
  }
  if (e != ERROR_SUCCESS) _com_issue_error(HRESULT_FROM_WIN32(DWORD(e)));
}

// A lone "." is refused, since nothing follows the dot: its size 1 is not above start 1. The
// search set is built with an explicit length of 2, because otherwise it would end before the NUL.
bool isExtensionName(const std::string& extension) {
  const size_t start = !extension.empty() && extension[0] == '.' ? 1 : 0;
  return extension.size() > start && extension.find_first_of(std::string("\\\0", 2)) == std::string::npos;
}

// Installs a handler and records what is needed to undo it. If .abc has {ab} as its handler, the
// first call saves {AB} and makes the new id the default; a second call finds the saved value and
// replaces only the default and the new-value record. The original thus survives repeated changes.
HRESULT setExtensionFilter(const std::string& extensionText, const std::string& guid) {
  return guarded([&]() -> HRESULT {
    if (!isExtensionName(extensionText)) return E_INVALIDARG;
    const std::string extension =
        !extensionText.empty() && extensionText[0] == '.' ? extensionText : "." + extensionText;
    const std::string key = "software\\classes\\" + extension + "\\PersistentHandler";
    bool created = false;
    reg::Key probe(HKEY_LOCAL_MACHINE, key, KEY_READ);
    // Whether the key existed must be known before it is created, since that decides how a restore
    // undoes the change.
    if (!probe) {
      regWrite(key + "\\", _variant_t(""));
      created = true;
    }
    reg::Key handler(HKEY_LOCAL_MACHINE, key, KEY_READ);
    if (!handler) return E_FAIL;
    // Saving again would overwrite the original handler with one that an earlier call had set.
    if (!reg::valueType(handler.get(), kSavedExtensionValue)) {
      if (created) {
        // A new key has no earlier handler to keep. The marker written next makes RestoreDefaults
        // delete the whole key instead of putting a handler back.
        regWrite(key + "\\" + kSavedExtensionValue, _variant_t(guid));
        regWrite(key + "\\QORLumoraTempPH", _variant_t(""));
      } else {
        auto current = reg::readString(handler.get(), nullptr);
        // Stops before anything is written, because the key existed already and its handler could
        // not be read for saving.
        if (!current) return E_FAIL;
        regWrite(key + "\\" + kSavedExtensionValue, _variant_t(upper(*current)));
      }
    }
    // Comes after the saving steps: if one of them throws, the old default is still in place.
    regWrite(key + "\\", _variant_t(guid));
    regWrite(key + "\\" + kNewExtensionValue, _variant_t(guid));
    return S_OK;
  });
}

HRESULT CDocTypeManager::SetFilter(BSTR extension, BSTR guid) {
  return setExtensionFilter(extension, guid);
}

// Reads through the merged classes root, while setExtensionFilter writes below the machine's
// classes. The extension is used as given, so it needs its dot here.
HRESULT CDocTypeManager::GetFilter(BSTR extension, BSTR* guid) {
  return guarded([&]() -> HRESULT {
    reg::Key key(HKEY_CLASSES_ROOT, extension + "\\PersistentHandler", KEY_READ);
    if (!key) return E_FAIL;
    std::string buffer(512, '\0');
    DWORD type = 0, size = 512;
    // A value longer than 512 bytes makes the query fail, and the result is E_FAIL rather than a
    // shortened id.
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type,
                         reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
      return E_FAIL;
    // Cuts at the first NUL, or at the returned size when the stored data has no terminator.
    buffer.resize(strnlen(buffer.data(), size));
    if (guid) *guid = buffer;
    return S_OK;
  });
}

HRESULT CDocTypeManager::EnumExtensions(BSTR* extensionsXml) {
  std::string inventory;
  try {
    inventory = buildExtensionInventory();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return guarded([&]() -> HRESULT {
    IXMLDOMDocument2Ptr doc = newDocument(inventory);
    // Pruning is optional: if a step throws, the document is returned as it stands at that point.
    try {
      IXMLDOMNodePtr extensions = doc->selectSingleNode("/*/extensions");
      if (IXMLDOMNodePtr mail = doc->selectSingleNode("/*/extensions/extension[@name='.qzm']"))
        extensions->removeChild(mail);
      IXMLDOMNodeListPtr nulls =
          doc->selectNodes("/*/extensions/extension[@persistent-handler='NULL']");
      for (long i = 0; i < nulls->get_length(); ++i) extensions->removeChild(nulls->get_item(i));
    } catch (...) {
    }
    if (extensionsXml) *extensionsXml = doc->get_xml();
    return S_OK;
  });
}

// Merges three lists: registered filters, simple filters and XML filters. Each is gathered in its
// own try block, so a source that fails adds nothing more while the others still appear. Codes run
// on across the sources: three registered filters and two simple ones get 0 to 2 and 3 to 4. They
// are positions in this result, not lasting ids.
HRESULT CDocTypeManager::EnumFilters(BSTR* filtersXml) {
  return guarded([&]() -> HRESULT {
    IXMLDOMDocument2Ptr result = newDocument("<enum-filters-ret><filters></filters></enum-filters-ret>");
    IXMLDOMNodePtr filters = result->selectSingleNode("/enum-filters-ret/filters");
    long code = 0;
    // Works on a deep copy, so the source list is not changed while it is being walked. Only
    // registered filters get their type here; the two other listings have already set it.
    auto append = [&](const IXMLDOMElementPtr& element, bool withType) {
      IXMLDOMElementPtr copy = element->cloneNode(VARIANT_TRUE);
      copy->setAttribute("filter-code", std::to_string(code++));
      if (withType) copy->setAttribute("type", "IFilter");
      filters->appendChild(copy);
    };
    try {
      IXMLDOMDocument2Ptr registered = newDocument(buildRegisteredFilters());
      IXMLDOMNodeListPtr list = registered->selectNodes("/*/filter");
      for (long i = 0; i < list->get_length(); ++i) {
        IXMLDOMElementPtr f = list->get_item(i);
        const std::string handler = f->getAttribute("PersistentHandler");
        bool own = false;
        for (const char* h : kOwnHandlers) own = own || handler == h;
        if (!own) append(f, true);
      }
    } catch (...) {
    }
    try {
      BSTR simple;
      if (SUCCEEDED(EnumSimpleFilters(&simple))) {
        IXMLDOMDocument2Ptr doc = newDocument(simple);
        IXMLDOMNodeListPtr list = doc->selectNodes("/*/filters/filter");
        for (long i = 0; i < list->get_length(); ++i) append(list->get_item(i), false);
      }
    } catch (...) {
    }
    try {
      BSTR xml;
      // EnumXmlFilters can succeed without filling its output, so an empty text must be skipped
      // before parsing.
      if (SUCCEEDED(EnumXmlFilters(&xml)) && !xml.empty()) {
        IXMLDOMDocument2Ptr doc = newDocument(xml);
        IXMLDOMNodeListPtr list = doc->selectNodes("/enum-xml-filters-ret/filters/filter");
        for (long i = 0; i < list->get_length(); ++i) append(list->get_item(i), false);
      }
    } catch (...) {
    }
    if (filtersXml) *filtersXml = result->get_xml();
    return S_OK;
  });
}

// Lists the subkeys as filters, with the subkey name as the guid. A missing parent key is created,
// so this listing can write to the registry and can fail where writing is denied.
HRESULT CDocTypeManager::EnumSimpleFilters(BSTR* simpleFiltersXml) {
  return guarded([&]() -> HRESULT {
    IXMLDOMDocument2Ptr doc =
        newDocument("<enum-simple-filters-ret><filters></filters></enum-simple-filters-ret>");
    IXMLDOMNodePtr filters = doc->selectSingleNode("/*/filters");
    if (!reg::keyExists(HKEY_LOCAL_MACHINE, kSimpleFiltersKey)) {
      regWrite(std::string(kSimpleFiltersKey) + "\\", _variant_t(""));
      // Checks that the key can be seen after the write before listing it.
      if (!reg::keyExists(HKEY_LOCAL_MACHINE, kSimpleFiltersKey)) return E_FAIL;
    }
    for (const std::string& name : reg::subkeys(HKEY_LOCAL_MACHINE, kSimpleFiltersKey)) {
      reg::Key plugin(HKEY_LOCAL_MACHINE, std::string(kSimpleFiltersKey) + "\\" + name, KEY_READ);
      if (!plugin) continue;
      IXMLDOMElementPtr filter = doc->createElement("filter");
      filter->setAttribute("guid", name);
      filter->setAttribute("type", "ISimpleFilter");
      auto text = reg::readString(plugin.get(), nullptr);
      // The description is optional: a plug-in without a non-empty REG_SZ text is still listed,
      // only without text.
      if (text && !text->empty() && reg::valueType(plugin.get(), nullptr) == REG_SZ)
        filter->put_text(*text);
      filters->appendChild(filter);
    }
    if (simpleFiltersXml) *simpleFiltersXml = doc->get_xml();
    return S_OK;
  });
}

// Unlike the simple filters, a missing parent key is an error here and is not created.
HRESULT CDocTypeManager::EnumXmlFilters(BSTR* xmlFiltersXml) {
  return guarded([&]() -> HRESULT {
    if (!reg::keyExists(HKEY_LOCAL_MACHINE, kXmlFiltersKey)) return E_FAIL;
    try {
      IXMLDOMDocument2Ptr doc =
          newDocument("<enum-xml-filters-ret><filters></filters></enum-xml-filters-ret>");
      IXMLDOMNodePtr filters = doc->selectSingleNode("/*/filters");
      for (const std::string& name : reg::subkeys(HKEY_LOCAL_MACHINE, kXmlFiltersKey)) {
        reg::Key filterKey(HKEY_LOCAL_MACHINE, std::string(kXmlFiltersKey) + "\\" + name, KEY_READ);
        if (!filterKey) continue;
        IXMLDOMElementPtr filter = doc->createElement("filter");
        filter->setAttribute("type", "XMLFilter");
        filter->setAttribute("name", name);
        // A filter is listed only with a REG_SZ default value and a REG_SZ command. The element
        // joins the list after both tests, so an incomplete one is dropped with nothing to undo.
        if (reg::valueType(filterKey.get(), nullptr) != REG_SZ) continue;
        filter->put_text(reg::readString(filterKey.get(), nullptr, 4096).value_or(""));
        if (reg::valueType(filterKey.get(), "command") != REG_SZ) continue;
        filter->setAttribute("command", reg::readString(filterKey.get(), "command", 4096).value_or(""));
        filters->appendChild(filter);
      }
      if (xmlFiltersXml) *xmlFiltersXml = doc->get_xml();
    } catch (...) {
      // The list is left out; the call still succeeds.
    }
    return S_OK;
  });
}

// Fails unless the value is a non-empty REG_SZ, so a success means there is text to use.
HRESULT CDocTypeManager::GetISimpleFilterGuid(BSTR extension, BSTR* guid) {
  return guarded([&]() -> HRESULT {
    reg::Key key(HKEY_LOCAL_MACHINE, std::string(kSimpleAdapterKey) + "\\" + extension, KEY_READ);
    if (!key || reg::valueType(key.get(), nullptr) != REG_SZ) return E_FAIL;
    auto value = reg::readString(key.get(), nullptr);
    if (!value || value->empty()) return E_FAIL;
    if (guid) *guid = *value;
    return S_OK;
  });
}

HRESULT CDocTypeManager::SetISimpleFilter(BSTR extension, BSTR simpleGuid) {
  return guarded([&]() -> HRESULT {
    if (!isExtensionName(extension)) return E_INVALIDARG;
    // The trailing backslash selects the default value. No dot is added, so the extension has to
    // be spelled as it is when GetISimpleFilterGuid reads it.
    regWrite(std::string(kSimpleAdapterKey) + "\\" + extension + "\\", _variant_t(simpleGuid));
    return S_OK;
  });
}

// Reads the value that converterCommand starts from. An empty value is returned here as a success
// with an empty name, while converterCommand takes it as no filter.
HRESULT CDocTypeManager::GetXMLFilterName(BSTR extension, BSTR* name) {
  return guarded([&]() -> HRESULT {
    reg::Key key(HKEY_LOCAL_MACHINE, std::string(kXmlProxyFilterKey) + "\\" + extension, KEY_READ);
    if (!key) return E_FAIL;
    std::string buffer(4096, '\0');
    DWORD type = 0, size = 4096;
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type,
                         reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
      return E_FAIL;
    buffer.resize(strnlen(buffer.data(), size));
    if (name) *name = buffer;
    return S_OK;
  });
}

HRESULT CDocTypeManager::SetXMLFilter(BSTR extension, BSTR name) {
  return guarded([&]() -> HRESULT {
    if (!isExtensionName(extension)) return E_INVALIDARG;
    // The name is stored without a lookup; converterCommand later gives nothing if no command is
    // found under it.
    regWrite(std::string(kXmlProxyFilterKey) + "\\" + extension + "\\", _variant_t(name));
    return S_OK;
  });
}

HRESULT CDocTypeManager::GetThumbnailer(BSTR extension, BSTR* thumbnailer) {
  return guarded([&]() -> HRESULT {
    // The answer when the key is absent, its value has another type or its text is empty, so
    // having no setting is not an error.
    std::string value = kInternalThumbnailer;
    reg::Key key(HKEY_CLASSES_ROOT, extension + "\\QORThumbnail", KEY_READ);
    if (key && reg::valueType(key.get(), nullptr) == REG_SZ) {
      auto text = reg::readString(key.get(), nullptr);
      if (text && !text->empty()) value = *text;
    }
    if (thumbnailer) *thumbnailer = value;
    return S_OK;
  });
}

// The internal thumbnailer is stored as the absence of a key, which GetThumbnailer reads back as
// the internal one. Choosing it, or passing an empty text, therefore deletes the key.
HRESULT CDocTypeManager::SetThumbnailer(BSTR extension, BSTR thumbnailer) {
  return guarded([&]() -> HRESULT {
    if (!isExtensionName(extension)) return E_INVALIDARG;
    const std::string key = "software\\classes\\" + extension + "\\QORThumbnail\\";
    if (!thumbnailer.empty() && thumbnailer != kInternalThumbnailer)
      regWrite(key, _variant_t(thumbnailer));
    else if (reg::keyExists(HKEY_CLASSES_ROOT, extension))
      regWrite(key, vtMissing);
    return S_OK;
  });
}

// Walks the classes root and undoes what setExtensionFilter and SetThumbnailer left there. It
// edits the classes root directly when a trial write works, and otherwise goes through regWrite
// below the machine's classes. A thrown write error ends the walk, leaving later names for another
// call.
HRESULT CDocTypeManager::RestoreDefaults() {
  return guarded([&]() -> HRESULT {
    // Whether this process may write the classes root itself.
    bool direct = false;
    static const char kTest[] = "Test";
    if (RegSetValueExW(HKEY_CLASSES_ROOT, "QORTest", 0, REG_SZ, reinterpret_cast<const BYTE*>(kTest),
                       sizeof kTest) == ERROR_SUCCESS) {
      // The trial counts only if the value also reads back the same; it is removed either way.
      direct = reg::readString(HKEY_CLASSES_ROOT, "QORTest", 512) == std::optional<std::string>(kTest);
      RegDeleteValueW(HKEY_CLASSES_ROOT, "QORTest");
    }
    for (const std::string& name : reg::subkeys(HKEY_CLASSES_ROOT, "")) {
      if (direct) {
        reg::Key item(HKEY_CLASSES_ROOT, name, KEY_ALL_ACCESS);
        reg::Key handler(HKEY_CLASSES_ROOT, name + "\\PersistentHandler", KEY_ALL_ACCESS);
        if (!item || !handler) continue;
        SHDeleteKeyW(item.get(), "QORThumbnail");
        // The marker means the handler key was created by setExtensionFilter, so no earlier
        // handler exists and the key goes as a whole.
        if (reg::valueType(handler.get(), "QORLumoraTempPH")) {
          SHDeleteKeyW(item.get(), "PersistentHandler");
          continue;
        }
        auto saved = reg::readString(handler.get(), kSavedExtensionValue);
        if (saved && !saved->empty() && reg::valueType(handler.get(), kSavedExtensionValue) == REG_SZ) {
          // A failed write keeps the kept handler for the next restore.
          const LSTATUS e = reg::writeString(handler.get(), nullptr, *saved);
          if (e != ERROR_SUCCESS) _com_issue_error(HRESULT_FROM_WIN32(DWORD(e)));
          // With the saved value gone too, the next setExtensionFilter call will save the handler
          // that is current then.
          RegDeleteValueW(handler.get(), kNewExtensionValue);
          RegDeleteValueW(handler.get(), kSavedExtensionValue);
        }
      } else {
        const std::string base = "software\\classes\\" + name + "\\";
        regWrite(base + "QORThumbnail\\", vtMissing);
        reg::Key handler(HKEY_LOCAL_MACHINE, base + "PersistentHandler", KEY_READ);
        if (!handler) continue;
        if (reg::valueType(handler.get(), "QORLumoraTempPH")) {
          // The missing value with a trailing backslash deletes the key and its subkeys, not just
          // its default value.
          regWrite(base + "PersistentHandler\\", vtMissing);
          continue;
        }
        auto saved = reg::readString(handler.get(), kSavedExtensionValue);
        if (saved && !saved->empty()) {
          // A failure throws here, before the two deletions, so the saved handler remains for
          // another attempt.
          regWrite(base + "PersistentHandler\\", _variant_t(*saved));
          regWrite(base + "PersistentHandler\\" + kNewExtensionValue, vtMissing);
          regWrite(base + "PersistentHandler\\" + kSavedExtensionValue, vtMissing);
        }
      }
    }
    return S_OK;
  });
}

}  // namespace qorfilters
