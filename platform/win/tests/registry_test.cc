#include "platform/win/registry.h"
#include "platform/win/registrykept.h"

#include "childprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testing_child::Child;

namespace {

// A key handle closed at the end of the scope.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  HKEY* out() { return &h; }
};

std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
const BYTE* data(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

LSTATUS setString(HKEY k, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return RegSetValueExW(k, name, 0, type, data(text), DWORD(text.size() + 1));
}

// The value's type and bytes, or the error.
LSTATUS read(HKEY k, const char* name, DWORD* type, std::string* value) {
  DWORD size = 0;
  LSTATUS e = RegQueryValueExW(k, name, nullptr, type, nullptr, &size);
  if (e) return e;
  value->assign(size, '\0');
  e = RegQueryValueExW(k, name, nullptr, type, reinterpret_cast<BYTE*>(value->data()), &size);
  value->resize(size);
  return e;
}

std::string readString(HKEY k, const char* name) {
  DWORD type = 0;
  std::string v;
  if (read(k, name, &type, &v) != ERROR_SUCCESS) return "<missing>";
  return std::string(v.c_str());
}

std::vector<std::string> subkeys(HKEY k) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD cch = sizeof name;
    LSTATUS e = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e) break;
    EXPECT_EQ(cch, strlen(name));
    names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> valueNames(HKEY k) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD cch = sizeof name;
    LSTATUS e = RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e) break;
    names.emplace_back(name);
  }
  return names;
}

bool exists(HKEY root, const char* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

bool signalled(HANDLE event, DWORD ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }

// Each test works below a key of its own.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::string("Software\\LumoraTest\\") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key_.out(), nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { SHDeleteKeyW(HKEY_CURRENT_USER, base_.c_str()); }

  HKEY create(HKEY parent, const char* path, DWORD* disposition = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition),
              ERROR_SUCCESS);
    return k;
  }

  std::string base_;
  Key key_;
};

TEST_F(Registry, ValueTypesRoundTrip) {
  const uint32_t dword = 0x12345678;
  const uint64_t qword = 0x0102030405060708ull;
  struct Case {
    const char* name;
    DWORD type;
    std::string value;
  } cases[] = {
      {"", REG_SZ, std::string("default text\0", 13)},
      {"sz", REG_SZ, std::string("h\xC3\xA9llo\0", 7)},
      {"expand", REG_EXPAND_SZ, std::string("%HOME%/x\0", 9)},
      {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"dword", REG_DWORD, bytes(&dword, 4)},
      {"qword", REG_QWORD, bytes(&qword, 8)},
      {"binary", REG_BINARY, std::string("\0\1\2\0\xFF", 5)},
      {"none", REG_NONE, std::string()},
  };
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExW(key_.h, c.name, 0, c.type, data(c.value), DWORD(c.value.size())),
              ERROR_SUCCESS)
        << c.name;
  for (const Case& c : cases) {
    DWORD type = 99;
    std::string got;
    ASSERT_EQ(read(key_.h, c.name, &type, &got), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
  }
  // Replacing a value may change its type too.
  ASSERT_EQ(setString(key_.h, "dword", "now text"), ERROR_SUCCESS);
  DWORD type = 0;
  std::string got;
  ASSERT_EQ(read(key_.h, "dword", &type, &got), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(got, std::string("now text\0", 9));
}

TEST_F(Registry, SizeProtocol) {
  ASSERT_EQ(setString(key_.h, "v", "abcdef"), ERROR_SUCCESS);  // 7 bytes with the zero
  DWORD type = 0, size = 0;
  // No buffer: the size.
  EXPECT_EQ(RegQueryValueExW(key_.h, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(type, REG_SZ);
  // One byte short: ERROR_MORE_DATA with the size needed.
  char buf[16];
  memset(buf, 'x', sizeof buf);
  size = 6;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(key_.h, "v", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(type, REG_SZ);
  // Exactly enough, and more than enough.
  for (DWORD room : {7u, 16u}) {
    size = room;
    EXPECT_EQ(RegQueryValueExW(key_.h, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_STREQ(buf, "abcdef");
  }
  // A buffer without a size is refused; a missing value is not found.
  EXPECT_EQ(RegQueryValueExW(key_.h, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(key_.h, "nothing", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_FILE_NOT_FOUND);
  // The default value: a null name and "" are the same value.
  ASSERT_EQ(setString(key_.h, nullptr, "dflt"), ERROR_SUCCESS);
  EXPECT_EQ(readString(key_.h, ""), "dflt");
  EXPECT_EQ(RegDeleteValueW(key_.h, ""), ERROR_SUCCESS);
  EXPECT_EQ(readString(key_.h, nullptr), "<missing>");
  EXPECT_EQ(RegDeleteValueW(key_.h, ""), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EnumerationOrder) {
  for (const char* name : {"beta", "Alpha", "_under", "gamma", ".txt"}) {
    Key k;
    k.h = create(key_.h, name);
  }
  // Subkeys: by name without case, the way Windows orders them.
  EXPECT_EQ(subkeys(key_.h), (std::vector<std::string>{".txt", "Alpha", "beta", "gamma", "_under"}));

  // Values: in the order they were first made; a rewrite keeps the place,
  // a delete and a new write moves to the end.
  for (const char* name : {"zeta", "alpha", "mid"}) ASSERT_EQ(setString(key_.h, name, name), ERROR_SUCCESS);
  ASSERT_EQ(setString(key_.h, "ALPHA", "again"), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key_.h), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  ASSERT_EQ(RegDeleteValueW(key_.h, "zeta"), ERROR_SUCCESS);
  ASSERT_EQ(setString(key_.h, "zeta", "back"), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key_.h), (std::vector<std::string>{"alpha", "mid", "zeta"}));

  // A name buffer too small, and the end.
  char small[3];
  DWORD cch = sizeof small;
  EXPECT_EQ(RegEnumKeyExW(key_.h, 1, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof small;
  EXPECT_EQ(RegEnumKeyExW(key_.h, 5, small, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  char name[32];
  BYTE value[4];
  DWORD type = 0, size = sizeof value;
  cch = sizeof name;
  EXPECT_EQ(RegEnumValueW(key_.h, 0, name, &cch, nullptr, &type, value, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);  // "again" and its zero
  EXPECT_EQ(type, REG_SZ);

  DWORD keys = 0, values = 0, longestKey = 0, longestName = 0, largest = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyW(key_.h, nullptr, nullptr, nullptr, &keys, &longestKey, nullptr, &values,
                             &longestName, &largest, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(keys, 5u);
  EXPECT_EQ(longestKey, 6u);  // "_under"
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(longestName, 5u);
  EXPECT_EQ(largest, 6u);
  EXPECT_GT(fileTimeTicks(written), kFileTimeUnixEpoch);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirSpelling) {
  Key made;
  made.h = create(key_.h, "MixedCase\\Inner");
  Key opened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (base_ + "\\MIXEDCASE\\inner").c_str(), 0, KEY_READ,
                          opened.out()),
            ERROR_SUCCESS);
  DWORD disposition = 0;
  Key again;
  again.h = create(key_.h, "mixedcase", &disposition);
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(subkeys(key_.h), std::vector<std::string>{"MixedCase"});

  ASSERT_EQ(setString(made.h, "ValueName", "first"), ERROR_SUCCESS);
  ASSERT_EQ(setString(made.h, "VALUENAME", "second"), ERROR_SUCCESS);
  EXPECT_EQ(readString(opened.h, "valuename"), "second");
  EXPECT_EQ(valueNames(made.h), std::vector<std::string>{"ValueName"});

  // Non-ASCII names fold too.
  Key accented;
  accented.h = create(key_.h, "\xC3\xA9t\xC3\xA9");  // "été"
  EXPECT_TRUE(exists(key_.h, "\xC3\x89T\xC3\x89"));  // "ÉTÉ"
  // A name longer than 255 bytes is refused.
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key_.h, std::string(256, 'n').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, DeletingKeys) {
  Key tree;
  tree.h = create(key_.h, "tree\\branch\\leaf");
  ASSERT_EQ(setString(tree.h, "v", "x"), ERROR_SUCCESS);
  Key top;
  top.h = create(key_.h, "tree");
  ASSERT_EQ(setString(top.h, "topvalue", "x"), ERROR_SUCCESS);

  // A key with subkeys cannot be deleted alone.
  EXPECT_EQ(RegDeleteKeyW(key_.h, "tree"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(exists(key_.h, "tree\\branch\\leaf"));
  // A leaf can; a missing key is not found.
  EXPECT_EQ(RegDeleteKeyW(key_.h, "tree\\branch\\leaf"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(key_.h, "tree\\branch\\leaf"));
  EXPECT_EQ(RegDeleteKeyW(key_.h, "tree\\branch\\leaf"), ERROR_FILE_NOT_FOUND);
  // A handle on a deleted key says so.
  EXPECT_EQ(setString(tree.h, "v", "y"), ERROR_KEY_DELETED);

  // RegDeleteTreeW empties a key and keeps it.
  Key b;
  b.h = create(key_.h, "tree\\branch\\again");
  EXPECT_EQ(RegDeleteTreeW(key_.h, "tree"), ERROR_SUCCESS);
  EXPECT_TRUE(exists(key_.h, "tree"));
  EXPECT_TRUE(subkeys(top.h).empty());
  EXPECT_TRUE(valueNames(top.h).empty());

  // SHDeleteKeyW takes the whole subtree, the key included.
  Key c;
  c.h = create(key_.h, "tree\\x\\y\\z");
  EXPECT_EQ(SHDeleteKeyW(key_.h, "TREE"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(key_.h, "tree"));
  EXPECT_TRUE(subkeys(key_.h).empty());
  EXPECT_EQ(SHDeleteKeyW(key_.h, "tree"), ERROR_FILE_NOT_FOUND);
  // A hive's root stays.
  EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, ClassesRootMergesMachineOverUser) {
  const char* kMachine = "SOFTWARE\\Classes\\.lmtest";
  const char* kUser = "Software\\Classes\\.lmtest";
  struct Cleanup {
    ~Cleanup() {
      for (const char* k : {"SOFTWARE\\Classes\\.lmtest", "SOFTWARE\\Classes\\.lmnew"})
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, k);
      for (const char* k : {"Software\\Classes\\.lmtest", "Software\\Classes\\.lmuser"})
        SHDeleteKeyW(HKEY_CURRENT_USER, k);
    }
  } cleanup;
  Key machine, user, userOnly;
  machine.h = create(HKEY_LOCAL_MACHINE, kMachine);
  user.h = create(HKEY_CURRENT_USER, kUser);
  userOnly.h = create(HKEY_CURRENT_USER, "Software\\Classes\\.lmuser");
  ASSERT_EQ(setString(machine.h, "", "fromMachine"), ERROR_SUCCESS);
  ASSERT_EQ(setString(user.h, "", "fromUser"), ERROR_SUCCESS);
  ASSERT_EQ(setString(user.h, "userValue", "u"), ERROR_SUCCESS);

  Key merged;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, ".LMTEST", 0, KEY_READ, merged.out()), ERROR_SUCCESS);
  EXPECT_EQ(readString(merged.h, ""), "fromMachine");
  EXPECT_EQ(readString(merged.h, "userValue"), "u");
  EXPECT_EQ(valueNames(merged.h), (std::vector<std::string>{"", "userValue"}));
  std::vector<std::string> roots = subkeys(HKEY_CLASSES_ROOT);
  EXPECT_EQ(std::count(roots.begin(), roots.end(), ".lmtest"), 1);
  EXPECT_EQ(std::count(roots.begin(), roots.end(), ".lmuser"), 1);

  // New keys go to the machine's classes; a key only the user has gets
  // its writes.
  Key made;
  made.h = create(HKEY_CLASSES_ROOT, ".lmnew\\PersistentHandler");
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.lmnew\\PersistentHandler"));
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, "Software\\Classes\\.lmnew"));
  Key viaRoot;
  viaRoot.h = create(HKEY_CLASSES_ROOT, ".lmuser");
  ASSERT_EQ(setString(viaRoot.h, "", "userKey"), ERROR_SUCCESS);
  EXPECT_EQ(readString(userOnly.h, ""), "userKey");

  // Writes through the merged key go to the machine's key; a delete takes
  // the value from both, so it leaves the view.
  Key writable;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, ".lmtest", 0, KEY_ALL_ACCESS, writable.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(setString(writable.h, "", "rewritten"), ERROR_SUCCESS);
  EXPECT_EQ(readString(machine.h, ""), "rewritten");
  EXPECT_EQ(readString(user.h, ""), "fromUser");
  ASSERT_EQ(RegDeleteValueW(writable.h, ""), ERROR_SUCCESS);
  EXPECT_EQ(readString(writable.h, ""), "<missing>");
  EXPECT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, ".lmtest"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, ".lmtest"));
}

TEST_F(Registry, AccessRightsAndReadOnlyHive) {
  Key reader;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, reader.out()), ERROR_SUCCESS);
  EXPECT_EQ(setString(reader.h, "v", "x"), ERROR_ACCESS_DENIED);
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(reader.h, "sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);

  // A hive file without its owner write bit is read-only.
  ASSERT_EQ(setString(key_.h, "v", "before"), ERROR_SUCCESS);
  const std::string hive = std::string(getenv("XDG_CONFIG_HOME")) + "/Brevimark/Lumora/registry/user.db";
  ASSERT_EQ(chmod(hive.c_str(), 0400), 0);
  struct Restore {
    std::string path;
    ~Restore() { chmod(path.c_str(), 0600); }
  } restore{hive};
  EXPECT_EQ(setString(key_.h, "v", "after"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ | KEY_WRITE, &k),
            ERROR_ACCESS_DENIED);
  Key stillReadable;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, stillReadable.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(readString(stillReadable.h, "v"), "before");
  EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, base_.c_str()), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, AValueWrittenByOneProcessIsSeenByAnother) {
  Child writer({"set", base_, "shared", "from the child"});
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.readLine(), "0");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(readString(key_.h, "shared"), "from the child");

  ASSERT_EQ(setString(key_.h, "back", "from the parent"), ERROR_SUCCESS);
  Child reader({"get", base_, "back"});
  EXPECT_EQ(reader.readLine(), "from the parent");
  EXPECT_EQ(reader.wait(), 0);
}

// Programs started together at a new login all find no registry and
// create it at once: none may fail for the others' locks.
TEST(NewRegistry, ProcessesCreatingItTogetherAllWrite) {
  const std::string kept = getenv("XDG_CONFIG_HOME");
  for (int round = 0; round < 10; ++round) {
    const std::string config = kept + "/new-" + std::to_string(round);
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::vector<std::unique_ptr<Child>> writers;
    for (int i = 0; i < 8; ++i)
      writers.push_back(std::make_unique<Child>(
          std::vector<std::string>{"set", "Software\\LumoraTest\\New", "v" + std::to_string(i), "x"}));
    for (size_t i = 0; i < writers.size(); ++i) {
      ASSERT_TRUE(writers[i]->started());
      EXPECT_EQ(writers[i]->readLine(30000), "0") << "round " << round << ", writer " << i;
      EXPECT_EQ(writers[i]->wait(), 0);
    }
    setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  }
}

TEST_F(Registry, ReadsTogetherSeeOneViewTheirOwnWritesAndHoldNobodyUp) {
  ASSERT_EQ(setString(key_.h, "v", "one"), ERROR_SUCCESS);
  {
    RegistryReadScope together;
    EXPECT_EQ(readString(key_.h, "v"), "one");
    EXPECT_EQ(subkeys(key_.h), std::vector<std::string>{});
    // Another process's change and another thread's, made meanwhile: neither
    // waits for this thread, and neither is seen here yet.
    Child writer({"set", base_, "v", "two"});
    ASSERT_TRUE(writer.started());
    EXPECT_EQ(writer.readLine(), "0");
    EXPECT_EQ(writer.wait(), 0);
    std::thread maker([&] {
      Key made;
      EXPECT_EQ(RegCreateKeyExW(key_.h, "made", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, made.out(),
                                nullptr),
                ERROR_SUCCESS);
      EXPECT_EQ(readString(key_.h, "v"), "two");
    });
    maker.join();
    EXPECT_EQ(readString(key_.h, "v"), "one");
    EXPECT_EQ(subkeys(key_.h), std::vector<std::string>{});
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, (base_ + "\\made").c_str()));
    {
      RegistryReadScope nested;
      EXPECT_EQ(readString(key_.h, "v"), "one");
    }
    EXPECT_EQ(readString(key_.h, "v"), "one");
    // The thread's own write is read back at once, with what others wrote.
    ASSERT_EQ(setString(key_.h, "w", "mine"), ERROR_SUCCESS);
    EXPECT_EQ(readString(key_.h, "w"), "mine");
    EXPECT_EQ(readString(key_.h, "v"), "two");
    EXPECT_EQ(subkeys(key_.h), std::vector<std::string>{"made"});
    ASSERT_EQ(setString(key_.h, "v", "three"), ERROR_SUCCESS);
  }
  EXPECT_EQ(readString(key_.h, "v"), "three");
  Child reader({"get", base_, "v"});
  EXPECT_EQ(reader.readLine(), "three");
  EXPECT_EQ(reader.wait(), 0);
}

TEST_F(Registry, TheChangeCountMovesWithEveryChangeOfAnyProcessAndNothingElse) {
  auto count = [](HKEY k) {
    uint64_t n = 0;
    EXPECT_EQ(RegQueryChangeCount(k, &n), ERROR_SUCCESS);
    return n;
  };
  Key sub;
  sub.h = create(key_.h, "sub");
  ASSERT_EQ(setString(sub.h, "v", "one"), ERROR_SUCCESS);
  // Each row changes the user's hive, in this process or another.
  struct Change {
    const char* what;
    std::function<void()> make;
  } changes[] = {
      {"a value set by another process",
       [&] {
         Child writer({"set", base_, "v", "child"});
         ASSERT_TRUE(writer.started());
         EXPECT_EQ(writer.readLine(), "0");
         EXPECT_EQ(writer.wait(), 0);
       }},
      {"a value set again to what it holds", [&] { setString(sub.h, "v", "one"); }},
      {"a key made", [&] { Key made; made.h = create(sub.h, "made"); }},
      {"a value deleted", [&] { EXPECT_EQ(RegDeleteValueW(sub.h, "v"), ERROR_SUCCESS); }},
      {"a key deleted", [&] { EXPECT_EQ(RegDeleteKeyW(sub.h, "made"), ERROR_SUCCESS); }},
      {"a tree deleted by another process",
       [&] {
         Child remover({"delete", base_ + "\\sub"});
         ASSERT_TRUE(remover.started());
         EXPECT_EQ(remover.readLine(), "0");
         EXPECT_EQ(remover.wait(), 0);
       }},
  };
  for (const Change& c : changes) {
    const uint64_t before = count(key_.h);
    // HKEY_CLASSES_ROOT lays the user's hive under the machine's.
    const uint64_t classes = count(HKEY_CLASSES_ROOT);
    c.make();
    EXPECT_GT(count(key_.h), before) << c.what;
    EXPECT_GT(count(HKEY_CLASSES_ROOT), classes) << c.what;
  }
  // Reads, and opening a key that exists, change nothing.
  const uint64_t still = count(HKEY_CURRENT_USER);
  EXPECT_EQ(readString(key_.h, "v"), "child");
  EXPECT_EQ(subkeys(key_.h), std::vector<std::string>{});
  Key again;
  DWORD disposition = 0;
  again.h = create(HKEY_CURRENT_USER, base_.c_str(), &disposition);
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(count(HKEY_CURRENT_USER), still);
  EXPECT_EQ(count(key_.h), still);
  // Inside reads together the count is that of their view.
  {
    RegistryReadScope together;
    const uint64_t seen = count(key_.h);
    Child writer({"set", base_, "w", "later"});
    ASSERT_TRUE(writer.started());
    EXPECT_EQ(writer.readLine(), "0");
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(count(key_.h), seen);
  }
  EXPECT_GT(count(key_.h), still);
  uint64_t n = 0;
  EXPECT_EQ(RegQueryChangeCount(key_.h, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryChangeCount(reinterpret_cast<HKEY>(uintptr_t(0x1234)), &n),
            ERROR_INVALID_HANDLE);
}

// Values of one key read through a RegistryKept of the user's hive,
// counting the reads it made.
struct KeptValues {
  explicit KeptValues(HKEY key) : key(key) {}
  std::string operator()(const char* name) {
    return kept.get(name, [&] {
      ++reads;
      return readString(key, name);
    });
  }
  RegistryKept<std::string> kept{HKEY_CURRENT_USER};
  HKEY key;
  int reads = 0;
};

TEST_F(Registry, KeptReadsAreReadAgainAfterAnyChangeOfAnyProcess) {
  KeptValues value(key_.h);
  int& reads = value.reads;
  ASSERT_EQ(setString(key_.h, "v", "one"), ERROR_SUCCESS);
  EXPECT_EQ(value("v"), "one");
  EXPECT_EQ(value("v"), "one");
  EXPECT_EQ(value("w"), "<missing>");
  EXPECT_EQ(reads, 2);  // kept while nothing changed
  Child writer({"set", base_, "v", "two"});
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.readLine(), "0");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(value("v"), "two");
  // A change elsewhere in the hive drops every kept answer.
  Key elsewhere;
  elsewhere.h = create(key_.h, "elsewhere");
  EXPECT_EQ(value("v"), "two");
  EXPECT_EQ(reads, 4);
  ASSERT_EQ(setString(key_.h, "w", "mine"), ERROR_SUCCESS);
  EXPECT_EQ(value("w"), "mine");
}

// Rounds stay on in this process once begun: whatever runs after this test
// in the same process looks up in rounds too.
TEST_F(Registry, InsideARoundKeptReadsSeeOwnChangesAtOnceAndOthersAtTheNextRound) {
  KeptValues value(key_.h);
  int& reads = value.reads;
  ASSERT_EQ(setString(key_.h, "v", "one"), ERROR_SUCCESS);
  RegistryBeginRound();
  EXPECT_EQ(value("v"), "one");
  Child writer({"set", base_, "v", "two"});
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.readLine(), "0");
  EXPECT_EQ(writer.wait(), 0);
  // The round checked the count once: another process's change waits for
  // the next round; a name not kept yet is read as it is now.
  EXPECT_EQ(value("v"), "one");
  EXPECT_EQ(value("w"), "<missing>");
  EXPECT_EQ(reads, 2);
  RegistryBeginRound();
  EXPECT_EQ(value("v"), "two");
  EXPECT_EQ(value("w"), "<missing>");
  EXPECT_EQ(reads, 4);
  // This process's own changes, of the value or anywhere in the hive, are
  // seen at once.
  ASSERT_EQ(setString(key_.h, "v", "three"), ERROR_SUCCESS);
  EXPECT_EQ(value("v"), "three");
  Key elsewhere;
  elsewhere.h = create(key_.h, "elsewhere");
  EXPECT_EQ(value("w"), "<missing>");
  EXPECT_EQ(reads, 6);
  EXPECT_EQ(value("v"), "three");
  EXPECT_EQ(reads, 7);
  // Every reader of the root checks against the count the round read
  // first: the document sees one registry.
  KeptValues other(key_.h);
  EXPECT_EQ(other("v"), "three");
  RegistryBeginRound();
  EXPECT_EQ(value("v"), "three");
  Child later({"set", base_, "v", "four"});
  ASSERT_TRUE(later.started());
  EXPECT_EQ(later.readLine(), "0");
  EXPECT_EQ(later.wait(), 0);
  EXPECT_EQ(other("v"), "three");
  RegistryBeginRound();
  EXPECT_EQ(other("v"), "four");
  EXPECT_EQ(value("v"), "four");
}

// The roots over one hive share its count in a round (the classes lie over
// the user's keys and the machine's): the round's first look-up below the
// classes reads the user's hive for the user's keys too, and another
// process's change after it is seen there from the next round on.
TEST_F(Registry, RootsOverOneHiveShareItsCountInARound) {
  KeptValues value(key_.h);  // kept below the user's keys
  RegistryKept<std::string> classes(HKEY_CLASSES_ROOT);
  ASSERT_EQ(setString(key_.h, "v", "one"), ERROR_SUCCESS);
  RegistryBeginRound();
  EXPECT_EQ(value("v"), "one");
  RegistryBeginRound();
  EXPECT_EQ(classes.get(".lumoratest", [] { return std::string("read"); }), "read");
  Child writer({"set", base_, "v", "two"});
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.readLine(), "0");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(value("v"), "one");
  EXPECT_EQ(value.reads, 1);
  RegistryBeginRound();
  EXPECT_EQ(value("v"), "two");
  // The classes saw the change of their user half as well.
  int classReads = 0;
  classes.get(".lumoratest", [&] { return std::to_string(++classReads); });
  EXPECT_EQ(classReads, 1);
}

TEST_F(Registry, NotificationFiresOncePerChange) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Key sub;
  sub.h = create(key_.h, "child");

  ASSERT_EQ(RegNotifyChangeKeyValue(key_.h, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  EXPECT_FALSE(signalled(event, 50));
  ASSERT_EQ(setString(key_.h, "v", "1"), ERROR_SUCCESS);
  EXPECT_TRUE(signalled(event, 5000));
  // Fired once: the next change needs a new notification.
  ResetEvent(event);
  ASSERT_EQ(setString(key_.h, "v", "2"), ERROR_SUCCESS);
  EXPECT_FALSE(signalled(event, 200));

  // Without the subtree, a change below is not seen; with it, it is.
  ASSERT_EQ(RegNotifyChangeKeyValue(key_.h, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(setString(sub.h, "w", "1"), ERROR_SUCCESS);
  EXPECT_FALSE(signalled(event, 200));
  ASSERT_EQ(setString(key_.h, "v", "3"), ERROR_SUCCESS);  // clears the armed one
  ASSERT_TRUE(signalled(event, 5000));
  ResetEvent(event);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_.h, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(setString(sub.h, "w", "2"), ERROR_SUCCESS);
  EXPECT_TRUE(signalled(event, 5000));
  ResetEvent(event);

  // The filter: a new subkey is a name change, not a value change.
  ASSERT_EQ(RegNotifyChangeKeyValue(key_.h, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(setString(key_.h, "v", "4"), ERROR_SUCCESS);
  EXPECT_FALSE(signalled(event, 200));
  Key another;
  another.h = create(key_.h, "another");
  EXPECT_TRUE(signalled(event, 5000));
  ResetEvent(event);

  // Closing a key sets the event of a notification still armed on it.
  Key closing;
  ASSERT_EQ(RegOpenKeyExW(key_.h, "child", 0, KEY_READ, closing.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(closing.h, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  RegCloseKey(closing.h);
  closing.h = nullptr;
  EXPECT_TRUE(signalled(event, 5000));
  CloseHandle(event);
}

TEST_F(Registry, SynchronousNotificationReturnsAfterTheChange) {
  std::atomic<bool> changed{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    changed = true;
    setString(key_.h, "v", "x");
  });
  EXPECT_EQ(RegNotifyChangeKeyValue(key_.h, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_SUCCESS);
  EXPECT_TRUE(changed);
  writer.join();
  // An asynchronous notification needs its event.
  EXPECT_EQ(RegNotifyChangeKeyValue(key_.h, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, NotificationFiresForAnotherProcessesChange) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_.h, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  Child writer({"set", base_ + "\\deeper", "value", "x"});
  EXPECT_EQ(writer.readLine(), "0");
  EXPECT_TRUE(signalled(event, 5000));
  // Deleting the watched key tells every notification on it.
  ASSERT_EQ(RegNotifyChangeKeyValue(key_.h, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  Child remover({"delete", base_});
  EXPECT_EQ(remover.readLine(), "0");
  EXPECT_TRUE(signalled(event, 5000));
  CloseHandle(event);
}

TEST(ExpandEnvironmentStrings, Cases) {
  setenv("LUMORA_T", "value", 1);
  unsetenv("LUMORA_UNSET");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a%LUMORA_T%b", "avalueb"},
      {"%LUMORA_T%%LUMORA_T%", "valuevalue"},
      {"%LUMORA_UNSET%", "%LUMORA_UNSET%"},
      {"%LUMORA_UNSET%LUMORA_T%", "%LUMORA_UNSETvalue"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    DWORD n = ExpandEnvironmentStringsW(c.in, buf, sizeof buf);
    EXPECT_EQ(n, strlen(c.out) + 1) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  // Too small: the size needed, nothing written.
  char small[4] = "xyz";
  EXPECT_EQ(ExpandEnvironmentStringsW("%LUMORA_T%", small, sizeof small), 6u);
  EXPECT_STREQ(small, "xyz");
}

int runChild(const std::vector<std::string>& args) {
  HKEY k = nullptr;
  if (args.size() == 4 && args[0] == "set") {
    LSTATUS e = RegCreateKeyExW(HKEY_CURRENT_USER, args[1].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr);
    if (!e) e = setString(k, args[2].c_str(), args[3]);
    printf("%d\n", int(e));
  } else if (args.size() == 3 && args[0] == "get") {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, args[1].c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS)
      printf("%s\n", readString(k, args[2].c_str()).c_str());
  } else if (args.size() == 2 && args[0] == "delete") {
    printf("%d\n", int(SHDeleteKeyW(HKEY_CURRENT_USER, args[1].c_str())));
  } else {
    return 2;
  }
  fflush(stdout);
  if (k) RegCloseKey(k);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  if (testing_child::childArguments(argc, argv, &args)) return runChild(args);
  testing_child::isolateFolders();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
