// The first-page viewer: stands in for the outside document viewer that
// draws a document's first page into a bitmap of the page's size (its
// view-file, display-information, page-information and draw-page steps).
//
// Backed by poppler-glib for PDF files, SDL_image for pictures and Pango
// for plain text (a Letter page of its first lines; not pages or mail,
// which the browser engine draws elsewhere); the kind is read from the
// file's content, never from its name. A page is measured and drawn at
// screen resolution (96 pixels per inch) on white.
// Each step that fails raises `ViewerError` with the step's name and a
// code, as the outside viewer's messages report their results.
#pragma once

#include <stdexcept>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace docview {

constexpr double kScreenPixelsPerInch = 96;

class ViewerError : public std::runtime_error {
 public:
  ViewerError(const std::string& step, long code) : std::runtime_error(step), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

class FirstPageViewer {
 public:
  FirstPageViewer();
  ~FirstPageViewer();
  FirstPageViewer(const FirstPageViewer&) = delete;
  FirstPageViewer& operator=(const FirstPageViewer&) = delete;

  // Opens the document ("SCCVW_VIEWFILE"): a file no backing library can
  // show fails here.
  void viewFile(const std::string& path);
  // The first page's size in pixels ("SCCVW_GETDRAWPAGEINFO").
  void pageSize(int& width, int& height);
  // The first page drawn over white into a new ARGB32 image surface of
  // `width` by `height` (smaller than the page when the caller must shrink
  // it), which the caller destroys ("SCCVW_DRAWPAGE").
  cairo_surface_t* drawPage(int width, int height);

 private:
  struct Document;
  Document* document_ = nullptr;
};

}  // namespace docview
