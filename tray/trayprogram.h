// The tray program's decisions before it has a window: its command line
// and the text shown to a second user.
#pragma once

#include <string>

namespace trayprogram {

enum class Option { None, UnregServer, RegServer, Install, Viewer, Quiet };

// The command line split at every "-" and "/"; the first token that names
// an option (compared without case) decides, later ones are not read.
Option parseCommandLine(const std::string& commandLine);

// The message for a user other than the one who configured the
// installation: the configured user as domain\name, name alone, or
// "Another user".
std::string otherUserMessage(const std::string& name, const std::string& domain);

}  // namespace trayprogram
