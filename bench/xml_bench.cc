// The XML layer on a medium document: a store file of 2000 records of ten
// properties each (about 1 MB), as the document stores and the broker use it.
#include <benchmark/benchmark.h>

#include "platform/xml/msxml.h"

using namespace MSXML2;

namespace {

const std::string& storeText() {
  static const std::string text = [] {
    std::string s = "<documents>";
    for (int i = 0; i < 2000; ++i) {
      s += "<document key='key" + std::to_string(i) + "'><properties>";
      for (int p = 0; p < 10; ++p)
        s += "<property name='p" + std::to_string(p) + "' value='value " + std::to_string(i * 10 + p) + "'/>";
      s += "</properties></document>";
    }
    return s + "</documents>";
  }();
  return text;
}

IXMLDOMDocument2Ptr loaded() {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML(storeText());
  return doc;
}

void BM_LoadXml(benchmark::State& state) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  for (auto _ : state) benchmark::DoNotOptimize(doc->loadXML(storeText()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(storeText().size()));
}
BENCHMARK(BM_LoadXml)->Unit(benchmark::kMillisecond);

// One property read of a record, as CLumoraDocument does it.
void BM_SelectSingleNodeProperty(benchmark::State& state) {
  IXMLDOMDocument2Ptr record = createDOMDocument();
  record->loadXML(
      "<document><properties><property name='key' value='k'/><property name='id' value='i'/>"
      "<property name='title' value='t'/><property name='subject' value='s'/></properties></document>");
  for (auto _ : state) {
    IXMLDOMElementPtr p = record->selectSingleNode("/document/properties/property[@name='subject']");
    benchmark::DoNotOptimize(std::string(p->getAttribute("value")));
  }
}
BENCHMARK(BM_SelectSingleNodeProperty);

void BM_SelectNodesAllRecords(benchmark::State& state) {
  IXMLDOMDocument2Ptr doc = loaded();
  for (auto _ : state) {
    IXMLDOMNodeListPtr list = doc->selectNodes("/*/document");
    long n = 0;
    while (IXMLDOMNodePtr node = list->nextNode()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SelectNodesAllRecords)->Unit(benchmark::kMillisecond);

// A sort-and-copy stylesheet with a node-set variable, like the merge of
// search results.
void BM_TransformToDocument(benchmark::State& state) {
  IXMLDOMDocument2Ptr doc = loaded();
  IXMLDOMDocument2Ptr style = createDOMDocument();
  style->loadXML(
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
      "xmlns:msxsl='urn:schemas-microsoft-com:xslt' exclude-result-prefixes='msxsl'>"
      "<xsl:variable name='map'><f name='p1' match='title'/><f name='p2' match='url'/></xsl:variable>"
      "<xsl:template match='/'><server merged=''><xsl:for-each select='/*/document'>"
      "<xsl:sort select='properties/property[@name=\"p3\"]/@value' order='descending'/>"
      "<document key='{@key}'><xsl:for-each select='properties/property'><xsl:variable name='n' select='@name'/>"
      "<attribute name='{msxsl:node-set($map)/f[@name=$n]/@match}' value='{@value}'/></xsl:for-each>"
      "</document></xsl:for-each></server></xsl:template></xsl:stylesheet>");
  IXMLDOMDocument2Ptr out = createDOMDocument();
  for (auto _ : state) doc->transformNodeToObject(style, out);
}
BENCHMARK(BM_TransformToDocument)->Unit(benchmark::kMillisecond);

void BM_SerializeXml(benchmark::State& state) {
  IXMLDOMDocument2Ptr doc = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(doc->get_xml());
}
BENCHMARK(BM_SerializeXml)->Unit(benchmark::kMillisecond);

}  // namespace
