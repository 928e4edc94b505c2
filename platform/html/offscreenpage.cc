#include "platform/html/offscreenpage.h"

#include <sys/stat.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/win/folders.h"

#include <stdexcept>

namespace html {

namespace {

// How long drawing or a script may take once the page is loaded.
constexpr std::chrono::milliseconds kStepLimit{30000};

bool startGtk() {
  static const bool started = gtk_init_check(nullptr, nullptr);
  return started;
}

// Runs the default context until `done` or the limit passes.
bool pumpUntil(const bool& done, std::chrono::milliseconds limit) {
  bool expired = false;
  const guint timer = g_timeout_add(
      guint(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done;
}

constexpr char kBodyScript[] = "document.body ? document.body.outerHTML : ''";
// A copy of the body without anything that would run or reach elsewhere:
// no script, frame, object, form target, base, meta or link element, no
// event handler, no inline frame document and no "javascript:" (or other
// script) address in any attribute.
constexpr char kInertBodyScript[] =
    "(function () {"
    "  var body = document.body;"
    "  if (!body) return '';"
    "  var copy = body.cloneNode(true);"
    "  copy.querySelectorAll('script, iframe, frame, frameset, object, embed, applet, base, meta,"
    " link, template, portal').forEach(function (s) { s.remove(); });"
    "  [copy].concat(Array.from(copy.querySelectorAll('*'))).forEach(function (e) {"
    "    Array.from(e.attributes).forEach(function (a) {"
    "      var value = a.value.replace(/[\\u0000-\\u0020]/g, '').toLowerCase();"
    "      if (/^on/i.test(a.name) || /^srcdoc$/i.test(a.name) ||"
    "          /^(javascript|vbscript|livescript):/.test(value) ||"
    "          (/^data:/.test(value) && !/^data:image\\/(png|gif|jpeg|webp|bmp);/.test(value)))"
    "        e.removeAttribute(a.name);"
    "    });"
    "  });"
    "  return copy.outerHTML;"
    "})()";

// Every request refused but the local document itself and inline data: a
// received page or mail must not draw, or hold the page on, another local
// file ("file:///dev/zero", a private picture). Frames are documents too, but
// the navigation policy keeps every frame but the loaded one out.
constexpr char kLocalOnlyRules[] =
    R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^file:","resource-type":["document"]},)"
    R"("action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^data:"},"action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^about:blank"},"action":{"type":"ignore-previous-rules"}}])";

// The compiled rules, made once per process; null when they cannot be.
WebKitUserContentFilter* localOnlyFilter() {
  static WebKitUserContentFilter* filter = [] {
    const std::string folder = folders::runtime();
    if (folder.empty()) return static_cast<WebKitUserContentFilter*>(nullptr);
    WebKitUserContentFilterStore* store =
        webkit_user_content_filter_store_new((folder + "/contentfilters").c_str());
    struct Result {
      bool done = false;
      WebKitUserContentFilter* filter = nullptr;
    } result;
    GBytes* rules = g_bytes_new_static(kLocalOnlyRules, sizeof kLocalOnlyRules - 1);
    webkit_user_content_filter_store_save(
        store, "lumora-local-only", rules, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* r = static_cast<Result*>(data);
          r->filter = webkit_user_content_filter_store_save_finish(
              WEBKIT_USER_CONTENT_FILTER_STORE(source), async, nullptr);
          r->done = true;
        },
        &result);
    g_bytes_unref(rules);
    // Without a limit: `result` lives on this stack until the answer.
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(store);
    return result.filter;
  }();
  return filter;
}

}  // namespace

struct OffscreenPage::State {
  int width = 0;
  int height = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(const std::string&)> dialogHandler;
  // The load under way.
  bool loadEnded = false;
  bool loadFinished = false;
  Reach reach = Reach::kLocal;
  std::string uri;
  // The navigation that `load` itself starts has not been decided yet.
  bool loadStarting = false;

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->reach == Reach::kWeb) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // A local document stays where it was put: no refresh, link or script
      // takes the page elsewhere.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const gchar* target = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (self->loadStarting || (target && self->uri == target)) {
        self->loadStarting = false;
        return FALSE;
      }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (event == WEBKIT_LOAD_FINISHED) {
      // A failed load ends with a FINISHED event too, after load-failed.
      if (!self->loadEnded) self->loadFinished = true;
      self->loadEnded = true;
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->loadFinished = false;
    self->loadEnded = true;
    return TRUE;  // no error page
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* text = webkit_script_dialog_get_message(dialog);
    if (self->dialogHandler) self->dialogHandler(text ? text : "");
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;  // handled: nothing is shown
  }
};

OffscreenPage::OffscreenPage(int width, int height) : state_(std::make_unique<State>()) {
  if (!startGtk()) throw std::runtime_error("GTK cannot start: no display");
  state_->width = width;
  state_->height = height;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_auto_load_images(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  state_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  g_object_unref(settings);
  // The offscreen window holds the only reference to the view.
  state_->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(state_->window), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(state_->view), width, height);
  gtk_container_add(GTK_CONTAINER(state_->window), GTK_WIDGET(state_->view));
  g_signal_connect(state_->view, "load-changed", G_CALLBACK(State::onLoadChanged), state_.get());
  g_signal_connect(state_->view, "load-failed", G_CALLBACK(State::onLoadFailed), state_.get());
  g_signal_connect(state_->view, "script-dialog", G_CALLBACK(State::onScriptDialog),
                   state_.get());
  g_signal_connect(state_->view, "decide-policy", G_CALLBACK(State::onDecidePolicy), state_.get());
  gtk_widget_show_all(state_->window);
}

OffscreenPage::~OffscreenPage() {
  g_signal_handlers_disconnect_by_data(state_->view, state_.get());
  webkit_web_view_stop_loading(state_->view);
  gtk_widget_destroy(state_->window);
}

void OffscreenPage::setDialogHandler(std::function<void(const std::string&)> handler) {
  state_->dialogHandler = std::move(handler);
}

OffscreenPage::Load OffscreenPage::load(const std::string& uri, std::chrono::milliseconds limit,
                                        Reach reach) {
  if (reach == Reach::kLocal && uri.compare(0, 5, "file:") == 0) {
    // Only a regular file: a device or a pipe never ends its load.
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    struct stat info {};
    const bool regular = path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
    g_free(path);
    if (!regular) return Load::kFailed;
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(state_->view);
  if (reach == Reach::kLocal) {
    WebKitUserContentFilter* filter = localOnlyFilter();
    if (!filter) throw std::runtime_error("The refusal of network requests cannot be set");
    webkit_user_content_manager_add_filter(content, filter);
  } else {
    webkit_user_content_manager_remove_all_filters(content);
  }
  // The page's own scripts; what this class asks of the page still runs.
  webkit_settings_set_enable_javascript_markup(webkit_web_view_get_settings(state_->view),
                                               reach == Reach::kWeb);
  state_->reach = reach;
  state_->uri = uri;
  state_->loadStarting = true;
  state_->loadEnded = false;
  state_->loadFinished = false;
  webkit_web_view_load_uri(state_->view, uri.c_str());
  if (!pumpUntil(state_->loadEnded, limit)) {
    webkit_web_view_stop_loading(state_->view);
    return Load::kLimitReached;
  }
  return state_->loadFinished ? Load::kFinished : Load::kFailed;
}

cairo_surface_t* OffscreenPage::snapshot() {
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    ~Result() {
      if (surface) cairo_surface_destroy(surface);
    }
  };
  // Shared with the callback, which may come after this call gave up.
  auto result = std::make_shared<Result>();
  webkit_web_view_get_snapshot(
      state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        (*r)->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
        (*r)->done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!pumpUntil(result->done, kStepLimit) || !result->surface) return nullptr;
  cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, state_->width,
                                                     state_->height);
  cairo_t* cr = cairo_create(page);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, result->surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(page);
  return page;
}

std::string OffscreenPage::bodyOuterHtml(bool inert) {
  struct Result {
    bool done = false;
    std::string text;
  };
  auto result = std::make_shared<Result>();
  webkit_web_view_evaluate_javascript(
      state_->view, inert ? kInertBodyScript : kBodyScript, -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> holder(
            static_cast<std::shared_ptr<Result>*>(data));
        Result* r = holder->get();
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
        if (value) {
          if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            r->text = text ? text : "";
            g_free(text);
          }
          g_object_unref(value);
        }
        r->done = true;
      },
      new std::shared_ptr<Result>(result));
  pumpUntil(result->done, kStepLimit);
  return result->text;
}

bool OffscreenPage::available() { return startGtk(); }

std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

}  // namespace html
