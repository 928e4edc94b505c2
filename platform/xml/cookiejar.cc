// The cookie jar.
#include "platform/xml/cookiejar.h"

#include "platform/win/folders.h"
#include "platform/xml/lazylibs.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr char kJarFile[] = "cookies.sqlite";
constexpr int kBusyMilliseconds = 10000;

// The browser engine's table, so that its own jar can read this file.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, "
    "host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, "
    "isHttpOnly INTEGER, sameSite INTEGER)";

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriUnref>;

struct CookieFree {
  void operator()(SoupCookie* cookie) const { MSXML2::lazy::soup()->cookie_free(cookie); }
};
using Cookie = std::unique_ptr<SoupCookie, CookieFree>;

Database open(const std::string& path) {
  if (path.empty()) return nullptr;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(raw, kBusyMilliseconds);
  // Openers racing to create the file can be refused at once (changing the
  // journal mode, a schema read that must become a write), without the
  // busy wait: such a refusal is tried again for as long as a wait would last.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMilliseconds);
  for (;;) {
    if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return db;
      sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const int code = sqlite3_errcode(raw) & 0xFF;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > end)
      return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

void bindText(sqlite3_stmt* s, int index, const char* text) {
  sqlite3_bind_text(s, index, text ? text : "", -1, SQLITE_TRANSIENT);
}

// An address a cookie can belong to: http or https with a host.
Uri parseUrl(const std::string& url) {
  Uri uri(g_uri_parse(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr));
  if (!uri) return nullptr;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!scheme || !host || !*host ||
      (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0))
    return nullptr;
  return uri;
}

}  // namespace

CCookieJar::CCookieJar(std::string path) : path_(path.empty() ? defaultPath() : std::move(path)) {}

std::string CCookieJar::defaultPath() {
  std::string data;
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, data)))
    return {};
  std::string folder = data + "/" + kProductFolder;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  return folder + "/" + kJarFile;
}

bool CCookieJar::setCookie(const std::string& url, const std::string& text) const {
  const MSXML2::lazy::Soup* soup = MSXML2::lazy::soup();
  if (!soup) return false;
  Uri uri = parseUrl(url);
  if (!uri) return false;
  Cookie cookie(soup->cookie_parse(text.c_str(), uri.get()));
  if (!cookie || (!*soup->cookie_get_name(cookie.get()) && !*soup->cookie_get_value(cookie.get())))
    return false;
  // soup_cookie_parse checks the attributes' form; whether the address may
  // set a cookie for that domain is checked here, as a jar does.
  const char* domain = soup->cookie_get_domain(cookie.get());
  if (!domain || !soup->cookie_domain_matches(cookie.get(), g_uri_get_host(uri.get()))) return false;
  if (*domain == '.' && soup->tld_domain_is_public_suffix(domain + 1)) return false;

  Database db = open(path_);
  if (!db) return false;
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  Statement remove = prepare(db.get(), "DELETE FROM moz_cookies WHERE name = ?1 AND host = ?2 "
                                       "AND path = ?3");
  bool ok = remove != nullptr;
  if (ok) {
    bindText(remove.get(), 1, soup->cookie_get_name(cookie.get()));
    bindText(remove.get(), 2, domain);
    bindText(remove.get(), 3, soup->cookie_get_path(cookie.get()));
    ok = sqlite3_step(remove.get()) == SQLITE_DONE;
  }
  const int64_t now = int64_t(time(nullptr));
  GDateTime* expires = soup->cookie_get_expires(cookie.get());
  const int64_t expiry = expires ? g_date_time_to_unix(expires) : 0;
  if (ok && (!expires || expiry > now)) {
    Statement insert = prepare(
        db.get(),
        "INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, isSecure, "
        "isHttpOnly, sameSite) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ok = insert != nullptr;
    if (ok) {
      bindText(insert.get(), 1, soup->cookie_get_name(cookie.get()));
      bindText(insert.get(), 2, soup->cookie_get_value(cookie.get()));
      bindText(insert.get(), 3, domain);
      bindText(insert.get(), 4, soup->cookie_get_path(cookie.get()));
      sqlite3_bind_int64(insert.get(), 5, expiry);
      sqlite3_bind_int64(insert.get(), 6, now);
      sqlite3_bind_int(insert.get(), 7, soup->cookie_get_secure(cookie.get()) ? 1 : 0);
      sqlite3_bind_int(insert.get(), 8, soup->cookie_get_http_only(cookie.get()) ? 1 : 0);
      sqlite3_bind_int(insert.get(), 9, int(soup->cookie_get_same_site_policy(cookie.get())));
      ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    }
  }
  ok = ok && sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return ok;
}

std::string CCookieJar::getCookies(const std::string& url, bool includeHttpOnly) const {
  const MSXML2::lazy::Soup* soup = MSXML2::lazy::soup();
  if (!soup) return {};
  Uri uri = parseUrl(url);
  if (!uri) return {};
  Database db = open(path_);
  if (!db) return {};
  Statement select = prepare(db.get(),
                             "SELECT name, value, host, path, isSecure, isHttpOnly FROM "
                             "moz_cookies WHERE expiry = 0 OR expiry > ?1 ORDER BY id");
  if (!select) return {};
  sqlite3_bind_int64(select.get(), 1, int64_t(time(nullptr)));
  struct Match {
    size_t pathLength;
    std::string pair;
  };
  std::vector<Match> matches;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    auto column = [&](int i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), i));
      return std::string(text ? text : "");
    };
    const bool httpOnly = sqlite3_column_int(select.get(), 5) != 0;
    if (httpOnly && !includeHttpOnly) continue;
    const std::string name = column(0), value = column(1), path = column(3);
    Cookie cookie(soup->cookie_new(name.c_str(), value.c_str(), column(2).c_str(), path.c_str(), -1));
    if (!cookie) continue;
    soup->cookie_set_secure(cookie.get(), sqlite3_column_int(select.get(), 4) != 0);
    soup->cookie_set_http_only(cookie.get(), httpOnly);
    // The domain is the jar's to check; applies_to_uri checks path and scheme.
    if (!soup->cookie_domain_matches(cookie.get(), g_uri_get_host(uri.get())) ||
        !soup->cookie_applies_to_uri(cookie.get(), uri.get()))
      continue;
    matches.push_back({path.size(), name.empty() ? value : name + "=" + value});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.pathLength > b.pathLength; });
  std::string header;
  for (const Match& m : matches) {
    if (!header.empty()) header += "; ";
    header += m.pair;
  }
  return header;
}
