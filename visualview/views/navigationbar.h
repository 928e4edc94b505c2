// The thumbnail view's strip at its bottom edge: three buttons moving the
// stream back packed from the left, three moving it forward packed against
// the right, and a caption centred between them. The owner installs its
// listener on the buttons and shows or hides them.
#pragma once

#include "visualview/toolkit/container.h"

#include <string>

class CImageButton;
class CTextLabel;

class CNavigationBar : public CContainer {
 public:
  CNavigationBar(int x, int y, int zOrder, int width, int height);
  ~CNavigationBar() override;
  void prepare() override;
  void setCaption(const std::string& text);

  CImageButton* forwardButton = nullptr;
  CImageButton* backButton = nullptr;
  CImageButton* forwardPageButton = nullptr;
  CImageButton* backPageButton = nullptr;
  CImageButton* endButton = nullptr;
  CImageButton* homeButton = nullptr;
  CTextLabel* caption = nullptr;
};
