// What the viewer's start decides before any window exists: the switch at
// the end of its command line, whether the installation is configured and
// by this user, the skin to use, and the program's registration with the
// desktop.
#pragma once

#include "platform/win/types.h"

#include <string>

namespace viewerstartup {

enum class Switch { None, UnregServer, RegServer, Automation, Embedding, QueryBar };

// A switch counts only as the last thing on the command line: from each
// hyphen or slash the rest of the line is compared, without case, with
// each switch name.
Switch scanCommandLine(const std::string& commandLine);

// Both start checks answer false when the settings server cannot be
// reached or fails. The product key is only read.
bool isConfigured();
bool hasUserSettings();

// The message for a user of an installation another user configured.
std::string oneUserMessage(const std::string& name, const std::string& domain);
// The configuring user's name and domain from the system settings.
std::string readOneUserMessage();

std::string skinMessage(const std::string& name);
inline constexpr char kCaption[] = "Brevimark Lumora";

// Whether main-frame mode uses a skin ("/*/skins/@enabled" exactly
// "true"), and its name; a settings failure is the caller's _com_error.
bool skinsEnabled();
std::string selectedSkin();

// The program-wide registration: the AppID and the ".qzs" association in
// the registry, and the desktop's own association (a MIME type of its own
// and a desktop entry that opens such files with the program, made the
// type's default). Unregistering removes all of it.
HRESULT registerProgram(const std::string& programPath);
HRESULT unregisterProgram();

}  // namespace viewerstartup
