// The administration objects, created by class id from their registered
// library, driving a real catalog of the test's own daemon; and handed to
// another process through the type library.
#include "ci_env.h"

#include "platform/com/module.h"
#include "platform/index/ciquery.h"
#include "platform/index/client.h"
#include "platform/index/config.h"
#include "platform/index/indexadmin.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace ci;

// An upper limit, not a delay: waitForCounts returns as soon as the counts have settled.
constexpr int kWaitMs = 60000;

// Consumes the reference in object and returns the typed interface, or an empty pointer. Called as
// a bare statement it drops the object altogether, because the temporary result releases its own
// reference at once; the tests use this for scopes they don't need.
template <class I>
_com_ptr_t<I> as(IDispatch* object) {
  _com_ptr_t<I> typed;
  if (object) object->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&typed));
  if (object) object->Release();
  return typed;
}

VARIANT text(const std::string& s) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = s;
  return v;
}

// Letters change case and digits stay, so "Admin1" becomes "aDMIN1": the same name to a lookup
// that ignores case, another one to an exact comparison.
std::string swapCase(std::string s) {
  for (char& c : s) c = std::islower(c) ? char(std::toupper(c)) : char(std::tolower(c));
  return s;
}

// Runs a program (no shell), its standard output in *out; its exit status.
int runWithOutput(const std::vector<std::string>& argv, std::string* out) {
  // The pointers borrow the strings of argv, which outlive the call; the null entry ends the array
  // as g_spawn_sync requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* text = nullptr;
  gint status = 0;
  // Blocks until the child ends. The null folder and environment let it inherit ours, so it sees
  // the same private session. If it can't be started, *out stays as it was.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &text,
                    nullptr, &status, nullptr))
    return -1;
  *out = text ? text : "";
  g_free(text);
  // A child killed by a signal has no exit status and gives -1, the same as one that never
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Automation's marker for an optional argument left out: an error variant holding
// DISP_E_PARAMNOTFOUND. AddScope is expected to take it as no logon.
VARIANT missing() {
  VARIANT v;
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

// Every byte of every file below `dir`.
std::string allBytes(const std::string& dir) {
  // Contents are joined in readdir's order with nothing between them, which is enough for
  // searching for a string. A folder that can't be opened adds nothing.
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      out += allBytes(path);
    } else {
      std::ifstream in(path, std::ios::binary);
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  closedir(d);
  return out;
}

// The library is registered once for the suite, while each test gets its own catalog name and
// folders. The indexer is shared by the tests, so one that stops it affects the next, and SetUp
// starts it again when needed.
class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The multithreaded apartment matters to the hand-out test, where this thread is blocked while
    // another process calls an object living here.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // The library registers itself as an installation does.
    void* lib = dlopen(citest::programPath("libindexadmin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Looked up through this library's own handle, because the fixture filters' library exports an
    // entry point of the same name. The handle is never closed, so the library stays loaded.
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
  }

  void SetUp() override {
    // Counts over all tests of the process, giving Admin1, Admin2 and so on, so a catalog left
    // behind by a failed test doesn't clash with the next one.
    static int n = 0;
    name_ = "Admin" + std::to_string(++n);
    docs_ = citest::newFolder("docs");
    location_ = citest::newFolder("catalog");
    ASSERT_EQ(admin_.CreateInstance(CLSID_AdminIndexServer), S_OK);
    VARIANT_BOOL running = VARIANT_FALSE;
    ASSERT_EQ(admin_->IsRunning(&running), S_OK);
    if (running != VARIANT_TRUE) {
      ASSERT_EQ(admin_->Start(), S_OK);
    }
  }

  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. Callers
  // therefore test the returned pointer themselves before going on.
  _com_ptr_t<ICatAdm> addCatalog() {
    IDispatch* object = nullptr;
    EXPECT_EQ(admin_->AddCatalog(name_, location_, &object), S_OK);
    return as<ICatAdm>(object);
  }

  // Polls the catalog's counts through the object until nothing is left
  // to filter and the total is `total`.
  static bool waitForCounts(ICatAdm* catalog, LONG total) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int settled = 0;
    while (std::chrono::steady_clock::now() < end) {
      // Set anew each round, so that a getter which fails without writing can't pass on the
      // previous round's value.
      LONG toFilter = -1, all = -1, delayed = -1;
      catalog->get_DocumentsToFilter(&toFilter);
      catalog->get_TotalDocumentCount(&all);
      catalog->get_DelayedFilterCount(&delayed);
      // Three matching readings in a row are needed, about 50 ms apart, and a mismatch starts
      // over: match, match, mismatch, match counts 1, 2, 0, 1. A single lucky reading while files
      // are still being noticed is not enough.
      settled = toFilter == 0 && delayed == 0 && all == total ? settled + 1 : 0;
      if (settled == 3) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Joins the letters of all states that answer true, so comparing with "R" also proves that
  // paused and stopped are false. Two states at once would read "RP", none at all "".
  static std::string stateOf(ICatAdm* catalog) {
    VARIANT_BOOL running = 0, paused = 0, stopped = 0;
    EXPECT_EQ(catalog->IsCatalogRunning(&running), S_OK);
    EXPECT_EQ(catalog->IsCatalogPaused(&paused), S_OK);
    EXPECT_EQ(catalog->IsCatalogStopped(&stopped), S_OK);
    return std::string(running == VARIANT_TRUE ? "R" : "") + (paused == VARIANT_TRUE ? "P" : "") +
           (stopped == VARIANT_TRUE ? "S" : "");
  }

  // Asks for the state through the query library instead of the administration object, so the
  // tests can check that both agree. 0xFFFF is none of the words the tests expect.
  DWORD catalogStateWord() {
    DWORD state = 0xFFFF;
    EXPECT_EQ(SetCatalogState(name_.c_str(), ".", CICAT_GET_STATE, &state), S_OK);
    return state;
  }

  std::string name_, docs_, location_;
  _com_ptr_t<IAdminIndexServer> admin_;
};

TEST_F(AdminTest, CreatedByClassIdTheObjectsDriveACatalog) {
  // Both documents exist before the scope is added, so the total of 2 awaited below depends on the
  // folder's existing content being found.
  citest::writeFile(docs_ + "/one.txt", "alpha bravo\n");
  citest::writeFile(docs_ + "/two.html", "<html><body>charlie</body></html>");
  _com_ptr_t<ICatAdm> catalog = addCatalog();
  ASSERT_TRUE(catalog);
  std::string s;
  ASSERT_EQ(catalog->get_CatalogName(&s), S_OK);
  EXPECT_EQ(s, name_);
  ASSERT_EQ(catalog->get_CatalogLocation(&s), S_OK);
  EXPECT_EQ(s, location_);
  EXPECT_EQ(access(config::databasePath(location_).c_str(), F_OK), 0);

  IDispatch* object = nullptr;
  // The path is given with a trailing slash and must come back from get_Path without it.
  ASSERT_EQ(catalog->AddScope(docs_ + "/", VARIANT_FALSE, text("office\\ann"),
                              text("s3cr3t-Pa55"), &object),
            S_OK);
  _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
  ASSERT_TRUE(scope);
  ASSERT_EQ(scope->get_Path(&s), S_OK);
  EXPECT_EQ(s, docs_);
  ASSERT_EQ(scope->get_Logon(&s), S_OK);
  EXPECT_EQ(s, "office\\ann");
  // The password went nowhere.
  EXPECT_EQ(allBytes(folders::registry()).find("s3cr3t-Pa55"), std::string::npos);

  ASSERT_TRUE(waitForCounts(catalog, 2));
  EXPECT_EQ(stateOf(catalog), "R");
  EXPECT_EQ(catalogStateWord(), CICAT_WRITABLE);

  // Paused: a new file is noticed but not filtered.
  ASSERT_EQ(catalog->PauseCatalog(), S_OK);
  EXPECT_EQ(stateOf(catalog), "P");
  EXPECT_EQ(catalogStateWord(), CICAT_READONLY);
  citest::writeFile(docs_ + "/three.txt", "delta\n");
  LONG toFilter = 0;
  // Waits up to 200 times 50 ms, or 10 seconds, for the new file to be noticed, and leaves at the
  // first count that isn't zero.
  for (int i = 0; i < 200 && toFilter == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(catalog->get_DocumentsToFilter(&toFilter), S_OK);
  }
  EXPECT_EQ(toFilter, 1);
  // The count must still be 1 after this pause; a filter that ran in spite of the paused state
  // would have brought it back to 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(catalog->get_DocumentsToFilter(&toFilter), S_OK);
  EXPECT_EQ(toFilter, 1);
  ASSERT_EQ(catalog->ContinueCatalog(), S_OK);
  EXPECT_EQ(stateOf(catalog), "R");
  ASSERT_TRUE(waitForCounts(catalog, 3));

  ASSERT_EQ(catalog->StopCatalog(), S_OK);
  EXPECT_EQ(stateOf(catalog), "S");
  EXPECT_EQ(catalogStateWord(), CICAT_STOPPED);
  // A stopped catalog cannot be paused or merged.
  EXPECT_EQ(catalog->PauseCatalog(), CI_E_CATALOG_STOPPED);
  EXPECT_EQ(catalog->ForceMasterMerge(), CI_E_CATALOG_STOPPED);
  ASSERT_EQ(catalog->StartCatalog(), S_OK);
  EXPECT_EQ(stateOf(catalog), "R");
  ASSERT_TRUE(waitForCounts(catalog, 3));
  EXPECT_EQ(catalog->ForceMasterMerge(), S_OK);
  ASSERT_EQ(scope->Rescan(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(waitForCounts(catalog, 3));

  // Found again by name, without case; enumerated among the others.
  ASSERT_EQ(admin_->GetCatalogByName(swapCase(name_), &object), S_OK);
  _com_ptr_t<ICatAdm> again = as<ICatAdm>(object);
  ASSERT_EQ(again->get_CatalogName(&s), S_OK);
  EXPECT_EQ(s, name_);
  std::vector<std::string> names;
  VARIANT_BOOL found = VARIANT_FALSE;
  ASSERT_EQ(admin_->FindFirstCatalog(&found), S_OK);
  // The walk is compared with the configuration's own list, order included, so catalogs other
  // tests may have left behind don't disturb it.
  while (found == VARIANT_TRUE) {
    ASSERT_EQ(admin_->GetCatalog(&object), S_OK);
    _com_ptr_t<ICatAdm> c = as<ICatAdm>(object);
    ASSERT_EQ(c->get_CatalogName(&s), S_OK);
    names.push_back(s);
    ASSERT_EQ(admin_->FindNextCatalog(&found), S_OK);
  }
  std::vector<std::string> expected;
  for (const auto& c : config::catalogs()) expected.push_back(c.name);
  EXPECT_EQ(names, expected);
  // The walk has run past its last catalog, so there is no current one to hand out.
  EXPECT_EQ(admin_->GetCatalog(&object), E_UNEXPECTED);

  // Removed with its files; the location itself and the documents stay.
  ASSERT_EQ(admin_->RemoveCatalog(name_, VARIANT_TRUE), S_OK);
  EXPECT_NE(access(config::catalogFolder(location_).c_str(), F_OK), 0);
  EXPECT_EQ(access(location_.c_str(), F_OK), 0);
  EXPECT_EQ(access((docs_ + "/one.txt").c_str(), F_OK), 0);
  EXPECT_EQ(admin_->GetCatalogByName(name_, &object), CI_E_CATALOG_NOT_FOUND);
  // The object outlives its catalog: the pointer stays usable, but its calls now answer that the
  // catalog is not found.
  EXPECT_EQ(catalog->StartCatalog(), CI_E_CATALOG_NOT_FOUND);
  VARIANT_BOOL b;
  EXPECT_EQ(catalog->IsCatalogStopped(&b), CI_E_CATALOG_NOT_FOUND);
  EXPECT_EQ(admin_->RemoveCatalog(name_, VARIANT_TRUE), CI_E_CATALOG_NOT_FOUND);
}

TEST_F(AdminTest, ScopesAreAddedEnumeratedChangedAndRemoved) {
  _com_ptr_t<ICatAdm> catalog = addCatalog();
  ASSERT_TRUE(catalog);
  struct Case {
    std::string path;
    VARIANT_BOOL exclude;
    VARIANT logon;
    std::string expectLogon;
  };
  // The logon comes in three forms: left out, given as a string, and a default VARIANT. The first
  // and the last must both read back as an empty string.
  const std::vector<Case> cases = {
      {docs_, VARIANT_FALSE, missing(), ""},
      {docs_ + "/private", VARIANT_TRUE, text("ann"), "ann"},
      {docs_ + "/shared", VARIANT_FALSE, VARIANT(), ""},
  };
  IDispatch* object = nullptr;
  for (const Case& c : cases) {
    ASSERT_EQ(catalog->AddScope(c.path, c.exclude, c.logon, missing(), &object), S_OK) << c.path;
    as<IScopeAdm>(object);
  }
  // docs_ is already the first scope, so adding it again is refused even though the arguments are
  // the same.
  EXPECT_EQ(catalog->AddScope(docs_, VARIANT_FALSE, missing(), missing(), &object),
            CI_E_ALREADY_EXISTS);
  EXPECT_EQ(catalog->AddScope("relative/path", VARIANT_FALSE, missing(), missing(), &object),
            E_INVALIDARG);

  // Enumerated in the order added, with their flags and logons.
  size_t i = 0;
  VARIANT_BOOL found = VARIANT_FALSE;
  ASSERT_EQ(catalog->FindFirstScope(&found), S_OK);
  for (; found == VARIANT_TRUE; ++i) {
    // Stops a walk that yields too many scopes before cases[i] runs past the end; the check after
    // the loop catches one that yields too few.
    ASSERT_LT(i, cases.size());
    ASSERT_EQ(catalog->GetScope(&object), S_OK);
    _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
    std::string path, logon;
    // 1 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that writes nothing fails
    // the comparison.
    VARIANT_BOOL exclude = 1;
    ASSERT_EQ(scope->get_Path(&path), S_OK);
    ASSERT_EQ(scope->get_ExcludeScope(&exclude), S_OK);
    ASSERT_EQ(scope->get_Logon(&logon), S_OK);
    EXPECT_EQ(path, cases[i].path);
    EXPECT_EQ(exclude, cases[i].exclude);
    EXPECT_EQ(logon, cases[i].expectLogon);
    ASSERT_EQ(catalog->FindNextScope(&found), S_OK);
  }
  EXPECT_EQ(i, cases.size());

  // Changed in place through the scope object.
  ASSERT_EQ(catalog->GetScopeByPath(docs_ + "/private/", &object), S_OK);
  _com_ptr_t<IScopeAdm> priv = as<IScopeAdm>(object);
  ASSERT_EQ(priv->put_ExcludeScope(VARIANT_FALSE), S_OK);
  ASSERT_EQ(priv->SetLogonInfo("office\\bob", "hunter2-secret"), S_OK);
  auto scopes = client::scopes(name_);
  ASSERT_EQ(scopes.size(), 3u);
  // Read back through the client, not the object. Position 1 of 3 shows that the scope was changed
  // where it stood, not removed and added at the end.
  EXPECT_EQ(scopes[1], (config::ScopeInfo{docs_ + "/private", false, "office\\bob"}));
  EXPECT_EQ(allBytes(folders::registry()).find("hunter2-secret"), std::string::npos);
  // An excluded scope is not rescanned.
  ASSERT_EQ(priv->put_ExcludeScope(VARIANT_TRUE), S_OK);
  EXPECT_EQ(priv->Rescan(VARIANT_FALSE), CI_E_SCOPE_NOT_FOUND);

  ASSERT_EQ(catalog->RemoveScope(docs_ + "/private"), S_OK);
  EXPECT_EQ(catalog->GetScopeByPath(docs_ + "/private", &object), CI_E_SCOPE_NOT_FOUND);
  EXPECT_EQ(catalog->RemoveScope(docs_ + "/private"), CI_E_SCOPE_NOT_FOUND);
  std::string logon;
  // priv still points to the removed scope; its calls fail instead of answering old values.
  EXPECT_EQ(priv->get_Logon(&logon), CI_E_SCOPE_NOT_FOUND);
  EXPECT_EQ(client::scopes(name_).size(), 2u);
  ASSERT_EQ(admin_->RemoveCatalog(name_, VARIANT_TRUE), S_OK);
}

TEST_F(AdminTest, AStoppedIndexerAnswersAndKeepsConfiguration) {
  citest::writeFile(docs_ + "/one.txt", "echo foxtrot\n");
  _com_ptr_t<ICatAdm> catalog = addCatalog();
  ASSERT_TRUE(catalog);
  IDispatch* object = nullptr;
  ASSERT_EQ(catalog->AddScope(docs_, VARIANT_FALSE, missing(), missing(), &object), S_OK);
  as<IScopeAdm>(object);
  ASSERT_TRUE(waitForCounts(catalog, 1));

  ASSERT_EQ(admin_->Stop(), S_OK);
  // Waits up to 30 seconds for the daemon to be gone, so the checks below don't depend on how soon
  // Stop returns.
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  VARIANT_BOOL running = VARIANT_TRUE;
  ASSERT_EQ(admin_->IsRunning(&running), S_OK);
  EXPECT_EQ(running, VARIANT_FALSE);
  // Every catalog is stopped; what only the daemon knows fails.
  EXPECT_EQ(stateOf(catalog), "S");
  EXPECT_EQ(catalogStateWord(), CICAT_STOPPED);
  // A value no count can have: finding it unchanged shows that the failed call left the output
  // alone.
  LONG n = -7;
  EXPECT_EQ(catalog->get_TotalDocumentCount(&n), CI_E_NOT_RUNNING);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(catalog->StartCatalog(), CI_E_NOT_RUNNING);
  // Reading the state of a stopped indexer succeeds, as catalogStateWord() just showed; making the
  // catalog writable needs the daemon and fails.
  EXPECT_EQ(SetCatalogState(name_.c_str(), ".", CICAT_WRITABLE, nullptr), CI_E_NOT_RUNNING);
  CI_STATE state{};
  // The size has to be filled in first, since CIState refuses a record of size 0 with E_INVALIDARG
  // and the answer wanted here would not be reached.
  state.cbStruct = sizeof state;
  EXPECT_EQ(CIState(name_.c_str(), ".", &state), CI_E_NOT_RUNNING);
  // Configuration goes on without the daemon, and does not start it.
  ASSERT_EQ(catalog->AddScope(docs_ + "/more", VARIANT_FALSE, missing(), missing(), &object), S_OK);
  as<IScopeAdm>(object);
  citest::writeFile(docs_ + "/more/two.txt", "golf\n");
  ASSERT_EQ(admin_->IsRunning(&running), S_OK);
  EXPECT_EQ(running, VARIANT_FALSE);

  ASSERT_EQ(admin_->Start(), S_OK);
  ASSERT_EQ(admin_->IsRunning(&running), S_OK);
  EXPECT_EQ(running, VARIANT_TRUE);
  EXPECT_EQ(stateOf(catalog), "R");
  // two.txt lies below both docs_ and docs_/more, yet it counts once: with one.txt the total is 2.
  ASSERT_TRUE(waitForCounts(catalog, 2));
  ASSERT_EQ(admin_->RemoveCatalog(name_, VARIANT_TRUE), S_OK);
}

TEST_F(AdminTest, EnableCIWritesOrRemovesTheLoginStart) {
  const std::string autostart = std::string(getenv("XDG_CONFIG_HOME")) +
                                "/autostart/com.brevimark.Lumora.ciservice.desktop";
  ASSERT_EQ(admin_->EnableCI(VARIANT_TRUE), S_OK);
  std::ifstream in(autostart);
  // This local string hides the helper text() for the rest of the test.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The leading line break ties Exec to the start of a line. Only the beginning of the value is
  // compared, so arguments may follow the program's path.
  EXPECT_NE(text.find("\nExec=" + citest::programPath("ciservice")), std::string::npos) << text;
  ASSERT_EQ(admin_->EnableCI(VARIANT_FALSE), S_OK);
  EXPECT_NE(access(autostart.c_str(), F_OK), 0);
  // Disabling once more succeeds although the entry is already gone.
  EXPECT_EQ(admin_->EnableCI(VARIANT_FALSE), S_OK);
}

// A class of this test program that hands out its one administration
// object: another process creates it through the bus and drives the
// object living here.
constexpr CLSID CLSID_AdminHandOut = makeGuid("E5B1940F-8A40-42C0-8256-78ACDEB9115F");
// Borrowed, without a reference of its own: the fixture's admin_ keeps the object alive. It must
// be set before the class is registered, because handOut uses it unchecked.
IAdminIndexServer* g_handedOut = nullptr;

// The factory's creation callback. It makes nothing new: each creation gets another reference to
// the one shared object. Aggregation is refused, as that object already exists on its own.
HRESULT handOut(IUnknown* outer, REFIID iid, void** object) {
  if (outer) return CLASS_E_NOAGGREGATION;
  return g_handedOut->QueryInterface(iid, object);
}

TEST_F(AdminTest, AnObjectHandedToAnotherProcessIsDrivenFromThere) {
  citest::writeFile(docs_ + "/one.txt", "hotel india\n");
  _com_ptr_t<ICatAdm> catalog = addCatalog();
  IDispatch* object = nullptr;
  ASSERT_EQ(catalog->AddScope(docs_, VARIANT_FALSE, missing(), missing(), &object), S_OK);
  as<IScopeAdm>(object);
  ASSERT_TRUE(waitForCounts(catalog, 1));

  // This program as the local server of the hand-out class.
  const std::string key = "CLSID\\" + StringFromCLSID(CLSID_AdminHandOut) + "\\LocalServer32";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  const std::string self = folders::executable();
  // The length includes the closing null, which belongs to the data of a REG_SZ value.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(self.c_str()),
                 DWORD(self.size() + 1));
  RegCloseKey(k);
  g_handedOut = admin_.GetInterfacePtr();
  IClassFactory* factory = CComClassFactory::create(&handOut);
  DWORD cookie = 0;
  // Registered before the peer starts, so its CreateInstance can reach this running process.
  // REGCLS_MULTIPLEUSE lets one registration serve repeated creations.
  ASSERT_EQ(CoRegisterClassObject(CLSID_AdminHandOut, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);

  std::string out;
  // This thread waits here until the peer exits, so the peer's calls have to be served on other
  // threads meanwhile.
  int code = runWithOutput(
      {citest::programPath("ciadmin_peer"), StringFromCLSID(CLSID_AdminHandOut), name_}, &out);
  // Withdrawn before the results are checked, so the class is no longer offered whatever the peer
  // did. The factory's own reference is released separately from the registration's.
  CoRevokeClassObject(cookie);
  factory->Release();
  EXPECT_EQ(code, 0) << out;
  std::ostringstream expected;
  // The state line says R because the peer prints it before pausing; the pause itself is checked
  // here afterwards through stateOf().
  expected << "running 1\ncatalog " << name_ << " at " << location_ << "\ntotal 1\nscope "
           << docs_ << "\nstate R\n";
  EXPECT_EQ(out, expected.str());
  // The other process paused the catalog, here.
  EXPECT_EQ(stateOf(catalog), "P");
  ASSERT_EQ(admin_->RemoveCatalog(name_, VARIANT_TRUE), S_OK);
}

}  // namespace
