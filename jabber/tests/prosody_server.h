// A private prosody (Jabber server) for tests, on 127.0.0.1.
//
// Each `PrivateProsody` is an instance of its own: its configuration, data,
// log and pid file live in the folder given, it listens for clients on a
// free port of 127.0.0.1 only, serves the host "localhost", and is stopped
// (and its process reaped) by `stop` or the destructor. The system's own
// prosody, if one runs, is neither used nor touched.
//
// The configuration allows the old "jabber:iq:auth" log-in without
// encryption (legacyauth; c2s_require_encryption = false;
// allow_unencrypted_plain_auth = true) and runs as root when the tests do
// (run_as_root = true, for CI). Modules: roster, legacyauth, saslauth,
// disco, ping; no server-to-server, no offline storage.
//
// Use (link the static library `jabber_prosodytest`):
//
//   prosodytest::PrivateProsody server(tempFolder + "/prosody");
//   std::string error;
//   ASSERT_TRUE(server.start(&error)) << error;
//   ASSERT_TRUE(server.addAccount("alice", "secret", &error)) << error;
//   jabber->put_domain(server.domain());   // "localhost"
//   jabber->put_port(server.port());
//
// Accounts may be added before or after `start`. The server needs the
// Debian package "prosody" (scripts/setup.sh installs it).
#pragma once

#include <sys/types.h>

#include <string>

namespace prosodytest {

class PrivateProsody {
 public:
  // `folder` is created when missing; its content belongs to this instance.
  explicit PrivateProsody(std::string folder);
  ~PrivateProsody();
  PrivateProsody(const PrivateProsody&) = delete;
  PrivateProsody& operator=(const PrivateProsody&) = delete;

  // Whether the prosody programs are installed.
  static bool installed();

  // Writes the configuration and starts the server; true once it accepts
  // connections (within 15 s). A port taken meanwhile by another program
  // is retried with another free port.
  bool start(std::string* error);
  // Ends the server (SIGTERM, SIGKILL after 5 s) and waits for it.
  void stop();
  bool running() const { return pid_ > 0; }

  // Registers node@localhost with the password (prosodyctl with this
  // instance's configuration).
  bool addAccount(const std::string& node, const std::string& password, std::string* error);

  const std::string& domain() const { return domain_; }
  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  // The server's own log, for failure messages.
  std::string log() const;

 private:
  bool writeConfig(std::string* error);
  std::string configPath() const { return folder_ + "/prosody.cfg.lua"; }

  std::string folder_;
  std::string domain_ = "localhost";
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace prosodytest
