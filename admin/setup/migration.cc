/*
 * Brings an installed configuration up to a new version in one pass. The run first reads the
 * version in the working file and goes on only when it matches the pattern; the steps then follow
 * in a fixed order, because later ones read what earlier ones wrote, such as the registry keys
 * that section replacement puts into the system settings. Steps share no state beyond the log and
 * the two version strings, so each opens the settings objects it needs. They report failure by
 * throwing, and one handler in the run turns any exception into a log line and a message box. The
 * new version is written near the end, so a run that failed earlier can be repeated.
 */
#include "admin/setup/migration.h"

#include "admin/setup/configwizard.h"
#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "skin/kivel.h"

#include <fnmatch.h>

namespace {

// A failed creation throws through ComCheck, so callers use the returned pointer without a null
// test.
template <class I>
_com_ptr_t<I> create(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

// Gives the string at an XPath of the settings. Absent values and values that are not strings both
// come back as empty text, so callers cannot tell them apart and treat empty as "not set".
std::string setting(const IqorPropertiesPtr& settings, const std::string& xpath) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(""), &value));
  _variant_t held(value);
  return held.vt == VT_BSTR ? _bstr_t(held).str() : std::string();
}

// One row of the catalog table. The two nullable log texts also act as switches:
// addMissingCatalogs stops work on a row at the first one that is null.
struct CatalogKind {
  const char* type;
  const char* name;
  const char* entryLog;
  const char* createdLog;  // null: only an entry
  const char* scopeLog;    // null: no scope added
};

// Rows are handled in this order. The email row, for example, gets an entry and an index catalog
// but no scope, while the archive row gets an entry alone.
const CatalogKind kCatalogKinds[] = {
    {"email", "LumoraEmail", "set catalog XML for email\n", "created email catalog at: ", nullptr},
    {"net", "LumoraNet", "set catalog XML for networ\n", "created network catalog at: ", nullptr},
    {"feeds", "LumoraFeeds", "set catalog XML for feeds\n", "created feeds catalog at: ",
     "added scope for feeds catalog: "},
    {"pim", "LumoraPim", "set catalog XML for pim\n", "created pim catalog at: ",
     "added scope for pim catalog: "},
    {"archive", "LumoraArchive", "set catalog XML for archive\n", nullptr, nullptr},
};

}  // namespace

const std::vector<std::string>& CMigration::checklistSteps() {
  static const std::vector<std::string> steps = {
      "Stopping the Indexing Service", "Updating Lumora Settings", "Updating Registry Settings",
      "Creating new Catalogs",         "Starting Brevimark Lumora", "Finished"};
  return steps;
}

// The order is tied to kLogNames in replaceSections, which is indexed by the same position: a
// section added or moved here needs the same change there.
const std::vector<std::string>& CMigration::replacedSections() {
  static const std::vector<std::string> sections = {"/*/feeds",
                                                    "/*/pim",
                                                    "/*/stores",
                                                    "/*/CIS/field-property-map",
                                                    "/*/CIS/registry-keys",
                                                    "/*/general/uninstall"};
  return sections;
}

const std::vector<std::string>& CMigration::oldSkinFolders() {
  static const std::vector<std::string> folders = {"Aqua", "Green Slant", "Silver Slant",
                                                   "Whistler Green"};
  return folders;
}

CMigration::CMigration(std::string versionPattern, std::string newVersion)
    : log_("UPD", true, true), versionPattern_(std::move(versionPattern)), newVersion_(std::move(newVersion)) {}

CMigration::~CMigration() = default;

void CMigration::showError(const std::string& text) {
  MessageBoxW(nullptr, text.c_str(), "Brevimark Lumora", MB_OK);
}

std::string CMigration::programFolder() { return ""; }

void CMigration::stopIndexer() {
  log_.write("Stopping the indexing service if necessary\n");
  CCIUtility utility;
  if (utility.isIndexerRunning()) {
    utility.stopCI(10);
    log_.write("Stopped the indexing service\n");
  }
}

MSXML2::IXMLDOMDocument2Ptr CMigration::loadDefaultDocument() {
  log_.write("Loading the new wizard.xml\n");
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  const std::string text = loadResourceText(getAdminProgramPath(), 23, "WIZARD.XML");
  // loadXML reports bad markup by its return value, so it is turned into an exception here to end
  // the run before any section is replaced.
  if (document->loadXML(text) != VARIANT_TRUE) {
    log_.write("Cannot load Wizard.xml\n");
    _com_issue_errorex(E_FAIL, "Cannot load Wizard.xml");
  }
  return document;
}

void CMigration::replaceSections(const MSXML2::IXMLDOMDocument2Ptr& defaults) {
  static const char* const kLogNames[] = {"feeds",         "pim",           "stores",
                                          "field-property", "registry-keys", "general/uninstall"};
  log_.write("Instantiating System and User property objects\n");
  IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
  IqorPropertiesPtr user = create<IqorProperties>(CLSID_Properties);
  const std::vector<std::string>& sections = replacedSections();
  for (size_t i = 0; i < sections.size(); ++i) {
    MSXML2::IXMLDOMNodePtr section = defaults->selectSingleNode(sections[i]);
    // A section the defaults lack leaves the existing settings for it untouched.
    if (!section) continue;
    // The text is the whole element with its own tag, not just its content. The user settings are
    // written first, so an error on the system settings leaves this section changed for the user
    // only.
    const std::string xml = section->get_xml();
    ComCheck(user->setXPath(sections[i], _variant_t(xml)));
    ComCheck(system->setXPath(sections[i], _variant_t(xml)));
    log_.write(std::string("updated ") + kLogNames[i] + " settings\nxml = " + xml + "\n");
  }
}

bool CMigration::selectVisualView() {
  IqorPropertiesPtr user = create<IqorProperties>(CLSID_Properties);
  // Any value other than exactly "true", an absent one included, leaves the viewer selection as it
  // is.
  if (setting(user, "/*/view/viewer[@name='classic']/@selected") != "true") return false;
  ComCheck(user->setXPath("/*/view/viewer[@name='classic']/@selected", _variant_t("false")));
  ComCheck(user->setXPath("/*/view/viewer[@name='x']/@selected", _variant_t("true")));
  log_.write("Changed viewer from classic to advanced.\n");
  return true;
}

void CMigration::applyIndexerTuning() {
  log_.write("adding new indexer settings\n");
  IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
  MSXML2::IXMLDOMDocument2Ptr keys = MSXML2::createDOMDocument(true);
  keys->setProperty("SelectionLanguage", "XPath");
  // The keys are stored as markup inside the settings, so they are parsed again here. They are the
  // ones replaceSections has just written, which is why this step must run after it.
  if (keys->loadXML(setting(system, "/*/CIS/registry-keys")) != VARIANT_TRUE)
    _com_issue_errorex(E_FAIL, "The installation's registry keys do not parse");
  const std::string speedText = setting(system, "/*/CIS/@indexing-speed");
  // "lazy" gives 0 and "instant" gives 2; every other text, an empty one included, gives the
  // middle value 1.
  const int speed = speedText == "lazy" ? 0 : speedText == "instant" ? 2 : 1;
  CCIUtility utility;
  utility.setRegistryKeys(keys->get_documentElement(), speed);
}

std::string CMigration::catalogFolder() {
  IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
  std::string repository = setting(system, "/*/repository/system/@location");
  // An empty setting would put the catalogs at the root: the finish's
  // folder instead.
  if (repository.empty()) {
    // The second choice is the data path the settings object itself reports; only if that is empty
    // too does the shared application data folder of the system come into play.
    BSTR data;
    ComCheck(system->getApplicationDataPath(&data));
    repository = data;
  }
  // The installation's data folder may follow the same empty setting.
  if (repository.empty()) {
    std::string common;
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common)) || common.empty())
      _com_issue_errorex(E_FAIL, "The installation has no data folder");
    repository = makePath(common, kProductFolder, "");
  }
  return makePath(repository, "catalogs", "");
}

void CMigration::addMissingCatalogs() {
  const std::string folder = catalogFolder();
  IPropertiesPtr user = create<IProperties>(CLSID_Properties);
  for (const CatalogKind& kind : kCatalogKinds) {
    // The entry and the index catalog are tested separately, so a kind that has its entry but no
    // index still gets the index, and an entry that is already there is not overwritten.
    if (CCatalogAccessor::getCatalogEntry(kind.type).empty()) {
      CCatalogAccessor::setCatalogEntry(kind.type, kind.name, makePath(folder, kind.name, ""), false,
                                        false, true);
      log_.write(kind.entryLog);
    }
    if (!kind.createdLog) continue;
    // Opened only after the entry has been set, since the location used below is asked of this
    // accessor.
    CCatalogAccessor catalog(kind.type);
    // An existing catalog also skips the scope step: scopes are added only to catalogs created in
    // this run.
    if (catalog.exists()) continue;
    const std::string location = catalog.getCatalogLocation();
    catalog.createCatalog(location);
    log_.write(kind.createdLog + location + "\n");
    if (!kind.scopeLog) continue;
    BSTR path;
    // Only the feeds and pim rows reach this line, so whatever is not "feeds" is pim. A further
    // row with a scope text would need its own path here.
    ComCheck(std::string(kind.type) == "feeds" ? user->getUserFeedsPath(&path) : user->getUserPimPath(&path));
    catalog.addScope(CCatalogScope(path, false));
    log_.write(kind.scopeLog + std::string(path) + "\n");
  }
}

void CMigration::removeOldSkins() {
  const std::string program = programFolder();
  // programFolder returns empty text unless a subclass overrides it, so the default skins folder
  // is the usual case; an override redirects the deletion to its own tree.
  const std::string skins =
      program.empty() ? Kivels::CKivel::defaultSkinsFolder() : makePath(program, "share/lumora/skins", "");
  for (const std::string& name : oldSkinFolders())
    deleteFiles(makePath(skins, name, ""), "*.*", true, true, true, true);
}

void CMigration::startViewer() {
  IPropertiesPtr user = create<IProperties>(CLSID_Properties);
  BSTR folder;
  ComCheck(user->getExecutableDirectoryPath(&folder));
  const std::string viewer = makePath(folder, "qorView", "");
  // A viewer that does not start is only logged: the configuration is already migrated by then,
  // and the run still ends as a success.
  if (!runProgram(viewer, "", false)) log_.write("The viewer " + viewer + " cannot be started\n");
}

std::string CMigration::installedVersion() {
  MSXML2::IXMLDOMDocument2Ptr working = MSXML2::createDOMDocument(true);
  // Loading must be synchronous, or the document element would be asked for before the file has
  // been read.
  working->put_async(VARIANT_FALSE);
  if (working->load(_variant_t(CConfigWizard::getWorkingFilePath())) != VARIANT_TRUE) return {};
  const _variant_t version = working->get_documentElement()->getAttribute("version");
  return version.vt == VT_BSTR ? _bstr_t(version).str() : std::string();
}

int CMigration::run(CSetupProgress& progress) {
  progress.nextStep();
  const std::string version = installedVersion();
  // With the pattern "1.3.*", version "1.3.7" goes on, while "2.1.0" or an empty version stops
  // here before anything is written. The empty test is separate because a pattern of "*" would
  // match empty text.
  if (version.empty() || fnmatch(versionPattern_.c_str(), version.c_str(), 0) != 0) {
    log_.write("The configuration of version \"" + version + "\" is not one of " + versionPattern_ +
               ": nothing was updated\n");
    progress.dismiss(0);
    return 0;
  }
  try {
    stopIndexer();
    MSXML2::IXMLDOMDocument2Ptr defaults = loadDefaultDocument();
    replaceSections(defaults);
    selectVisualView();
    progress.nextStep();
    applyIndexerTuning();
    progress.nextStep();
    addMissingCatalogs();
    removeOldSkins();
    progress.nextStep();
    // Comes after every step that changes settings or catalogs: if one of them throws, the old
    // version stays in the file and a later update matches the pattern again.
    markMigrated();
    startViewer();
  } catch (...) {
    log_.write("An error occured while updating your Brevimark Lumora\n");
    showError(kErrorText);
    progress.dismiss(0);
    return 0;
  }
  progress.nextStep();
  progress.dismiss(1000);
  return 0;
}

void CMigration::markMigrated() {
  const std::string file = CConfigWizard::getWorkingFilePath();
  MSXML2::IXMLDOMDocument2Ptr working = MSXML2::createDOMDocument(true);
  working->put_async(VARIANT_FALSE);
  // Loads the file afresh, so only the version attribute of the document element differs when it
  // is saved back to the same path.
  if (working->load(_variant_t(file)) != VARIANT_TRUE)
    _com_issue_errorex(E_FAIL, "The working file " + file + " cannot be read");
  working->get_documentElement()->setAttribute("version", _variant_t(newVersion_));
  working->save(_variant_t(file));
  log_.write("The configuration is now of version " + newVersion_ + "\n");
}

int migrateConfiguration(const std::string& versionPattern, const std::string& newVersion) {
  CSetupProgressWindow window(CMigration::kTitle, CMigration::checklistSteps());
  window.show();
  // The lambda holds the window and both strings by reference; they outlive it because the call
  // returns only with the result of the run. The wait cursor lasts as long as the work does.
  return runWithProgress(window.window(), [&] {
    CWaitCursor wait;
    CMigration migration(versionPattern, newVersion);
    return migration.run(window);
  });
}
