// libcurl and libsoup, loaded when a process first makes an HTTP request or
// opens the cookie jar instead of when it starts: with the libraries they
// load in turn (TLS, Kerberos, LDAP, ...) they are about half of what every
// program of the system would otherwise map and relocate at its start,
// while few programs use them (the launcher starts once per thumbnail).
// libxslt and libexslt (with the cryptographic library the latter needs)
// likewise, at the first stylesheet.
#pragma once

#include <curl/curl.h>
#include <libexslt/exslt.h>
#include <libsoup/soup.h>
#include <libxslt/extensions.h>
#include <libxslt/extra.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

namespace MSXML2::lazy {

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

struct Soup {
  decltype(&::soup_cookie_parse) cookie_parse;
  decltype(&::soup_cookie_new) cookie_new;
  decltype(&::soup_cookie_free) cookie_free;
  decltype(&::soup_cookie_get_name) cookie_get_name;
  decltype(&::soup_cookie_get_value) cookie_get_value;
  decltype(&::soup_cookie_get_domain) cookie_get_domain;
  decltype(&::soup_cookie_get_path) cookie_get_path;
  decltype(&::soup_cookie_get_expires) cookie_get_expires;
  decltype(&::soup_cookie_get_secure) cookie_get_secure;
  decltype(&::soup_cookie_get_http_only) cookie_get_http_only;
  decltype(&::soup_cookie_get_same_site_policy) cookie_get_same_site_policy;
  decltype(&::soup_cookie_set_secure) cookie_set_secure;
  decltype(&::soup_cookie_set_http_only) cookie_set_http_only;
  decltype(&::soup_cookie_domain_matches) cookie_domain_matches;
  decltype(&::soup_cookie_applies_to_uri) cookie_applies_to_uri;
  decltype(&::soup_tld_domain_is_public_suffix) tld_domain_is_public_suffix;
};

#define LUMORA_XSLT_FUNCTIONS(X)                                                         \
  X(xsltInit) X(xsltSetGenericErrorFunc) X(xsltRegisterExtModuleFunction)                \
  X(xsltNewSecurityPrefs) X(xsltSetSecurityPrefs) X(xsltSecurityForbid)                  \
  X(xsltSetCtxtSecurityPrefs) X(xsltXPathGetTransformContext) X(xsltTransformError)      \
  X(xsltFunctionNodeSet) X(xsltCreateRVT) X(xsltRegisterLocalRVT)                       \
  X(xsltParseStylesheetDoc) X(xsltFreeStylesheet) X(xsltNextImport)                     \
  X(xsltNewTransformContext) X(xsltApplyStylesheetUser) X(xsltFreeTransformContext)     \
  X(xsltSaveResultTo)

// Named as the library names them.
struct Xslt {
#define LUMORA_XSLT_POINTER(name) decltype(&::name) name = nullptr;
  LUMORA_XSLT_FUNCTIONS(LUMORA_XSLT_POINTER)
#undef LUMORA_XSLT_POINTER
  decltype(&::exsltRegisterAll) exsltRegisterAll = nullptr;
  int* xsltMaxDepth = nullptr;
  int* xsltMaxVars = nullptr;
};

// Loaded once per process; the libraries stay loaded. Null when a library
// or one of its functions cannot be found (`why` says which).
const Curl* curl(const char** why = nullptr);
const Soup* soup(const char** why = nullptr);
const Xslt* xslt(const char** why = nullptr);

}  // namespace MSXML2::lazy
