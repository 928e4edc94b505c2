// The first run's pieces in this process: the default document and the
// working file, the two documents, the typical defaults of the folder and
// repository pages, the start-up entry, the command line and the one-user
// message. The viewer's version is read through the build tree's
// FileVersion class from the viewer stand-in beside this test.
#include "admin/setup/adminprogram.h"
#include "admin/setup/configwizard.h"
#include "admin/setup/wizardpages.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "runtime/files.h"
#include "runtime/oneuser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// Gives all tests of this process one root folder. Files that a test leaves there are seen by the
// next one, so a test that depends on the wizard's working file removes or writes it first.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-test") {}

 protected:
  // cfgLogs() also needs this folder: fs::directory_iterator throws on a path that does not exist.
  void prepareFolders() override {
    // Logging on.
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
  }
  void setUpSession() override {
    std::string err;
    // A fatal assertion returns from this function, so when the registration fails COM is not
    // initialised either.
    ASSERT_TRUE(bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/tools/libqortools.so",
                                         false, &err))
        << err;
    // S_OK alone is accepted. S_FALSE would mean that this thread had been initialised before, and
    // then the apartment would not be this session's doing.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
};

// googletest takes ownership of the environment, so the pointer must not be deleted. Being a
// namespace-scope constant, it registers the session during static initialisation, before the
// tests run.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

// The wizard both writes this file and resumes from it. Removing it makes the next wizard start
// from the built-in document.
std::string workingFile() { return root() + "/data/Brevimark/Lumora/wizard.xml"; }

// Every "cfg" log of this process, one after the other.
std::string cfgLogs() {
  std::string text;
  // The iteration order is unspecified. A caller that cuts off an earlier result by its length
  // therefore relies on new text landing at the end, which holds while the process has one such
  // log file.
  for (const auto& entry : fs::directory_iterator(root() + "/data/Brevimark/Lumora/Debug"))
    if (entry.path().filename().string().rfind("cfg", 0) == 0) text += bustest::readFile(entry.path());
  return text;
}

// Keeps a value on one line and its end recognisable: a backslash or double quote gets a backslash
// before it, and a line break becomes the two characters \n. So a"b becomes a\"b. The folder tests
// also use it to write quoted values into user-dirs.dirs.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// One line per element: its name, its attributes sorted by name, its own
// text; children indented below it.
void canonical(const MSXML2::IXMLDOMElementPtr& element, int depth, std::string& out) {
  out += std::string(2 * depth, ' ') + element->get_tagName();
  // The map sorts by name, so the order in which the document holds its attributes does not affect
  // the dump.
  std::map<std::string, std::string> attributes;
  MSXML2::IXMLDOMNamedNodeMapPtr map = element->get_attributes();
  for (long i = 0; i < map->get_length(); ++i) {
    MSXML2::IXMLDOMAttributePtr a = map->get_item(i);
    attributes[a->get_name()] = _bstr_t(a->get_value()).str();
  }
  for (const auto& [name, value] : attributes) out += " " + name + "=\"" + escaped(value) + "\"";
  std::string text;
  // Children are set aside until the element's own line is finished, because text may follow a
  // child element in the node list and still belongs on that line.
  std::vector<MSXML2::IXMLDOMElementPtr> children;
  MSXML2::IXMLDOMNodeListPtr nodes = element->get_childNodes();
  for (long i = 0; i < nodes->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr node = nodes->get_item(i);
    // Nodes that are neither elements nor text, such as comments, are left out, so the golden file
    // does not depend on them.
    if (node->get_nodeType() == MSXML2::NODE_ELEMENT)
      children.push_back(node);
    else if (node->get_nodeType() == MSXML2::NODE_TEXT)
      text += node->get_text();
  }
  if (!text.empty()) out += " text=\"" + escaped(text) + "\"";
  out += "\n";
  // Children keep document order, unlike attributes. Moving an element therefore changes the dump,
  // and the golden file has to follow.
  for (const auto& child : children) canonical(child, depth + 1, out);
}

MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  return document;
}

std::string rootAttribute(const MSXML2::IXMLDOMDocument2Ptr& document, const char* name) {
  _variant_t value = document->get_documentElement()->getAttribute(name);
  // A missing attribute does not come back as a string. The marker keeps that case apart from an
  // attribute that is present but empty.
  return value.vt == VT_BSTR ? _bstr_t(value).str() : "<none>";
}

// ---------------------------------------------------------------- the default document

TEST(DefaultDocument, TheBuiltInDocumentIsTheGoldenOne) {
  fs::remove(workingFile());
  CConfigWizard wizard(false);
  MSXML2::IXMLDOMDocument2Ptr document = newDocument();
  wizard.loadDefaultConfiguration(document);
  std::string dump;
  canonical(document->get_documentElement(), 0, dump);
  EXPECT_EQ(dump, bustest::readFile(std::string(LUMORA_TEST_SOURCE_DIR) + "/tests/data/wizard.golden"));
  // Written at once.
  MSXML2::IXMLDOMDocument2Ptr saved = newDocument();
  // The file is read back through a second document, so the comparison covers what reached the
  // disk and not just what is in memory.
  ASSERT_EQ(saved->load(_variant_t(workingFile())), VARIANT_TRUE);
  EXPECT_EQ(saved->get_xml(), document->get_xml());
}

TEST(DefaultDocument, TheWorkingFileIsResumedOnlyAtTheViewersRelease) {
  // The version tells which document won: 1.3.2 is the working file's, 2,1,0,439 the built-in
  // one's. Release 0 is resumed, as is a file with no release at all, while release 3 is replaced.
  // A missing file and one that does not parse log the same message. The replaced release 3 file
  // logs nothing, since it did load.
  const struct {
    const char* name;
    const char* file;  // null: no working file
    const char* mark;  // the working file's own mark when it is resumed
    const char* version;
    const char* logged;
  } cases[] = {
      {"missing", nullptr, "<none>", "2,1,0,439", "loading external WIZARD.XML."},
      {"release 0", "<configuration release='0' version='1.3.2' mark='mine'/>", "mine", "1.3.2",
       nullptr},
      {"release 3", "<configuration release='3' version='1.3.2' mark='mine'/>", "<none>", "2,1,0,439",
       nullptr},
      {"no release", "<configuration version='1.3.2' mark='mine'/>", "mine", "1.3.2", nullptr},
      {"not well-formed", "<configuration release='0'>", "<none>", "2,1,0,439",
       "loading external WIZARD.XML."},
  };
  CConfigWizard wizard(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(workingFile());
    if (c.file) bustest::writeFile(workingFile(), c.file);
    // The log grows through the whole process, so each case remembers its length and looks just at
    // what loadDefaultConfiguration added.
    const std::string logBefore = cfgLogs();
    MSXML2::IXMLDOMDocument2Ptr document = newDocument();
    wizard.loadDefaultConfiguration(document);
    EXPECT_EQ(rootAttribute(document, "mark"), c.mark);
    EXPECT_EQ(rootAttribute(document, "version"), c.version);
    const std::string logged = cfgLogs().substr(logBefore.size());
    if (c.logged)
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    else
      EXPECT_EQ(logged, "");
    MSXML2::IXMLDOMDocument2Ptr saved = newDocument();
    ASSERT_EQ(saved->load(_variant_t(workingFile())), VARIANT_TRUE);
    // Holds in every case: a resumed file still matches the document, and a missing, broken or
    // outdated one has been overwritten with the built-in document.
    EXPECT_EQ(saved->get_xml(), document->get_xml());
  }
}

TEST(DefaultDocument, TheTwoDocuments) {
  for (const bool peerOnly : {false, true}) {
    fs::remove(workingFile());
    CConfigWizard wizard(peerOnly);
    EXPECT_EQ(rootAttribute(wizard.working(), "install-mode"), "custom");
    EXPECT_EQ(rootAttribute(wizard.typical(), "install-mode"), "typical");
    for (const auto& document : {wizard.working(), wizard.typical()}) {
      // The peer-to-peer flag must be in both documents, since either can be the one installed,
      // depending on whether typical or custom is chosen.
      MSXML2::IXMLDOMElementPtr p2p = document->selectSingleNode("/*/p2p");
      ASSERT_TRUE(p2p);
      EXPECT_EQ(_bstr_t(p2p->getAttribute("setup-p2p")).str(), peerOnly ? "yes" : "no");
    }
    // Two documents, not one.
    wizard.typical()->get_documentElement()->setAttribute("changed", _variant_t("yes"));
    EXPECT_EQ(rootAttribute(wizard.working(), "changed"), "<none>");
  }
}

TEST(DefaultDocument, WithoutADocumentTheExpressInstallationInstallsNothing) {
  // A program file without the built-in document, and a working file of
  // another release: neither loads.
  bustest::writeFile(workingFile(), "<configuration release='3' mark='mine'/>");
  // Set before the wizard is constructed, because the constructor loads its documents. The path is
  // put back straight afterwards, so that runExpress fails for want of a document and not because
  // of the path.
  setAdminProgramPath(root() + "/notTheAdministrationProgram");
  CConfigWizard wizard(false);
  setAdminProgramPath("");
  CLogFinishProgress progress;
  EXPECT_EQ(wizard.runExpress(progress), 0);
  EXPECT_NE(cfgLogs().find("loading internal WIZARD.XML."), std::string::npos);
  EXPECT_NE(cfgLogs().find("Wizard has no configuration to install."), std::string::npos);
  // This searches the log of the whole process, so a test that completes an installation must not
  // run before this one in the same process.
  EXPECT_EQ(cfgLogs().find("Finishing up"), std::string::npos);
  // A file that was rejected is overwritten only when there is a built-in document to put in its
  // place. Here there is none, and it stays as it was.
  EXPECT_EQ(bustest::readFile(workingFile()), "<configuration release='3' mark='mine'/>");
}

// ---------------------------------------------------------------- typical defaults

class PageDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removed before the wizard is made, so both of its documents start from the built-in one and
    // hold nothing from an earlier test.
    fs::remove(workingFile());
    wizard_ = std::make_unique<CConfigWizard>(false);
  }
  // Returns the path and include text of the typical document's local scopes in document order,
  // duplicates kept, so callers can count repeated entries. It also checks scan-at-start on each
  // scope it passes.
  std::vector<std::pair<std::string, std::string>> localScopes() {
    std::vector<std::pair<std::string, std::string>> scopes;
    MSXML2::IXMLDOMNodeListPtr list = wizard_->typical()->selectNodes(
        "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes/scope");
    for (long i = 0; i < list->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr scope = list->get_item(i);
      EXPECT_EQ(scope->selectSingleNode("scan-at-start")->get_text(), "true");
      scopes.emplace_back(scope->selectSingleNode("path")->get_text(),
                          scope->selectSingleNode("include")->get_text());
    }
    return scopes;
  }
  std::unique_ptr<CConfigWizard> wizard_;
};

TEST_F(PageDefaults, TheFolderPageKeepsTheDocumentsFolderAsTheSystemNamesIt) {
  // A documents folder whose name has capitals, as the desktop names it.
  const std::string documents = root() + "/home/My Documents";
  // The documents folder is looked up through the user-dirs.dirs file, so this has to be written
  // before the page works out its defaults.
  bustest::writeFile(root() + "/config/user-dirs.dirs",
                     "XDG_DOCUMENTS_DIR=\"" + documents + "\"\n");
  CConfigCrawling page;
  page.setConfiguration(wizard_->working(), wizard_->typical());
  ASSERT_TRUE(page.updateConfiguration(0));
  // A second time adds no second documents scope.
  ASSERT_TRUE(page.setTypicalDefaults());
  const std::string program = folders::program(), data = getApplicationDataFolder(false, false);
  // The first pass adds the two excluded folders and the documents folder, the second adds the two
  // excluded ones again: 3 + 2 = 5 entries. Only the documents folder is kept from being doubled.
  EXPECT_EQ(localScopes(), (std::vector<std::pair<std::string, std::string>>{
                               {program, "no"}, {data, "no"}, {documents, "yes"},
                               {program, "no"}, {data, "no"}}));
  // The test names this folder but does not create it, so it exists because the page made it.
  EXPECT_TRUE(fs::is_directory(documents));
  MSXML2::IXMLDOMElementPtr scopes = wizard_->typical()->selectSingleNode(
      "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes");
  EXPECT_EQ(_bstr_t(scopes->getAttribute("type")).str(), "mydocuments");
  // The working document is left alone.
  EXPECT_FALSE(wizard_->working()->selectSingleNode("/*/CIS/catalogs/catalog/scopes/scope"));
  // Taken away so that later tests get the session's usual documents folder again.
  fs::remove(root() + "/config/user-dirs.dirs");
}

TEST_F(PageDefaults, FolderAndCatalogNamesWithQuotesAreFoundByTheirText) {
  // The name holds both kinds of quote. An XPath 1.0 string literal has no escape for its own
  // delimiter, so such a name cannot be put into a query as one literal, and the existing scope
  // has to be found by comparing text.
  const std::string documents = root() + "/home/Bob's \"Docs\"";
  bustest::writeFile(root() + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + escaped(documents) + "\"\n");
  CConfigCrawling page;
  page.setConfiguration(wizard_->working(), wizard_->typical());
  ASSERT_TRUE(page.setTypicalDefaults());
  ASSERT_TRUE(page.setTypicalDefaults());
  std::vector<std::pair<std::string, std::string>> scopes = localScopes();
  EXPECT_EQ(std::count(scopes.begin(), scopes.end(), std::make_pair(documents, std::string("yes"))), 1);
  fs::remove(root() + "/config/user-dirs.dirs");
  // Another program's catalog named with both quotes is marked once.
  const std::string name = "O'Brien's \"Mail\"";
  CConfigForeignCatalogs::markCatalog(wizard_->typical(), name, false);
  // The second call must find the first one's entry and change its flag from false to true. A
  // failed lookup would leave two entries for the same name.
  CConfigForeignCatalogs::markCatalog(wizard_->typical(), name, true);
  MSXML2::IXMLDOMNodeListPtr entries =
      wizard_->typical()->selectNodes("/*/CIS/deactivated-catalogs/deactivated-catalog");
  std::vector<std::string> marks;
  for (long i = 0; i < entries->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr entry = entries->get_item(i);
    marks.push_back(_bstr_t(entry->getAttribute("catalog-name")).str() + "=" +
                    _bstr_t(entry->getAttribute("deactivated")).str());
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"System=false", name + "=true"}));
}

TEST_F(PageDefaults, AChosenParentFolderHoldsAllUsersAndTheLogin) {
  CConfigRepositoryLocation page;
  page.setConfiguration(wizard_->working(), wizard_->typical());
  page.chooseParent("/srv/F");
  // The expected login comes from the password database by user id, not from an environment
  // variable that the session could have changed.
  struct passwd* entry = getpwuid(getuid());
  ASSERT_TRUE(entry);
  MSXML2::IXMLDOMElementPtr system = wizard_->working()->selectSingleNode("/*/repository/system");
  MSXML2::IXMLDOMElementPtr user = wizard_->working()->selectSingleNode("/*/repository/user");
  EXPECT_EQ(_bstr_t(system->getAttribute("location")).str(), "/srv/F/All Users");
  EXPECT_EQ(_bstr_t(user->getAttribute("location")).str(), std::string("/srv/F/") + entry->pw_name);
}

TEST_F(PageDefaults, TheRepositoryPageUsesTheSystemsOneSpelling) {
  CConfigRepositoryLocation page;
  page.setConfiguration(wizard_->working(), wizard_->typical());
  // Fills in the real folders in the typical document alone. The working document's locations stay
  // empty here, as the last two checks show.
  ASSERT_TRUE(page.updateConfiguration(0));
  const auto location = [&](const MSXML2::IXMLDOMDocument2Ptr& document, const char* which) {
    MSXML2::IXMLDOMElementPtr element =
        document->selectSingleNode(std::string("/*/repository/") + which);
    return _bstr_t(element->getAttribute("location")).str();
  };
  EXPECT_EQ(location(wizard_->typical(), "system"), root() + "/state/Brevimark/Lumora");
  EXPECT_EQ(location(wizard_->typical(), "user"), root() + "/data/Brevimark/Lumora");
  EXPECT_EQ(location(wizard_->working(), "system"), "");
  EXPECT_EQ(location(wizard_->working(), "user"), "");
}

// ---------------------------------------------------------------- the start-up entry

TEST(StartupEntry, TheCommandIsQuotedAsDesktopEntriesRequire) {
  // A space alone puts the program in quotes. For a$b"c each of the two special characters gets
  // two backslashes: one from the quoting of Exec arguments, doubled by the escaping of string
  // values. A percent sign is written twice, because a single one starts a field code.
  const struct {
    const char* folder;
    const char* exec;
  } cases[] = {
      {"/usr/local/bin", "Exec=/usr/local/bin/qorLmrUI /quiet\n"},
      {"/opt/my prefix/bin", "Exec=\"/opt/my prefix/bin/qorLmrUI\" /quiet\n"},
      {"/opt/a$b\"c/bin", "Exec=\"/opt/a\\\\$b\\\\\"c/bin/qorLmrUI\" /quiet\n"},
      {"/opt/50%/bin", "Exec=/opt/50%%/bin/qorLmrUI /quiet\n"},
  };
  for (const auto& c : cases) {
    const std::string entry = startupEntryText(c.folder);
    EXPECT_NE(entry.find(c.exec), std::string::npos) << entry;
    // With position 0, rfind matches at the very start or not at all, so the group header must be
    // the first line.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  }
  EXPECT_EQ(getStartupEntryPath(), root() + "/config/autostart/LumoraUI.desktop");
}

// ---------------------------------------------------------------- the program's decisions

TEST(AdminCommandLine, Grammar) {
  using adminprogram::Mode;
  // /wizard ignores case and may follow other text, but nothing may come after it, not even a
  // space. /admin is matched with its case and as a prefix, so /administer opens the settings and
  // /Admin does not. In a page name underscores become spaces and the case is kept; an unknown
  // name is passed on as it is.
  const struct {
    const char* line;
    Mode mode;
    const char* page;
  } cases[] = {
      {"/wizard", Mode::Wizard, ""},
      {"-WIZARD", Mode::Wizard, ""},
      {"/wizard ", Mode::None, ""},
      {"/wizard /quiet", Mode::None, ""},
      {"/RegServer", Mode::RegServer, ""},
      {"-regserver", Mode::RegServer, ""},
      {"/UnregServer", Mode::UnregServer, ""},
      {"/admin", Mode::Settings, ""},
      {"/admin:Folder_Selection", Mode::Settings, "Folder Selection"},
      {"/admin:File_Types", Mode::Settings, "File Types"},
      {"/admin:file_types", Mode::Settings, "file types"},
      {"/admin:Nothing", Mode::Settings, "Nothing"},
      {"/administer", Mode::Settings, ""},
      {"/Admin", Mode::None, ""},
      {"/uninstall", Mode::Uninstall, ""},
      {"/Update", Mode::Update, ""},
      {"/p2ponly", Mode::PeerOnly, ""},
      {"/unknown /wizard", Mode::Wizard, ""},
      {"", Mode::None, ""},
  };
  for (const auto& c : cases) {
    const adminprogram::CommandLine parsed = adminprogram::parseCommandLine(c.line);
    EXPECT_EQ(parsed.mode, c.mode) << c.line;
    EXPECT_EQ(parsed.startPage, c.page) << c.line;
  }
}

TEST(OneUserMessage, ItsThreeForms) {
  // The domain is put before the name only when both are given. Without a name the domain is
  // dropped too, and the message speaks of another user.
  const struct {
    const char *name, *domain, *who;
  } cases[] = {
      {"anna", "WORK", "WORK\\anna"},
      {"anna", "", "anna"},
      {"", "WORK", "Another user"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(oneUserMessage(c.name, c.domain),
              std::string("Currently Brevimark Lumora can only be used by one user on this "
                          "computer.\n") +
                  c.who + " has already configured Lumora.");
}

TEST(RepositoryBrowse, OnlyAFolderOnALocalDiskIsTaken) {
  // The first row expects the build tree to lie on a fixed local disk. On a network or memory file
  // system this test fails for that reason alone.
  const struct {
    std::string folder;
    bool taken;
  } cases[] = {
      {LUMORA_BUILD_DIR, true},
      {"/dev/shm", false},  // a memory file system
      {"/proc", false},
      {"/no/such/folder", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CConfigRepositoryLocation::refusal(c.folder), c.taken ? "" : "Please select a fixed local drive.")
        << c.folder;
  // A folder of the build tree declared a network mount, and a folder below it.
  const std::string share = std::string(LUMORA_BUILD_DIR) + "/admin/setup";
  // Appends one line in the mountinfo format to the real table: mount 90 under parent 20, device
  // 0:77, mounted at the share, type cifs. The real lines must stay, since the build folder above
  // the share is judged by them.
  mounts::setMountInfoForTesting(mounts::readMountInfo() + "90 20 0:77 / " + share +
                                 " rw - cifs //127.0.0.1/share rw\n");
  for (const std::string& folder : {share, share + "/"})
    EXPECT_EQ(CConfigRepositoryLocation::refusal(folder), "Please select a fixed local drive.") << folder;
  // A network mount below a folder does not make the folder itself remote.
  EXPECT_EQ(CConfigRepositoryLocation::refusal(LUMORA_BUILD_DIR), "");
  // Ends the override, so later lookups read the system's own mount table.
  mounts::setMountInfoForTesting(std::nullopt);
}

}  // namespace
