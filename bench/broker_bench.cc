// A search order through the request broker against the same query run
// directly through the content-index provider, over a catalog of 100,000
// documents (one in 20 holds the searched word; rows newest first, 250
// read, as the content-index chef reads them).
//
// BM_BrokerOrder: a client creates an order, puts the request and hands it
//   to a waitress synchronously (qorLumora on a private session bus, its
//   content-index chef on its worker thread, the settings server asked for
//   the catalog name and the row limit, the indexing service for the
//   installation's catalogs): orders per second and the latency
//   (median_ms).
// BM_DirectQuery: the statement the chef's stylesheet makes for that
//   request, run in this process through ADO ("provider=msidxs").
// BM_OrderThenDirect (run first): one order and then the direct query, in
//   turn, so that both see the same load: the two benchmarks above run
//   some seconds apart on a shared machine, and their ratio moved with the
//   load between them (1.85 to 2.64 on one build).
// At the end the ratios of the latencies are printed, and where an
// order's time goes: the client's own calls (timed here) and the broker's
// stages (each order's line of LUMORA_BROKER_STAGES, which the broker
// writes when that variable names a file), as medians over the orders,
// beside the direct query's own opening and reading.
//
// Everything lives in a temporary session (folders, registry, bus) that is
// removed at the end.
#include <benchmark/benchmark.h>

#include "benchcatalog.h"
#include "broker/qorlumora.h"
#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "platform/db/ado.h"
#include "platform/win/msgloop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kCatalog = "BrokerBench";
using Clock = std::chrono::steady_clock;

std::string root;
pid_t bus = -1;
double brokerMedian = 0;
double directMedian = 0;
double pairedBroker = 0;
double pairedDirect = 0;
std::string stageFile;
// Stage name -> one value per order, in the order the stages first appear.
using Stages = std::vector<std::pair<std::string, std::vector<double>>>;
Stages clientStages;
Stages directStages;

const std::string kSql =
    "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_TITLE FROM \"BrokerBench\"..SCOPE() WHERE "
    "(SIZE >= 0) AND ((CONTAINS( ALL, '\"report\"' ))) AND NOT ((LUMORA_CONTENT_TYPE IS NULL) OR "
    "(attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND attrib <= 0x26)) ORDER BY WRITE DESC";

const std::string kRequest =
    "<request><command name='Search'><parameter name='sort-field' value='creation-time'/>"
    "<parameter name='sort-order' value='descending'/><parameter name='query' value='report'/>"
    "<order version='2'><fields><field name='creation-time'/><field name='url'/>"
    "<field name='content-type'/><field name='title'/></fields>"
    "<sort field='creation-time' order='descending'/>"
    "<query type='term' term='report' field='' raw-query='report'/>"
    "<catalogs enable='yes'><catalog enable='yes' type='local'/></catalogs></order></command>"
    "<servers><name>My Computer</name></servers></request>";

void setUp() {
  root = bustest::makeSessionRoot("broker-bench");
  bustest::useSessionFolders(root);
  msxtest::usePrivateRegistry();
  const std::string data = root + "/data/Brevimark/Lumora";
  std::filesystem::create_directories(data);
  bustest::writeFile(data + "/user.xml",
                     "<properties><servers><server protocol='ci'><name>My Computer</name></server>"
                     "</servers><CIS><catalogs><catalog catalog-type='local' catalog-name='" +
                         std::string(kCatalog) +
                         "'/></catalogs></CIS><general><query max-rows='250'/></general></properties>");
  std::filesystem::create_directories(root + "/catalogs");
  benchcatalog::write(kCatalog, root + "/catalogs/bench");
  // An installation: its settings, served by the indexing service, list the
  // catalog, whose paused state every order brings about through the
  // index's administration; the broker serves while the tray program runs.
  const std::string state = root + "/state/Brevimark/Lumora";
  std::filesystem::create_directories(state);
  bustest::writeFile(state + "/system.xml",
                     "<properties><user name='bench'/><CIS><catalogs><catalog catalog-type='local' "
                     "catalog-name='" + std::string(kCatalog) + "' paused='false'/></catalogs></CIS></properties>");
  CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");

  std::string err;
  const std::string built = LUMORA_BUILD_DIR;
  if (!bustest::registerServer(built + "/settings/qorProperties", &err) ||
      !bustest::registerServer(built + "/indexsvc/qorLumoraSvc", &err) ||
      !bustest::registerServer(built + "/platform/index/ciservice", &err) ||
      !bustest::registerLibrary(built + "/platform/index/libindexadmin.so", false, &err) ||
      !bustest::registerServer(built + "/broker/qorLumora", &err)) {
    std::fprintf(stderr, "registration failed: %s\n", err.c_str());
    std::exit(1);
  }
  // The broker inherits the bus's environment.
  stageFile = root + "/stages.csv";
  setenv("LUMORA_BROKER_STAGES", stageFile.c_str(), 1);
  std::string address;
  bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void addStage(Stages& stages, const std::string& name, double ms) {
  for (auto& [known, values] : stages) {
    if (known == name) {
      values.push_back(ms);
      return;
    }
  }
  stages.emplace_back(name, std::vector<double>{ms});
}

double since(Clock::time_point& mark) {
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return ms;
}

// The broker's lines: "stage=ms,..." per order.
Stages brokerStages() {
  Stages stages;
  std::ifstream in(stageFile);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) {
      const auto equals = field.find('=');
      if (equals != std::string::npos)
        addStage(stages, field.substr(0, equals), std::atof(field.c_str() + equals + 1));
    }
  }
  return stages;
}

void printStages() {
  std::printf("\nWhere a synchronous order's time goes (median ms per order):\n");
  for (auto& [name, values] : clientStages)
    std::printf("  %-30s %8.3f\n", ("client." + name).c_str(), median(values));
  // What the chef's chef.connect, chef.queryOpen and chef.rowsRead do.
  for (auto& [name, values] : directStages)
    std::printf("  %-30s %8.3f\n", ("direct." + name).c_str(), median(values));
  const Stages stages = brokerStages();
  size_t orders = 0;
  for (auto& [name, values] : stages) {
    orders = std::max(orders, values.size());
    std::printf("  %-30s %8.3f\n", ("broker." + name).c_str(), median(values));
  }
  // Per order: the part of the waitress's whole call that no stage timed (a
  // median of differences, not a difference of medians). The call's own
  // time lands on the order's second line, with the response's.
  std::vector<double> untimed;
  {
    std::ifstream in(stageFile);
    std::vector<std::map<std::string, double>> lines;
    for (std::string line; std::getline(in, line);) {
      std::map<std::string, double>& fields = lines.emplace_back();
      std::stringstream text(line);
      for (std::string field; std::getline(text, field, ',');) {
        const auto equals = field.find('=');
        if (equals != std::string::npos)
          fields[field.substr(0, equals)] += std::atof(field.c_str() + equals + 1);
      }
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (!lines[i].count("waitress.reset") || !lines[i + 1].count("waitress.orderCall")) continue;
      double parts = lines[i + 1]["waitress.wakeCaller"];
      for (const auto& [name, ms] : lines[i]) {
        if (name == "chef.cook" || name == "waitress.untilWait") continue;
        // A stage named after another one ("chef.rowsRead") is part of it.
        bool part = false;
        for (const auto& [other, unused] : lines[i])
          part = part || (other.size() < name.size() && name.compare(0, other.size(), other) == 0);
        if (!part) parts += ms;
      }
      untimed.push_back(lines[i + 1]["waitress.orderCall"] - parts);
    }
  }
  if (!untimed.empty())
    std::printf("  %-30s %8.3f\n", "waitress.orderCall untimed", median(untimed));
  if (stages.empty())
    std::printf("  (the broker wrote no stages: does LUMORA_BROKER_STAGES reach it?)\n");
  else
    std::printf("  (%zu orders; the broker's stages run inside client.order)\n", orders);
}

// One synchronous order; its latency in ms, or a negative value when it
// failed. `stages`, when given, gets the client's calls.
double runOrder(const IWaitressPtr& waitress, Stages* stages) {
  const auto start = Clock::now();
  auto mark = start;
  auto stage = [&](const char* name) {
    const double ms = since(mark);
    if (stages) addStage(*stages, name, ms);
  };
  IOrderPtr order;
  order.CreateInstance(CLSID_order);
  stage("createOrder");
  order->put_request(kRequest);
  stage("putRequest");
  if (FAILED(waitress->order(order, VARIANT_FALSE))) return -1;
  stage("order");
  BSTR response;
  order->get_response(&response);
  benchmark::DoNotOptimize(response);
  stage("getResponse");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // One call with a small answer, outside the latency: the bus's floor
  // beside the response's 95 KB.
  tagOrderStatus status;
  order->get_status(&status);
  stage("getStatus (not counted)");
  // Outside the order's latency, as the last reference always was.
  order = nullptr;
  stage("releaseOrder (not counted)");
  return ms;
}

// The statement run directly; its latency in ms. `stages`, when given,
// gets its opening and its reading.
double runDirect(Stages* stages) {
  const auto start = Clock::now();
  auto mark = start;
  auto stage = [&](const char* name) {
    const double ms = since(mark);
    if (stages) addStage(*stages, name, ms);
  };
  ADODB::_ConnectionPtr connection;
  connection.CreateInstance("ADODB.Connection");
  connection->Open("provider=msidxs;", "", "", ADODB::adConnectUnspecified);
  connection->Execute("SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE");
  connection->Execute("SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 11 AS LUMORA_TITLE");
  stage("connect");
  ADODB::_RecordsetPtr rs;
  rs.CreateInstance();
  rs->Open(kSql, connection, ADODB::adOpenStatic, ADODB::adLockReadOnly, ADODB::adCmdText);
  stage("queryOpen");
  int rows = 0;
  while (!rs->EndOfFile && rows < 250) {
    for (long i = 0; i < rs->Fields->Count; ++i) {
      _variant_t v = rs->Fields->GetItem(_variant_t(int32_t(i)))->Value;
      benchmark::DoNotOptimize(v);
    }
    ++rows;
    rs->MoveNext();
  }
  stage("rowsRead");
  benchmark::DoNotOptimize(long(rs->RecordCount));
  stage("recordCount");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// First: the broker's stage lines of its orders are removed when
// BM_BrokerOrder starts.
void BM_OrderThenDirect(benchmark::State& state) {
  IWaitressPtr waitress;
  if (FAILED(waitress.CreateInstance(CLSID_Waitress))) {
    state.SkipWithError("no waitress");
    return;
  }
  std::vector<double> orders, direct;
  for (auto _ : state) {
    const double latency = runOrder(waitress, nullptr);
    if (latency < 0) {
      state.SkipWithError("order failed");
      return;
    }
    orders.push_back(latency);
    direct.push_back(runDirect(nullptr));
  }
  pairedBroker = median(orders);
  pairedDirect = median(direct);
  state.counters["order_ms"] = pairedBroker;
  state.counters["direct_ms"] = pairedDirect;
}
BENCHMARK(BM_OrderThenDirect)->UseRealTime()->MinTime(3.0);

void BM_BrokerOrder(benchmark::State& state) {
  IWaitressPtr waitress;
  if (FAILED(waitress.CreateInstance(CLSID_Waitress))) {
    state.SkipWithError("no waitress");
    return;
  }
  std::vector<double> ms;
  // Only the orders of the last run of this benchmark count in the stages.
  std::error_code ignored;
  std::filesystem::remove(stageFile, ignored);
  clientStages.clear();
  for (auto _ : state) {
    const double latency = runOrder(waitress, &clientStages);
    if (latency < 0) {
      state.SkipWithError("order failed");
      return;
    }
    ms.push_back(latency);
  }
  brokerMedian = median(ms);
  state.counters["median_ms"] = brokerMedian;
  state.counters["orders_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrokerOrder)->UseRealTime()->MinTime(3.0);

void BM_DirectQuery(benchmark::State& state) {
  std::vector<double> ms;
  directStages.clear();
  for (auto _ : state) ms.push_back(runDirect(&directStages));
  directMedian = median(ms);
  state.counters["median_ms"] = directMedian;
  state.counters["queries_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectQuery)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  if (directMedian > 0)
    std::printf("broker / direct latency: %.1f ms / %.1f ms = %.2f\n", brokerMedian, directMedian,
                brokerMedian / directMedian);
  if (pairedDirect > 0)
    std::printf("in turn, under one load:  %.1f ms / %.1f ms = %.2f\n", pairedBroker, pairedDirect,
                pairedBroker / pairedDirect);
  printStages();
  benchmark::Shutdown();
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
