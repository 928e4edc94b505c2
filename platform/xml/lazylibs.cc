/*
 * Gives access to C libraries through tables of pointers bound at run time. Each accessor keeps
 * its loader and table in function-local statics, so the first call binds everything, concurrent
 * first callers wait for it, and later calls bind nothing again. The loader has to be declared
 * before the table, whose initialiser binds through it, and is asked for its state only
 * afterwards.
 */
#include "platform/xml/lazylibs.h"

#include "platform/win/lazylibrary.h"

#include <string>

namespace MSXML2::lazy {
namespace {

// The first library's failure, else the second's.
const std::string& firstFailure(const LazyLibrary& a, const LazyLibrary& b) {
  // With the first library loaded this is the second's text, which xslt takes as success when
  // empty.
  return a.loaded() ? b.failure() : a.failure();
}

template <class Api>
const Api* answer(const Api& api, const LazyLibrary& loader, const char** why) {
  if (loader.loaded()) return &api;
  // Points into the accessor's static loader, so the caller frees nothing.
  if (why) *why = loader.failure().c_str();
  return nullptr;
}

}  // namespace

const Curl* curl(const char** why) {
  static LazyLibrary loader(LUMORA_CURL_SONAME);
  static const Curl api = [] {
    Curl c{};
    loader.bind(c.global_init, "curl_global_init");
    loader.bind(c.easy_init, "curl_easy_init");
    loader.bind(c.easy_setopt, "curl_easy_setopt");
    loader.bind(c.easy_perform, "curl_easy_perform");
    loader.bind(c.easy_cleanup, "curl_easy_cleanup");
    loader.bind(c.slist_append, "curl_slist_append");
    loader.bind(c.slist_free_all, "curl_slist_free_all");
    return c;
  }();
  return answer(api, loader, why);
}

const Soup* soup(const char** why) {
  static LazyLibrary loader(LUMORA_SOUP_SONAME);
  static const Soup api = [] {
    Soup s{};
    loader.bind(s.cookie_parse, "soup_cookie_parse");
    loader.bind(s.cookie_new, "soup_cookie_new");
    loader.bind(s.cookie_free, "soup_cookie_free");
    loader.bind(s.cookie_get_name, "soup_cookie_get_name");
    loader.bind(s.cookie_get_value, "soup_cookie_get_value");
    loader.bind(s.cookie_get_domain, "soup_cookie_get_domain");
    loader.bind(s.cookie_get_path, "soup_cookie_get_path");
    loader.bind(s.cookie_get_expires, "soup_cookie_get_expires");
    loader.bind(s.cookie_get_secure, "soup_cookie_get_secure");
    loader.bind(s.cookie_get_http_only, "soup_cookie_get_http_only");
    loader.bind(s.cookie_get_same_site_policy, "soup_cookie_get_same_site_policy");
    loader.bind(s.cookie_set_secure, "soup_cookie_set_secure");
    loader.bind(s.cookie_set_http_only, "soup_cookie_set_http_only");
    loader.bind(s.cookie_domain_matches, "soup_cookie_domain_matches");
    loader.bind(s.cookie_applies_to_uri, "soup_cookie_applies_to_uri");
    loader.bind(s.tld_domain_is_public_suffix, "soup_tld_domain_is_public_suffix");
    return s;
  }();
  return answer(api, loader, why);
}

const Xslt* xslt(const char** why) {
  static LazyLibrary loader(LUMORA_XSLT_SONAME);
  static LazyLibrary extensions(LUMORA_EXSLT_SONAME);
  static const Xslt api = [] {
    Xslt x{};
// One bind per name in the header's list, which also declares the fields, so a function added
// there is declared and bound together.
#define LUMORA_XSLT_BIND(name) loader.bind(x.name, #name);
    LUMORA_XSLT_FUNCTIONS(LUMORA_XSLT_BIND)
#undef LUMORA_XSLT_BIND
    loader.bind(x.xsltMaxDepth, "xsltMaxDepth");
    // A variable of the library, not a function: writing through the pointer changes the library's
    // own limit.
    loader.bind(x.xsltMaxVars, "xsltMaxVars");
    extensions.bind(x.exsltRegisterAll, "exsltRegisterAll");
    return x;
  }();
  // Has to follow the table's initialiser, so that failed binds count. Either library failing
  // withholds the whole table.
  static const std::string failure = firstFailure(loader, extensions);
  if (failure.empty()) return &api;
  if (why) *why = failure.c_str();
  return nullptr;
}

}  // namespace MSXML2::lazy
