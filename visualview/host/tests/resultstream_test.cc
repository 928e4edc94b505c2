// The XML result stream over order responses, the status entries, and the
// view's order requests: the search request it builds and what it reads
// back from a request.
#include "visualview/host/orderrequest.h"
#include "visualview/host/resultstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Doc {
  std::string id;
  std::string created;
};

std::string documentXml(const Doc& d) {
  return "<document><meta-data><attributes>"
         "<attribute><name>id</name><value>" + d.id + "</value></attribute>"
         "<attribute><name>creation-time</name><value>" + d.created + "</value></attribute>"
         "</attributes></meta-data></document>";
}

MSXML2::IXMLDOMDocument2Ptr merged(const std::vector<Doc>& docs, int streamSize = -1) {
  std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'>";
  xml += "<stream-size>" + std::to_string(streamSize < 0 ? int(docs.size()) : streamSize) + "</stream-size>";
  for (const Doc& d : docs) xml += documentXml(d);
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(xml), VARIANT_TRUE);
  return dom;
}

const char* const kPresent = "2005-06-01T12:00:00";

// Five documents, two of them after the present: the current one is c.
std::vector<Doc> fiveDocs() {
  return {{"a", "2005-07-01T00:00:00"},
          {"b", "2005-06-01T12:00:01"},
          {"c", "2005-06-01T11:59:59"},
          {"d", "2005-01-01T00:00:00"},
          {"e", "2004-01-01T00:00:00"}};
}

CStreamRef stream() { return CStreamRef::adopt(CXmlResultStream::create()); }
CXmlResultStream& xml(const CStreamRef& ref) { return static_cast<CXmlResultStream&>(*ref.get()); }

TEST(StatusEntries, DefaultsBoundsAndCopies) {
  CStatusEntryArray status(2);
  EXPECT_EQ(status.count(), 2);
  EXPECT_EQ(status.at(1).name, "Unknown");
  EXPECT_EQ(status.at(1).status, "Unknown");
  EXPECT_EQ(status.at(1).message, "");
  EXPECT_EQ(status.at(1).count, -1);
  for (int bad : {-1, 2, 1000}) {
    try {
      status.at(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Out of bounds");
    }
  }
  CStreamRef s = stream();
  status.at(0) = {"My Computer", "In Progress", "", 3};
  s->setStatus(status);
  CStatusEntryArray copy = s->getStatus();
  copy.at(0).count = 99;
  EXPECT_EQ(s->getStatus().at(0).count, 3);
}

TEST(XmlResultStream, TheCurrentDocumentIsTheNewestNotAfterThePresent) {
  const struct {
    std::vector<Doc> docs;
    const char* current;
  } cases[] = {
      {fiveDocs(), "c"},
      {{{"a", "2006-01-01T00:00:00"}, {"b", "2005-12-01T00:00:00"}}, "b"},  // all later: the last
      {{{"a", "2005-06-01T12:00:00.5"}, {"b", kPresent}}, "b"},             // a fraction is later
      {{{"a", "2001-01-01T00:00:00"}}, "a"},
  };
  for (const auto& c : cases) {
    CStreamRef s = stream();
    xml(s).setResultDocument(merged(c.docs), kPresent);
    EXPECT_EQ(s->getProperty(0, "id"), c.current);
    EXPECT_EQ(s->getCount(), int(c.docs.size()));
  }
}

TEST(XmlResultStream, DocumentsWithoutAMergedServerAndResponsesWithoutDocuments) {
  CStreamRef s = stream();
  MSXML2::IXMLDOMDocument2Ptr plain = MSXML2::createDOMDocument(true);
  ASSERT_EQ(plain->loadXML("<response><server name='x'><command name='Search'><results>"
                           "<stream-size>40</stream-size><documents>" +
                           documentXml({"p", "2001-01-01T00:00:00"}) + documentXml({"q", "2000-01-01T00:00:00"}) +
                           "</documents></results></command></server></response>"),
            VARIANT_TRUE);
  xml(s).setResultDocument(plain, kPresent);
  EXPECT_EQ(s->getProperty(0, "id"), "p");
  EXPECT_EQ(s->getCount(), 2);
  EXPECT_EQ(s->getStreamSize(), 40);

  // A response with neither leaves the stream as it was.
  MSXML2::IXMLDOMDocument2Ptr empty = MSXML2::createDOMDocument(true);
  ASSERT_EQ(empty->loadXML("<response><server name='x' status='in progress'/></response>"), VARIANT_TRUE);
  xml(s).setResultDocument(empty, kPresent);
  EXPECT_EQ(s->getProperty(0, "id"), "p");
  EXPECT_EQ(s->getStreamSize(), 40);

  // A merged server without documents: an empty stream.
  xml(s).setResultDocument(merged({}, 0), kPresent);
  EXPECT_EQ(s->getCount(), 0);
  EXPECT_FALSE(s->hasDocument(0));
  EXPECT_EQ(s->getDocument(0), nullptr);
  EXPECT_FALSE(s->moveNext());
  EXPECT_FALSE(s->removeDocument(0, false));
}

TEST(XmlResultStream, IndexesAtBothEnds) {
  CStreamRef s = stream();
  xml(s).setResultDocument(merged(fiveDocs(), 120), kPresent);
  EXPECT_EQ(s->getStreamSize(), 120);
  EXPECT_EQ(s->getCount(), 5);
  EXPECT_EQ(s->getPrecedingCount(), 2);
  EXPECT_EQ(s->getFollowingCount(), 2);
  const struct {
    int relative;
    const char* id;  // null: no document
  } cases[] = {{2, "a"}, {1, "b"}, {0, "c"}, {-1, "d"}, {-2, "e"}, {3, nullptr}, {-3, nullptr}, {100, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(s->hasDocument(c.relative), c.id != nullptr);
    std::unique_ptr<CResultDocument> d(s->getDocument(c.relative));
    EXPECT_EQ(d != nullptr, c.id != nullptr);
    EXPECT_EQ(s->getProperty(c.relative, "id"), c.id ? c.id : "");
  }
  for (int absolute = 0; absolute < 5; ++absolute) {
    std::unique_ptr<CResultDocument> d(s->getDocumentAt(absolute));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getAttribute("id"), std::string(1, char('a' + absolute)));
  }
  EXPECT_EQ(s->getDocumentAt(5), nullptr);
  EXPECT_EQ(s->getDocumentAt(-1), nullptr);

  // Back to the oldest, forward to the newest.
  EXPECT_TRUE(s->moveNext());
  EXPECT_TRUE(s->moveNext());
  EXPECT_FALSE(s->moveNext());
  EXPECT_EQ(s->getProperty(0, "id"), "e");
  EXPECT_FALSE(s->hasDocument(-1));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s->movePrevious());
  EXPECT_FALSE(s->movePrevious());
  EXPECT_EQ(s->getProperty(0, "id"), "a");
  EXPECT_FALSE(s->hasDocument(1));
  SYSTEMTIME any{};
  EXPECT_FALSE(s->goToTime(any));
}

TEST(XmlResultStream, RemovingTheCurrentAnotherAndTheOnlyDocument) {
  CStreamRef s = stream();
  xml(s).setResultDocument(merged(fiveDocs()), kPresent);
  // Another (older) document: the current one stays.
  EXPECT_TRUE(s->removeDocument(-1, false));
  EXPECT_EQ(s->getProperty(0, "id"), "c");
  EXPECT_EQ(s->getCount(), 4);
  EXPECT_EQ(s->getFollowingCount(), 1);
  // A newer one by absolute index: the current one stays, one fewer before it.
  EXPECT_TRUE(s->removeDocument(0, true));
  EXPECT_EQ(s->getProperty(0, "id"), "c");
  EXPECT_EQ(s->getPrecedingCount(), 1);
  // The current one: its newer neighbour takes over.
  EXPECT_TRUE(s->removeDocument(0, false));
  EXPECT_EQ(s->getProperty(0, "id"), "b");
  EXPECT_EQ(s->getCount(), 2);
  // The newest while current: the older neighbour takes over.
  EXPECT_TRUE(s->removeDocument(0, false));
  EXPECT_EQ(s->getProperty(0, "id"), "e");
  // The only one left.
  EXPECT_TRUE(s->removeDocument(0, false));
  EXPECT_EQ(s->getCount(), 0);
  EXPECT_EQ(s->getPrecedingCount(), 0);
  EXPECT_EQ(s->getFollowingCount(), 0);
  EXPECT_FALSE(s->hasDocument(0));
  EXPECT_FALSE(s->removeDocument(0, false));
}

TEST(XmlResultStream, SetCurrentTakesOnlyDocumentsOfTheStream) {
  CStreamRef s = stream();
  MSXML2::IXMLDOMDocument2Ptr response = merged(fiveDocs());
  xml(s).setResultDocument(response, kPresent);
  EXPECT_FALSE(xml(s).setCurrent(nullptr));
  EXPECT_FALSE(xml(s).setCurrent(response->selectSingleNode("//stream-size")));
  EXPECT_EQ(s->getProperty(0, "id"), "c");
  EXPECT_TRUE(xml(s).setCurrent(response->selectSingleNode("//document[last()]")));
  EXPECT_EQ(s->getProperty(0, "id"), "e");
  EXPECT_EQ(s->getPrecedingCount(), 4);
}

// A reader on the view thread while responses replace the result document
// on another: every call works on one whole response, so each document
// read is of one response and the counts agree with a response's size.
TEST(XmlResultStream, ReadersWorkOnWholeResponsesWhileTheyAreReplaced) {
  CStreamRef s = stream();
  std::vector<MSXML2::IXMLDOMDocument2Ptr> responses;
  for (int n = 1; n <= 20; ++n) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) docs.push_back({std::to_string(n), "2001-01-01T00:00:00"});
    responses.push_back(merged(docs));
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 50; ++round) {
      for (auto& r : responses) xml(s).setResultDocument(r, kPresent);
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const int count = s->getCount();
    EXPECT_TRUE(count >= 0 && count <= 20) << count;
    std::unique_ptr<CResultDocument> first(s->getDocumentAt(0));
    if (!first) continue;
    const int n = std::stoi(first->getAttribute("id"));
    EXPECT_TRUE(n >= 1 && n <= 20) << n;
    // The stream moves on, the document object keeps its response.
    std::unique_ptr<CResultDocument> again(s->getDocument(0));
    if (again) {
      EXPECT_FALSE(again->getAttribute("id").empty());
    }
    EXPECT_EQ(first->getAttribute("id"), std::to_string(n));
    s->moveNext();
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(s->getCount(), 20);
}

// A document handed out keeps its response alive after the stream has
// moved on and is gone.
TEST(XmlResultStream, DocumentsOutliveTheirStream) {
  std::unique_ptr<CResultDocument> kept;
  {
    CStreamRef s = stream();
    xml(s).setResultDocument(merged(fiveDocs()), kPresent);
    kept.reset(s->getDocument(0));
    xml(s).setResultDocument(merged({{"z", "2001-01-01T00:00:00"}}), kPresent);
  }
  EXPECT_EQ(kept->getAttribute("id"), "c");
}

// ------------------------------------------------------------ requests

MSXML2::IXMLDOMDocument2Ptr load(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(text), VARIANT_TRUE) << text;
  dom->setProperty("SelectionLanguage", "XPath");
  return dom;
}

TEST(SearchRequest, FollowsTheTemplate) {
  MSXML2::IXMLDOMDocument2Ptr request = load(buildSearchRequest("tax report"));
  MSXML2::IXMLDOMNodeListPtr parameters = request->selectNodes("/request/command/parameter");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"range", "0,+50"},
      {"sort-field", "creation-time"},
      {"sort-order", "descending"},
      {"select-list", "id, vdksummary, summary, creation-time, source-device, title, owner, content-type, locked, "
                      "locker, thumbnail, property-list, from, parts-files, url"},
      {"future-docs", "no"},
      {"query", "tax report"},
      {"query-content", "yes"},
      {"query-title", "yes"},
      {"stream", ""},
      {"document-types", ""},
      {"date-constraint", "none"},
      {"date1", "none"},
      {"date2", "none"},
      {"return-doc-ops", "true"},
      {"return-thumbnails", "false"}};
  ASSERT_EQ(parameters->get_length(), long(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    MSXML2::IXMLDOMElementPtr p = parameters->get_item(long(i));
    EXPECT_EQ(_variant_t(p->getAttribute("name")).bstrVal, expected[i].first);
    EXPECT_EQ(_variant_t(p->getAttribute("value")).bstrVal, expected[i].second);
  }
  MSXML2::IXMLDOMNodeListPtr fields = request->selectNodes("/request/command/order[@version='2']/fields/field/@name");
  std::vector<std::string> names;
  for (long i = 0; i < fields->get_length(); ++i) names.push_back(fields->get_item(i)->get_text());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "summary", "creation-time", "last-accessed-time",
                                             "last-modified-time", "title", "content-type", "url", "subject",
                                             "num-attachments", "attachment-info", "message-size"}));
  EXPECT_TRUE(request->selectSingleNode(
      "/request/command/order/sort[@field='creation-time' and @order='descending']"));
  // The query tree stands last in the order.
  MSXML2::IXMLDOMNodePtr last = request->selectSingleNode("/request/command/order/*[last()]");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->get_nodeName(), "query");
  MSXML2::IXMLDOMNodeListPtr servers = request->selectNodes("/request/servers/name");
  ASSERT_EQ(servers->get_length(), 2);
  EXPECT_EQ(servers->get_item(0)->get_text(), "My Computer");
  EXPECT_EQ(servers->get_item(1)->get_text(), "Production");
  EXPECT_EQ(request->get_documentElement()->get_xml().find("xmlns:msxsl=\"urn:schemas-microsoft-com:xslt\"") !=
                std::string::npos,
            true);
}

TEST(SearchRequest, QueryTextsAndTheirTrees) {
  const struct {
    const char* text;
    bool tree;
  } cases[] = {
      {"a < b & \"c\" 'd'", true}, {"*", true}, {"", false}, {"(((", false}, {"tax AND", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = buildSearchRequest(c.text);
    MSXML2::IXMLDOMDocument2Ptr request = load(text);
    MSXML2::IXMLDOMElementPtr query = request->selectSingleNode("/request/command/parameter[@name='query']");
    EXPECT_EQ(_variant_t(query->getAttribute("value")).bstrVal, c.text);
    EXPECT_EQ(bool(request->selectSingleNode("/request/command/order/query")), c.tree);
  }
  const std::string special = buildSearchRequest("a < b & \"c\"");
  EXPECT_NE(special.find("a &lt; b &amp; &quot;c&quot;"), std::string::npos) << special;
}

TEST(ReadRequest, WaitressOrders) {
  CStreamRef s = stream();
  MSXML2::IXMLDOMDocument2Ptr request = load(
      "<request><command name='Search'><order version='2'>"
      "<hit-list><term>tax</term><term>report</term></hit-list>"
      "<catalogs><catalog name='files' display-name='Files' description='My files' enable='yes'/>"
      "<catalog name='broken' display-name='B'/>"
      "<catalog name='mail' display-name='Mail' description='' enable='no'/></catalogs>"
      "<crm enable='yes'><contact full-name='Ann Lee' email='ann@example.org' company='Acme' "
      "job-title='Boss'/></crm></order></command>"
      "<servers><name>My Computer</name><name>Production</name><name>Third</name></servers></request>");
  CStatusEntryArray servers = readRequest(request, *s, RequestRun::kWaitressOrder);
  ASSERT_EQ(servers.count(), 3);
  EXPECT_EQ(servers.at(2).name, "Third");
  EXPECT_EQ(servers.at(2).status, "In Progress");
  EXPECT_EQ(servers.at(2).count, -1);
  EXPECT_EQ(s->hitTerms, (std::vector<std::string>{"tax", "report"}));
  ASSERT_EQ(s->catalogs.count(), 2);
  EXPECT_EQ(s->catalogs.at(0)->displayName, "Files");
  EXPECT_TRUE(s->catalogs.at(0)->enabled);
  EXPECT_EQ(s->catalogs.at(1)->name, "mail");
  EXPECT_FALSE(s->catalogs.at(1)->enabled);
  EXPECT_EQ(s->contactFilter, (std::map<std::string, std::string>{{"enable", "yes"},
                                                                   {"full-name", "Ann Lee"},
                                                                   {"email", "ann@example.org"},
                                                                   {"company", "Acme"},
                                                                   {"job-title", "Boss"}}));
  const struct {
    const char* crm;
    std::map<std::string, std::string> filter;
  } filters[] = {
      {"<crm enable='no'/>", {{"enable", "no"}}},
      {"<crm enable='yes'/>", {}},
      {"<crm enable='yes'><contact full-name='A'/></crm>", {}},
      {"<crm/>", {}},
  };
  for (const auto& f : filters) {
    readRequest(load(std::string("<request><command><order version='2'>") + f.crm + "</order></command></request>"),
                *s, RequestRun::kWaitressOrder);
    EXPECT_EQ(s->contactFilter, f.filter) << f.crm;
  }
}

TEST(ReadRequest, VersionOneOrdersAndQueryObjectRequests) {
  const std::string versionOne =
      "<request><command><order version='1'><hit-list><term>x</term></hit-list>"
      "<catalogs><catalog name='a' display-name='A' description='' enable='yes'/></catalogs>"
      "<crm enable='no'/><sort field='creation-time' order='descending'/></order></command></request>";
  CStreamRef s = stream();
  s->hitTerms = {"old"};
  readRequest(load(versionOne), *s, RequestRun::kWaitressOrder);
  EXPECT_TRUE(s->hitTerms.empty());
  EXPECT_EQ(s->catalogs.count(), 0);
  EXPECT_TRUE(s->contactFilter.empty());
  EXPECT_THROW(readRequest(load(versionOne), *s, RequestRun::kQueryObject), std::exception);

  const struct {
    const char* order;
    bool ok;
  } cases[] = {
      {"<sort field='creation-time' order='descending'/>", true},
      {"<sort field='title' order='ascending'/>", true},
      {"<sort field='creation-time'/>", false},
      {"<sort order='descending'/>", false},
      {"", false},
      {"<catalogs><catalog name='a'/></catalogs><sort field='x' order='descending'/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    auto read = [&] {
      readRequest(load(std::string("<request><command><order version='2'>") + c.order + "</order></command></request>"),
                  *s, RequestRun::kQueryObject);
    };
    if (c.ok) {
      EXPECT_NO_THROW(read());
    } else {
      EXPECT_ANY_THROW(read());
    }
  }
  readRequest(load("<request><command><order version='2'><sort field='title' order='ascending'/></order>"
                   "</command></request>"),
              *s, RequestRun::kQueryObject);
  EXPECT_EQ(s->sortField, "title");
  EXPECT_FALSE(s->sortDescending);
}

}  // namespace
