// The first-page viewer on PDF files, pictures and what it cannot show.
#include "platform/docview/firstpage.h"

#include <SDL/SDL.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The process id keeps test runs going on at the same time apart; an empty TMPDIR counts as unset.
std::string tempPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/docview-" + std::to_string(getpid()) + "-" +
         name;
}

// Rows are found by the stride, which may exceed four bytes times the width. The top byte is
// masked off because it carries no colour in an RGB24 surface.
uint32_t pixel(cairo_surface_t* surface, int x, int y) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  return reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface))[x] &
         0xFFFFFF;
}

}  // namespace

TEST(FirstPageViewer, APdfFirstPageAtScreenResolutionOnWhite) {
  const std::string path = tempPath("a.pdf");
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(pdf);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, 0, 0, 72, 72);  // one inch in the top-left corner
  cairo_fill(cr);
  cairo_show_page(cr);
  // The second page gets another size, so that a viewer measuring the wrong page fails the size
  // checks below.
  cairo_pdf_surface_set_size(pdf, 300, 300);
  cairo_show_page(cr);
  cairo_destroy(cr);
  // Cairo finishes writing the PDF here, so this must come before the viewer opens the file.
  cairo_surface_destroy(pdf);

  docview::FirstPageViewer viewer;
  viewer.viewFile(path);
  int width = 0, height = 0;
  viewer.pageSize(width, height);
  // 612 by 792 points at 96 pixels to 72 points give 816 by 1056.
  EXPECT_EQ(width, 816);
  EXPECT_EQ(height, 1056);
  cairo_surface_t* page = viewer.drawPage(width, height);
  EXPECT_EQ(pixel(page, 10, 10), 0x0000FFu);
  // The 72-point square ends at pixel 96: 95 is still blue, 100 is paper.
  EXPECT_EQ(pixel(page, 95, 10), 0x0000FFu);
  EXPECT_EQ(pixel(page, 100, 10), 0xFFFFFFu);
  cairo_surface_destroy(page);
  // Drawn smaller when asked: the whole page still fits.
  page = viewer.drawPage(width / 2, height / 2);
  // At half size the square ends at pixel 48, between the two points tested.
  EXPECT_EQ(pixel(page, 40, 40), 0x0000FFu);
  EXPECT_EQ(pixel(page, 60, 40), 0xFFFFFFu);
  cairo_surface_destroy(page);
  unlink(path.c_str());
}

TEST(FirstPageViewer, PicturesAndWhatItCannotShow) {
  const std::string bmp = tempPath("p.bmp");
  SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 30, 20, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  // Green is the middle byte, so a swap of red and blue would not show here.
  SDL_FillRect(surface, nullptr, 0x00FF00);
  SDL_SaveBMP(surface, bmp.c_str());
  SDL_FreeSurface(surface);
  docview::FirstPageViewer viewer;
  viewer.viewFile(bmp);
  int width = 0, height = 0;
  viewer.pageSize(width, height);
  EXPECT_EQ(width, 30);
  EXPECT_EQ(height, 20);
  cairo_surface_t* page = viewer.drawPage(width, height);
  EXPECT_EQ(pixel(page, 5, 5), 0x00FF00u);
  cairo_surface_destroy(page);
  unlink(bmp.c_str());

  const std::string junk = tempPath("junk.pdf");
  std::ofstream(junk) << "%PDF-1.4 but nothing else";
  // A PDF signature without a body, a file that does not exist and a directory must each throw;
  // the viewer that has just shown a picture is reused for them.
  for (const std::string& path : {junk, tempPath("missing"), std::string("/")}) {
    try {
      viewer.viewFile(path);
      ADD_FAILURE() << path;
    } catch (const docview::ViewerError& e) {
      EXPECT_STREQ(e.what(), "SCCVW_VIEWFILE") << path;
      EXPECT_LT(e.code(), 0);
    }
  }
  unlink(junk.c_str());
}
