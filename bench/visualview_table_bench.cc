// The tabular view scrolled by wheel steps through 1,000 rows, against a
// plain SDL loop blitting the same row surfaces at the same places and
// updating the same rectangle; and a page step of the thumbnail view until
// every tile's picture arrived, against loading and scaling the same
// pictures on one thread. Runs on the X server of $DISPLAY at 1024 x 768
// (SDL's dummy video without one). Run by hand: build/bench/visualview_table_bench
#include <benchmark/benchmark.h>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/thumbnailworker.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/sprite.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/tabularview.h"
#include "visualview/views/thumbnailtile.h"
#include "visualview/views/thumbnailview.h"

#include <SDL/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

SDL_Surface* g_screen = nullptr;

SDL_Surface* screen() {
  if (g_screen) return g_screen;
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "dummy", 1);
  SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE);
  g_screen = SDL_SetVideoMode(1024, 768, 32, SDL_SWSURFACE);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
  viewerSkin().load(nullptr);
  return g_screen;
}

CDocumentStream* streamOf(int count) {
  std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'>";
  xml += "<stream-size>" + std::to_string(count) + "</stream-size>";
  for (int i = 0; i < count; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2020-%02d-%02dT12:00:00", 12 - (i / 28) % 12, 28 - i % 28);
    xml += "<document><meta-data><attributes><attribute><name>id</name><value>doc" + std::to_string(i) +
           "</value></attribute><attribute><name>title</name><value>Document " + std::to_string(i) +
           "</value></attribute><attribute><name>url</name><value>/docs/d" + std::to_string(i) +
           ".txt</value></attribute><attribute><name>size</name><value>" + std::to_string(1000 * i) +
           "</value></attribute><attribute><name>creation-time</name><value>" + created +
           "</value></attribute></attributes></meta-data></document>";
  }
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  dom->loadXML(xml);
  CXmlResultStream* stream = CXmlResultStream::create();
  stream->setResultDocument(dom, "2100-01-01T00:00:00");
  return stream;
}

void give(CModeView& view, CDocumentStream* stream) {
  CUserEvent changed{USER_EVENT_STREAM_CHANGED, 0, nullptr, stream, 0};
  CDirtyRegion region;
  view.onUserEvent(&changed, &region);
  stream->release();
}

void BM_TableWheelSteps(benchmark::State& state) {
  SDL_Surface* s = screen();
  CTabularView view(0, 0, 100, 1024, 768);
  view.prepare();
  give(view, streamOf(1000));
  view.draw(s);
  CTableList* list = view.list();
  const int end = list->contentHeight() - list->visibleHeight();
  for (auto _ : state) {
    CDirtyRegion region;
    CMouseEvent wheel{list->scrollOffset() >= end ? 0 : 5, list->x() + 100, list->y() + 100};
    if (wheel.button == 0) {
      int home = 4;
      list->onKey(&home, &region);
    } else {
      view.onMouseDown(&wheel, &region);
    }
    for (int i = 0; i < region.count(); ++i) view.drawRect(s, region.rectAt(i));
    if (SDL_Rect* bounds = region.clippedBounds(0, 0, s->w, s->h))
      SDL_UpdateRect(s, bounds->x, bounds->y, bounds->w, bounds->h);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TableWheelSteps)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The baseline: the rows' surfaces made once, blitted shifted by 40 pixels
// a frame into the list's rectangle.
void BM_PlainRowBlits(benchmark::State& state) {
  SDL_Surface* s = screen();
  CTabularView view(0, 0, 100, 1024, 768);
  view.prepare();
  give(view, streamOf(1000));
  CTableList* list = view.list();
  const int rowHeight = list->rowHeight();
  const int rows = list->visibleHeight() / rowHeight + 2;
  std::vector<SDL_Surface*> surfaces;
  for (int i = 0; i < rows; ++i) {
    SDL_Surface* row = SDL_CreateRGBSurface(SDL_SWSURFACE, list->width() - 4, rowHeight, 32, 0, 0, 0, 0);
    CTableRow* widget = list->rows()[size_t(i % int(list->rows().size()))];
    SDL_Rect from = *widget->getBounds();
    view.drawRect(s, &from);
    SDL_Rect source{Sint16(widget->x()), Sint16(widget->y()), Uint16(row->w), Uint16(row->h)};
    SDL_BlitSurface(s, &source, row, nullptr);
    surfaces.push_back(row);
  }
  SDL_Rect area = *list->getBounds();
  int offset = 0;
  for (auto _ : state) {
    offset = (offset + 40) % (1000 * rowHeight);
    SDL_SetClipRect(s, &area);
    for (int i = 0; i < rows; ++i) {
      SDL_Rect place{Sint16(list->x() + 2), Sint16(list->y() + rowHeight + 4 + i * rowHeight - offset % rowHeight), 0, 0};
      SDL_BlitSurface(surfaces[size_t(i)], nullptr, s, &place);
    }
    SDL_SetClipRect(s, nullptr);
    SDL_UpdateRect(s, area.x, area.y, area.w, area.h);
  }
  for (SDL_Surface* row : surfaces) SDL_FreeSurface(row);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainRowBlits)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A page step of the thumbnail view, from the key until every tile of the
// new page has its picture, with the worker threads started per step.
void BM_ThumbnailPageStep(benchmark::State& state) {
  SDL_Surface* s = screen();
  CThumbnailView view(0, 0, 100, 1024, 768);
  view.prepare();
  give(view, streamOf(1000));
  double workers = 0;
  for (auto _ : state) {
    const int made = view.tilesMade();
    CDirtyRegion region;
    if (!view.step(CThumbnailView::kPageBack, &region)) view.step(CThumbnailView::kForwardAll, &region);
    workers += view.tilesMade() - made;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Every worker of the page has delivered (a picture, or none where no
    // file gives one) and the view has handled it.
    auto allShown = [&] {
      for (CThumbnailTile* tile : view.tiles())
        if (tile->hasWorker()) return false;
      return true;
    };
    for (;;) {
      SDL_Event event;
      if (!SDL_PollEvent(&event)) {
        if (allShown() || std::chrono::steady_clock::now() > bound) break;
        SDL_Delay(1);
        continue;
      }
      if (CUserEvent* record = userEventOf(event)) {
        view.onUserEvent(record, &region);
        delete record;
      }
    }
    for (int i = 0; i < region.count(); ++i) view.drawRect(s, region.rectAt(i));
    SDL_UpdateRect(s, 0, 0, 0, 0);
  }
  state.counters["workers_per_step"] = workers / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_ThumbnailPageStep)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The baseline: the same twelve pictures loaded and scaled on one thread.
void BM_TwelvePicturesOnOneThread(benchmark::State& state) {
  screen();
  CStreamRef stream = CStreamRef::adopt(streamOf(12));
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    std::unique_ptr<CResultDocument> document(stream->getDocumentAt(i));
    paths.push_back(document->getThumbnail());
  }
  const SDL_Rect box{0, 0, 200, 200};
  for (auto _ : state) {
    for (const std::string& path : paths) {
      SDL_Surface* picture = CImageCache::instance().load(path);
      if (!picture) continue;
      SDL_Surface* scaled = scaleSurface(picture, box);
      if (scaled) SDL_FreeSurface(scaled);
      SDL_FreeSurface(picture);
    }
  }
}
BENCHMARK(BM_TwelvePicturesOnOneThread)->Unit(benchmark::kMillisecond);

}  // namespace
