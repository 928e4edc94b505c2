// The offscreen page: stands in for a WebBrowser control hosted in a
// window of its own that no one sees, loaded with one document, drawn into
// a bitmap and asked for its body's HTML (what the thumbnail maker does
// with it). The full browser control is another part of this layer.
//
// Backed by a WebKitGTK view in a GTK offscreen window. What a document
// may reach is chosen per load: a local document (a file, a received mail)
// runs no script, requests nothing but "file:" and "data:" and navigates
// nowhere, so that drawing it tells no sender anything; only a web page the
// user chose to keep runs its scripts and loads from the network. Plug-ins
// never run; a script's alert, confirm or prompt is
// dismissed at once (confirm answers false, prompt nothing) and its text
// handed to the page's dialog handler. Needs a display (GTK on X11) and
// runs on the thread that initialised GTK, which it initialises when no
// one has; `load` pumps that thread's default main context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace html {

class OffscreenPage {
 public:
  // A view of `width` by `height` pixels. Throws std::runtime_error when
  // GTK cannot start (no display).
  OffscreenPage(int width, int height);
  ~OffscreenPage();
  OffscreenPage(const OffscreenPage&) = delete;
  OffscreenPage& operator=(const OffscreenPage&) = delete;

  // Called with the text of every script dialog the page raises.
  void setDialogHandler(std::function<void(const std::string& text)> handler);

  // Loads an address (a "file://" URI or any scheme WebKit knows) and
  // returns when the top-level document has finished loading, has failed
  // (nothing is shown then), or `limit` has passed (the load is stopped
  // and the page keeps what it got). Frames do not count. A later call
  // loads anew. With kLocal (local documents and anything received) no
  // script runs, every request but "file:" and "data:" is refused and the
  // page never navigates away; kWeb is for a web page the user keeps.
  // Throws std::runtime_error when the refusal of requests cannot be set.
  enum class Load { kFinished, kFailed, kLimitReached };
  enum class Reach { kLocal, kWeb };
  Load load(const std::string& uri, std::chrono::milliseconds limit, Reach reach = Reach::kLocal);

  // The view as drawn now, over white: a new ARGB32 image surface of the
  // view's size, which the caller destroys. Null when it cannot be drawn.
  cairo_surface_t* snapshot();

  // The outer HTML of the document's body element, empty without one.
  // With `inert`, script elements and event-handler attributes are left
  // out, so the text can be stored and shown again without running code.
  std::string bodyOuterHtml(bool inert);

  // Whether GTK can start here (a display is reachable).
  static bool available();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A "file://" URI of an absolute path.
std::string fileUri(const std::string& path);

}  // namespace html
