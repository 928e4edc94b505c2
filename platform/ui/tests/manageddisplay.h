// The test's own X server managed by openbox: for tests of what a window
// manager does to our windows (placement, state, caption buttons).
#pragma once

#include "platform/ui/tests/xinput.h"

#include <X11/Xatom.h>

namespace uitest {

// Whether a window manager announces itself on the display's root.
inline bool windowManagerRuns(Display* x) {
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", 0);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, 0, XA_WINDOW, &type, &format,
                                        &count, &after, &data) == 0 &&
                     type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  return found;
}

// Set up before a session's programs start, so that their windows are
// managed from the first.
class ManagedDisplayEnvironment : public PrivateDisplayEnvironment {
 public:
  void SetUp() override {
    PrivateDisplayEnvironment::SetUp();
    GError* error = nullptr;
    wm_ = g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                           &error, "openbox", "--sm-disable", nullptr);
    ASSERT_NE(wm_, nullptr) << "openbox did not start: " << (error ? error->message : "");
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(waitFor([&] { return windowManagerRuns(x); }, 30)) << "openbox never managed the display";
    XCloseDisplay(x);
  }
  void TearDown() override {
    if (wm_) {
      g_subprocess_send_signal(wm_, SIGTERM);
      g_subprocess_wait(wm_, nullptr, nullptr);
      g_clear_object(&wm_);
    }
    PrivateDisplayEnvironment::TearDown();
  }

 private:
  GSubprocess* wm_ = nullptr;
};

}  // namespace uitest
