// The structured-storage layer on its real database files.
#include "platform/storage/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The usual root mode of these tests: one writer with pending changes that still lets readers in.
constexpr DWORD kTransacted = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE;
// Elements below the root accept no sharing mode but exclusive, so this is the writable mode for
// them.
constexpr DWORD kChild = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Gives each test a folder of its own, which TearDown removes with its contents. The helpers are
// static and take the storage to work on, so they serve the root, nested storages and worker
// threads alike.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-stg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set only once the folder exists, so a failed SetUp leaves an empty path and TearDown has
    // nothing to remove.
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string& name = "file.stg") const { return folder_ + "/" + name; }

  // The interface id and the type behind the void pointer must agree: IID_IStorage goes with
  // IStorage**.
  static HRESULT create(const std::string& file, DWORD mode, IStorage** root) {
    return StgCreateStorageEx(file.c_str(), mode, STGFMT_STORAGE, 0, nullptr, nullptr,
                              IID_IStorage, reinterpret_cast<void**>(root));
  }
  static HRESULT open(const std::string& file, DWORD mode, IStorage** root) {
    return StgOpenStorageEx(file.c_str(), mode, STGFMT_STORAGE, 0, nullptr, nullptr,
                            IID_IStorage, reinterpret_cast<void**>(root));
  }

  // Replaces an element that already has the name. A failed ASSERT leaves this helper only, so the
  // caller runs on although the test is marked as failed.
  static void put(IStorage* storage, const char* name, const std::string& bytes) {
    IStreamPtr stream;
    ASSERT_EQ(storage->CreateStream(name, kChild | STGM_CREATE, 0, 0, &stream), S_OK) << name;
    ULONG written = 0;
    ASSERT_EQ(stream->Write(bytes.data(), ULONG(bytes.size()), &written), S_OK);
    EXPECT_EQ(written, bytes.size());
  }
  // The whole stream, or "<missing 0x...>".
  static std::string get(IStorage* storage, const char* name) {
    IStreamPtr stream;
    // Asks for read access only, so the helper also works below a read-only root.
    const HRESULT hr = storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                           &stream);
    // Returning the error as text lets one comparison tell a missing stream from an empty one:
    // STG_E_FILENOTFOUND becomes "<missing 0x80030002>".
    if (FAILED(hr)) return "<missing " + hex(hr) + ">";
    // Content beyond 4096 bytes would be cut off, so streams checked through this helper must be
    // shorter.
    std::string bytes(4096, '\0');
    ULONG read = 0;
    EXPECT_EQ(stream->Read(bytes.data(), ULONG(bytes.size()), &read), S_OK);
    bytes.resize(read);
    return bytes;
  }
  // Names in the order of the enumeration. Asking for one element at a time permits the null
  // count, and the loop ends at S_FALSE as well as at an error.
  static std::vector<std::string> names(IStorage* storage) {
    std::vector<std::string> out;
    IEnumSTATSTGPtr walk;
    if (FAILED(storage->EnumElements(0, nullptr, 0, &walk))) return {"<enum failed>"};
    STATSTG stat;
    while (walk->Next(1, &stat, nullptr) == S_OK) out.push_back(stat.pwcsName);
    return out;
  }
  static std::string hex(HRESULT hr) {
    char text[16];
    // The cast gives %X the unsigned value it expects. The text takes 10 characters and a
    // terminator, which fits the 16.
    snprintf(text, sizeof text, "0x%08X", unsigned(hr));
    return text;
  }

  std::string folder_;
};

// The first root lives in an inner block, so it is closed before the file is opened again and the
// second half reads what reached the disk.
TEST_F(Storage, KeepsStoragesAndStreamsAcrossAReopen) {
  {
    IStoragePtr root;
    ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
    IStoragePtr inner;
    ASSERT_EQ(root->CreateStorage("inner", kChild, 0, 0, &inner), S_OK);
    // The count keeps all three bytes. Built from the literal alone, the string would end at the
    // zero and hold just "a".
    put(inner, "data", std::string("a\0b", 3));
    put(root, "top", "hello");
    // Without this commit the end of the block would discard both elements.
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  IStoragePtr root;
  ASSERT_EQ(open(path(), STGM_READ | STGM_SHARE_DENY_WRITE, &root), S_OK);
  EXPECT_EQ(get(root, "top"), "hello");
  IStoragePtr inner;
  ASSERT_EQ(root->OpenStorage("inner", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                              &inner),
            S_OK);
  EXPECT_EQ(get(inner, "data"), std::string("a\0b", 3));
  EXPECT_EQ(names(root), (std::vector<std::string>{"inner", "top"}));

  STATSTG stat;
  ASSERT_EQ(root->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.pwcsName, path());
  EXPECT_EQ(stat.type, STGTY_STORAGE);
  EXPECT_NE(fileTimeTicks(stat.ctime), 0u);
  IStreamPtr stream;
  ASSERT_EQ(inner->OpenStream("DATA", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream),
            S_OK)
      << "names match without case";
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.pwcsName, "data") << "the created spelling stays";
  EXPECT_EQ(stat.type, STGTY_STREAM);
  EXPECT_EQ(stat.cbSize.LowPart, 3u);
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.pwcsName, "");
  // A read-only root hands out nothing writable.
  EXPECT_EQ(root->CreateStream("new", kChild, 0, 0, &stream), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->DestroyElement("top"), STG_E_ACCESSDENIED);
  ASSERT_EQ(root->OpenStream("top", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
  EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
}

// Follows pending changes through their possible ends: commit, revert, and release of the root
// without a commit.
TEST_F(Storage, TransactedChangesWaitForCommit) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  put(root, "kept", "1");
  ASSERT_EQ(root->Commit(STGC_CONSOLIDATE), S_OK);

  put(root, "undone", "2");
  IStreamPtr kept;
  ASSERT_EQ(root->OpenStream("kept", nullptr, kChild, 0, &kept), S_OK);
  // A newly opened stream stands at position 0, so this turns "1" into "X" until the revert brings
  // "1" back.
  ASSERT_EQ(kept->Write("X", 1, nullptr), S_OK);
  IStreamPtr undone;
  ASSERT_EQ(root->OpenStream("undone", nullptr, kChild, 0, &undone), S_OK);
  // Both streams are held across the revert on purpose. The row of "kept" was committed, so its
  // object stays valid, while "undone" has no row to go back to.
  ASSERT_EQ(root->Revert(), S_OK);
  EXPECT_EQ(get(root, "kept"), "1");
  EXPECT_EQ(get(root, "undone"), "<missing 0x80030002>");
  STATSTG stat;
  EXPECT_EQ(undone->Stat(&stat, STATFLAG_DEFAULT), STG_E_REVERTED)
      << "an element that revert took away is gone for its object too";
  EXPECT_EQ(kept->Stat(&stat, STATFLAG_DEFAULT), S_OK);

  // A reader beside the transacted writer sees only committed content.
  put(root, "pending", "3");
  IStoragePtr reader;
  ASSERT_EQ(open(path(), STGM_READ | STGM_SHARE_DENY_NONE, &reader), S_OK);
  EXPECT_EQ(get(reader, "pending"), "<missing 0x80030002>");
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // The same reader object sees the new stream without being opened again, because the helper
  // looks the name up anew.
  EXPECT_EQ(get(reader, "pending"), "3");

  // Uncommitted changes go with the root's last reference; objects still
  // held then are reverted.
  put(root, "lost", "4");
  IStreamPtr orphan;
  ASSERT_EQ(root->OpenStream("pending", nullptr, kChild, 0, &orphan), S_OK);
  // This is the root's last reference, so the file closes. The orphan answers STG_E_REVERTED
  // although "pending" itself was committed. The reader is an opener of its own and carries on.
  root = nullptr;
  EXPECT_EQ(orphan->Stat(&stat, STATFLAG_DEFAULT), STG_E_REVERTED);
  EXPECT_EQ(orphan->Write("z", 1, nullptr), STG_E_REVERTED);
  EXPECT_EQ(get(reader, "lost"), "<missing 0x80030002>");
  EXPECT_EQ(get(reader, "pending"), "3");
}

// There is no Commit in this test: the reader must see the stream as soon as the helper returns,
// and Revert on a direct root succeeds without taking it back.
TEST_F(Storage, DirectChangesAreDurableAtOnce) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), STGM_READWRITE | STGM_SHARE_DENY_WRITE, &root), S_OK);
  IStoragePtr reader;
  ASSERT_EQ(open(path(), STGM_READ | STGM_SHARE_DENY_NONE, &reader), S_OK);
  put(root, "s", "direct");
  EXPECT_EQ(get(reader, "s"), "direct");
  EXPECT_EQ(root->Revert(), S_OK);
  EXPECT_EQ(get(reader, "s"), "direct");
}

TEST_F(Storage, StreamsReadWriteSeekAndResize) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  IStreamPtr s;
  ASSERT_EQ(root->CreateStream("s", kChild, 0, 0, &s), S_OK);
  ASSERT_EQ(s->Write("abcdef", 6, nullptr), S_OK);

  LARGE_INTEGER move{};
  ULARGE_INTEGER at{};
  move.QuadPart = 2;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 2u);
  // Overwrites in the middle without changing the length: "abcdef" becomes "abXYef" and the
  // pointer moves to 4.
  ASSERT_EQ(s->Write("XY", 2, nullptr), S_OK);
  // One before the end of six bytes is position 5, so a read of up to 8 bytes gives just "f" and
  // leaves the pointer at 6.
  move.QuadPart = -1;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 5u);
  char buffer[8] = {};
  ULONG read = 0;
  ASSERT_EQ(s->Read(buffer, 8, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "f");
  ASSERT_EQ(s->Read(buffer, 8, &read), S_OK);
  EXPECT_EQ(read, 0u) << "reading at the end gives nothing";
  // Seven before the end of six bytes would be position -1. The call after it fails for another
  // reason, since 7 is none of the three origins.
  move.QuadPart = -7;
  EXPECT_EQ(s->Seek(move, STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(move, 7, &at), STG_E_INVALIDFUNCTION);

  // Writing beyond the end fills the gap with zeros.
  move.QuadPart = 8;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  // The stream is six bytes long and the pointer is at 8, so bytes 6 and 7 become zeros and the
  // length becomes 9.
  ASSERT_EQ(s->Write("Z", 1, nullptr), S_OK);
  // The helper opens a second object for the stream, so this also shows that a change is visible
  // to other objects before a commit.
  EXPECT_EQ(get(root, "s"), std::string("abXYef\0\0Z", 9));

  ULARGE_INTEGER size{};
  size.QuadPart = 3;
  ASSERT_EQ(s->SetSize(size), S_OK);
  EXPECT_EQ(get(root, "s"), "abX");
  size.QuadPart = 5;
  // Growing from 3 to 5 must give zeros. The "Ye" that stood there before the cut must not come
  // back.
  ASSERT_EQ(s->SetSize(size), S_OK);
  EXPECT_EQ(get(root, "s"), std::string("abX\0\0", 5));
  EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(s->Revert(), S_OK);
}

TEST_F(Storage, CreatingReplacesOnlyWhenAsked) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  IStreamPtr s;
  IStoragePtr sub;
  put(root, "s", "old");
  EXPECT_EQ(root->CreateStream("s", kChild, 0, 0, &s), STG_E_FILEALREADYEXISTS);
  // Differs from the existing stream in both case and kind. Streams and storages share one set of
  // names, so it is still a conflict.
  EXPECT_EQ(root->CreateStorage("S", kChild, 0, 0, &sub), STG_E_FILEALREADYEXISTS);
  ASSERT_EQ(root->OpenStream("s", nullptr, kChild, 0, &s), S_OK);
  ASSERT_EQ(root->CreateStream("s", kChild | STGM_CREATE, 0, 0, &s), S_OK);
  EXPECT_EQ(get(root, "s"), "");
  // A storage replaces a stream and the other way round; a stream is not a
  // storage to open.
  ASSERT_EQ(root->CreateStorage("s", kChild | STGM_CREATE, 0, 0, &sub), S_OK);
  // Writes into the storage that has just taken the stream's place, which proves that the returned
  // object is usable.
  put(sub, "inner", "x");
  EXPECT_EQ(get(root, "s"), "<missing 0x80030002>");
  EXPECT_EQ(root->OpenStorage("nothing", nullptr, kChild, nullptr, 0, &sub), STG_E_FILENOTFOUND);
  put(root, "plain", "p");
  // An element of the wrong kind gives the same code as the missing name above.
  EXPECT_EQ(root->OpenStorage("plain", nullptr, kChild, nullptr, 0, &sub), STG_E_FILENOTFOUND);
}

TEST_F(Storage, DestroyingRemovesTheWholeElement) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  IStoragePtr sub, deeper;
  ASSERT_EQ(root->CreateStorage("sub", kChild, 0, 0, &sub), S_OK);
  // Held while its grandparent destroys "sub", to show that objects further down are cut off too,
  // not just the destroyed element.
  ASSERT_EQ(sub->CreateStorage("deeper", kChild, 0, 0, &deeper), S_OK);
  put(deeper, "leaf", "x");
  put(root, "other", "y");
  ASSERT_EQ(root->DestroyElement("sub"), S_OK);
  EXPECT_EQ(names(root), std::vector<std::string>{"other"});
  STATSTG stat;
  EXPECT_EQ(deeper->Stat(&stat, STATFLAG_DEFAULT), STG_E_REVERTED);
  IStreamPtr s;
  // If this succeeded, a row would be added under a parent that no longer exists.
  EXPECT_EQ(deeper->CreateStream("again", kChild, 0, 0, &s), STG_E_REVERTED);
  EXPECT_EQ(root->DestroyElement("sub"), STG_E_FILENOTFOUND);
  // Only this root's file: nothing of the subtree stays behind.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // Closes the file, so that the count below is made on the committed database alone.
  root = nullptr;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM element", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  // The root has a row of its own. Rows left over from "sub", "deeper" and "leaf" would make the
  // count 5.
  EXPECT_EQ(sqlite3_column_int(q, 0), 2) << "the root and \"other\"";
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(Storage, EnumerationIsOrderedAndLive) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  // Created out of order and in mixed case. Folded, the order is a, b, C, d, whereas plain byte
  // order would put "C" first.
  for (const char* name : {"b", "C", "a", "d"}) put(root, name, name);
  IEnumSTATSTGPtr walk;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &walk), S_OK);
  STATSTG stats[3];
  ULONG fetched = 0;
  // Leaves the walk just behind "b", the place that the clone and the changes below depend on.
  ASSERT_EQ(walk->Next(2, stats, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(stats[0].pwcsName, "a");
  EXPECT_EQ(stats[1].pwcsName, "b");
  EXPECT_EQ(stats[1].type, STGTY_STREAM);
  EXPECT_EQ(stats[1].cbSize.QuadPart, 1u);
  IEnumSTATSTGPtr copy;
  ASSERT_EQ(walk->Clone(&copy), S_OK);
  // Destroyed ahead of the walk: not given; created ahead: given.
  ASSERT_EQ(root->DestroyElement("C"), S_OK);
  put(root, "c2", "x");
  // Three are asked for and two are left, so the result is S_FALSE with both elements delivered.
  ASSERT_EQ(walk->Next(3, stats, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(stats[0].pwcsName, "c2");
  EXPECT_EQ(stats[1].pwcsName, "d");
  EXPECT_EQ(walk->Next(1, stats, nullptr), S_FALSE);
  // The walk is at its end here too, yet a null count together with more than one element is
  // refused as a bad argument before that matters.
  EXPECT_EQ(walk->Next(2, stats, nullptr), STG_E_INVALIDPOINTER);
  // The clone kept its place behind "b" while the walk moved on, so skipping one passes "c2" and
  // the next is "d".
  EXPECT_EQ(copy->Skip(1), S_OK);
  ASSERT_EQ(copy->Next(1, stats, nullptr), S_OK);
  EXPECT_EQ(stats[0].pwcsName, "d");
  ASSERT_EQ(walk->Reset(), S_OK);
  ASSERT_EQ(walk->Next(1, stats, nullptr), S_OK);
  EXPECT_EQ(stats[0].pwcsName, "a");
}

TEST_F(Storage, NamesAndModesAreChecked) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  // Covers the forbidden characters, a byte that is not valid UTF-8, and both sides of the limit:
  // 31 digits pass and 32 fail.
  struct NameCase {
    const char* name;
    HRESULT expected;
  } names[] = {
      {"", STG_E_INVALIDNAME},
      {"a/b", STG_E_INVALIDNAME},
      {"a\\b", STG_E_INVALIDNAME},
      {"a:b", STG_E_INVALIDNAME},
      {"a!b", STG_E_INVALIDNAME},
      {"\xff", STG_E_INVALIDNAME},
      {"1234567890123456789012345678901", S_OK},
      {"12345678901234567890123456789012", STG_E_INVALIDNAME},
      {"\xc3\xa9t\xc3\xa9", S_OK},
      // Fifteen characters beyond the basic plane are 30 UTF-16 units; sixteen are 32.
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
       S_OK},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80",
       STG_E_INVALIDNAME},
  };
  // The accepted names differ from one another, so none of them fails as a duplicate although
  // STGM_CREATE is not given.
  for (const auto& c : names) {
    IStreamPtr s;
    EXPECT_EQ(root->CreateStream(c.name, kChild, 0, 0, &s), c.expected) << c.name;
  }
  IStreamPtr s;
  EXPECT_EQ(root->CreateStream(nullptr, kChild, 0, 0, &s), STG_E_INVALIDNAME);

  // Leaving out the sharing flag is an error below the root, while for a root it means deny none.
  // The access value 3 is none of the three modes.
  struct ModeCase {
    DWORD mode;
    HRESULT expected;
  } childModes[] = {
      {STGM_READWRITE | STGM_SHARE_EXCLUSIVE, S_OK},
      {STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
      {STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_INVALIDFLAG},
      {STGM_READWRITE, STG_E_INVALIDFLAG},
      {3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
      {kChild | STGM_TRANSACTED, STG_E_INVALIDFLAG},
      {kChild | STGM_DELETEONRELEASE, STG_E_INVALIDFLAG},
  };
  IStoragePtr sub;
  for (const auto& c : childModes) {
    // STGM_CREATE is added so that the "m" from the first case cannot decide the result of a later
    // one.
    EXPECT_EQ(root->CreateStorage("m", c.mode | STGM_CREATE, 0, 0, &sub), c.expected) << c.mode;
  }

  // The creating flag picks the function to call. Creation needs write access and a definite
  // format, so STGFMT_ANY is refused there. The sharing value 0x50 mixes 0x40 and 0x10 and is none
  // of the four modes.
  struct RootCase {
    bool creating;
    DWORD mode;
    DWORD format;
    HRESULT expected;
  } rootModes[] = {
      {true, STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE, STGFMT_STORAGE, STG_E_INVALIDFLAG},
      {true, kTransacted | STGM_CREATE | STGM_CONVERT, STGFMT_STORAGE, STG_E_INVALIDFLAG},
      {true, kTransacted | STGM_CREATE | STGM_SIMPLE, STGFMT_STORAGE, STG_E_INVALIDFLAG},
      {true, kTransacted | STGM_CREATE, STGFMT_FILE, STG_E_INVALIDPARAMETER},
      {true, kTransacted | STGM_CREATE, STGFMT_ANY, STG_E_INVALIDPARAMETER},
      {false, kTransacted | STGM_CREATE, STGFMT_STORAGE, STG_E_INVALIDFLAG},
      {false, STGM_READ | 0x50, STGFMT_STORAGE, STG_E_INVALIDFLAG},
      {false, STGM_READ | STGM_SHARE_DENY_NONE, STGFMT_NATIVE, STG_E_INVALIDPARAMETER},
  };
  for (const auto& c : rootModes) {
    IStoragePtr other;
    const auto call = c.creating ? StgCreateStorageEx : StgOpenStorageEx;
    // No case succeeds, so modes.stg does not come into being. The opening cases thus show that
    // mode and format are judged before the missing file is.
    EXPECT_EQ(call(path("modes.stg").c_str(), c.mode, c.format, 0, nullptr, nullptr,
                   IID_IStorage, reinterpret_cast<void**>(&other)),
              c.expected)
        << c.mode;
  }
  void* unknown = nullptr;
  // The file is still open through the writing root, which denies only writers. A plain STGM_READ
  // denies nothing and so gets past the sharing check.
  EXPECT_EQ(StgOpenStorageEx(path().c_str(), STGM_READ, STGFMT_STORAGE, 0, nullptr, nullptr,
                             IID_IStream, &unknown),
            E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
  IStoragePtr any;
  EXPECT_EQ(StgOpenStorageEx(path().c_str(), STGM_READ, STGFMT_ANY, 0, nullptr, nullptr,
                             IID_IStorage, reinterpret_cast<void**>(&any)),
            S_OK);
}

TEST_F(Storage, FilesThatAreMissingOrForeign) {
  IStoragePtr root;
  EXPECT_EQ(open(path("missing.stg"), STGM_READ, &root), STG_E_FILENOTFOUND);
  EXPECT_EQ(open(path("no/such/folder.stg"), STGM_READ, &root), STG_E_PATHNOTFOUND);
  EXPECT_EQ(create(path("no/such/folder.stg"), kTransacted, &root), STG_E_PATHNOTFOUND);

  // The empty file matters because SQLite takes a file of zero bytes for a valid empty database,
  // so opening it as a database does not prove that it is a storage.
  for (const std::string& content : {std::string("not a database at all, just text"),
                                     std::string()}) {
    std::ofstream(path("foreign.stg"), std::ios::binary) << content;
    EXPECT_EQ(open(path("foreign.stg"), STGM_READ, &root), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(create(path("foreign.stg"), kTransacted, &root), STG_E_FILEALREADYEXISTS);
    // Asked to, creation replaces another kind of file.
    ASSERT_EQ(create(path("foreign.stg"), kTransacted | STGM_CREATE, &root), S_OK);
    EXPECT_EQ(names(root), std::vector<std::string>{});
    // Closes the new storage before the next pass truncates and rewrites the same path.
    root = nullptr;
  }
  // A database of another kind is not a storage file either.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path("other.db").c_str(), &db), SQLITE_OK);
  // The table has the name that the layer uses for its own, so finding a table called "element"
  // must not be enough to accept a file.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE element(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(open(path("other.db"), STGM_READ, &root), STG_E_FILEALREADYEXISTS);

  // Replacing a storage file empties it as a pending change.
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  put(root, "s", "x");
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root = nullptr;
  ASSERT_EQ(create(path(), kTransacted | STGM_CREATE, &root), S_OK);
  EXPECT_EQ(names(root), std::vector<std::string>{});
  // Released without a commit, so the emptying is undone and the "x" committed earlier must be
  // readable again.
  root = nullptr;
  ASSERT_EQ(open(path(), STGM_READ, &root), S_OK);
  EXPECT_EQ(get(root, "s"), "x") << "the replacing creator never committed";
}

TEST_F(Storage, ShareModesBetweenOpeners) {
  {
    // Makes the file that the cases open, and closes it at once so that this opener does not take
    // part in them.
    IStoragePtr root;
    ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  }
  const DWORD R = STGM_READ, W = STGM_WRITE, RW = STGM_READWRITE;
  const DWORD none = STGM_SHARE_DENY_NONE, dr = STGM_SHARE_DENY_READ,
              dw = STGM_SHARE_DENY_WRITE, ex = STGM_SHARE_EXCLUSIVE;
  // The second mode is tried while the first opener is still there. The check works both ways: a
  // newcomer fails if it is denied, and also if it would deny an opener already present.
  struct Case {
    DWORD first;
    DWORD second;
    HRESULT expected;
  } cases[] = {
      {R | none, R | none, S_OK},
      {R | none, RW | none, S_OK},
      {R | dw, R | none, S_OK},
      {R | dw, RW | none, STG_E_SHAREVIOLATION},
      {R | dw, W | none, STG_E_SHAREVIOLATION},
      {R | none, RW | dw, S_OK},
      {RW | none, R | dw, STG_E_SHAREVIOLATION},
      {RW | dw, R | none, S_OK},
      {RW | dw, RW | none, STG_E_SHAREVIOLATION},
      {RW | none, RW | none, STG_E_SHAREVIOLATION},  // one writer at a time
      {RW | dr, R | none, STG_E_SHAREVIOLATION},
      {R | none, R | dr, STG_E_SHAREVIOLATION},
      {W | dr, W | none, STG_E_SHAREVIOLATION},
      {R | ex, R | none, STG_E_SHAREVIOLATION},
      {R | none, R | ex, STG_E_SHAREVIOLATION},
      {R, R, S_OK},  // no sharing flag: deny none
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so both openers are gone before the next pair is tried.
    IStoragePtr first, second;
    ASSERT_EQ(open(path(), c.first | STGM_TRANSACTED, &first), S_OK) << std::hex << c.first;
    EXPECT_EQ(open(path(), c.second | STGM_TRANSACTED, &second), c.expected)
        << std::hex << c.first << " then " << c.second;
  }
  // A closed opener denies nothing any more.
  {
    IStoragePtr first;
    ASSERT_EQ(open(path(), RW | ex, &first), S_OK);
  }
  IStoragePtr writer;
  ASSERT_EQ(open(path(), kTransacted, &writer), S_OK);

  // Another process is refused as well.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child inherits a copy of the writer but opens the file anew, so its calls meet the
  // parent's opener as those of another process would.
  if (child == 0) {
    IStoragePtr second;
    const HRESULT write = open(path(), kTransacted, &second);
    const HRESULT read = open(path(), STGM_READ | STGM_SHARE_DENY_NONE, &second);
    // _exit runs no destructors, so the child neither releases its copy of the writer nor gets to
    // TearDown, which would delete the folder under the parent.
    _exit(write == STG_E_SHAREVIOLATION && read == S_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The database's own failures reach the caller; a failed change changes
// nothing. The file size limit stands in for a full disk.
TEST_F(Storage, WriteFailuresAreReported) {
  const std::string file = path();
  // Runs in the child process of EXPECT_EXIT, so the size limit and the ignored signal do not
  // reach the other tests. Codes 10 to 13 tell which preparation failed, 1 means a wrong outcome.
  // STGM_CREATE is needed because the second run finds the file of the first.
  auto limited = [&](bool transacted) {
    IStoragePtr root;
    if (create(file, (transacted ? kTransacted : STGM_READWRITE | STGM_SHARE_EXCLUSIVE) |
                         STGM_CREATE,
               &root) != S_OK)
      _exit(10);
    IStreamPtr s;
    if (root->CreateStream("s", kChild, 0, 0, &s) != S_OK) _exit(11);
    if (s->Write("small", 5, nullptr) != S_OK) _exit(12);
    if (root->Commit(STGC_DEFAULT) != S_OK) _exit(13);
    // By default this signal ends the process. Ignored, it lets the write beyond the limit fail
    // with an error that the layer can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(1 << 20, 'b');
    // One mebibyte cannot fit under a limit of 16384 bytes. In a transaction the failure may show
    // up only at the commit, so either call may be the one that fails.
    const HRESULT write = s->Write(big.data(), ULONG(big.size()), nullptr);
    const HRESULT commit = root->Commit(STGC_DEFAULT);
    bool failed = FAILED(write) || FAILED(commit);
    bool known = true;
    for (HRESULT hr : {write, commit})
      if (FAILED(hr) && hr != STG_E_MEDIUMFULL && hr != STG_E_WRITEFAULT) known = false;
    STATSTG stat;
    // Checked only if the write itself failed: the stream must still have the 5 bytes of "small".
    // A completed write would have made it 1048581.
    const bool unchanged = FAILED(write) ? s->Stat(&stat, 0) == S_OK && stat.cbSize.QuadPart == 5
                                         : true;
    _exit(failed && known && unchanged ? 0 : 1);
  };
  EXPECT_EXIT(limited(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(limited(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(Storage, ObjectsOfOneFileAreSharedBetweenThreads) {
  IStoragePtr root;
  ASSERT_EQ(create(path(), kTransacted, &root), S_OK);
  IStreamPtr counter;
  ASSERT_EQ(root->CreateStream("counter", kChild, 0, 0, &counter), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by value because the loop goes on changing it. The root is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      IStoragePtr mine;
      const std::string name = "t" + std::to_string(t);
      // A failure here ends the thread quietly. The main thread notices it when it cannot open the
      // storage of that name.
      if (root->CreateStorage(name.c_str(), kChild, 0, 0, &mine) != S_OK) return;
      for (int i = 0; i < 50; ++i) put(mine, ("s" + std::to_string(i)).c_str(), name);
    });
  }
  // Joining first means that the counts below see the finished work. They go through the same
  // root, so the pending streams are visible without a commit.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    IStoragePtr mine;
    ASSERT_EQ(root->OpenStorage(("t" + std::to_string(t)).c_str(), nullptr, kChild, nullptr, 0,
                                &mine),
              S_OK);
    EXPECT_EQ(names(mine).size(), 50u);
  }
}

}  // namespace
