// The visual view's search results beside what they are built on, in the
// same run: a merged order response of 1,000 documents, loaded and placed
// at the present by setResultDocument, against a libxml2 parse of the same
// text; goal: at most 1.5 times the baseline's time.
//   build/bench/visualview_results_bench [--benchmark_filter=...]
#include "visualview/host/resultstream.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kDocuments = 1000;

// Newest first; the first tenth after the present, as appointments are.
const std::string& responseText() {
  static const std::string text = [] {
    std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'><stream-size>" +
                      std::to_string(kDocuments) + "</stream-size>";
    for (int i = 0; i < kDocuments; ++i) {
      const int year = i < kDocuments / 10 ? 2090 - i / 10 : 2020 - (i - kDocuments / 10) / 100;
      char created[32];
      std::snprintf(created, sizeof created, "%04d-%02d-%02dT10:00:00", year, 12 - (i % 12), 28 - (i % 28));
      xml += "<document><meta-data><attributes>"
             "<attribute><name>id</name><value>" + std::to_string(1000000 + i) + "</value></attribute>"
             "<attribute><name>title</name><value>Document number " + std::to_string(i) + "</value></attribute>"
             "<attribute><name>url</name><value>/home/u/documents/folder/document-" + std::to_string(i) +
             ".pdf</value></attribute>"
             "<attribute><name>content-type</name><value>application/pdf</value></attribute>"
             "<attribute><name>creation-time</name><value>" + created + "</value></attribute>"
             "<attribute><name>summary</name><value>A summary of some length that the server sends along with "
             "every document it finds.</value></attribute>"
             "</attributes></meta-data></document>";
    }
    return xml + "</server></response>";
  }();
  return text;
}

void BM_SetResultDocument(benchmark::State& state) {
  CXmlResultStream* stream = CXmlResultStream::create();
  for (auto _ : state) {
    MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument(true);
    response->loadXML(responseText());
    stream->setResultDocument(response);
    benchmark::DoNotOptimize(stream->getCount());
  }
  if (stream->getCount() != kDocuments) state.SkipWithError("the response was not placed");
  stream->release();
}
BENCHMARK(BM_SetResultDocument)->Unit(benchmark::kMillisecond);

void BM_Libxml2Parse(benchmark::State& state) {
  const std::string& text = responseText();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond);

}  // namespace
