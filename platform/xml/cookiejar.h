// The one cookie jar of the system, shared by every process: the Cookie
// object of the pages, the downloads and the browser layer.
//
// An SQLite file, "cookies.sqlite" in the user's data folder
// ($XDG_DATA_HOME/Brevimark/Lumora), holding the table moz_cookies in the
// form the browser engine persists. Every call opens the file, so each
// process sees the others' writes at once; writes are BEGIN IMMEDIATE
// transactions in WAL mode. Session cookies (no expiry) are kept with
// expiry 0 and stay until they are replaced or deleted.
//
// Cookie texts are parsed, and cookies matched to addresses, by libsoup:
// a cookie a response of `url` could not set (another domain, a public
// suffix, no host) is refused; a cookie whose expiry has passed deletes
// the stored one of the same name, domain and path.
#pragma once

#include <string>

class CCookieJar {
 public:
  // The jar file; `path` empty means the user's jar.
  explicit CCookieJar(std::string path = {});

  // "cookies.sqlite" in the user's data folder; empty when there is no
  // home folder.
  static std::string defaultPath();
  const std::string& path() const { return path_; }

  // Stores one cookie ("name=value; attribute..."), set as by a response
  // of url. False when the address or the text is refused or the file
  // cannot be written.
  bool setCookie(const std::string& url, const std::string& text) const;

  // The "name=value; name=value" header text of the cookies that apply to
  // url (domain, path, secure; longer paths first, then the older first).
  // HttpOnly cookies only with includeHttpOnly: never hand them to script.
  // Empty when none applies or the file cannot be read.
  std::string getCookies(const std::string& url, bool includeHttpOnly) const;

 private:
  std::string path_;
};
