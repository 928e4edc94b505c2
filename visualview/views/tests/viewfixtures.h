// What the table and thumbnail tests share: result streams and documents
// made from attribute lists, the view's pending user events, and a shell
// that records what the view opens.
#pragma once

#include "../../toolkit/tests/sdl_fixture.h"
#include "platform/xml/msxml.h"
#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/thumbnailworker.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/widget.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace viewtest {

using Attributes = std::vector<std::pair<std::string, std::string>>;

inline std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

inline std::string attributesXml(const Attributes& attributes) {
  std::string xml;
  for (const auto& [name, value] : attributes)
    xml += "<attribute><name>" + name + "</name><value>" + escaped(value) + "</value></attribute>";
  return xml;
}

inline CResultDocument* documentOf(const Attributes& attributes) {
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML("<document><meta-data><attributes>" + attributesXml(attributes) +
                         "</attributes></meta-data></document>"),
            VARIANT_TRUE);
  return new CResultDocument(dom->get_documentElement());
}

// `count` documents "Document i", a day apart, the newest first and
// current; `more` adds attributes of document i.
inline CDocumentStream* streamOf(int count, const std::function<Attributes(int)>& more = {}) {
  // The broker's shape: the merge names each document's server first.
  std::string xml = "<response><server name='My Computer' protocol='ci' status='complete'/><server merged=''>";
  xml += "<stream-size>" + std::to_string(count) + "</stream-size>";
  for (int i = 0; i < count; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2020-%02d-%02dT12:00:00", 12 - (i / 28) % 12, 28 - i % 28);
    Attributes attributes = {{"id", "doc" + std::to_string(i)},
                             {"title", "Document " + std::to_string(i)},
                             {"creation-time", created}};
    if (more) {
      for (auto& extra : more(i)) attributes.push_back(extra);
    }
    xml += "<document><meta-data><attributes><attribute><name>server</name><value>My Computer</value></attribute>" + attributesXml(attributes) +
           "</attributes></meta-data></document>";
  }
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(xml), VARIANT_TRUE);
  CXmlResultStream* stream = CXmlResultStream::create();
  stream->setResultDocument(dom, "2100-01-01T00:00:00");
  return stream;
}

// The user events waiting in SDL's queue, taken off it; their payloads
// are freed here.
inline std::vector<CUserEvent> drainEvents() {
  std::vector<CUserEvent> events;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    CUserEvent* record = userEventOf(event);
    if (!record) continue;
    events.push_back(*record);
    if (record->code == USER_EVENT_CONTEXT_MENU) delete static_cast<CPoint*>(record->payload);
    if (record->code == USER_EVENT_THUMBNAIL_READY) {
      auto* result = static_cast<CThumbnailResult*>(record->payload);
      if (result) {
        if (result->picture) SDL_FreeSurface(result->picture);
        if (result->scaled) SDL_FreeSurface(result->scaled);
      }
      delete result;
    }
    delete record;
  }
  return events;
}

inline std::vector<int> codesOf(const std::vector<CUserEvent>& events) {
  std::vector<int> codes;
  for (const CUserEvent& e : events) codes.push_back(e.code);
  return codes;
}

class RecordingShell : public CViewShell {
 public:
  bool openDocument(const std::string& path) override {
    opened.push_back(path);
    return true;
  }
  void exploreDocument(const std::string& path) override { explored.push_back(path); }
  void openAddress(const std::string& address) override { addresses.push_back(address); }
  void showError(const std::string& text) override { errors.push_back(text); }
  std::vector<std::string> opened, explored, addresses, errors;
};

// The labels ending in ": " of a container with the widget right of each
// on the same row: (label, value text, label x, value x, label y, box height).
struct Line {
  std::string label;
  std::string value;
  int labelX = 0, valueX = 0, y = 0, boxHeight = 0;
  bool link = false;
};

inline std::vector<Line> linesOf(CContainer& panel) {
  std::vector<Line> lines;
  for (int i = 0; i < panel.childCount(); ++i) {
    auto* label = dynamic_cast<CTextLabel*>(panel.childAt(i));
    if (!label || label->text().size() < 2 || label->text().compare(label->text().size() - 2, 2, ": ") != 0)
      continue;
    Line line;
    line.label = label->text();
    line.labelX = label->homeX();
    line.y = label->homeY();
    for (int j = 0; j < panel.childCount(); ++j) {
      CWidget* value = panel.childAt(j);
      if (value == label || value->homeY() != label->homeY() || value->homeX() <= label->homeX()) continue;
      if (auto* text = dynamic_cast<CTextLabel*>(value)) {
        line.value = text->text();
        line.link = dynamic_cast<CLinkLabel*>(value) != nullptr;
      } else if (auto* box = dynamic_cast<CTextBox*>(value)) {
        line.value = box->text();
        line.boxHeight = box->height();
      } else {
        continue;
      }
      line.valueX = value->homeX();
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.y < b.y; });
  return lines;
}

inline std::vector<std::string> labelsOf(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.label);
  return out;
}

}  // namespace viewtest
