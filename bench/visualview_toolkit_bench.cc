// The visual view's toolkit beside what it is built on, in the same run
// (SDL's dummy video driver; the text needs no display):
// - redrawing one dirty rectangle over 31 overlapping 400 x 300 widgets
//   against SDL_BlitSurface of the same surfaces at the same places clipped
//   to the same rectangle; goal: at most 1.3 times the baseline's time;
// - the heartbeat's period over 300 ticks with one animation running,
//   reported as the median and the 95th percentile (goal on an idle
//   machine: median 33 to 36 ms, 95th percentile under 45 ms);
// - renderTextEllipsis of 1,000 titles against Pango and Cairo drawing the
//   same strings into surfaces of the same size; goal: at most 2 times;
// - an image-cache hit against SDL_ConvertSurface alone; goal: at most 1.2
//   times; and one picture read from an archive, printed.
//   build/bench/visualview_toolkit_bench [--benchmark_filter=...]
#include "visualview/host/qdat.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/container.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/heartbeat.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/picturestream.h"

#include <SDL/SDL_image.h>
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Video {
  SDL_Surface* screen = nullptr;
  Video() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE);
    screen = SDL_SetVideoMode(1024, 768, 32, SDL_SWSURFACE);
  }
  ~Video() { SDL_Quit(); }
};

Video& video() {
  static Video v;
  return v;
}

constexpr int kWidgets = 31;

SDL_Surface* picture(int i) {
  SDL_Surface* s = createRgbaSurface(400, 300);
  SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, Uint8(i * 8), Uint8(255 - i * 8), 90, 255));
  return s;
}

SDL_Rect place(int i) { return SDL_Rect{Sint16(i * 17), Sint16(i * 11), 400, 300}; }

const SDL_Rect kDirty{200, 150, 300, 200};

void BM_DirtyRectangleThroughTheTree(benchmark::State& state) {
  SDL_Surface* screen = video().screen;
  CContainer root(0, 0, 0, 1024, 768);
  for (int i = 0; i < kWidgets; ++i) {
    auto* widget = new CWidget(place(i).x, place(i).y, i);
    widget->addLayerAt(picture(i), 0, 0, 400, 300);
    root.addChild(widget);
  }
  for (auto _ : state) {
    CDirtyRegion region;
    region.addCopy(&kDirty);
    for (int i = 0; i < region.count(); ++i) root.drawRect(screen, region.rectAt(i));
  }
}
BENCHMARK(BM_DirtyRectangleThroughTheTree)->Unit(benchmark::kMicrosecond);

void BM_DirtyRectangleBaselinePlainBlits(benchmark::State& state) {
  SDL_Surface* screen = video().screen;
  std::vector<SDL_Surface*> surfaces;
  for (int i = 0; i < kWidgets; ++i) {
    SDL_Surface* raw = picture(i);
    surfaces.push_back(SDL_DisplayFormatAlpha(raw));
    SDL_FreeSurface(raw);
  }
  SDL_Rect clip = kDirty;
  for (auto _ : state) {
    SDL_SetClipRect(screen, &clip);
    // Back to front, as the tree draws them.
    for (int i = kWidgets - 1; i >= 0; --i) {
      SDL_Rect at = place(i);
      SDL_BlitSurface(surfaces[i], nullptr, screen, &at);
    }
    SDL_SetClipRect(screen, nullptr);
  }
  for (SDL_Surface* s : surfaces) SDL_FreeSurface(s);
}
BENCHMARK(BM_DirtyRectangleBaselinePlainBlits)->Unit(benchmark::kMicrosecond);

void BM_HeartbeatPeriod(benchmark::State& state) {
  video();
  for (auto _ : state) {
    startAnimationHeartbeat();
    CAnimation animation(1000, true);
    std::vector<double> gaps;
    auto last = std::chrono::steady_clock::now();
    bool first = true;
    while (gaps.size() < 300) {
      SDL_Event event;
      if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) <= 0) {
        SDL_Delay(1);
        continue;
      }
      CUserEvent* record = userEventOf(event);
      if (!record) continue;
      if (record->code == USER_EVENT_TICK) {
        auto now = std::chrono::steady_clock::now();
        if (!first) gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        first = false;
        last = now;
        delete static_cast<int*>(record->payload);
        animationTickTaken();
      }
      delete record;
    }
    stopAnimationHeartbeat();
    std::sort(gaps.begin(), gaps.end());
    state.counters["median_ms"] = gaps[gaps.size() / 2];
    state.counters["p95_ms"] = gaps[gaps.size() * 95 / 100];
  }
}
BENCHMARK(BM_HeartbeatPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<std::string> titles() {
  std::vector<std::string> list;
  for (int i = 0; i < 1000; ++i) {
    list.push_back("Quarterly report " + std::to_string(i) + " for the northern region and its partners, draft " +
                   std::to_string(i % 7));
  }
  return list;
}

const Uint8 kWhite[3] = {255, 255, 255};

void BM_RenderTextEllipsis(benchmark::State& state) {
  video();
  CFont* font = defaultFont();
  std::vector<std::string> list = titles();
  for (auto _ : state) {
    for (const std::string& title : list) {
      SDL_Surface* s = font->renderTextEllipsis(title, kWhite, 180);
      SDL_FreeSurface(s);
    }
  }
}
BENCHMARK(BM_RenderTextEllipsis)->Unit(benchmark::kMillisecond);

void BM_RenderTextBaselinePangoCairo(benchmark::State& state) {
  std::vector<std::string> list = titles();
  PangoFontDescription* desc = pango_font_description_from_string("Liberation Sans,DejaVu Sans 11px");
  for (auto _ : state) {
    for (const std::string& title : list) {
      cairo_surface_t* measure = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
      cairo_t* cr = cairo_create(measure);
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_font_description(layout, desc);
      pango_layout_set_text(layout, title.c_str(), -1);
      pango_layout_set_width(layout, 180 * PANGO_SCALE);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      int w, h;
      pango_layout_get_pixel_size(layout, &w, &h);
      cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 182, h + 2);
      cairo_t* draw = cairo_create(target);
      cairo_move_to(draw, 1, 1);
      pango_cairo_show_layout(draw, layout);
      cairo_destroy(draw);
      cairo_surface_destroy(target);
      g_object_unref(layout);
      cairo_destroy(cr);
      cairo_surface_destroy(measure);
    }
  }
  pango_font_description_free(desc);
}
BENCHMARK(BM_RenderTextBaselinePangoCairo)->Unit(benchmark::kMillisecond);

void BM_ImageCacheHit(benchmark::State& state) {
  video();
  CImageCache& cache = CImageCache::instance();
  cache.insert("images\\bench.png", picture(3));
  for (auto _ : state) {
    SDL_Surface* s = cache.load("images\\bench.png");
    SDL_FreeSurface(s);
  }
}
BENCHMARK(BM_ImageCacheHit)->Unit(benchmark::kMicrosecond);

void BM_ImageCacheBaselineConvertSurface(benchmark::State& state) {
  video();
  SDL_Surface* held = picture(3);
  for (auto _ : state) {
    SDL_Surface* s = SDL_ConvertSurface(held, held->format, 0);
    SDL_FreeSurface(s);
  }
  SDL_FreeSurface(held);
}
BENCHMARK(BM_ImageCacheBaselineConvertSurface)->Unit(benchmark::kMicrosecond);

// One 400 x 300 picture (as BMP, which SDL writes itself) read through a
// compressed archive entry.
void BM_PictureFromArchive(benchmark::State& state) {
  video();
  char pattern[] = "/tmp/vvbench-XXXXXX";
  std::string folder = mkdtemp(pattern);
  SDL_Surface* source = picture(5);
  std::string bmp = folder + "/p.bmp";
  SDL_SaveBMP(source, bmp.c_str());
  SDL_FreeSurface(source);
  std::string bytes;
  {
    QDAT::FileStream in(bmp);
    char chunk[8192];
    for (long got; (got = in.read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, size_t(got));
  }
  QDAT::writeArchive(folder + "/a.dat", "bench", {{"images/p.bmp", bytes}}, true);
  for (auto _ : state) {
    QDAT::Archive archive(folder + "/a.dat", false);
    SDL_Surface* s = IMG_LoadTyped_RW(archivePictureStream(archive.openEntry("images\\p.bmp")), 1,
                                      const_cast<char*>("bmp"));
    benchmark::DoNotOptimize(s);
    SDL_FreeSurface(s);
  }
  std::system(("rm -rf '" + folder + "'").c_str());
}
BENCHMARK(BM_PictureFromArchive)->Unit(benchmark::kMillisecond);

}  // namespace
