// The skin the user chose in the settings ("/*/skins/@enabled" and
// "/*/skins/@selected" of the user's properties), loaded once at a
// program's start.
#pragma once

#include "skin/kivel.h"

#include <string>

namespace Kivels {

// The box shown when the chosen skin does not load.
std::string skinFailureMessage(const std::string& name);

// Loads the chosen skin into `skin` and says whether one is loaded. Skins
// switched off (unless `evenWhenDisabled`) or settings that cannot be read
// load none and show nothing; a skin that does not load shows
// `skinFailureMessage` once, captioned "Brevimark Lumora". A description
// that reads but is damaged (a control without a name, a resource without
// its colour) loads none and shows nothing either.
bool loadSelectedSkin(CKivel& skin, bool evenWhenDisabled = false);

}  // namespace Kivels
