// The one-user rule's message: an installation belongs to the user who
// configured it, and every other user is told who that is.
#pragma once

#include <string>

// The configured user as domain\name, the name alone when the domain is
// empty, or "Another user" when the name is.
std::string oneUserMessage(const std::string& name, const std::string& domain);
