// libqorDocView.so: the viewer component. Loading the library registers
// "SCCVIEWER" and "SCCDISPLAY".
#include "platform/docview/sccvw.h"
#include "platform/docview/viewer/document.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/window.h"

#include <cairo.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace {

constexpr char kViewerClass[] = "SCCVIEWER";
constexpr char kDisplayClass[] = "SCCDISPLAY";
// Posted to the viewer once a document is open: the notifications follow.
constexpr UINT kAnnounce = WM_APP + 0x2D0;
// Marks a position as one of this component's.
constexpr DWORD kPositionMark = 0x51A7;

// Posted by refresh() to the viewer's own window; its handler passes the current highlights to a
// hosted document.
constexpr UINT kRefresh = WM_APP + 0x2D1;
using Highlight = docview::Span;

// State of one viewer window, made in WM_CREATE and deleted in WM_NCDESTROY. The caret and the
// highlights count along the document's text, while scrollY is in pixels of the drawn document.
struct Viewer {
  HWND window = nullptr;
  HWND display = nullptr;
  std::unique_ptr<docview::ShownDocument> document;
  std::vector<Highlight> highlights;  // in document order
  // Index into highlights, or -1 for none; an insertion at or before it must move it along.
  int selected = -1;
  // Text position from which the next and previous searches start; selecting a match sets it to
  // the match's start.
  uint32_t caret = 0;
  int scrollY = 0;
  bool drawHighlights = false;
  // True while a kRefresh is on its way, so that a run of changes posts one message.
  bool refreshPosted = false;
  LPARAM opened = 0;  // counts documents opened; tags their announcements
  SCCVWDISPLAYINFO displayInfo{};
};

// Windows of this component live on the thread that runs the windows.
std::map<HWND, Viewer*>& viewers() {
  // Made on the heap and left there, so that no destructor takes the map away while the program
  // exits.
  static auto* all = new std::map<HWND, Viewer*>;
  return *all;
}

// Null for a window without an entry, as after WM_NCDESTROY. The display's handlers pass their
// parent here.
Viewer* viewerOf(HWND hwnd) {
  auto it = viewers().find(hwnd);
  return it == viewers().end() ? nullptr : it->second;
}

// Drawn documents repaint; a hosted view is told once the messages that
// changed its highlights are through.
void refresh(Viewer* v) {
  if (!v->document || !v->document->hosted()) {
    if (v->display) InvalidateRect(v->display, nullptr, FALSE);
    return;
  }
  // The flag takes the result of the post: after a failed one it stays false, and the next change
  // tries again.
  if (!v->refreshPosted) v->refreshPosted = PostMessageW(v->window, kRefresh, 0, 0);
}

void colourOf(DWORD value, double& r, double& g, double& b) {
  switch (value) {
    case SCCVW_COLOUR_SECOND: r = 0.45, g = 0.88, b = 0.45; break;
    case SCCVW_COLOUR_THIRD: r = 0.50, g = 0.78, b = 1.00; break;
    default: r = 1.00, g = 0.90, b = 0.00; break;
  }
}

// ---------------------------------------------------------------- display
void paintDisplay(HWND hwnd) {
  // Builds the image in memory and copies it to the window in one go, so that nothing half drawn
  // shows. Without a document, or with a hosted one, the result is plain white.
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  // An empty client area still gets a surface of one pixel by one.
  const int w = std::max<int>(1, client.right), h = std::max<int>(1, client.bottom);
  Viewer* v = viewerOf(GetParent(hwnd));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (v && v->document && !v->document->hosted()) {
    // From here on drawing uses document coordinates: with scrollY 300, a box at 320 lands 20
    // pixels below the window's top.
    cairo_translate(cr, 0, -v->scrollY);
    if (v->drawHighlights) {
      for (size_t i = 0; i < v->highlights.size(); ++i) {
        const Highlight& hl = v->highlights[i];
        docview::Box box;
        // A range the document cannot place is passed over, and so is one that lies above or below
        // the visible strip.
        if (!v->document->locate(hl.start, hl.end, box)) continue;
        if (box.bottom < v->scrollY || box.top > v->scrollY + h) continue;
        double r, g, b;
        colourOf(hl.colour, r, g, b);
        cairo_set_source_rgb(cr, r, g, b);
        cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
        cairo_fill(cr);
        // The outline runs 1.5 pixels outside the box, so that a line one pixel wide fills whole
        // pixels: a box from 10 to 50 gets its lines centred on 8.5 and 51.5.
        if (int(i) == v->selected) {
          cairo_set_source_rgb(cr, 0, 0, 0);
          cairo_set_line_width(cr, 1);
          cairo_rectangle(cr, box.left - 1.5, box.top - 1.5, box.right - box.left + 3,
                          box.bottom - box.top + 3);
          cairo_stroke(cr);
        }
      }
    }
    // Comes last, so that the document's content lies on top of the coloured boxes.
    v->document->draw(cr);
  }
  cairo_destroy(cr);
  // Pending drawing must have reached the pixels before they are read directly.
  cairo_surface_flush(surface);
  BITMAPINFO info{};
  // The bitmap's width is the full row, padding included, since the copy steps through memory by
  // it; w limits what is shown. The negative height says that the top row comes first.
  info.bmiHeader.biWidth = cairo_image_surface_get_stride(surface) / 4;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  StretchDIBits(hdc, 0, 0, w, h, 0, 0, w, h, cairo_image_surface_get_data(surface), &info,
                DIB_RGB_COLORS, SRCCOPY);
  cairo_surface_destroy(surface);
  EndPaint(hwnd, &ps);
}

LRESULT displayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      paintDisplay(hwnd);
      return 0;
    case WM_ERASEBKGND:
      // paintDisplay() covers the whole area, so erasing it beforehand would just flicker.
      return 1;
    case WM_KEYDOWN: {
      HWND viewer = GetParent(hwnd);
      Viewer* v = viewerOf(viewer);
      if (!v) break;
      // The program sees every key first and may take it; 1 tells a
      // hosted page's key handler that it did.
      if (HWND parent = GetParent(viewer))
        if (SendMessageW(parent, SCCVW_KEYDOWN, 0, LPARAM(wParam))) return 1;
      if (wParam == VK_RIGHT && v->caret < v->document->textLength()) ++v->caret;
      if (wParam == VK_LEFT && v->caret > 0) --v->caret;
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_SIZE:
      if (Viewer* v = viewerOf(GetParent(hwnd)); v && v->document)
        v->document->resize(LOWORD(lParam), HIWORD(lParam));
      return 0;
    case WM_MOUSEWHEEL: {
      Viewer* v = viewerOf(GetParent(hwnd));
      if (!v || !v->document) return 0;
      RECT client;
      GetClientRect(hwnd, &client);
      // The furthest scroll puts the document's end at the window's bottom, and is 0 for a
      // document that fits. For 1000 pixels in a window of 400 it is 600; a notch of 120 moves 60
      // pixels, so from 580 a notch down stops at 600.
      const int most = std::max(0, v->document->height() - int(client.bottom));
      v->scrollY = std::clamp(v->scrollY - GET_WHEEL_DELTA_WPARAM(wParam) / 2, 0, most);
      InvalidateRect(hwnd, nullptr, FALSE);
      // Scrolling moves the rectangles that fillInfo() gives, so the program learns that those it
      // fetched earlier no longer hold.
      if (HWND parent = GetParent(GetParent(hwnd))) SendMessageW(parent, SCCVW_VIEWCHANGED, 0, 0);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// ---------------------------------------------------------------- viewer
void closeDocument(Viewer* v) {
  // The count moves on at a close as well as at an open, so announcements still queued for the old
  // document no longer match. In a new viewer the first file gets 2, and closing it makes the
  // count 3.
  ++v->opened;
  v->document.reset();
  v->highlights.clear();
  v->selected = -1;
  v->caret = 0;
  v->scrollY = 0;
  if (v->display) InvalidateRect(v->display, nullptr, FALSE);
}

// False means that there is no such highlight. A null info just asks whether the index exists, and
// a highlight that cannot be located still counts, with a rectangle of zeros.
bool fillInfo(Viewer* v, size_t index, SCCVWHIGHLIGHTINFO* info) {
  if (index >= v->highlights.size()) return false;
  if (!info) return true;
  const Highlight& hl = v->highlights[index];
  info->dwStart = hl.start;
  info->dwEnd = hl.end;
  info->dwColour = hl.colour;
  docview::Box box;
  if (v->document && v->document->locate(hl.start, hl.end, box)) {
    // Rounded to the nearest pixel and then made relative to the window: a top of 250.4 with
    // scrollY 200 becomes 50.
    info->left = int(box.left + 0.5);
    info->top = int(box.top + 0.5) - v->scrollY;
    info->right = int(box.right + 0.5);
    info->bottom = int(box.bottom + 0.5) - v->scrollY;
  } else {
    info->left = info->top = info->right = info->bottom = 0;
  }
  return true;
}

// The index must lie in the list, as the ones searchNext() passes do.
void select(Viewer* v, int index) {
  v->selected = index;
  v->caret = v->highlights[size_t(index)].start;
  docview::Box box;
  RECT client{};
  if (v->display) GetClientRect(v->display, &client);
  // A hosted document is not scrolled here; refresh() has the selection passed to it. For a drawn
  // one, a match at 1000 that is out of view in a window 600 high sets scrollY to 800, which shows
  // it 200 pixels down.
  if (v->document && !v->document->hosted() &&
      v->document->locate(v->highlights[size_t(index)].start, v->highlights[size_t(index)].end,
                          box)) {
    // Scrolled so that the selected match is in view, a little below the top.
    if (box.top < v->scrollY || box.bottom > v->scrollY + client.bottom)
      v->scrollY = std::max(0, int(box.top) - int(client.bottom) / 3);
  }
  refresh(v);
}

// Returns 0 after selecting a match. An empty list, an unknown direction or nothing further that
// way gives SCCVW_NOMATCH and leaves the selection as it was.
LRESULT searchNext(Viewer* v, WPARAM which) {
  const int count = int(v->highlights.size());
  if (count == 0) return SCCVW_NOMATCH;
  int found = -1;
  switch (which) {
    case SCCVW_SEARCH_FIRST: found = 0; break;
    case SCCVW_SEARCH_LAST: found = count - 1; break;
    // A match that starts at the caret counts, unless it is the selected one. With starts 5, 20
    // and 40 and the first selected, the caret is at 5: next gives 20, and previous finds nothing.
    // Neither wraps round.
    case SCCVW_SEARCH_NEXT:
      for (int i = 0; i < count && found < 0; ++i)
        if (v->highlights[size_t(i)].start >= v->caret && i != v->selected) found = i;
      break;
    case SCCVW_SEARCH_PREVIOUS:
      for (int i = count - 1; i >= 0 && found < 0; --i)
        if (v->highlights[size_t(i)].start < v->caret) found = i;
      break;
    default: return SCCVW_NOMATCH;
  }
  if (found < 0) return SCCVW_NOMATCH;
  select(v, found);
  return 0;
}

LRESULT viewerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Viewer* v = viewerOf(hwnd);
  switch (message) {
    case WM_CREATE: {
      auto* created = new Viewer;
      created->window = hwnd;
      // Entered before the display is made, so that messages the display gets during its creation
      // already find their viewer.
      viewers()[hwnd] = created;
      RECT client;
      GetClientRect(hwnd, &client);
      created->display = CreateWindowExW(0, kDisplayClass, "", WS_CHILD | WS_VISIBLE, 0, 0,
                                         client.right, client.bottom, hwnd, nullptr, nullptr,
                                         nullptr);
      return created->display ? 0 : -1;
    }
    // Comes after the child windows are gone, so the display can look up its viewer until its own
    // end.
    case WM_NCDESTROY:
      if (v) {
        viewers().erase(hwnd);
        delete v;
      }
      break;
    case WM_SIZE:
      if (v && v->display) MoveWindow(v->display, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    case WM_SETFOCUS:
      if (v && v->display) SetFocus(v->display);
      return 0;
    case SCCVW_CLOSEFILE:
      if (v) closeDocument(v);
      return 0;
    case SCCVW_SETDISPLAYINFO: {
      const auto* info = reinterpret_cast<const SCCVWDISPLAYINFO*>(lParam);
      if (v && info && info->dwSize == sizeof(SCCVWDISPLAYINFO)) v->displayInfo = *info;
      return 0;
    }
    case SCCVW_SETOPTION: {
      const auto* option = reinterpret_cast<const SCCVWOPTIONSPEC*>(lParam);
      if (!v || !option || option->dwSize != sizeof(SCCVWOPTIONSPEC) || !option->pData) return 1;
      if (option->dwId == SCCVW_OPTION_HIGHLIGHTS) v->drawHighlights = *option->pData != 0;
      return 0;
    }
    case SCCVW_VIEWFILE: {
      const auto* file = reinterpret_cast<const SCCVWVIEWFILE*>(lParam);
      // A refused request returns 1 and leaves the open document as it is.
      if (!v || !file || file->dwSize != sizeof(SCCVWVIEWFILE) || file->dwSpecType != 2 ||
          !file->pSpec)
        return 1;
      // The old document goes first, together with its highlights, caret and scroll, which mean
      // nothing in the next one.
      closeDocument(v);
      v->document = docview::openDocument(static_cast<const char*>(file->pSpec));
      InvalidateRect(v->display, nullptr, FALSE);
      // A hosted view knows its text only once its page is in.
      const LPARAM opened = ++v->opened;
      // The callback holds the window and this document's count, not the viewer, which may be gone
      // when it runs. Posting, rather than sending, keeps the notifications out of the call that
      // opens the file.
      v->document->attach(v->display, [hwnd, opened] { PostMessageW(hwnd, kAnnounce, 0, opened); });
      return 0;
    }
    case kRefresh: {
      if (!v) return 0;
      // Cleared first, so that a change made from here on posts a new message.
      v->refreshPosted = false;
      // With highlighting off, an empty list and -1 go to the page, so that it has none to show.
      if (v->document && v->document->hosted())
        v->document->showHighlights(v->drawHighlights ? v->highlights : std::vector<Highlight>{},
                                    v->drawHighlights ? v->selected : -1);
      return 0;
    }
    case kAnnounce: {
      // wParam: the next chunk to report; one chunk a message, so that the
      // first page shows its highlights before the last is scanned. lParam:
      // the document it was meant for.
      HWND parent = GetParent(hwnd);
      if (!v || !v->document || !parent || lParam != v->opened) return 0;
      const size_t chunks = v->document->chunks().size();
      // The first message opens the sequence: the display is ready, and a document without chunks
      // is reported once, with -1 in place of a chunk number.
      if (wParam == 0) {
        SendMessageW(parent, SCCVW_DISPLAYREADY, 0, 0);
        if (chunks == 0) SendMessageW(parent, SCCVW_RAWTEXTREADY, 0, -1);
      }
      if (wParam >= chunks) return 0;
      SendMessageW(parent, SCCVW_RAWTEXTREADY, 0, LPARAM(wParam));
      if (v->display) UpdateWindow(v->display);
      // With three chunks the messages carry 0, 1 and 2, and the last one posts no more. The
      // document's count goes along, so a close in between ends the chain.
      if (viewerOf(hwnd) == v && wParam + 1 < chunks) PostMessageW(hwnd, kAnnounce, wParam + 1, lParam);
      return 0;
    }
    // Answers 1 for a bad request, 2 for a chunk past the end and 3 when the memory cannot be had.
    case SCCVW_GETRAWTEXT: {
      auto* request = reinterpret_cast<SCCVWGETRAWTEXT*>(lParam);
      if (!v || !v->document || !request || request->dwSize != sizeof(SCCVWGETRAWTEXT)) return 1;
      const auto& chunks = v->document->chunks();
      if (request->dwChunkId >= chunks.size()) return 2;
      const docview::Chunk& chunk = chunks[request->dwChunkId];
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, chunk.text.size());
      if (!block) return 3;
      // The block gets just the chunk's bytes, with no zero added, so dwTextSize is what tells
      // their number. The handle passes to the program; none is kept here.
      std::memcpy(GlobalLock(block), chunk.text.data(), chunk.text.size());
      GlobalUnlock(block);
      request->hText = block;
      request->dwTextSize = DWORD(chunk.text.size());
      request->dwFirstPosition = chunk.first;
      return 0;
    }
    case SCCVW_MAPPOSITION: {
      auto* map = reinterpret_cast<SCCVWMAPPOSITION*>(lParam);
      if (!v || !v->document || !map || map->dwSize != sizeof(SCCVWMAPPOSITION)) return 1;
      // A position past the end is pulled back to it: 800 in a text of 500 gives 500. The mark
      // written beside it is what SCCVW_ADDHIGHLIGHT looks for.
      const uint32_t at = std::min(map->dwTextPosition, v->document->textLength());
      map->pos.dwData[0] = kPositionMark;
      map->pos.dwData[1] = at;
      map->pos.dwData[2] = 0;
      map->pos.dwData[3] = 0;
      return 0;
    }
    case SCCVW_ADDHIGHLIGHT: {
      const auto* hl = reinterpret_cast<const SCCVWHIGHLIGHT*>(lParam);
      // Both ends must carry the mark that SCCVW_MAPPOSITION writes, and the range may be neither
      // empty nor reversed.
      if (!v || !hl || hl->dwSize != sizeof(SCCVWHIGHLIGHT) ||
          hl->startPos.dwData[0] != kPositionMark || hl->endPos.dwData[0] != kPositionMark ||
          hl->endPos.dwData[1] <= hl->startPos.dwData[1])
        return 1;
      const Highlight added{hl->startPos.dwData[1], hl->endPos.dwData[1], hl->dwColour};
      // Keeps the list sorted by start, which searchNext() relies on; a new range goes behind
      // others with the same start.
      auto at = std::upper_bound(v->highlights.begin(), v->highlights.end(), added,
                                 [](const Highlight& a, const Highlight& b) { return a.start < b.start; });
      const int index = int(at - v->highlights.begin());
      v->highlights.insert(at, added);
      // Keeps the selection on the same match. With starts 5, 20 and 40 and index 1 selected,
      // adding 10 inserts at 1 and moves the selection to 2.
      if (v->selected >= index) ++v->selected;
      refresh(v);
      return 0;
    }
    case SCCVW_SEARCHNEXT:
      return v ? searchNext(v, wParam) : SCCVW_NOMATCH;
    // Returns the index, or -1 without a selection. A null info pointer is allowed, as fillInfo()
    // then just checks the index.
    case SCCVW_GETSELECTION:
      if (!v || v->selected < 0) return -1;
      fillInfo(v, size_t(v->selected), reinterpret_cast<SCCVWHIGHLIGHTINFO*>(lParam));
      return v->selected;
    case SCCVW_GETHIGHLIGHT:
      return v && fillInfo(v, wParam, reinterpret_cast<SCCVWHIGHLIGHTINFO*>(lParam)) ? 0
                                                                                       : SCCVW_NOMATCH;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

__attribute__((constructor)) void registerClasses() {
  // The GLib and WebKit types this library brings in cannot be unloaded:
  // the library stays once loaded, and so do its classes.
  Dl_info self{};
  // RTLD_NOLOAD finds the copy already in memory and adds the no-delete flag to it, without
  // loading anything.
  if (dladdr(reinterpret_cast<void*>(&registerClasses), &self) && self.dli_fname)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  WNDCLASSEXW display{};
  display.style = CS_HREDRAW | CS_VREDRAW;
  display.lpfnWndProc = &displayProc;
  display.lpszClassName = kDisplayClass;
  RegisterClassExW(&display);
  WNDCLASSEXW viewer{};
  viewer.lpfnWndProc = &viewerProc;
  viewer.lpszClassName = kViewerClass;
  RegisterClassExW(&viewer);
}

}  // namespace
