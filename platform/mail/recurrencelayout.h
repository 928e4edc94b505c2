// Field values of the binary recurrence pattern of a recurring appointment:
// written by the layer's encoder, read by the PIM session.
#pragma once

#include "platform/win/types.h"

namespace mapi::pattern {

constexpr ULONG kVersion = 0x30043004;
constexpr ULONG kEndsOnDate = 0x2021;
constexpr ULONG kEndsAfterCount = 0x2022;
constexpr ULONG kNeverEnds = 0x2023;
constexpr ULONG kEveryWeekdayMask = 0x3E;  // Monday to Friday
// A day of the month, in the months that have it.
constexpr WORD kPatternMonth = 0x0002;
// The last day of every month.
constexpr WORD kPatternMonthEnd = 0x0004;
// The versions of the part after the deleted instances, which holds the
// series' time of day in its own zone.
constexpr ULONG kVersion2 = 0x00003006;
// The range's end day of a series without end, in minutes since 1601.
constexpr ULONG kNoEndMinutes = 0x5AE980DF;

}  // namespace mapi::pattern
