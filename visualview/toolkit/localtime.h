// Dates with a validity status (an OLE date and a status, 0 valid) and
// their conversions between universal and local time.
#pragma once

#include "platform/win/types.h"

struct CDate {
  enum Status { kValid = 0, kInvalid = 1 };
  DATE date = 0;
  int status = kInvalid;
};

// The universal time `date` in local time; an input that cannot be
// converted comes back unchanged.
CDate toLocalTime(const CDate& date);
SYSTEMTIME localToUniversalTime(const SYSTEMTIME& local);
