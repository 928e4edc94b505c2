// The exception family.
#include "runtime/exceptions.h"

std::string CLumoraException::getCodeText() const { return std::to_string(code_); }
