// ILumoraFilter: what the system's own filters answer beside IFilter. The
// proxy filter asks the filter it stands in front of whether the document
// must get a thumbnail even when its type would not.
#pragma once

#include "platform/com/com.h"

struct ILumoraFilter : IUnknown {
  virtual HRESULT forceThumbnail(BOOL* force) = 0;

 protected:
  ~ILumoraFilter() = default;
};
inline constexpr IID IID_ILumoraFilter = makeGuid("FB7A7B7B-979D-4770-914F-0D7D21112729");
COM_DECLARE_INTERFACE(ILumoraFilter, IID_ILumoraFilter)
