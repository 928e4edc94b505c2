// The thumbnail mode's view: one page of the stream as a grid of tiles
// starting at the stream's current document, paged by the navigation bar
// at the bottom, the keys and the wheel. Clicks build the shared
// selection; the context menu and the desktop's Delete act on it.
#pragma once

#include "visualview/toolkit/buttons.h"
#include "visualview/views/modeview.h"

#include <vector>

class CNavigationBar;
class CThumbnailTile;

class CThumbnailView : public CModeView, public CButtonListener {
 public:
  static constexpr int kCellWidth = 220;
  static constexpr int kCellHeight = 236;
  static constexpr int kTileWidth = 216;
  static constexpr int kTileHeight = 232;
  static constexpr int kBarHeight = 32;

  enum Step { kOneBack = 0, kOneForward = 1, kPageBack = 2, kPageForward = 3, kBackAll = 4, kForwardAll = 5 };

  CThumbnailView(int x, int y, int zOrder, int width, int height);
  ~CThumbnailView() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onKey(int* code, CDirtyRegion* region) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  void setSize(int width, int height) override;
  CDocumentStream* releaseStream() override;

  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;

  // One of the six steps; true when the stream moved.
  bool step(Step which, CDirtyRegion* region);

  const std::vector<CThumbnailTile*>& tiles() const { return tiles_; }
  CNavigationBar* navigationBar() const { return navigationBar_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int firstIndex() const { return firstIndex_; }
  bool streamShown() const { return streamShown_; }
  int tilesMade() const { return tilesMade_; }

 protected:
  void documentsRemoved(CDirtyRegion* region) override;

 private:
  bool takeStream(CDocumentStream* stream);
  void clearTiles();
  void rebuildTiles();
  void layoutTiles();
  void updateStatus();
  int page() const { return rows_ * columns_; }
  CThumbnailTile* makeTile(int index);
  void dropTile(CThumbnailTile* tile);
  void onDocumentClicked(CUserEvent* event, CDirtyRegion* region);
  void showContextMenu(CUserEvent* event);

  bool streamShown_ = false;
  std::vector<CThumbnailTile*> tiles_;
  int columns_;
  int rows_;
  int firstIndex_ = -1;
  CNavigationBar* navigationBar_ = nullptr;
  int tilesMade_ = 0;
};
