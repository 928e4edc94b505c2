// The mail item filter: a message server of the tests' own speaking the
// real fetch packet, the built-in ".eml" filter behind the filter.
#include "easydrive.h"
#include "filters/mailitemfilter.h"
#include "filters/properties.h"
#include "filters/proxyfilter.h"
#include "runtime/testing/fetchserver.h"
#include "runtime/pipeclients.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <iostream>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

// Drives the mail item filter directly, without an index. Each test points it at a stub file; the
// filter asks the message server over a pipe to write the real message to a temporary file, and
// the tests check the text, values and result codes that come out. The temporary folder is the
// shared state: it has to be empty again after a failure, and the file has to vanish when the
// filter is released.
const char kMessage[] =
    "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: Quarterly figures\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain\r\n\r\nThe figures are attached, zebrafish.\r\n"
    "--XX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nPDF\r\n"
    "--XX\r\nContent-Type: application/octet-stream\r\n\r\nBIN\r\n--XX--\r\n";

class MailItemFilter : public ::testing::Test {
 protected:
  // Gives the stub a fixed old date, so that a temporary file carrying the same date must have
  // copied it. The date is set after the write, which would otherwise replace it.
  void SetUp() override {
    repository_ = easydrive::startItemServices();
    easydrive::setFilterIdleTimeout(2000);
    stub_ = filterstest::newFolder("mail") + "/item.qzm";
    filterstest::writeFile(stub_, "stub");
    struct utimbuf times{1000000000, 1000000000};  // 2001-09-09
    utime(stub_.c_str(), &times);
  }
  std::string tempFolder() const { return repository_ + "/temp"; }
  // A folder that does not exist counts as empty; directory_iterator would throw on it.
  size_t tempFiles() const {
    size_t n = 0;
    if (fs::exists(tempFolder()))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(tempFolder())) ++n;
    return n;
  }
  std::string repository_, stub_;
};

TEST_F(MailItemFilter, FetchedMessageIsIndexedWithItsAttachments) {
  struct stat seen{};
  fetchtest::FetchServer server(kMessageServerPipe, kMessageServerReadyEvent,
                            [&](const std::string&, const std::string& save) {
                              // Looks at the file before writing to it. The stat finds mode 0600
                              // only if the filter has already created the file privately, before
                              // the server is asked to fill it.
                              stat(save.c_str(), &seen);
                              filterstest::writeFile(save, kMessage);
                              return S_OK;
                            });
  ASSERT_TRUE(server.ok());
  std::string temp;
  {
    // An ATL object starts with no references, and the CComPtr takes the first. The raw pointer is
    // needed for temporaryFile() and is valid while the filter holds the object.
    CComObject<CEmailFilter>* object = nullptr;
    ASSERT_EQ(CComObject<CEmailFilter>::CreateInstance(&object), S_OK);
    CComPtr<IFilter> filter(object);
    easydrive::Run run = easydrive::driveFilter(filter, stub_);
    ASSERT_EQ(run.load, S_OK);
    // Copied out because the path is checked once more after the object is gone.
    temp = object->temporaryFile();
    // Private while it lives, with the stub's date.
    struct stat st{};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(seen.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_NE(run.text().find("zebrafish"), std::string::npos) << run.text();
    // The message has three parts: the text body is not counted, the PDF and the octet-stream are.
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropNumAttachments), std::vector<std::string>{"2"});
    // The names are joined with "|". The second part has neither a disposition nor a file name and
    // gets the placeholder.
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropAttachmentInfo),
              std::vector<std::string>{"a.pdf|Unknown Attachment"});
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropMessageSize),
              std::vector<std::string>{"u:" + std::to_string(sizeof kMessage - 1)});
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].first, stub_);
    // The save path sent in the packet is the very file the filter then reads.
    EXPECT_EQ(server.requests()[0].second, temp);
  }
  EXPECT_FALSE(fs::exists(temp)) << "gone with the filter";
}

// Covers how parts are counted and named. The first part of a multipart message is the body. A
// later part without a Content-Disposition is named "Unknown Attachment", while one with a
// disposition but no file name leaves an empty name: "one.doc||three.txt" is three attachments,
// the middle one unnamed. Inline parts count too.
TEST_F(MailItemFilter, AttachmentInfoOfMessages) {
  struct Case {
    std::string message, count, names;
  } cases[] = {
      {"Subject: plain\r\n\r\nbody\r\n", "0", ""},
      {"Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
       "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n",
       "1", "Unknown Attachment"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n"
       "--b\r\nContent-Disposition: attachment; filename=one.doc\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: attachment\r\n\r\n2\r\n"
       "--b\r\nContent-Disposition: inline; filename=\"three.txt\"\r\n\r\n3\r\n--b--\r\n",
       "3", "one.doc||three.txt"},
  };
  const std::string file = filterstest::newFolder("attachment-cases") + "/message.eml";
  for (const Case& c : cases) {
    std::string count = "0", names;
    filterstest::writeFile(file, c.message);
    // True means that the message could be read, not that it has attachments: the plain message
    // returns true with count "0".
    ASSERT_TRUE(mailAttachments(file, &count, &names));
    EXPECT_EQ(count, c.count) << c.message;
    EXPECT_EQ(names, c.names) << c.message;
  }
}

TEST_F(MailItemFilter, AFailingServerLeavesNoFile) {
  fetchtest::FetchServer server(kMessageServerPipe, kMessageServerReadyEvent,
                            [](const std::string&, const std::string&) { return E_FAIL; });
  easydrive::Run run = easydrive::drive(CLSID_EmailFilter, stub_);
  // The server's result reaches the caller of load unchanged.
  EXPECT_EQ(run.load, E_FAIL);
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MailItemFilter, NoServerIsABoundedTimeOut) {
  // The steady clock is not moved by changes to the system time, so the measured wait is real.
  auto start = std::chrono::steady_clock::now();
  easydrive::Run run = easydrive::drive(CLSID_EmailFilter, stub_);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.load, HRESULT_FROM_WIN32(WAIT_TIMEOUT));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MailItemFilter, FilesOfDeadFiltersAreClearedAtFirstUse) {
  // The first use of the process must be this test's, whatever ran before
  // it: the check runs in a new process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_directories(tempFolder());
  const std::string stale = tempFolder() + "/qzm1a2b.tmp";
  filterstest::writeFile(stale, "an old message");
  // A file whose name does not follow the filter's pattern has to survive the clearing.
  const std::string other = tempFolder() + "/keep.txt";
  filterstest::writeFile(other, "not ours");
  // The new process makes its session beside this one's, not inside it
  // (a pipe's path has a short limit).
  const std::string outerTemp = fs::path(filterstest::root()).parent_path().string();
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string ownTemp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", outerTemp.c_str(), 1);
  EXPECT_EXIT(
      {
        fetchtest::FetchServer server(kMessageServerPipe, kMessageServerReadyEvent,
                                      [](const std::string&, const std::string& save) {
                                        filterstest::writeFile(save, "Subject: x\r\n\r\ny\r\n");
                                        return S_OK;
                                      });
        const HRESULT load = easydrive::drive(CLSID_EmailFilter, stub_).load;
        if (load != S_OK) std::cerr << "load: " << std::hex << load << "\n" << filterstest::filterLogs();
        std::exit(load != S_OK ? 1 : fs::exists(stale) ? 2 : !fs::exists(other) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  setenv("TMPDIR", ownTemp.c_str(), 1);
}

}  // namespace
