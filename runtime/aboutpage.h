// The About page of the viewer ("aboutLumora.htm" among the viewer
// module's resources), shown in the scriptable tools' quiet pop-up
// centred on the screen at the size of the page's body. The viewer, the
// tray, the scratch pad and the activity console share it.
#pragma once

#include "platform/com/com.h"

#include <string>

// Loads the page of the viewer program `viewerFile` (its full path),
// dispatching the thread's messages until the page is complete, and shows
// it. Nothing shows when the pop-up cannot be made, the page does not
// complete or the thread's loop ends meanwhile (its WM_QUIT is posted
// again); each failure is logged and handed back, never thrown. `shown`,
// when given, receives the pop-up (it lives until hidden either way).
HRESULT showAboutPage(const std::string& viewerFile, IDispatch** shown = nullptr);

// The page's address in `viewerFile`.
std::string aboutPageAddress(const std::string& viewerFile);
