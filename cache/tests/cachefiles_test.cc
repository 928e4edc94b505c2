// The cache's file names, archive unpacking and clean-up thread, and the
// retriever's checksum and scripting interfaces, in this process.
#include "cache_support.h"
#include "cache/cachefiles.h"
#include "cache/retriever.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The dot names are refused as whole names, not as prefixes, so "..x" passes. Separators of both
// kinds and control characters, 0x7f included, are refused, and the length limit lies between 200
// and 201 characters.
TEST(CacheNamesTest, OnlyPlainFileNamesAreSafe) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"doc-1.A_b", true},  {"x", true},          {"", false},         {".", false},
      {"..", false},        {"a/b", false},       {"a\\b", false},     {"/abs", false},
      {"tab\tx", false},    {"nl\n", false},      {"del\x7f", false},  {"..x", true},
      {std::string(200, 'a'), true},              {std::string(201, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qorcache::isSafeName(c.name), c.safe) << c.name;
}

TEST(CacheNamesTest, TheCacheRootIsInTheUsersCacheFolder) {
  const std::string root = qorcache::cacheRoot(true);
  EXPECT_EQ(fs::path(root).filename(), "Temporary Brevimark Files");
  EXPECT_EQ(fs::path(root).parent_path().filename(), "Lumora");
  EXPECT_TRUE(fs::is_directory(root));
  const char* cache = getenv("XDG_CACHE_HOME");
  // Stops the test when the variable is unset, since strlen below would read a null pointer.
  ASSERT_TRUE(cache);
  EXPECT_EQ(root.compare(0, strlen(cache), cache), 0);
}

// The archive lies beside the server's folder, inside `base`, so an entry that climbs out by one
// level lands where a test can look for it and where TearDown removes it.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart; the remove_all clears
    // what an earlier process with the same id may have left.
    base = ::testing::TempDir() + "unpack-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base);
    folder = base + "/server";
    fs::create_directories(folder);
    archive = base + "/a.zip";
  }
  void TearDown() override { fs::remove_all(base); }
  void write(const std::string& bytes) {
    FILE* f = fopen(archive.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string base, folder, archive;
};

// The meta-info folder does not exist beforehand and has to be made by the unpacking, whereas
// parts does. The old file is longer than the new one, so a write that failed to truncate would
// show as "partcontent".
TEST_F(UnpackTest, EntriesKeepTheirFoldersAndReplaceFiles) {
  fs::create_directories(folder + "/parts");
  write(cachetest::zipOf({{"meta-info/d.xml", "<m/>"}, {"parts/d_p0.prt", "part"}}));
  {
    FILE* f = fopen((folder + "/parts/d_p0.prt").c_str(), "wb");
    fputs("old content", f);
    fclose(f);
  }
  ASSERT_TRUE(qorcache::unpackArchive(archive, folder));
  EXPECT_EQ(cachetest::readFile(folder + "/meta-info/d.xml"), "<m/>");
  EXPECT_EQ(cachetest::readFile(folder + "/parts/d_p0.prt"), "part");
}

// Entries that would leave the folder are skipped and the call still succeeds; ok.txt comes last
// to show that unpacking goes on after them. From base/server, "a/../../up2.txt" resolves to
// base/up2.txt, which is why the checks look there.
TEST_F(UnpackTest, NothingLeavesTheFolder) {
  fs::create_directories(base + "/outside");
  // A folder of the server that is a link to elsewhere.
  fs::create_directory_symlink(base + "/outside", folder + "/linked");
  write(cachetest::zipOf({{"../up.txt", "x"},
                          {"/tmp/unpack-absolute-" + std::to_string(getpid()), "x"},
                          {"a/../../up2.txt", "x"},
                          {"link@link", "/etc/passwd"},
                          {"linked/through.txt", "x"},
                          {"ok.txt", "fine"}}));
  EXPECT_TRUE(qorcache::unpackArchive(archive, folder));
  EXPECT_FALSE(cachetest::exists(base + "/up.txt"));
  EXPECT_FALSE(cachetest::exists(base + "/up2.txt"));
  EXPECT_FALSE(cachetest::exists("/tmp/unpack-absolute-" + std::to_string(getpid())));
  // exists does not follow links, so this asks whether the link itself was made, whatever it
  // points to.
  EXPECT_FALSE(cachetest::exists(folder + "/link"));
  // Looks in the link's real target, where a write through "linked" would have ended up.
  EXPECT_FALSE(cachetest::exists(base + "/outside/through.txt"));
  EXPECT_EQ(cachetest::readFile(folder + "/ok.txt"), "fine");
}

// The cap is on the archive's total: each file of 600 bytes fits into 1000 alone, but the two make
// 1200. The first stays on disk, the second is not left there, and the result is still true.
TEST_F(UnpackTest, TheUnpackedSizeIsCapped) {
  write(cachetest::zipOf({{"first.bin", std::string(600, 'a')}, {"second.bin", std::string(600, 'b')}}));
  EXPECT_TRUE(qorcache::unpackArchive(archive, folder, 1000));
  EXPECT_TRUE(cachetest::exists(folder + "/first.bin"));
  EXPECT_FALSE(cachetest::exists(folder + "/second.bin"));
}

// Unlike a skipped entry, a file that is no archive at all makes the whole call fail.
TEST_F(UnpackTest, AnUnreadableArchiveFails) {
  write("not a zip archive");
  EXPECT_FALSE(qorcache::unpackArchive(archive, folder));
}

// The name goes at once, while a reader still holds the file: the reader
// keeps what it reads, and no later retrieval meets the old file.
TEST_F(UnpackTest, TheCleanupThreadDeletesAFileKeptOpen) {
  const std::string file = folder + "/zip1.tmp";
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("still being read", f);
    fclose(f);
  }
  // Opened before the clean-up starts, since the name may be gone right after; unlinking removes
  // the name and leaves the data to the open descriptor.
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qorcache::startCleanup(file));
  EXPECT_TRUE(cachetest::waitFor([&] { return !cachetest::exists(file); }, 10000));
  // Zero-filled and longer than the text, so the 16 bytes read below are followed by a null for
  // the string comparison.
  char text[32] = {};
  EXPECT_EQ(pread(fd, text, sizeof text, 0), ssize_t(16));
  EXPECT_STREQ(text, "still being read");
  close(fd);
  EXPECT_FALSE(cachetest::exists(file));
}

TEST_F(UnpackTest, TheCleanupThreadTriesAgainUntilTheNameCanGo) {
  // A folder in its place cannot be unlinked; the thread waits for it.
  const std::string name = folder + "/tn2.tmp";
  fs::create_directory(name);
  ASSERT_TRUE(qorcache::startCleanup(name));
  // Expected to run into its timeout: for the whole 500 ms the folder must stay in place.
  EXPECT_FALSE(cachetest::waitFor([&] { return !cachetest::exists(name); }, 500));
  // Replaces the folder with a plain file of the same name, which can be unlinked, without a
  // second call to startCleanup; the thread started above has to remove it.
  fs::remove(name);
  FILE* f = fopen(name.c_str(), "wb");
  fclose(f);
  EXPECT_TRUE(cachetest::waitFor([&] { return !cachetest::exists(name); }, 10000));
}

// The sum runs over the UTF-8 bytes of every q text together: "ab", "c" and "a" give 97 + 98 + 99
// + 97 = 391. The value -23 is what é would give as the single byte 0xE9, so it must fail. No q at
// all sums to 0, and a checksum that is missing or not a number is refused.
TEST(RetrieverChecksumTest, SignedBytesOfAllQTextsSumToTheChecksum) {
  const struct {
    std::string xml;
    bool valid;
  } cases[] = {
      {"<d checksum='294'><q>abc</q></d>", true},
      {"<d checksum='295'><q>abc</q></d>", false},
      {"<d checksum='-23'><q>\xC3\xA9</q></d>", false},  // two bytes, -61 and -87
      {"<d checksum='-148'><q>\xC3\xA9</q></d>", true},
      {"<d checksum='391'><q>ab</q><q>c</q><q>a</q></d>", true},
      {"<d checksum='0'></d>", true},
      {"<d checksum='x'><q>a</q></d>", false},
      {"<d><q>a</q></d>", false},
  };
  for (const auto& c : cases) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    // Makes sure that an invalid case means a wrong checksum and not XML that failed to load.
    ASSERT_EQ(doc->loadXML(c.xml), VARIANT_TRUE) << c.xml;
    EXPECT_EQ(CRetriever::verifyChecksum(doc->get_documentElement()), c.valid) << c.xml;
  }
}

TEST(RetrieverInterfacesTest, SafetyClassInfoAndSite) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    // The inner block releases every interface pointer before CoUninitialize runs.
    IRetriever* raw = nullptr;
    ASSERT_EQ(CRetriever::CreateInstance(&raw), S_OK);
    IRetrieverPtr retriever;
    // Attach takes over the reference that CreateInstance returned; an assignment would add
    // another and leak the object.
    retriever.Attach(raw);
    CComPtr<IObjectSafety> safety;
    ASSERT_EQ(retriever->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety.p)), S_OK);
    DWORD supported = 0, enabled = 0;
    ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER),
              S_OK);
    // The refused request must also leave the options as they were, which the next query confirms:
    // the caller option alone is still enabled.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA),
              E_FAIL);
    safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
    EXPECT_EQ(enabled, INTERFACESAFE_FOR_UNTRUSTED_CALLER);

    CComPtr<IProvideClassInfo2> info;
    ASSERT_EQ(retriever->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info.p)),
              S_OK);
    GUID source = GUID_NULL;
    ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, DIID__IRetrieverEvents);
    EXPECT_EQ(info->GetGUID(7, &source), E_INVALIDARG);
    const com::CoClassInfo* coclass = nullptr;
    ASSERT_EQ(info->GetClassInfo(&coclass), S_OK);
    EXPECT_STREQ(coclass->name, "Retriever");

    CComPtr<IObjectWithSite> site;
    ASSERT_EQ(retriever->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&site.p)), S_OK);
    void* got = nullptr;
    // Without a site, GetSite has to fail; the same call succeeds once one is set.
    EXPECT_EQ(site->GetSite(IID_IUnknown, &got), E_FAIL);
    ASSERT_EQ(site->SetSite(retriever), S_OK);
    ASSERT_EQ(site->GetSite(IID_IUnknown, &got), S_OK);
    // GetSite hands out a reference of its own, which the caller must release.
    static_cast<IUnknown*>(got)->Release();
    // The retriever was made its own site, so a reference held on the site would keep it alive;
    // clearing it breaks the cycle.
    site->SetSite(nullptr);
  }
  CoUninitialize();
}

}  // namespace
