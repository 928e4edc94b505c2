/*
 * Joins a mode view, the search status bar and the mode buttons into one widget tree and carries
 * SDL input through it. The handle methods pass the tree an empty dirty region, the widgets mark
 * what they changed, and finish() draws those places and updates the display. Clicking a mode
 * button swaps the view but keeps the documents: the old view gives up its stream reference, and a
 * posted stream-changed event carries it to the new view. The chosen mode is stored as a user
 * attribute, which the constructor reads back.
 */
#include "visualview/views/mainframe.h"

#include "visualview/host/resultstream.h"
#include "visualview/host/roster.h"
#include "visualview/host/viewstart.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/modeview.h"
#include "visualview/views/statusbar.h"

namespace {

struct ModeButton {
  int x;
  const char* tooltip;
};
// A row's position is both the mode's enum value and the button's tag, so the rows must stay in
// the enum's order. The x positions step by 44, and 92 + 44 gives the bar width of 136.
const ModeButton kModeButtons[3] = {
    {4, "Switch to Stream View"},
    {48, "Switch to Thumbnail View"},
    {92, "Switch to Tabular View"},
};

}  // namespace

CMainFrame::CMainFrame(SDL_Surface* screen)
    : CContainer(0, 0, 0, screen->w, screen->h), screen_(screen) {
  const int width = screen->w, height = screen->h;
  // An unreachable settings server shows the stream view.
  const SkinViewMode mode = modeOfSetting(readUserAttribute(kModePath, "mode", "stream"));
  currentView_ = createModeView(mode, width, height);
  addChild(currentView_, true);

  // The panel sits at y 100 with several servers and at 10 otherwise. Its x of 0 is provisional,
  // since dockRight() moves the closed panel to the right edge.
  statusBar_ = new CSearchStatusBar(0, CRosterDocument::get()->countServers() > 1 ? 100 : 10, 50);
  addChild(statusBar_, true);
  statusBar_->dockRight(width, height);

  // The bar keeps 5 pixels from the left and bottom edges: a height of 600 gives y = 600 - 44 - 5
  // = 551. setSize() repeats this sum.
  modeBar_ = new CContainer(5, height - kModeBarHeight - 5, 50, kModeBarWidth, kModeBarHeight);
  const CViewerSkin& skin = viewerSkin();
  for (int i = 0; i < 3; ++i) {
    const auto view = static_cast<SkinViewMode>(i);
    auto* button = new CImageButton(kModeButtons[i].x, 4, 0, skin.viewButtonImage(view, kSkinNormal));
    if (SDL_Surface* hover = skin.viewButtonImage(view, kSkinHover)) button->setHoverImage(hover);
    if (SDL_Surface* pressed = skin.viewButtonImage(view, kSkinPressed)) button->setPressedImage(pressed);
    button->setListener(this);
    button->setTag(i);
    button->setTooltipText(kModeButtons[i].tooltip);
    // The button of the mode on show is disabled, so that mode can't be chosen again; clicked()
    // moves this mark.
    if (view == mode) button->disable();
    modeBar_->addChild(button, true);
    modeButtons_.push_back(button);
  }
  addChild(modeBar_, false);
}

// The bar was added with false and is deleted here, after it has left the tree.
CMainFrame::~CMainFrame() {
  removeChild(modeBar_);
  delete modeBar_;
}

void CMainFrame::setSize(int width, int height) {
  CContainer::setSize(width, height);
  currentView_->setSize(width, height);
  statusBar_->dockRight(width, height);
  modeBar_->moveTo(modeBar_->homeX(), height - modeBar_->height() - 5);
}

void CMainFrame::clicked(CMouseEvent*, CDirtyRegion* region, CButton* button) {
  const int tag = button->getTag();
  if (tag < 0 || tag > 2) return;
  for (CImageButton* b : modeButtons_) b->enable();
  button->disable();
  const auto mode = static_cast<SkinViewMode>(tag);
  // The new view exists before the old one goes.
  CModeView* view = createModeView(mode, width(), height());
  // The reference is taken before the old view leaves the tree, because the view's destructor
  // releases a stream it still holds.
  CDocumentStream* stream = currentView_->releaseStream();
  removeChild(currentView_);
  currentView_ = view;
  writeUserAttribute(kModePath, "mode", settingOfMode(mode));
  currentView_->prepare();
  addChild(currentView_, true);
  region->add(getBounds(), false);
  // The new view loads the same documents; a refused event drops them.
  if (stream && !pushUserEvent(USER_EVENT_STREAM_CHANGED, 0, nullptr, stream, 0)) stream->release();
}

void CMainFrame::held(CMouseEvent*, CDirtyRegion*, CButton*) {}

// Drawing comes first, then the display update. For dirty rectangles 0,0,10,10 and 100,100,10,10,
// kSingle makes one update of 0,0,110,110, clipped to the screen, and kList makes two small ones.
// An empty region updates nothing and leaves the count at 0.
void CMainFrame::finish(CDirtyRegion& region, Update update) {
  for (int i = 0; i < region.count(); ++i) drawRect(screen_, region.rectAt(i));
  lastUpdateCount_ = 0;
  if (update == kSingle) {
    if (SDL_Rect* bounds = region.clippedBounds(0, 0, screen_->w, screen_->h)) {
      SDL_UpdateRect(screen_, bounds->x, bounds->y, bounds->w, bounds->h);
      lastUpdateCount_ = 1;
    }
  } else if (region.count() > 0) {
    SDL_UpdateRects(screen_, region.count(), region.sdlRects());
    lastUpdateCount_ = region.count();
  }
}

void CMainFrame::handleMouseDown(const CMouseEvent& event) {
  CDirtyRegion region;
  // The handlers take a pointer to a mutable event, so they get a copy of the caller's const one.
  CMouseEvent e = event;
  onMouseDown(&e, &region);
  finish(region, kSingle);
}

void CMainFrame::handleMouseHold(const CMouseEvent& event) {
  CDirtyRegion region;
  CMouseEvent e = event;
  onMouseHold(&e, &region);
  finish(region, kSingle);
}

void CMainFrame::handleMouseUp(const CMouseEvent& event) {
  CDirtyRegion region;
  CMouseEvent e = event;
  onMouseUp(&e, &region);
  finish(region, kSingle);
}

void CMainFrame::handleClick(const CMouseEvent& event) {
  CDirtyRegion region;
  CMouseEvent e = event;
  onClick(&e, &region);
  finish(region, kSingle);
}

void CMainFrame::handleDoubleClick(const CMouseEvent& event) {
  CDirtyRegion region;
  CMouseEvent e = event;
  onDoubleClick(&e, &region);
  finish(region, kSingle);
}

void CMainFrame::handleMouseMove(int x, int y) {
  CDirtyRegion region;
  CPoint point{x, y};
  onMouseMove(&point, &region);
  finish(region, kList);
}

void CMainFrame::handleDrag(int x, int y) {
  CDirtyRegion region;
  CMouseEvent e{1, x, y};
  onDrag(&e, &region);
  finish(region, kList);
}

void CMainFrame::handleKey(int code) {
  CDirtyRegion region;
  onKey(&code, &region);
  finish(region, kList);
}

void CMainFrame::handleUserEvent(CUserEvent* event) {
  CDirtyRegion region;
  onUserEvent(event, &region);
  finish(region, kSingle);
}

void CMainFrame::handleHiddenKeySequence(int value) {
  CDirtyRegion region;
  onHiddenKeySequence(&value, &region);
  finish(region, kList);
}

void CMainFrame::handleTick(int* tick) {
  CDirtyRegion region;
  onTick(tick, &region);
  finish(region, kSingle);
}

void CMainFrame::handleDragEnd() {
  CDirtyRegion region;
  onDragEnd(&region);
  finish(region, kList);
}

void CMainFrame::redrawAll() {
  CDecoration* background = currentView_->background();
  if (!background) {
    draw(screen_);
    return;
  }
  // The bare background reaches the display first; the widgets are then drawn over it.
  background->drawBackground(screen_);
  SDL_Flip(screen_);
  drawOverBackgroundOf(screen_, currentView_);
}
