// What the registry says of a class a page makes. Also built into the
// web-process extension, which links none of the browser layer's library.
#pragma once

#include "platform/com/com.h"

namespace html {

// Whether the class is registered to be made in the program hosting a
// page's view.
bool isHostProcessClass(REFCLSID clsid);

// Whether the class is registered as a control (the key Control): its
// <object> elements get a picture site (platform/html/picturesite.h).
bool isControlClass(REFCLSID clsid);

}  // namespace html
