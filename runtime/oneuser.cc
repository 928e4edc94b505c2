/*
 * Chooses the wording for the user first, then sets it into the fixed text; an empty name wins
 * even when a domain is given.
 */
#include "runtime/oneuser.h"

std::string oneUserMessage(const std::string& name, const std::string& domain) {
  std::string user;
  if (name.empty())
    user = "Another user";
  else if (!domain.empty())
    user = domain + "\\" + name;
  else
    user = name;
  return "Currently Brevimark Lumora can only be used by one user on this computer.\n" + user +
         " has already configured Lumora.";
}
