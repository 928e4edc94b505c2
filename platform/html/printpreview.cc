// The print preview: the document printed into a PDF of a temporary
// folder, its pages drawn in a window of their own ("Print Preview") with
// Print, Close and a page at a time. The PDF library (with the libraries
// it loads in turn) is loaded at the first preview, not by every program
// that shows pages.
#include "platform/html/browser.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"
#include "platform/ui/wingdi.h"
#include "platform/win/lazylibrary.h"
#include "platform/win/msgloop.h"

#include <cairo.h>
#include <glib/gstdio.h>
#include <poppler.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace html {

namespace {

constexpr char kClass[] = "LumoraPrintPreview";

// The pointer types come from Poppler's own header through decltype, which names the functions
// without needing them at link time, so a changed signature still fails to compile.
struct Poppler {
  decltype(&::poppler_document_new_from_file) document_new_from_file = nullptr;
  decltype(&::poppler_document_get_n_pages) document_get_n_pages = nullptr;
  decltype(&::poppler_document_get_page) document_get_page = nullptr;
  decltype(&::poppler_page_get_size) page_get_size = nullptr;
  decltype(&::poppler_page_render_for_printing) page_render_for_printing = nullptr;
};

// Loaded once and kept; null when the library or a function is missing.
const Poppler* poppler() {
  // The outcome is settled at the first call and kept, failure included: a library missing then is
  // not looked for again in this process. The library and the table are static too, so the
  // returned pointer stays good after the lambda ends.
  static const Poppler* api = []() -> const Poppler* {
    static LazyLibrary library(LUMORA_POPPLER_GLIB_SONAME);
    static Poppler p;
    library.bind(p.document_new_from_file, "poppler_document_new_from_file");
    library.bind(p.document_get_n_pages, "poppler_document_get_n_pages");
    library.bind(p.document_get_page, "poppler_document_get_page");
    library.bind(p.page_get_size, "poppler_page_get_size");
    library.bind(p.page_render_for_printing, "poppler_page_render_for_printing");
    return library.loaded() ? &p : nullptr;
  }();
  return api;
}
constexpr int kBarHeight = 32;
constexpr int kMargin = 8;

// Lives on PrintPreview's stack, with a plain pointer to it in the window's user data. That holds
// because PrintPreview does not return while the window exists.
struct Preview {
  PopplerDocument* document = nullptr;
  int page = 0;
  int pages = 0;
  // Set by the Print button and read once the message loop has ended, so printing starts after the
  // preview window is gone.
  bool print = false;
  HWND window = nullptr;
  HWND label = nullptr;
  HWND previous = nullptr;
  HWND next = nullptr;
  HWND area = nullptr;
};

std::string pageText(const Preview& p) {
  return "Page " + std::to_string(p.page + 1) + " of " + std::to_string(p.pages);
}

// Moves to a page, counted from 0, and brings label, buttons and picture in line with it. The
// label, both buttons and the area must exist by then.
void showPage(Preview& p, int page) {
  // With 3 pages a request for 3 gives 2 and one for -1 gives 0. The inner max keeps the upper
  // bound at 0 for an empty document, as clamp needs bounds in order.
  p.page = std::clamp(page, 0, std::max(0, p.pages - 1));
  SetWindowTextW(p.label, pageText(p).c_str());
  EnableWindow(p.previous, p.page > 0);
  EnableWindow(p.next, p.page + 1 < p.pages);
  // Nothing is drawn here: the area's next WM_PAINT reads p.page and draws that page.
  InvalidateRect(p.area, nullptr, TRUE);
}

// The page drawn to fit `box`, centred, on a grey ground.
void paintPage(const Preview& p, HDC dc, const RECT& box) {
  HBRUSH ground = CreateSolidBrush(RGB(128, 128, 128));
  FillRect(dc, &box, ground);
  DeleteObject(ground);
  // The page comes with a reference of its own, which every path below gives back. Without pages
  // the grey ground is all that is shown.
  PopplerPage* page = p.pages ? poppler()->document_get_page(p.document, p.page) : nullptr;
  if (!page) return;
  double w = 0, h = 0;
  poppler()->page_get_size(page, &w, &h);
  const int boxW = box.right - box.left - 2 * kMargin, boxH = box.bottom - box.top - 2 * kMargin;
  if (w <= 0 || h <= 0 || boxW <= 0 || boxH <= 0) {
    g_object_unref(page);
    return;
  }
  // The tighter direction decides, so the whole page fits: 600 x 800 points in a 624 x 600 box
  // give 1.04 and 0.75, and the page is drawn 450 x 600 pixels at 0.75.
  const double scale = std::min(boxW / w, boxH / h);
  // A very narrow page could round down to 0 pixels, so at least one is kept each way.
  const int pw = std::max(1, int(w * scale)), ph = std::max(1, int(h * scale));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph);
  cairo_t* cr = cairo_create(surface);
  // A PDF page brings its marks but no paper, and a new surface is black, so white goes down
  // first.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  poppler()->page_render_for_printing(page, cr);
  cairo_destroy(cr);
  // Cairo may still hold drawing back; the flush completes it before the pixels are read directly
  // below.
  cairo_surface_flush(surface);
  g_object_unref(page);
  // Cairo's rows are the 32-bit top-down DIB's when the stride is 4 x width.
  if (cairo_image_surface_get_stride(surface) == pw * 4) {
    BITMAPINFO info;
    info.bmiHeader.biWidth = pw;
    // A negative height says the rows run from the top down, as Cairo's do; a positive one would
    // turn the page upside down.
    info.bmiHeader.biHeight = -ph;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const int x = box.left + (box.right - box.left - pw) / 2, y = box.top + (box.bottom - box.top - ph) / 2;
    StretchDIBits(dc, x, y, pw, ph, 0, 0, pw, ph, cairo_image_surface_get_data(surface), &info,
                  DIB_RGB_COLORS, SRCCOPY);
  }
  cairo_surface_destroy(surface);
}

// Null until PrintPreview has stored the pointer, so messages sent while the window is being
// created find no Preview and both window procedures must check.
Preview* previewOf(HWND hwnd) { return reinterpret_cast<Preview*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT areaProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Preview* p = previewOf(GetParent(hwnd));
  if (message == WM_PAINT && p) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    paintPage(*p, dc, client);
    EndPaint(hwnd, &ps);
    return 0;
  }
  // Here the caller supplies the device context in wParam, so the page is drawn into that one
  // without BeginPaint.
  if (message == WM_PRINTCLIENT && p) {
    RECT client;
    GetClientRect(hwnd, &client);
    paintPage(*p, reinterpret_cast<HDC>(wParam), client);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void layout(Preview& p) {
  RECT client;
  GetClientRect(p.window, &client);
  const int w = client.right - client.left;
  // A window lower than the button bar gets an area of height 0 instead of a negative one: 20 - 32
  // becomes 0.
  MoveWindow(p.area, 0, kBarHeight, w, std::max<int>(0, client.bottom - kBarHeight), TRUE);
}

LRESULT previewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Preview* p = previewOf(hwnd);
  switch (message) {
    case WM_SIZE:
      // A size message may come before the area is created, which is why PrintPreview lays out
      // once itself.
      if (p && p->area) layout(*p);
      return 0;
    case WM_COMMAND:
      if (!p) break;
      switch (LOWORD(wParam)) {
        case IDM_PRINT:
          p->print = true;
          DestroyWindow(hwnd);
          return 0;
        case IDCANCEL:
          DestroyWindow(hwnd);
          return 0;
        case kPreviewPrevious:
          showPage(*p, p->page - 1);
          return 0;
        case kPreviewNext:
          showPage(*p, p->page + 1);
          return 0;
      }
      break;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) {
        DestroyWindow(hwnd);
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool registerClasses() {
  static const bool done = [] {
    InitCommonControls();
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &previewProc;
    wc.lpszClassName = kClass;
    // Window classes take a system colour as its index plus one, so that colour 0 is not mistaken
    // for no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(intptr_t(COLOR_BTNFACE + 1));
    WNDCLASSEXW area;
    area.lpfnWndProc = &areaProc;
    area.lpszClassName = "LumoraPrintPreviewPage";
    return RegisterClassExW(&wc) != 0 && RegisterClassExW(&area) != 0;
  }();
  return done;
}

// The file goes first because g_rmdir removes only an empty folder. If printing left no file, the
// first call fails and the folder still goes.
void removeFolder(const std::string& folder, const std::string& pdf) {
  g_remove(pdf.c_str());
  g_rmdir(folder.c_str());
}

}  // namespace

HRESULT WebBrowser::PrintPreview() {
  // Checked before anything is printed, so a failure here leaves no folder behind.
  if (!poppler() || !registerClasses()) return E_FAIL;
  gchar* made = g_dir_make_tmp("lumora-preview-XXXXXX", nullptr);
  if (!made) return E_FAIL;
  const std::string folder = made;
  g_free(made);
  const std::string pdf = folder + "/preview.pdf";
  HRESULT hr = PrintToFile(pdf);
  if (FAILED(hr)) {
    removeFolder(folder, pdf);
    return hr;
  }
  // Poppler opens a URI, not a path. Should the conversion fail, the document stays null and
  // E_FAIL follows once the folder is removed.
  gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
  Preview p;
  p.document = uri ? poppler()->document_new_from_file(uri, nullptr, nullptr) : nullptr;
  g_free(uri);
  // Poppler has read what it needs once the document is open.
  removeFolder(folder, pdf);
  if (!p.document) return E_FAIL;
  p.pages = poppler()->document_get_n_pages(p.document);

  HWND owner = window();
  while (owner && (GetWindowLongPtrW(owner, GWL_STYLE) & WS_CHILD)) owner = GetParent(owner);
  p.window = CreateWindowExW(0, kClass, "Print Preview", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             640, 720, owner, nullptr, nullptr, nullptr);
  if (!p.window) {
    g_object_unref(p.document);
    return E_FAIL;
  }
  // Must come before the layout and the first paint, as both window procedures reach the Preview
  // through this pointer.
  SetWindowLongPtrW(p.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&p));
  auto button = [&](const char* text, int id, int x, int width) {
    return CreateWindowExW(0, "Button", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, x, 4, width, 24,
                           p.window, reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
  };
  button("&Print...", IDM_PRINT, 4, 72);
  button("&Close", IDCANCEL, 80, 72);
  p.previous = button("< Pre&vious", kPreviewPrevious, 164, 88);
  p.next = button("&Next >", kPreviewNext, 256, 88);
  p.label = CreateWindowExW(0, "Static", "", WS_CHILD | WS_VISIBLE | SS_LEFT, 356, 8, 160, 20, p.window,
                            reinterpret_cast<HMENU>(intptr_t(kPreviewPageLabel)), nullptr, nullptr);
  p.area = CreateWindowExW(0, "LumoraPrintPreviewPage", "", WS_CHILD | WS_VISIBLE, 0, kBarHeight, 10, 10, p.window,
                           reinterpret_cast<HMENU>(intptr_t(kPreviewPage)), nullptr, nullptr);
  layout(p);
  showPage(p, 0);

  // Modal to the view's window, as the print dialog is.
  const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  // An owner that was disabled already, say by another modal window, is neither touched here nor
  // enabled at the end.
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  ShowWindow(p.window, SW_SHOW);
  MSG msg;
  // Print, Close, Escape and the title bar's close all destroy the window, and that alone ends the
  // loop.
  while (IsWindow(p.window)) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The program is ending: the loop above it gets its quit back.
      PostQuitMessage(int(msg.wParam));
      DestroyWindow(p.window);
      break;
    }
    DispatchMessageW(&msg);
  }
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  g_object_unref(p.document);
  return p.print ? Print() : S_OK;
}

}  // namespace html
