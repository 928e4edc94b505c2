// The font families a font box offers: the scalable (outline) families
// of the desktop's fonts, as text can be drawn in them at any size.
#pragma once

#include <string>
#include <vector>

// Their names, sorted, each once. Any thread.
std::vector<std::string> GetScalableFontFamilies();
