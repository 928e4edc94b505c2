// The rules the entry points share, as tables: the stub key, kernel object
// names, the identifier split, the error texts, the "mailto:" address and
// the member below a medium's root.
#include "shell/openarchive.h"
#include "shell/outlook.h"
#include "shell/shellcommon.h"
#include "runtime/files.h"
#include "runtime/mailto.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace qorshell {
namespace {

// Just the last dot counts, so "abc.def.qzm" keeps its inner dot, and a name without a dot is its
// own key.
TEST(Tables, StubKeyIsTheBaseNameWithoutTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/My Stubs/abc.def.qzm", "abc.def"},
      {"/Data/mail/1234-abcd.qzm", "1234-abcd"},
      {"plain.qzcontact", "plain"},
      {"/stubs/noextension", "noextension"},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(stubKey(line), key) << line;
}

// A backslash separates the scope from the name, so those after the prefix become underscores.
// Without a recognised prefix the first one is replaced as well.
TEST(Tables, KernelObjectNamesKeepOnlyTheirScopePrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"Global\\A\\B", "Global\\A_B"},
      {"Local\\X", "Local\\X"},
      {"A\\B", "A_B"},
      {"global\\A", "global_A"},  // the prefixes are compared with case
      {"Global\\QOR_Lumora_MAPI_Logon_Mutex", "Global\\QOR_Lumora_MAPI_Logon_Mutex"},
  };
  for (const auto& [name, object] : cases) EXPECT_EQ(makeKernelObjectName(name), object) << name;
}

TEST(Tables, OutlookIdsSplitAtTheirFirstAndLastBar) {
  struct Case {
    const char* id;
    const char* entry;
    const char* store;
  };
  // Whatever lies between the first and the last bar is dropped: "A|X|Y|B" gives "A" and "B".
  // Either side may be empty as long as there is a bar.
  for (const Case& c : {Case{"A|B", "A", "B"}, Case{"A|X|B", "A", "B"}, Case{"A|X|Y|B", "A", "B"},
                        Case{"|B", "", "B"}, Case{"A|", "A", ""}}) {
    std::string entry, store;
    splitOutlookId(c.id, &entry, &store, "not outlook");
    EXPECT_EQ(entry, c.entry) << c.id;
    EXPECT_EQ(store, c.store) << c.id;
  }
  // Without a bar the function throws the caller's text, and the entry string must still hold what
  // it held before.
  std::string entry = "untouched", store = "untouched";
  try {
    splitOutlookId("AB", &entry, &store, "This is not a Microsoft Outlook message.");
    ADD_FAILURE() << "no bar, no split";
  } catch (const ThrownText& t) {
    EXPECT_EQ(t.text, "This is not a Microsoft Outlook message.");
  }
  EXPECT_EQ(entry, "untouched");
}

TEST(Tables, ErrorTextsCarryLowerCaseCodesAndEndInALineBreak) {
  // The code is printed without padding: 0x8007000E keeps its eight digits in lower case, while 1
  // is just 0x1.
  EXPECT_EQ(hresultErrorText("opening the message", HRESULT(0x8007000Eu)),
            "An error occurred while opening the message: HRESULT 0x8007000e\n");
  EXPECT_EQ(hresultErrorText("sending the file", HRESULT(0x00000001)),
            "An error occurred while sending the file: HRESULT 0x1\n");
  const _com_error pointer(E_POINTER);
  EXPECT_EQ(comErrorText("opening the item", pointer),
            "An error occurred while opening the item: COM error 0x80004003 " +
                pointer.ErrorMessage() + "\n");
  // An empty message would let the comparison above pass without showing that the text is carried.
  EXPECT_FALSE(pointer.ErrorMessage().empty());
  EXPECT_EQ(lumoraErrorText("opening the item", HRESULT(0x80040E14u), "Cannot get document XML"),
            "An error occurred while opening the item: Lumora error 0x80040e14 Cannot get "
            "document XML\n");
  // This text has no code to carry and ends in a full stop, with no line break.
  EXPECT_EQ(unknownErrorText("opening the message"), "An error occurred while opening the message.");
}

// Characters that could start a header, a body or a second address are percent-encoded, while "@"
// stays. Text beyond ASCII is encoded byte by byte from its UTF-8 form, so the two bytes C3 BC
// become "%C3%BC".
TEST(Tables, MailtoAddressesAddNoHeadersOrBodies) {
  const std::pair<const char*, const char*> cases[] = {
      {"a&b?c@x.test", "mailto:a%26b%3Fc@x.test"},
      {"plain.name@x.test", "mailto:plain.name@x.test"},
      {"100%@x.test", "mailto:100%25@x.test"},
      {"a@x.test?body=hi", "mailto:a@x.test%3Fbody%3Dhi"},
      {"a@x.test,b@y.test", "mailto:a@x.test%2Cb@y.test"},
      {"J\xc3\xbcrgen@x.test", "mailto:J%C3%BCrgen@x.test"},
      {"", "mailto:"},
  };
  for (const auto& [address, link] : cases) EXPECT_EQ(QOR::mailtoUrl(address), link) << address;
}

// The root may end in a slash or not, but it matches whole path components, so "/media/cdrom2/x"
// is not below "/media/cd". Paths with "..", "." or an empty component give an empty member, as do
// the root itself and an empty root.
TEST(Tables, MembersStayBelowTheOriginalRoot) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/media/cd/trip/day1.jpg", "/media/cd/", "trip/day1.jpg"},
      {"/media/cd/trip/day1.jpg", "/media/cd", "trip/day1.jpg"},
      {"/media/cd/a b.doc", "/media/cd/", "a b.doc"},
      {"/media/cd/../etc/passwd", "/media/cd/", ""},
      {"/media/cd/trip/./x", "/media/cd/", ""},
      {"/media/cd/trip//x", "/media/cd/", ""},
      {"/etc/passwd", "/media/cd/", ""},
      {"/media/cdrom2/x", "/media/cd", ""},
      {"/media/cd/", "/media/cd/", ""},
      {"/media/cd/x", "", ""},
      {"relative/x", "relative", "x"},
  };
  for (const auto& [ripped, root, member] : cases)
    EXPECT_EQ(memberPath(ripped, root), member) << ripped << " below " << root;
}

TEST(Processes, AProcessIsFoundByItsProgramOrAnotherModule) {
  char self[PATH_MAX] = {};
  // readlink writes no terminator, so the buffer starts zeroed and its last byte is held back.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const DWORD byProgram = findProcessByModulePath(self);
  ASSERT_NE(byProgram, 0u);
  char found[PATH_MAX] = {};
  // Another process may be running the same program, so the test compares the program behind the
  // id it got, not the id with its own.
  ASSERT_GT(readlink(("/proc/" + std::to_string(byProgram) + "/exe").c_str(), found, sizeof found - 1), 0);
  EXPECT_STREQ(found, self);

  // A library of this process is one of its modules: a copy at a path of
  // its own, which no other process maps (a shared one could belong to a
  // process that ends meanwhile).
  const std::string library = createTempDirectory({}, std::string("shm")) + "/libprobe copy.so";
  {
    // The inner block closes both streams, so the whole copy is written before dlopen maps it.
    std::ifstream in(LUMORA_TEST_BINARY_DIR "/libshell_rundll32_probe.so", std::ios::binary);
    std::ofstream out(library, std::ios::binary);
    out << in.rdbuf();
  }
  void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  // The path belongs to this process alone, so here the id itself can be compared.
  EXPECT_EQ(findProcessByModulePath(library), DWORD(getpid()));
  dlclose(loaded);
  unlink(library.c_str());
  rmdir(library.substr(0, library.rfind('/')).c_str());

  EXPECT_EQ(findProcessByModulePath("/no/such/program"), 0u);
}

}  // namespace
}  // namespace qorshell
