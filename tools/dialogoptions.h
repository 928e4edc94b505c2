// The options of an HTML dialog ("center: yes; dialogWidth: 400; ..."),
// evaluated as the dialog's option script does: each option is looked for
// with a case-insensitive expression from one of two templates, the name in
// place of every "%"; only an item at the start or right after a ";"
// counts, and the first one found wins.
#pragma once

#include "platform/win/types.h"

#include <cstdint>
#include <map>
#include <string>

// Option name → value: "unadorned", "resizable", "center" and "scroll"
// always (true as -1, false or missing as 0); "dialogTop", "dialogHeight",
// "dialogLeft" and "dialogWidth" when given with a value that converts to
// a 32-bit integer by the VARIANT rules. `options` is any value, as page
// script passes it: a value that is no text is read as script reads it
// ("400", "undefined", "null"), an object as its default value when it
// has one and as no options otherwise.
using DialogOptions = std::map<std::string, int32_t>;
DialogOptions evaluateDialogOptions(const VARIANT& options);
