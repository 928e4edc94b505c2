// Class objects of a server made available as one set.
#pragma once

#include "platform/com/com.h"

#include <vector>

namespace com {

// Makes the class objects of `cookies`, registered with REGCLS_SUSPENDED,
// available together (CoResumeClassObjects does so for every class object
// of the process).
HRESULT resumeClassObjects(const std::vector<DWORD>& cookies);

}  // namespace com
