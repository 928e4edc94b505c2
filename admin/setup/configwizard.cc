#include "admin/setup/configwizard.h"

#include "admin/settings/catalogscopes.h"
#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/ui/dialog.h"
#include "platform/win/folders.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "tools/qortools.h"
#include "viewer/shell/customizations.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace {

constexpr char kCaption[] = "Brevimark Lumora";

std::string& adminProgramPath() {
  static std::string path;
  return path;
}

std::string hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", unsigned(code));
  return text;
}

std::string describe(const _com_error& e) {
  const std::string description = e.Description().str();
  return description.empty() ? e.ErrorMessage() : description;
}

template <class I>
_com_ptr_t<I> create(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

std::string text(const _variant_t& value) {
  return value.vt == VT_BSTR ? _bstr_t(value).str() : std::string();
}

std::string setting(const IqorPropertiesPtr& settings, const std::string& xpath) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(""), &value));
  return text(_variant_t(value));
}

std::string attributeOf(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath,
                        const char* name) {
  MSXML2::IXMLDOMElementPtr element = document->selectSingleNode(xpath);
  if (!element) _com_issue_errorex(E_POINTER, "The configuration has no " + xpath);
  return text(element->getAttribute(name));
}

// The third field of the viewer's product version ("2,1,0,439" gives 0),
// the release a saved working file must carry to be resumed.
int viewerRelease() {
  IFileVersionPtr version = create<IFileVersion>(CLSID_FileVersion);
  ComCheck(version->put_path(makePath(getExecutableDirectory(), "qorView", "")));
  BSTR product;
  ComCheck(version->getStringValue("ProductVersion", &product));
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = product.find(',', start);
    parts.push_back(product.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts.size() > 2 ? std::atoi(parts[2].c_str()) : 0;
}

// The login's name and home, from the account database.
struct Account {
  std::string name;
  std::string home;
};

Account currentAccount() {
  Account account;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    account.name = found->pw_name ? found->pw_name : "";
    account.home = found->pw_dir ? found->pw_dir : "";
  }
  if (const char* home = getenv("HOME"); home && *home == '/') account.home = home;
  return account;
}

}  // namespace

CSimpleLogger& cfgLog() {
  static CSimpleLogger logger("cfg", true, true);
  return logger;
}

CSimpleLogger& wizLog() {
  static CSimpleLogger logger("wiz", true, true);
  return logger;
}

CFinishProgress::~CFinishProgress() = default;

void CLogFinishProgress::setText(const std::string& text) { cfgLog().write(text + "\n"); }

void setAdminProgramPath(const std::string& path) { adminProgramPath() = path; }

std::string getAdminProgramPath() {
  return adminProgramPath().empty() ? makePath(getExecutableDirectory(), "qorLmrAdmin", "")
                                    : adminProgramPath();
}

// ---------------------------------------------------------------- the start-up entry

std::string getStartupEntryPath() {
  return std::string(g_get_user_config_dir()) + "/autostart/LumoraUI.desktop";
}

std::string quoteExecArgument(const std::string& argument) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) {
    std::string plain;
    for (char c : argument) plain += c == '%' ? std::string("%%") : std::string(1, c);
    return plain;
  }
  // Inside the quotes '"', '`', '$' and '\' take a backslash; the value's
  // own escaping then doubles every backslash.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::string startupEntryText(const std::string& executableFolder) {
  return "[Desktop Entry]\nType=Application\nName=Brevimark Lumora\nExec=" +
         quoteExecArgument(makePath(executableFolder, "qorLmrUI", "")) +
         " /quiet\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// ---------------------------------------------------------------- the wizard

CConfigWizard::CConfigWizard(bool peerOnly) : peerOnly_(peerOnly) {
  pages_.push_back(std::make_unique<CConfigRepositoryLocation>());
  pages_.push_back(std::make_unique<CConfigCrawling>());
  createDocuments();
  for (auto& page : pages_) page->setConfiguration(working_, typical_);
}

CConfigWizard::~CConfigWizard() {
  for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) page->reset();
}

void CConfigWizard::createDocuments() {
  try {
    working_ = MSXML2::createDOMDocument(true);
    typical_ = MSXML2::createDOMDocument(true);
    working_->setProperty("SelectionLanguage", "XPath");
    typical_->setProperty("SelectionLanguage", "XPath");
    loadDefaultConfiguration(working_);
    if (MSXML2::IXMLDOMElementPtr p2p = working_->selectSingleNode("/*/p2p"))
      p2p->setAttribute("setup-p2p", _variant_t(peerOnly_ ? "yes" : "no"));
    typical_->appendChild(working_->get_documentElement()->cloneNode(VARIANT_TRUE));
    working_->get_documentElement()->setAttribute("install-mode", _variant_t("custom"));
    typical_->get_documentElement()->setAttribute("install-mode", _variant_t("typical"));
  } catch (const _com_error&) {
  }
}

std::string CConfigWizard::getWorkingFilePath() {
  return makePath(getUserApplicationDataFolder(true), "wizard", "xml");
}

void CConfigWizard::loadDefaultConfiguration(const MSXML2::IXMLDOMDocument2Ptr& document) {
  try {
    document->put_async(VARIANT_FALSE);
    const std::string workingFile = getWorkingFilePath();
    bool builtIn = true;
    if (document->load(_variant_t(workingFile)) == VARIANT_TRUE) {
      const _variant_t release = document->get_documentElement()->getAttribute("release");
      const int saved = release.vt == VT_BSTR ? std::atoi(_bstr_t(release).str().c_str()) : 0;
      builtIn = saved != viewerRelease();
    } else {
      MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
      cfgLog().write("Error " + hex(error->get_errorCode()) + " loading external WIZARD.XML. " +
                     error->get_reason() + "\n");
    }
    if (builtIn) {
      const std::string resource = loadResourceText(getAdminProgramPath(), 23, "WIZARD.XML");
      if (document->loadXML(resource) != VARIANT_TRUE) {
        MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
        cfgLog().write("Error " + hex(error->get_errorCode()) + " loading internal WIZARD.XML. " +
                       error->get_reason() + "\n");
        _com_issue_errorex(E_FAIL, "The built-in configuration does not load");
      }
      document->get_documentElement()->setAttribute("version", _variant_t(kProductVersionText));
    }
    readCustomizations(kWizardCustomizationArea, kWizardCustomizationCode, document.GetInterfacePtr());
    document->save(_variant_t(workingFile));
  } catch (const _com_error& e) {
    cfgLog().write("loadConfig: Error " + hex(e.Error()) + " " + describe(e) + "\n");
    throw;
  }
}

void CConfigWizard::saveWorkingDocument() { working_->save(_variant_t(getWorkingFilePath())); }

int CConfigWizard::runExpress(CFinishProgress& progress) {
  // Documents that did not load would install nothing, and the finish
  // would save the empty working document over the user's working file.
  if (!working_ || !working_->get_documentElement() || !typical_ ||
      !typical_->get_documentElement()) {
    cfgLog().write("Wizard has no configuration to install.\n");
    return 0;
  }
  try {
    CCIUtility utility;
    cfgLog().write("Wizard enabling CI\n");
    utility.enableCI(false);
    if (utility.isIndexerRunning()) {
      cfgLog().write("Wizard stopping CI\n");
      utility.stopCI(10);
    }
    cfgLog().write("Wizard running the express installation.\n");
    // What the finish page's query of its siblings makes every page do.
    for (auto& page : pages_) page->updateConfiguration(0);
    OnFinishConfiguration(progress);
    return 1;
  } catch (const _com_error& e) {
    MessageBoxW(nullptr, ("A COM exception occurred: " + describe(e)).c_str(), kCaption, MB_OK);
  } catch (...) {
    MessageBoxW(nullptr, "An unspecified exception occurred\n", kCaption, MB_OK);
  }
  return 0;
}

void CConfigWizard::OnFinishConfiguration(CFinishProgress& progress) {
  try {
    MSXML2::IXMLDOMElementPtr general = working_->selectSingleNode("/*/general");
    if (general && text(general->getAttribute("install-mode")) == "typical") {
      working_ = typical_;
      for (auto& page : pages_) page->setConfiguration(working_, typical_);
    }
  } catch (const _com_error&) {
  }
  saveWorkingDocument();
  finishWizard(progress);
}

void CConfigWizard::report(const std::string& message) {
  cfgLog().write(message + "\n");
  MessageBoxW(nullptr, message.c_str(), kCaption, MB_OK);
}

void CConfigWizard::saveConfigurationFiles() {
  try {
    saveWorkingDocument();
    IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
    IqorPropertiesPtr user = create<IqorProperties>(CLSID_Properties);
    MSXML2::IXMLDOMNodeListPtr sections = working_->selectNodes("/*/child::node()");
    for (long i = 0; i < sections->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr section = sections->get_item(i);
      const std::string key = "/*/" + section->get_nodeName();
      const _variant_t value(section->get_xml());
      ComCheck(system->setXPath(key, value));
      ComCheck(user->setXPath(key, value));
    }
  } catch (const _com_error& e) {
    report("A COM exception occured copying the system properties: " + describe(e));
    throw;
  } catch (...) {
    report("An unknown exception occured copying the system properties");
    throw;
  }
}

void CConfigWizard::finishWizard(CFinishProgress& progress) {
  try {
    progress.setText("Finishing up Lumora's configuration...");
    if (peerOnly_) {
      progress.setText("Saving configuration files...");
      try {
        saveConfigurationFiles();
      } catch (...) {
      }
      return;
    }
    progress.setText("Creating System and User Repository Directories...");
    try {
      for (const char* which : {"/*/repository/system", "/*/repository/user"}) {
        const std::string location = attributeOf(working_, which, "location");
        const bool existed = isDirectory(location);
        if (!createDirectories(location))
          _com_issue_errorex(E_FAIL, "The folder " + location + " cannot be created");
        if (!existed) {
          static const char kMarkerText[] = "Brevimark Lumora repository\n";
          if (!g_file_set_contents(makePath(location, kRepositoryMarker, "").c_str(), kMarkerText,
                                   gssize(sizeof kMarkerText - 1), nullptr))
            _com_issue_errorex(E_FAIL, "The folder " + location + " cannot be marked");
        }
      }
    } catch (...) {
      report("An exception occured creating the Repository.");
    }
    progress.setText("Saving configuration files...");
    try {
      saveConfigurationFiles();
    } catch (...) {
    }
    IPropertiesPtr user = create<IProperties>(CLSID_Properties);
    IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);

    progress.setText("Configuring the Indexing Service...");
    try {
      CCIUtility utility;
      MSXML2::IXMLDOMNodeListPtr inactive = working_->selectNodes(
          "/*/CIS/deactivated-catalogs/deactivated-catalog[@deactivated='true']");
      for (long i = 0; i < inactive->get_length(); ++i) {
        MSXML2::IXMLDOMElementPtr catalog = inactive->get_item(i);
        CCIUtility::setCatalogInactive(text(catalog->getAttribute("catalog-name")), true);
      }
      BSTR data;
      ComCheck(system->getApplicationDataPath(&data));
      const std::string catalogFolder = makePath(data, "catalogs", "");
      CCatalogEnumerator catalogs;
      try {
        for (;;) {
          CCatalogAccessor catalog;
          catalogs.next(catalog);
          try {
            catalog.remove();
          } catch (const _com_error&) {
          }
          const std::string name = catalog.getCatalogName();
          progress.setText("Creating indexer catalog " + name + " ...");
          const std::string location = makePath(catalogFolder, name, "");
          if (catalog.isConfigCreate())
            catalog.createCatalog(location);
          else
            catalog.setCatalogLocation(location);
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }

      progress.setText("Setting Indexer Performance ...");
      const std::string speedText = setting(system, "/*/CIS/@indexing-speed");
      const int speed = speedText == "lazy" ? 0 : speedText == "instant" ? 2 : 1;
      MSXML2::IXMLDOMElementPtr keys = working_->selectSingleNode("/*/CIS/registry-keys");
      if (!keys) _com_issue_errorex(E_POINTER, "The configuration has no registry keys");
      utility.setRegistryKeys(keys, speed);

      progress.setText("Adding Folders to the Catalog ...");
      cfgLog().write("Wizard finishWizard begin adding scopes CUI\n");
      BSTR folder;
      const auto addUserFolder = [&](const char* kind, const std::string& path) {
        addCatalogScope(CCatalogAccessor(kind).getCatalogName(), path, false, false);
      };
      ComCheck(user->getUserStreamsPath(&folder));
      addUserFolder("local", folder);
      ComCheck(user->getUserScratchpadPath(VARIANT_TRUE, &folder));
      addUserFolder("local", folder);
      ComCheck(user->getUserEmailPath(&folder));
      addUserFolder("email", folder);
      ComCheck(user->getUserFeedsPath(&folder));
      addUserFolder("feeds", folder);
      ComCheck(user->getUserPimPath(&folder));
      addUserFolder("pim", folder);
      // Only the catalogs the index has: one whose creation the settings
      // leave out (the archive's) has no scopes to set, and trying would
      // end the step with an error message on every first run.
      CActiveCatalogEnumerator active;
      try {
        for (;;) {
          CCatalogAccessor catalog;
          active.next(catalog);
          applyCatalogScopes(catalog, nullptr);
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }
      cfgLog().write("Wizard finishWizard done adding scopes CUI\n");
    } catch (const _com_error& e) {
      report("A COM exception occured configuring the Indexing Service: " + describe(e));
    } catch (...) {
      report("An unknown exception occured configuring the Indexing Service");
    }

    try {
      BSTR executableFolder;
      ComCheck(user->getExecutableDirectoryPath(&executableFolder));
      MSXML2::IXMLDOMElementPtr shortcuts = working_->selectSingleNode("/*/general/shortcuts");
      if (shortcuts && text(shortcuts->getAttribute("streams")) == "true") createStreamsShortcut();
      MSXML2::IXMLDOMElementPtr startup = working_->selectSingleNode("/*/general/start-up");
      if (startup && text(startup->getAttribute("auto-start")) == "true")
        writeStartupEntry(executableFolder);
      recordConfiguredUser();
      user = nullptr;
      system = nullptr;
      MSXML2::IXMLDOMNodePtr start = working_->selectSingleNode("/*/general/start-lumora");
      if (start && start->get_text() == "yes") startTrayProgram();
    } catch (const CLumoraRegistryException& e) {
      report("Error [" + e.getCodeText() + " " + e.getMessage() +
             "] Updating Lumora registry setting.");
    }
  } catch (const _com_error& e) {
    report("A COM exception occured in finishWizard:" + describe(e));
  } catch (...) {
    report("An unknown exception occured in finishWizard\n");
  }
}

void writeStartupEntry(const std::string& executableFolder) {
  const std::string path = getStartupEntryPath();
  const std::string entry = startupEntryText(executableFolder);
  GError* error = nullptr;
  if (!createDirectories(getDirectoryPath(path)) ||
      !g_file_set_contents(path.c_str(), entry.data(), gssize(entry.size()), &error)) {
    const int code = error ? error->code : ENOENT;
    const std::string why = error ? error->message : "its folder cannot be created";
    g_clear_error(&error);
    throw CLumoraRegistryException(code, "Cannot write " + path + ": " + why);
  }
}

void removeStartupEntry() { g_unlink(getStartupEntryPath().c_str()); }

void CConfigWizard::recordConfiguredUser() {
  IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
  const Account account = currentAccount();
  const struct {
    const char* key;
    std::string value;
  } values[] = {
      {"/*/user/@domain", ""},
      {"/*/user/@name", account.name},
      {"/*/user/@SID", std::to_string(getuid())},
      {"/*/user/@profile", account.home},
      {"/*/user/@desktop", getDesktopFolder()},
      {"/*/user/@appData", getUserApplicationDataFolder(true)},
  };
  for (const auto& v : values) ComCheck(system->setXPath(v.key, _variant_t(v.value)));
}

void CConfigWizard::createStreamsShortcut() {
  IPropertiesPtr user = create<IProperties>(CLSID_Properties);
  BSTR streams;
  ComCheck(user->getUserStreamsPath(&streams));
  createDirectories(streams);
  const std::string desktop = getDesktopFolder();
  if (desktop.empty()) _com_issue_errorex(E_FAIL, "There is no desktop folder");
  const std::string link = makePath(desktop, "Lumora Streams", "");
  std::error_code ignored;
  std::filesystem::remove(link, ignored);
  if (symlink(streams.c_str(), link.c_str()) != 0)
    _com_issue_errorex(HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)),
                       "The link " + link + " cannot be made");
}

void CConfigWizard::startTrayProgram() {
  IPropertiesPtr user = create<IProperties>(CLSID_Properties);
  BSTR executableFolder;
  ComCheck(user->getExecutableDirectoryPath(&executableFolder));
  runProgram(makePath(executableFolder, "qorLmrUI", ""), "/install", false);
}
