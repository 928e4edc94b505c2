// Card layouts: the geometry of the stream view. For a view of a given
// size a layout decides how many card slots exist, which one is the pivot,
// each card's largest size, place and depth, the glance's size and place,
// and where the navigation buttons and the time header go. Layouts keep no
// widgets; they move and size what they are handed.
#pragma once

#include <string>
#include <vector>

class CContainer;
class CWidget;

// What a layout sizes as a card.
class CLayoutCard {
 public:
  virtual void setMaxSize(int width, int height) = 0;
  virtual CWidget* widget() = 0;

 protected:
  ~CLayoutCard() = default;
};

class CLayout {
 public:
  CLayout(int width, int height, int cardCount) : width_(width), height_(height), cardCount_(cardCount) {}
  virtual ~CLayout() = default;

  virtual void setSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  virtual int getCardCount() const { return cardCount_; }
  virtual int getPivot() const = 0;
  // `cards` has getCardCount() entries; null entries are skipped.
  virtual void sizeCards(CLayoutCard* const* cards) = 0;
  virtual void sizeGlance(CContainer* glance) = 0;
  virtual void placeCards(CLayoutCard* const* cards) = 0;
  virtual void placeGlance(CWidget* glance) = 0;
  virtual void placeBackButtons(CWidget* step, CWidget* page, CWidget* end) = 0;
  virtual void placeForwardButtons(CWidget* step, CWidget* page, CWidget* end) = 0;
  virtual void placeExtra(CWidget* widget) = 0;
  virtual void placeTimeHeader(CWidget* widget) = 0;

  int width() const { return width_; }
  int height() const { return height_; }

 protected:
  int width_;
  int height_;
  int cardCount_;
};

// The layouts that compute their cards in one pass, placing (mode 1) or
// sizing; every pass also sets the glance rectangle and the anchors.
class CPassLayout : public CLayout {
 public:
  using CLayout::CLayout;
  void sizeCards(CLayoutCard* const* cards) override { layoutCards(cards, 2); }
  void sizeGlance(CContainer* glance) override;
  void placeCards(CLayoutCard* const* cards) override { layoutCards(cards, 1); }
  void placeGlance(CWidget* glance) override;
  void placeBackButtons(CWidget* step, CWidget* page, CWidget* end) override;
  void placeForwardButtons(CWidget* step, CWidget* page, CWidget* end) override;
  void placeExtra(CWidget* widget) override;
  void placeTimeHeader(CWidget* widget) override;
  virtual void layoutCards(CLayoutCard* const* cards, int mode) = 0;

  int glanceX = 0, glanceY = 0, glanceWidth = 0, glanceHeight = 0;
  int anchorX = 0, anchorY = 0, extraX = 0, extraY = 0;

 protected:
  static void apply(CLayoutCard* card, int mode, int x, int y, int z, int w, int h);
};

class CVStreamLayout : public CPassLayout {
 public:
  CVStreamLayout(int width, int height, int cards);
  int getPivot() const override { return cardCount_ / 2; }
  void layoutCards(CLayoutCard* const* cards, int mode) override;

 protected:
  CVStreamLayout(int width, int height, int cardCount, double areaShare, double shrinkBase, double shrinkStep);
  double areaShare_ = 0.1;
  double aspect_ = 1.3333;
  double shrinkBase_ = 25.0;
  double shrinkStep_ = 1.0;
};

class CClassicLayout : public CVStreamLayout {
 public:
  CClassicLayout(int width, int height);
  int getPivot() const override { return cardCount_ - 1; }
};

class CCosineLayout : public CPassLayout {
 public:
  CCosineLayout(int width, int height, int cards);
  int getPivot() const override { return cardCount_ / 2; }
  void layoutCards(CLayoutCard* const* cards, int mode) override;

 private:
  double areaShare_ = 0.1;
  double aspect_ = 1.3333;
  double shrinkBase_ = 25.0;
  double shrinkStep_ = 1.0;
};

class CKrClassicLayout : public CPassLayout {
 public:
  CKrClassicLayout(int width, int height, int cards);
  int getPivot() const override { return cardCount_ - 1; }
  void layoutCards(CLayoutCard* const* cards, int mode) override;
};

class CKrVStreamLayout : public CPassLayout {
 public:
  CKrVStreamLayout(int width, int height, int cards);
  int getPivot() const override { return cardCount_ / 2; }
  void layoutCards(CLayoutCard* const* cards, int mode) override;
  void placeBackButtons(CWidget* step, CWidget* page, CWidget* end) override;
  void placeForwardButtons(CWidget* step, CWidget* page, CWidget* end) override;
};

class CSimpleLayout : public CLayout {
 public:
  CSimpleLayout(int width, int height);
  int getPivot() const override { return cardCount_ - 1; }
  void sizeCards(CLayoutCard* const* cards) override;
  void sizeGlance(CContainer* glance) override;
  void placeCards(CLayoutCard* const* cards) override;
  void placeGlance(CWidget* glance) override;
  void placeBackButtons(CWidget*, CWidget*, CWidget*) override {}
  void placeForwardButtons(CWidget*, CWidget*, CWidget*) override {}
  void placeExtra(CWidget*) override {}
  void placeTimeHeader(CWidget*) override {}
};

// The layout of an option value (exact: case matters; anything unknown is
// "vstream") for a "cards" setting (below 1 counts as 1).
CLayout* createLayout(const std::string& option, int width, int height, int cards);
// The "layout" option and the "cards" setting as the user settings give
// them: "vstream" and 15 when the settings server cannot answer.
std::string readLayoutOption();
int readCardsSetting();
