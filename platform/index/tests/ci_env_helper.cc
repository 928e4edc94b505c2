/*
 * Registers a gtest environment during static initialization, so a program linking this code gets
 * its private session without asking for it. Session setup registers the indexer and then the
 * fixture filters; teardown stops an indexer that is still running. The helpers build on that:
 * folders are made below the session's root, programs are run from the build tree, and PDF
 * fixtures are assembled in memory with a computed cross-reference table.
 */
#include "ci_env.h"

#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "platform/win/kernel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace citest {

namespace {

// Creates each level in turn, starting at "/", so path must be absolute: "/a//b" makes /a and then
// /a/b. mkdir's result is ignored because levels that already exist are normal.
void makeDirs(const std::string& path) {
  std::string cur;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    mkdir(cur.c_str(), 0700);
  }
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("citest", kWithBus, "CITEST_KEEP") {}

 protected:
  void setUpSession() override {
    ASSERT_EQ(runProgram("ciservice", "-RegServer"), 0);
    // The fixture filters, registered from this process.
    void* lib = dlopen(programPath("libcitestfilters.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
  }
  // Exceptions from the client are swallowed so that a failing stop can't break off the session's
  // teardown.
  void tearDownSession() override {
    try {
      if (ci::client::isIndexerRunning()) {
        ci::client::stopIndexer();
        ci::client::waitForIndexer(false, 20000);
      }
    } catch (...) {
    }
  }
};

}  // namespace

// Before the first test of every program of this folder (never while
// the tests are only listed).
::testing::Environment* const g_environment [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

std::string newFolder(const std::string& name) {
  // One counter serves all names, so the calls "docs" and "catalog" give docs1 and catalog2.
  static int n = 0;
  std::string path = root() + "/" + name + std::to_string(++n);
  makeDirs(path);
  return path;
}

// Makes missing parent folders first and replaces an existing file's content.
void writeFile(const std::string& path, const std::string& bytes) {
  makeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string programPath(const std::string& program) {
  return std::string(LUMORA_TEST_BINARY_DIR) + "/" + program;
}

// Arguments are split at white space with no quoting, so a single one can't contain a space. A
// program that can't be started gives -1.
int runProgram(const std::string& program, const std::string& args) {
  ProcessStart ps;
  ps.argv = {programPath(program)};
  std::stringstream in(args);
  std::string a;
  while (in >> a) ps.argv.push_back(a);
  DWORD pid;
  HANDLE h = CreateProcessArgv(ps, &pid);
  if (!h) return -1;
  WaitForSingleObject(h, 60000);
  DWORD code = 255;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return int(code);
}

// Texts go into PDF string literals unescaped, so they must not hold backslashes or unbalanced
// parentheses.
std::string pdfBytes(const std::vector<std::string>& pages, const std::string& title) {
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content 5 + 2i. Two pages take 4 to 7, and a title becomes
  // object 8, always the last, which the trailer relies on.
  const size_t first = 4;  // the pages' objects follow catalog, page tree and font
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(first + 2 * i + 1) + " 0 R >>");
    const std::string stream = "BT /F1 18 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  if (!title.empty()) objects.push_back("<< /Title (" + title + ") >>");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, as the table needs the byte where it starts.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[24];
    // The format demands entries of exactly 20 bytes: 10 digits, space, 5 digits, space, n, space
    // and line break.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
         (title.empty() ? std::string() : " /Info " + std::to_string(objects.size()) + " 0 R") + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace citest
