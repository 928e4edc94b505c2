// Retrievers of the qorCache server fetching documents and thumbnails of a
// SOAP server (the test's HTTP server) through the broker started by the
// bus: inline packets, out-of-band downloads, the cache, refusals,
// checksums, hostile archives and the sharing of one fetch.
#include "cache_support.h"
#include "platform/com/testing/bustest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

using cachetest::Retrieval;
using httptest::HttpAnswer;
using httptest::HttpRequest;
namespace fs = std::filesystem;

std::string textOf(const MSXML2::IXMLDOMDocument2Ptr& doc, const std::string& xpath) {
  MSXML2::IXMLDOMNodePtr node = doc->selectSingleNode(xpath);
  return node ? node->get_text() : std::string("<absent>");
}

// The packet number a GetDocument shuttle request asks for.
int packetOf(const std::string& body) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML(body);
  const std::string n = textOf(doc, "//command[@name='GetDocument']/flow-control/@packet-num");
  return n == "<absent>" ? 0 : std::stoi(n);
}

std::string packetAnswer(const std::string& qs, int numPackets, int checksumDelta = 0) {
  return cachetest::shuttleAnswer("<results num-packets='" + std::to_string(numPackets) +
                                  "' resource-id='R1'/><zip-data checksum='" +
                                  std::to_string(cachetest::checksumOf(qs) + checksumDelta) +
                                  "'>" + qs + "</zip-data>");
}

std::string documentZip(const std::string& docId, const std::string& ext, const std::string& body) {
  return cachetest::zipOf(
      {{"meta-info/" + docId + ".xml",
        "<document><parts><part><meta-data><attributes><attribute><name>file-extension</name>"
        "<value>" + ext + "</value></attribute></attributes></meta-data></part></parts></document>"},
       {"parts/" + docId + "_p0.prt", body}});
}

// Answers packet n of a document cut into `packets` inline answers.
std::function<HttpAnswer(const HttpRequest&)> inlineDocument(const std::string& zip, int packets) {
  return [zip, packets](const HttpRequest& r) {
    const int n = packetOf(r.body);
    const size_t step = (zip.size() + size_t(packets) - 1) / size_t(packets);
    const std::string qs = cachetest::qElements(zip.substr(size_t(n - 1) * step, step), 2);
    return HttpAnswer{200, "OK", "text/xml", packetAnswer(qs, packets)};
  };
}

// The server folder holds only its subfolders once a retrieval's temporary
// file is gone; the server deletes it just after raising the end of the
// retrieval, so the test waits for that (what is left is named on failure).
void expectNoTemporaryFileLeft(const std::string& folder) {
  std::string left;
  const bool clean = cachetest::waitFor(
      [&] {
        left.clear();
        for (const auto& entry : fs::directory_iterator(folder))
          if (!entry.is_directory()) left += entry.path().string() + " ";
        return left.empty();
      },
      10000);
  EXPECT_TRUE(clean) << left;
}

class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    cachetest::clearShuttleRequests();
    folder = cachetest::serverFolder();
    ASSERT_FALSE(folder.empty());
  }
  void TearDown() override {
    cachetest::setShuttle(nullptr);
    cachetest::setFiles(nullptr);
    CoUninitialize();
  }
  static void prepare(Retrieval& r, const std::string& docId, bool thumbnail = false) {
    ASSERT_TRUE(r.retriever);
    ASSERT_EQ(r.retriever->put_server("Remote"), S_OK);
    ASSERT_EQ(r.retriever->put_docId(docId), S_OK);
    ASSERT_EQ(r.retriever->put_thumbnail(thumbnail ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
  }
  std::string folder;
};

TEST_F(RetrieverTest, TheServerFolderIsNamedByTheKitchenAndHoldsThreeFolders) {
  Retrieval r;
  ASSERT_TRUE(r.retriever);
  EXPECT_EQ(r.retriever->put_server("Nobody"), E_INVALIDARG);
  ASSERT_EQ(r.retriever->put_server("Remote"), S_OK);
  BSTR server;
  r.retriever->get_server(&server);
  EXPECT_EQ(server, "Remote");
  for (const char* sub : {"thumbnails", "parts", "meta-info"})
    EXPECT_TRUE(fs::is_directory(folder + "/" + sub)) << sub;
  EXPECT_EQ(fs::path(folder).parent_path().filename(), "Temporary Brevimark Files");
  // A refused server keeps the folder and name it had.
  EXPECT_EQ(r.retriever->put_server("Nobody"), E_INVALIDARG);
  r.retriever->get_server(&server);
  EXPECT_EQ(server, "Remote");
}

TEST_F(RetrieverTest, ADocumentInThreeInlinePacketsArrivesWhole) {
  const std::string body(5000, 'x');
  cachetest::setShuttle(inlineDocument(documentZip("doc1", "doc", body + "end"), 3));
  Retrieval r;
  prepare(r, "doc1");
  ASSERT_EQ(r.retriever->put_packetSize(7), S_OK);
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  EXPECT_EQ(r.retriever->fetch(), E_FAIL);  // pending
  EXPECT_EQ(r.retriever->put_packetSize(9), E_FAIL);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), folder + "/parts/doc1_p0.doc");
  EXPECT_EQ(cachetest::readFile(r.path()), body + "end");
  EXPECT_EQ(r.sink->states, std::vector<tagRequestState>{RS_COMPLETE});
  EXPECT_TRUE(r.sink->progress.empty());

  const auto requests = cachetest::shuttleRequests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string command = "//command[@name='GetDocument']";
  EXPECT_EQ(textOf(requests[0], command + "/flow-control/@packet-num"), "1");
  EXPECT_EQ(textOf(requests[0], command + "/flow-control/@packet-size"), "7");
  EXPECT_EQ(textOf(requests[0], command + "/documents/document/id"), "doc1");
  EXPECT_EQ(textOf(requests[0], command + "/parameters/@get-thumbnails"), "false");
  EXPECT_EQ(textOf(requests[0], command + "/parameters/@get-parts"), "true");
  EXPECT_EQ(textOf(requests[0], command + "/parameters/@get-meta-data"), "true");
  EXPECT_EQ(textOf(requests[0], command + "/parameters/@resource-id"), "<absent>");
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(textOf(requests[size_t(i)], command + "/flow-control/@packet-num"), std::to_string(i + 1));
    EXPECT_EQ(textOf(requests[size_t(i)], command + "/parameters/@resource-id"), "R1");
    EXPECT_EQ(textOf(requests[size_t(i)], command + "/documents/document/id"), "");
    EXPECT_EQ(textOf(requests[size_t(i)], "//command-set/@session-id"), "S1");
  }
  expectNoTemporaryFileLeft(folder);
}

TEST_F(RetrieverTest, ADocumentIsFetchedAgainOnEveryFetch) {
  cachetest::setShuttle(inlineDocument(documentZip("again", "", "one"), 1));
  Retrieval r;
  prepare(r, "again");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents(1));
  // Without meta data the part has no extension.
  EXPECT_EQ(r.path(), folder + "/parts/again_p0");
  cachetest::setShuttle(inlineDocument(documentZip("again", "txt", "two"), 1));
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents(2));
  EXPECT_EQ(r.path(), folder + "/parts/again_p0.txt");
  EXPECT_EQ(cachetest::readFile(r.path()), "two");
  EXPECT_EQ(cachetest::shuttleRequests().size(), 2u);
}

TEST_F(RetrieverTest, AnOutOfBandDocumentIsDownloadedWithProgressAndUnpacked) {
  const std::string zip = documentZip("oob", "pdf", std::string(300000, 'p'));
  cachetest::setFiles([zip](const HttpRequest& r) {
    if (r.path == "/payload.zip") return HttpAnswer{200, "OK", "application/zip", zip};
    return HttpAnswer{404, "Not Found", "text/plain", ""};
  });
  const std::string url = cachetest::http().url("/payload.zip");
  cachetest::setShuttle([url](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml",
                      cachetest::shuttleAnswer("<out-of-band url='" + url + "'/>")};
  });
  Retrieval r;
  prepare(r, "oob");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.sink->states, std::vector<tagRequestState>{RS_COMPLETE});
  EXPECT_EQ(r.path(), folder + "/parts/oob_p0.pdf");
  EXPECT_EQ(cachetest::readFile(r.path()), std::string(300000, 'p'));
  ASSERT_FALSE(r.sink->progress.empty());
  EXPECT_EQ(r.sink->progress.back().first, LONG(zip.size()));
}

TEST_F(RetrieverTest, AnOutOfBandAddressOtherThanTheWebIsNeverFetched) {
  const std::string secret = folder + "/../../secret.txt";
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml",
                      cachetest::shuttleAnswer("<out-of-band url='file:///etc/passwd'/>")};
  });
  Retrieval r;
  prepare(r, "local");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), "");
  EXPECT_FALSE(cachetest::exists(folder + "/parts/local_p0.prt"));
}

TEST_F(RetrieverTest, ARefusalEndsCompleteWithAnEmptyPath) {
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml", cachetest::shuttleAnswer("", "S1", 7)};
  });
  Retrieval r;
  prepare(r, "refused");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.sink->states, std::vector<tagRequestState>{RS_COMPLETE});
  EXPECT_EQ(r.path(), "");
}

TEST_F(RetrieverTest, ASuccessWithoutDataEndsCompleteWithAnEmptyPath) {
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml", cachetest::shuttleAnswer("<results/>")};
  });
  Retrieval r;
  prepare(r, "empty");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), "");
  // The retriever is free for the next fetch.
  cachetest::setShuttle(inlineDocument(documentZip("empty", "txt", "now"), 1));
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents(2));
  EXPECT_EQ(cachetest::readFile(r.path()), "now");
}

TEST_F(RetrieverTest, AChecksumMismatchAsksForTheSamePacketAgain) {
  const std::string zip = documentZip("sum", "txt", "checked");
  std::atomic<int> calls{0};
  cachetest::setShuttle([&](const HttpRequest& r) {
    const int n = packetOf(r.body);
    const size_t step = (zip.size() + 1) / 2;
    const std::string qs = cachetest::qElements(zip.substr(size_t(n - 1) * step, step));
    // The second packet is spoilt once.
    return HttpAnswer{200, "OK", "text/xml", packetAnswer(qs, 2, n == 2 && calls++ == 0 ? 1 : 0)};
  });
  Retrieval r;
  prepare(r, "sum");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(cachetest::readFile(r.path()), "checked");
  std::vector<int> packets;
  for (const auto& doc : cachetest::shuttleRequests())
    packets.push_back(std::stoi(textOf(doc, "//flow-control/@packet-num")));
  EXPECT_EQ(packets, (std::vector<int>{1, 2, 2}));
}

TEST_F(RetrieverTest, ChecksumsThatNeverMatchEndAsARefusalAfterThreeRetries) {
  cachetest::setShuttle([](const HttpRequest&) {
    const std::string qs = cachetest::qElements("data");
    return HttpAnswer{200, "OK", "text/xml", packetAnswer(qs, 1, 5)};
  });
  Retrieval r;
  prepare(r, "spoilt");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), "");
  EXPECT_EQ(cachetest::shuttleRequests().size(), 4u);
}

// A server that announces packets without end fills no disk: what inline
// packets bring is bounded, and the retrieval ends as a refusal.
TEST_F(RetrieverTest, InlinePacketsWithoutEndAreCutAtTheirBound) {
  const std::string qs = cachetest::qElements(std::string(size_t(4) << 20, 'z'), 4);
  const std::string answer = packetAnswer(qs, 1000000);
  cachetest::setShuttle([&](const HttpRequest&) { return HttpAnswer{200, "OK", "text/xml", answer}; });
  Retrieval r;
  prepare(r, "endless");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents(1, 120000));
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), "");
  EXPECT_LE(cachetest::shuttleRequests().size(), 9u);
  expectNoTemporaryFileLeft(folder);
}

TEST_F(RetrieverTest, AHostileArchiveWritesNothingOutsideTheServerFolder) {
  const std::string zip = cachetest::zipOf({{"../escaped.txt", "bad"},
                                            {"/tmp/cachetest-absolute.txt", "bad"},
                                            {"parts/evil_p0.prt@link", "/etc/passwd"},
                                            {"meta-info/../../climb.txt", "bad"}});
  cachetest::setShuttle([zip](const HttpRequest&) {
    const std::string qs = cachetest::qElements(zip);
    return HttpAnswer{200, "OK", "text/xml", packetAnswer(qs, 1)};
  });
  Retrieval r;
  prepare(r, "evil");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), "");
  const fs::path root = fs::path(folder).parent_path();
  EXPECT_FALSE(cachetest::exists(root.string() + "/escaped.txt"));
  EXPECT_FALSE(cachetest::exists(root.parent_path().string() + "/climb.txt"));
  EXPECT_FALSE(cachetest::exists("/tmp/cachetest-absolute.txt"));
  EXPECT_FALSE(cachetest::exists(folder + "/tmp/cachetest-absolute.txt"));
  EXPECT_FALSE(cachetest::exists(folder + "/parts/evil_p0.prt"));
  EXPECT_FALSE(cachetest::exists(folder + "/parts/evil_p0"));
}

TEST_F(RetrieverTest, BadDocumentIdsAndAMissingServerAreRefused) {
  Retrieval r;
  ASSERT_TRUE(r.retriever);
  ASSERT_EQ(r.retriever->put_docId("fine"), S_OK);
  EXPECT_EQ(r.retriever->fetch(), E_FAIL);  // no server folder
  ASSERT_EQ(r.retriever->put_server("Remote"), S_OK);
  for (const std::string& id : std::vector<std::string>{"", "..", ".", "a/b", "a\\b", "../up", "tab\there",
                               std::string(300, 'n')}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(r.retriever->put_docId(id), S_OK);
    EXPECT_EQ(r.retriever->fetch(), E_INVALIDARG);
    EXPECT_EQ(r.state(), RS_NEW);
  }
  EXPECT_TRUE(cachetest::shuttleRequests().empty());
}

TEST_F(RetrieverTest, AbortAndPacketSizeRules) {
  Retrieval r;
  ASSERT_TRUE(r.retriever);
  EXPECT_EQ(r.retriever->put_packetSize(0), E_INVALIDARG);
  EXPECT_EQ(r.retriever->put_packetSize(-3), E_INVALIDARG);
  LONG size = 0;
  r.retriever->get_packetSize(&size);
  EXPECT_EQ(size, 5);
  // Abort of a new retriever: cancelled, silently.
  EXPECT_EQ(r.retriever->abort(), S_OK);
  EXPECT_EQ(r.state(), RS_CANCELED);
  cachetest::setShuttle(inlineDocument(documentZip("fin", "txt", "done"), 1));
  prepare(r, "fin");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.retriever->abort(), S_OK);
  EXPECT_EQ(r.state(), RS_CANCELED);
  EXPECT_FALSE(cachetest::waitFor([&] { return r.sink->states.size() > 1; }, 300));
  EXPECT_EQ(r.sink->states, std::vector<tagRequestState>{RS_COMPLETE});
}

// Holds the shuttle answers until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex);
    cv.wait_for(hold, std::chrono::seconds(30), [&] { return open; });
  }
  // A handler of the test server counts itself in for as long as it runs.
  struct Inside {
    Gate& gate;
    explicit Inside(Gate& g) : gate(g) {
      std::lock_guard<std::mutex> hold(gate.mutex);
      ++gate.inside;
    }
    ~Inside() {
      std::lock_guard<std::mutex> hold(gate.mutex);
      --gate.inside;
      gate.cv.notify_all();
    }
  };
  // Waits until no handler runs: one that nobody waits for any more would
  // otherwise still be answering while the test program ends.
  bool drain() {
    std::unique_lock<std::mutex> hold(mutex);
    return cv.wait_for(hold, std::chrono::seconds(30), [&] { return inside == 0; });
  }
};

TEST_F(RetrieverTest, TwoRetrieversOfOneDocumentShareOneOrder) {
  auto gate = std::make_shared<Gate>();
  const std::string zip = documentZip("shared", "txt", "both");
  cachetest::setShuttle([gate, zip](const HttpRequest& r) {
    gate->wait();
    return inlineDocument(zip, 1)(r);
  });
  Retrieval leader, follower;
  prepare(leader, "shared");
  prepare(follower, "shared");
  ASSERT_EQ(leader.retriever->fetch(), S_OK);
  ASSERT_EQ(follower.retriever->fetch(), S_OK);
  EXPECT_EQ(follower.state(), RS_PENDING);
  gate->release();
  ASSERT_TRUE(leader.waitForEvents());
  ASSERT_TRUE(follower.waitForEvents());
  EXPECT_EQ(cachetest::shuttleRequests().size(), 1u);
  EXPECT_EQ(leader.path(), folder + "/parts/shared_p0.txt");
  EXPECT_EQ(follower.path(), leader.path());
  EXPECT_EQ(follower.sink->states, std::vector<tagRequestState>{RS_COMPLETE});
}

TEST_F(RetrieverTest, AbortingTheLeaderCancelsTheFollower) {
  auto gate = std::make_shared<Gate>();
  cachetest::setShuttle([gate](const HttpRequest& r) {
    Gate::Inside in(*gate);
    gate->wait();
    return inlineDocument(documentZip("lead", "txt", "x"), 1)(r);
  });
  Retrieval leader, follower;
  prepare(leader, "lead");
  prepare(follower, "lead");
  ASSERT_EQ(leader.retriever->fetch(), S_OK);
  ASSERT_EQ(follower.retriever->fetch(), S_OK);
  ASSERT_EQ(leader.retriever->abort(), S_OK);
  ASSERT_TRUE(leader.waitForEvents());
  ASSERT_TRUE(follower.waitForEvents());
  EXPECT_EQ(leader.sink->states, std::vector<tagRequestState>{RS_CANCELED});
  EXPECT_EQ(follower.sink->states, std::vector<tagRequestState>{RS_CANCELED});
  EXPECT_EQ(follower.state(), RS_CANCELED);
  gate->release();
  EXPECT_TRUE(gate->drain());
}

TEST_F(RetrieverTest, AbortingAFollowerLeavesTheLeader) {
  auto gate = std::make_shared<Gate>();
  const std::string zip = documentZip("follow", "txt", "kept");
  cachetest::setShuttle([gate, zip](const HttpRequest& r) {
    gate->wait();
    return inlineDocument(zip, 1)(r);
  });
  Retrieval leader, follower;
  prepare(leader, "follow");
  prepare(follower, "follow");
  ASSERT_EQ(leader.retriever->fetch(), S_OK);
  ASSERT_EQ(follower.retriever->fetch(), S_OK);
  ASSERT_EQ(follower.retriever->abort(), S_OK);
  ASSERT_TRUE(follower.waitForEvents());
  EXPECT_EQ(follower.sink->states, std::vector<tagRequestState>{RS_CANCELED});
  gate->release();
  ASSERT_TRUE(leader.waitForEvents());
  EXPECT_EQ(leader.sink->states, std::vector<tagRequestState>{RS_COMPLETE});
  EXPECT_EQ(cachetest::readFile(leader.path()), "kept");
  EXPECT_EQ(follower.sink->states.size(), 1u);
}

}  // namespace

namespace {

TEST(CacheProgramTest, RegistersWithEitherSwitchAndEndsAfterItsLastObject) {
  const std::string program = std::string(LUMORA_BUILD_DIR) + "/cache/qorCache";
  EXPECT_EQ(bustest::run({program, "/regserver"}), 0);
  EXPECT_EQ(bustest::classesValue("QorCache.Retriever\\CurVer", nullptr), "QorCache.Retriever.1");
  EXPECT_EQ(bustest::classesValue("QorCache.Download.1", nullptr), "Download Class");
  EXPECT_EQ(bustest::classesValue("AppID\\qorCache.EXE", "AppID"),
            "{A7F098D1-29EF-4677-8877-4B9E4668C82C}");
  EXPECT_EQ(bustest::run({program, "-RegServer"}), 0);

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    IRetrieverPtr retriever;
    ASSERT_EQ(retriever.CreateInstance(CLSID_Retriever, nullptr, CLSCTX_ALL), S_OK);
  }
  const pid_t server = bustest::ownerPid("com.brevimark.Lumora.qorCache");
  ASSERT_GT(server, 0);
  // About six seconds after the last release; never before five.
  EXPECT_FALSE(bustest::processEnds(server, 4000));
  EXPECT_TRUE(bustest::processEnds(server, 30000));
  CoUninitialize();
}

}  // namespace
