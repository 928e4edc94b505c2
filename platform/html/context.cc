/*
 * Builds the process's one WebKit context on first use, answers its "res" requests from module
 * resources, and offers cookie reading and adding as plain blocking calls. Both cookie functions
 * reach the cookie manager through webContext(), so they work on the same jar as the views. WebKit
 * answers them asynchronously, so each runs the default main context until its callback has come;
 * other handlers of that thread can run before the call returns.
 */
#include "platform/html/internal.h"
#include "platform/html/resscheme.h"
#include "platform/html/site.h"
#include "platform/xml/cookiejar.h"

#include "platform/win/folders.h"

#include <webkit2/webkit2.h>

#include <unistd.h>

#include <memory>
#include <string>

namespace html_detail {

namespace {

void serveRes(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<html::ResResource> resource = html::loadResResource(uri ? uri : "");
  // The request must be finished on this path too, here with an error, so that the load ends as
  // failed instead of staying open.
  if (!resource) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No resource at %s",
                                uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gint64 size = gint64(resource->bytes.size());
  // g_bytes_new copies the data, because WebKit may read the stream after `resource` is gone. The
  // stream keeps its own reference to the bytes, so the local one can be dropped at once.
  GBytes* bytes = g_bytes_new(resource->bytes.data(), resource->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, resource->mimeType.c_str());
  g_object_unref(stream);
}

// The extension's folder: beside this library in the build tree, under
// "lumora/webext" of the library folder once installed.
std::string extensionFolder() {
  // The address of a function in this library finds the library's own file, wherever the running
  // program lies.
  std::string folder = folders::moduleFile(reinterpret_cast<const void*>(&webContext));
  folder = folder.substr(0, folder.rfind('/'));
  for (const char* below : {"/webext", "/lumora/webext"}) {
    const std::string candidate = folder + below;
    if (access((candidate + "/liblumorawebext.so").c_str(), R_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

WebKitWebContext* webContext() {
  // The static initialiser runs once, so folder, scheme and cookie storage are set before any
  // caller gets the context. It is never released and lasts as long as the process.
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    const std::string extensions = extensionFolder();
    if (!extensions.empty())
      webkit_web_context_set_web_extensions_directory(c, extensions.c_str());
    else
      g_warning("The web-process extension is missing: pages get no objects");
    webkit_web_context_register_uri_scheme(c, "res", serveRes, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    // Pages elsewhere cannot load or show what the modules hold.
    webkit_security_manager_register_uri_scheme_as_local(security, "res");
    webkit_security_manager_register_uri_scheme_as_secure(security, "res");
    const std::string jar = CCookieJar::defaultPath();
    // Without a path no persistent storage is set, and cookies last only as long as the context.
    if (!jar.empty())
      webkit_cookie_manager_set_persistent_storage(
          webkit_web_context_get_cookie_manager(c), jar.c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return c;
  }();
  return context;
}

}  // namespace html_detail

namespace html {

namespace {

WebKitCookieManager* cookieManager() {
  return webkit_web_context_get_cookie_manager(html_detail::webContext());
}

}  // namespace

// Gives name and value pairs in the form "a=1; b=2". A failed query yields a null list and so an
// empty string, the same as having no cookies.
std::string ViewCookies(const std::string& url) {
  struct Answer {
    bool done = false;
    GList* cookies = nullptr;
  };
  auto answer = std::make_shared<Answer>();
  webkit_cookie_manager_get_cookies(
      cookieManager(), url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback takes over the heap-allocated shared_ptr passed as its data and frees it on
        // return; the waiting function keeps a reference of its own.
        std::unique_ptr<std::shared_ptr<Answer>> holder(static_cast<std::shared_ptr<Answer>*>(data));
        (*holder)->cookies =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        (*holder)->done = true;
      },
      new std::shared_ptr<Answer>(answer));
  while (!answer->done) g_main_context_iteration(nullptr, TRUE);
  std::string text;
  for (GList* item = answer->cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    // Script never sees what the server keeps from it.
    if (soup_cookie_get_http_only(cookie)) continue;
    if (!text.empty()) text += "; ";
    text += std::string(soup_cookie_get_name(cookie)) + "=" + soup_cookie_get_value(cookie);
  }
  // The finish call handed over both the list and its cookies, so both are freed, once their text
  // has been copied.
  g_list_free_full(answer->cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return text;
}

// `text` is one cookie in Set-Cookie syntax; `url` supplies the domain and path it leaves out. An
// address or cookie that does not parse gives false before the jar is touched.
bool AddViewCookie(const std::string& url, const std::string& text) {
  GUri* origin = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!origin) return false;
  SoupCookie* cookie = soup_cookie_parse(text.c_str(), origin);
  g_uri_unref(origin);
  if (!cookie) return false;
  struct Answer {
    bool done = false;
    bool added = false;
  };
  auto answer = std::make_shared<Answer>();
  webkit_cookie_manager_add_cookie(
      cookieManager(), cookie, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> holder(static_cast<std::shared_ptr<Answer>*>(data));
        (*holder)->added =
            webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        (*holder)->done = true;
      },
      new std::shared_ptr<Answer>(answer));
  // Adding only borrows the cookie, so it is still this function's to free.
  soup_cookie_free(cookie);
  while (!answer->done) g_main_context_iteration(nullptr, TRUE);
  return answer->added;
}

}  // namespace html
