// The "res" scheme: pages, scripts, styles and pictures compiled into the
// system's modules (see lumora_resources in cmake/Lumora.cmake).
//
// "res://<module path>/<name>": the module is the longest leading part of
// the path that names a module of this installation: a module loaded in
// this process whose resources are registered, or a file of the
// installation (the program folder) whose bundle
// "<program folder>/share/lumora/res/<module file>.gresource" exists. The
// name is matched without case among that module's resources. Anything
// else is served nothing.
#pragma once

#include <optional>
#include <string>
#include <strings.h>

namespace html {

struct ResResource {
  std::string bytes;
  std::string mimeType;
};

// The resource a "res" address names, or nothing. Takes the whole address
// ("res:///…/libqortools.so/t.gif") or its path alone.
std::optional<ResResource> loadResResource(const std::string& address);

// Whether an address is of the "res" scheme (any case). Inline: the
// web-process extension asks it of every document without this library.
inline bool isResAddress(const std::string& address) {
  return address.size() >= 4 && strncasecmp(address.c_str(), "res:", 4) == 0;
}

}  // namespace html
