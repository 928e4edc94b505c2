/*
 * Takes the family names from Pango and keeps those that fontconfig also lists for an outline
 * font, so a name has to be spelled alike in both to appear.
 */
#include "platform/ui/fontfamilies.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <set>

std::vector<std::string> GetScalableFontFamilies() {
  // Pango names the families; fontconfig says which of them are outlines
  // (bitmap families draw at their few sizes only).
  std::set<std::string> outline;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects)) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* family = nullptr;
      // A font may carry several family names, for instance one per language; each is entered, as
      // Pango may use whichever it likes.
      for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
        outline.insert(reinterpret_cast<const char*>(family));
    }
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);

  std::vector<std::string> names;
  PangoFontFamily** families = nullptr;
  int count = 0;
  pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &count);
  for (int i = 0; i < count; ++i) {
    const char* name = pango_font_family_get_name(families[i]);
    if (name && outline.count(name)) names.emplace_back(name);
  }
  // Frees the array alone; the families in it belong to the font map.
  g_free(families);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
