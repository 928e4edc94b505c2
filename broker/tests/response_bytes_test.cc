// The response documents of a fixed set of orders, byte for byte as the
// broker wrote them when the fixtures were recorded (tests/responses/):
// one and two servers, another sort, no results, an error. Nothing in these
// responses changes from run to run (the catalog's times are fixed), so the
// texts are compared as they are. With LUMORA_RECORD_RESPONSES=1 the test
// writes the fixtures instead of comparing.
#include "broker_support.h"
#include "msidxs_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using brokertest::Session;

// Sends fixed search orders through the broker's waitress and compares the response text with a
// stored file for each case. Suite set-up fills one catalog, writes user settings that name it,
// and then starts the bus, so the broker finds both in place. Each case pairs a fixture name with
// XML built by request(). The test body puts that XML into an order, has it served and reads the
// response from the same order. The catalog and settings are shared by the cases and stay
// unchanged between them, so the cases may run in any order.
void fillCatalog(msxtest::Catalog& catalog) {
  catalog.cacheSystemProperties();
  struct Row {
    const char* path;
    int day;
    const char* text;
    const char* title;
    const char* from;
  } rows[] = {
      {"/docs/old.txt", 10, "annual report old", "Old & <early>", "Jo Doe;;jo@example.org"},
      {"/docs/newest.txt", 14, "report newest", "Newest \"quoted\"", nullptr},
      {"/docs/middle.txt", 12, "the report in the middle", nullptr, "plain@example.org"},
      {"/docs/memo.txt", 11, "memo only", "Memo", nullptr},
  };
  // The rows are added with days 10, 14, 12 and 11, neither rising nor falling, so a response in
  // insertion order cannot pass for a sorted one.
  for (const Row& r : rows) {
    msxtest::Document d;
    d.path = r.path;
    // Only the day varies, so no two write times are equal and a sort by time has no ties.
    d.write = msxtest::ticks(2024, 3, r.day, 9, 30, 15);
    d.contents = r.text;
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                msxtest::text(msxtest::kLumoraSet, 4, std::string("id-") + std::to_string(r.day))};
    // A null title or sender leaves the property out altogether, so responses also cover documents
    // that lack the field.
    if (r.title) d.values.push_back(msxtest::text(msxtest::kLumoraSet, 11, r.title));
    if (r.from) d.values.push_back(msxtest::text(msxtest::kLumoraSet, 12, r.from));
    catalog.add(d);
  }
}

// A "Search" for `term` on `servers`, sorted by `field` in `order`, over the
// catalog kinds `kinds`.
std::string request(const std::vector<std::string>& servers, const std::string& term,
                    const std::string& field, const std::string& order,
                    const std::vector<std::string>& kinds = {"local"}) {
  // The arguments are pasted unescaped between single quotes, so they must hold no apostrophe,
  // ampersand or angle bracket. Sort field, sort order and term appear both as parameters and
  // inside the order element, and the two places must agree.
  std::string xml = "<request><command name='Search'>"
                    "<parameter name='sort-field' value='" + field + "'/>"
                    "<parameter name='sort-order' value='" + order + "'/>"
                    "<parameter name='query' value='" + term + "'/>"
                    "<order version='2'><fields><field name='id'/><field name='creation-time'/>"
                    "<field name='url'/><field name='title'/><field name='content-type'/>"
                    "<field name='from'/></fields>"
                    "<sort field='" + field + "' order='" + order + "'/>"
                    "<query type='term' term='" + term + "' field='' raw-query='" + term + "'/>"
                    "<catalogs enable='yes'>";
  // The order of the kinds is kept: {"local", "email"} gives a local catalog element followed by
  // an email one.
  for (const std::string& kind : kinds) xml += "<catalog enable='yes' type='" + kind + "'/>";
  xml += "</catalogs></order></command><servers>";
  for (const std::string& s : servers) xml += "<name>" + s + "</name>";
  return xml + "</servers></request>";
}

struct Case {
  const char* name;
  std::string request;
};

class ResponseBytesTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    std::filesystem::create_directories(session.root() + "/catalogs");
    // The name must match the catalog-name of the local kind in the settings below, or searches
    // would not reach these rows.
    catalog = new msxtest::Catalog("BytesLocal", session.root() + "/catalogs/local");
    fillCatalog(*catalog);
    // The e-mail kind names a catalog the index does not have: an error.
    session.writeUserSettings(
        "<properties><servers>" + brokertest::ciServer("My Computer") +
        brokertest::ciServer("Second") +
        "</servers><CIS><catalogs><catalog catalog-type='local' catalog-name='BytesLocal'/>"
        "<catalog catalog-type='email' catalog-name='NoSuchCatalog'/></catalogs></CIS>"
        "<general><query max-rows='250'/></general></properties>");
    ASSERT_TRUE(session.startBus());
  }

  // S_OK rather than S_FALSE means the thread came in uninitialised, so every SetUp needs its
  // matching TearDown. The interface pointers are locals of the test body and are gone before
  // CoUninitialize runs.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  static inline msxtest::Catalog* catalog = nullptr;
};

TEST_P(ResponseBytesTest, ResponseIsTheRecordedOne) {
  const Case& c = GetParam();
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress), S_OK);
  IOrderPtr order;
  ASSERT_EQ(order.CreateInstance(CLSID_order), S_OK);
  ASSERT_EQ(order->put_request(c.request), S_OK);
  // With VARIANT_FALSE the response is read straight after the call, with no event sink to wait
  // for.
  ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK);
  BSTR response;
  ASSERT_EQ(order->get_response(&response), S_OK);

  // The case name is both the file name and the test name, so it must be unique and made of
  // letters, digits and underscores.
  const std::string path =
      std::string(LUMORA_TEST_SOURCE_DIR) + "/tests/responses/" + c.name + ".xml";
  // Only the first character counts: "1" records, while "0" or an unset variable compares.
  if (const char* record = std::getenv("LUMORA_RECORD_RESPONSES"); record && *record == '1') {
    brokertest::writeFile(path, response);
    // The skip leaves the test body, so a recording run reports skipped cases rather than passed
    // ones.
    GTEST_SKIP() << "recorded " << path;
  }
  // A missing fixture stops here with its path instead of showing up as a text difference.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(std::string(response), brokertest::readFile(path)) << c.name;
}

// The sorts are chosen to give different orders. Of the three rows whose text has "report",
// newest, middle, old is the order by falling date, and middle, newest, old the order by rising
// url. The last case asks for a catalog that exists and one that does not in the same order.
INSTANTIATE_TEST_SUITE_P(
    Orders, ResponseBytesTest,
    ::testing::Values(
        Case{"one_server", request({"My Computer"}, "report", "creation-time", "descending")},
        Case{"two_servers", request({"My Computer", "Second"}, "report", "creation-time",
                                    "descending")},
        Case{"two_servers_by_title",
             request({"My Computer", "Second"}, "report", "title", "ascending")},
        Case{"by_url_ascending", request({"My Computer"}, "report", "url", "ascending")},
        Case{"no_results", request({"My Computer", "Second"}, "nowhere", "creation-time",
                                   "descending")},
        Case{"error", request({"My Computer"}, "report", "creation-time", "descending",
                              {"email"})},
        Case{"two_servers_error",
             request({"My Computer", "Second"}, "report", "creation-time", "descending",
                     {"local", "email"})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
