// The picture site of a control: an <object> of a class registered with the
// key Control (the type library's `control` attribute) gets one, and the
// control hands its element a picture through it. The element shows the
// picture at its top-left corner at its natural size, transparent, clipped
// by the element; no picture shows nothing.
#pragma once

#include "platform/com/com.h"

#include <string>

struct IPictureSite : IUnknown {
  // PNG bytes, or empty for no picture.
  virtual HRESULT SetPicture(const std::string& png) = 0;

 protected:
  ~IPictureSite() = default;
};
inline constexpr IID IID_IPictureSite = makeGuid("4C42CFFD-F1EE-4DFF-B95F-FFB9C8079511");
COM_DECLARE_INTERFACE(IPictureSite, IID_IPictureSite)
