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

}  // namespace mapi::pattern
