/*
 * Draws a result document as a card and turns mouse input on it into events for the view. prepare
 * builds the layers in a fixed order that the other methods index: 0 is the title strip, 1 the
 * detail strip and 2 a hidden copy of the title strip. A worker fetches the thumbnail in the
 * background, and its result comes back as a user event that onUserEvent draws into the detail
 * strip. Cards share the selection tint and transparency setting, which createSharedSurfaces sets
 * up.
 */
#include "visualview/views/card.h"

#include "visualview/host/documents.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/eventloop.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewstart.h"
#include "visualview/host/viewtips.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/cardbackground.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/localtime.h"
#include "visualview/toolkit/viewerskin.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int kStripWidth = 400;
constexpr int kTitleHeight = 24;
constexpr int kDetailHeight = 75;
// Leaves 4 pixels between the 58 wide thumbnail area and the texts.
constexpr int kTextX = 62;
constexpr int kThumbnailWidth = 58;
constexpr int kThumbnailHeight = 75;

// Null until createSharedSurfaces succeeds; drawRect then leaves out the tint.
SDL_Surface* g_selectionTint = nullptr;
bool g_transparency = true;

SDL_Surface* transparentStrip(int height) {
  SDL_Surface* strip = createRgbaSurface(kStripWidth, height);
  // Alpha 0 makes the whole strip see-through, so the card background shows wherever nothing is
  // drawn later.
  if (strip) SDL_FillRect(strip, nullptr, SDL_MapRGBA(strip->format, 255, 0, 255, 0));
  return strip;
}

// Text replaces the strip's pixels rather than blending into them.
void blitReplacing(SDL_Surface* text, SDL_Surface* strip, int x, int y) {
  if (!text || !strip) return;
  // With source alpha switched off, SDL copies the pixels together with their alpha values.
  // Blending would leave the transparent strip's own alpha in place and the text would stay
  // invisible.
  SDL_SetAlpha(text, 0, 255);
  SDL_Rect at{Sint16(x), Sint16(y), 0, 0};
  SDL_BlitSurface(text, nullptr, strip, &at);
}

}  // namespace

CDocumentWidget::CDocumentWidget(int x, int y, int maxWidth, int maxHeight, int zOrder, int tag,
                                 CResultDocument* document)
    : CWidget(x, y, zOrder), maxWidth_(maxWidth), maxHeight_(maxHeight), document_(document) {
  setTag(tag);
}

// The widget owns its document, so whoever passed it in must not delete it.
CDocumentWidget::~CDocumentWidget() { delete document_; }

void CDocumentWidget::prepare() {
  // Only ever sets the flag: a card marked selected earlier stays so even if the selection does
  // not list it.
  if (selection().contains(documentIndex_)) selected_ = true;
  prepared_ = true;
}

void CDocumentWidget::setMaxSize(int width, int height) {
  maxWidth_ = width;
  maxHeight_ = height;
}

// The modifier state goes along so that the receiver can tell a plain press from one with keys
// held. The right button is dealt with in onClick.
void CDocumentWidget::onMouseDown(CMouseEvent* event, CDirtyRegion*) {
  if (event->button == 1 || event->button == 2) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, 0);
}

void CDocumentWidget::onClick(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 3) return;
  // The right button sent nothing on the press, so an unselected card first reports a click and
  // then asks for the menu. The order puts the click ahead of the menu event in the queue.
  if (!selected_) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, 0);
  // The point travels with the event, whose receiver takes it over; it is deleted here only if the
  // event could not be queued. Without a view window it keeps its client coordinates.
  auto* point = new CPoint{event->x, event->y};
  if (HWND view = viewWindow()) {
    POINT p{point->x, point->y};
    ClientToScreen(view, &p);
    point->x = p.x;
    point->y = p.y;
  }
  if (!pushUserEvent(USER_EVENT_CONTEXT_MENU, 0, this, point, 0)) delete point;
}

void CDocumentWidget::onDoubleClick(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 1) return;
  if (!selected_) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, 0);
  open();
}

CCard* CCard::create(CDocumentStream* stream, int index) {
  // The card takes over the document the stream returns. Without a stream it has none, and its
  // rendering and opening then do nothing.
  auto* card = new CCard(10, 10, 400, 400, 0, index, stream ? stream->getDocumentAt(index) : nullptr);
  // The constructor takes the index only as the tag; documentIndex_ would stay 0, and the card
  // would answer to the wrong thumbnail events.
  card->setDocumentIndex(index);
  return card;
}

CCard::CCard(int x, int y, int maxWidth, int maxHeight, int zOrder, int tag, CResultDocument* document)
    : CDocumentWidget(x, y, maxWidth, maxHeight, zOrder, tag, document), background_(new CSharedCardBackground) {}

// The worker must be cancelled before anything it could report to goes away, and before the base
// destructor deletes the document it was made from.
CCard::~CCard() {
  if (cardTooltipOwner() == this) destroyCardTooltip();
  // Cancelled under the workers' lock: the worker never calls this card again.
  CThumbnailWorker::cancelWorker(&worker_);
  if (thumbnail_) SDL_FreeSurface(thumbnail_);
  delete background_;
}

// Computed from position and largest size, not from the layers, so it holds before prepare too.
// Negative sizes are clamped because they would wrap in an unsigned 16-bit field. The pointer
// leads to a member that the next call rewrites.
SDL_Rect* CCard::getBounds() {
  bounds_ = SDL_Rect{Sint16(x_), Sint16(y_), Uint16(std::max(maxWidth_, 0)), Uint16(std::max(maxHeight_, 0))};
  return &bounds_;
}

bool CCard::intersects(const SDL_Rect* rect) { return !hidden_ && rect && rectsIntersect(*getBounds(), *rect); }

bool CCard::contains(int x, int y) { return !hidden_ && pointInRect(*getBounds(), x, y); }

// The detail strip hangs from the bottom edge: for a card at y 10 and 400 high it starts at 332
// and ends at 407, 3 pixels above the card's end at 410. Layers that do not exist yet are skipped.
void CCard::placeStrips() {
  if (SDL_Rect* title = layerRect(0)) {
    *title = SDL_Rect{Sint16(x_ + 2), Sint16(y_ + 2), Uint16(std::max(maxWidth_ - 5, 0)), kTitleHeight};
  }
  if (SDL_Rect* detail = layerRect(1)) {
    *detail = SDL_Rect{Sint16(x_ + 2), Sint16(y_ + maxHeight_ - 78), Uint16(std::max(maxWidth_ - 5, 0)),
                       kDetailHeight};
  }
}

void CCard::setMaxSize(int width, int height) {
  CDocumentWidget::setMaxSize(width, height);
  placeStrips();
}

void CCard::prepare() {
  // Repeated calls must not rebuild the strips, which would lose a drawn thumbnail and a fade.
  if (prepared_) return;
  CDocumentWidget::prepare();
  if (hidden_) return;
  clearLayers();
  // The empty rectangles are placeholders that placeStrips fills in. These two must be added
  // first, as layers 0 and 1, before renderTitle appends its copy as layer 2.
  addLayer(transparentStrip(kTitleHeight), new SDL_Rect{0, 0, 0, 0}, true);
  addLayer(transparentStrip(kDetailHeight), new SDL_Rect{0, 0, 0, 0}, true);
  placeStrips();
  alpha_ = 255;
  thumbnailRect_ = SDL_Rect{0, 0, kThumbnailWidth, kThumbnailHeight};
  renderTitle();
  renderDetails();
}

void CCard::setAlpha(Uint8 alpha) {
  // Skips the pixel work when nothing changes.
  if (alpha == alpha_) return;
  alpha_ = alpha;
  setAlphaInRect(alpha, layerSurface(0), &iconRect_);
  setAlphaInRect(alpha, layerSurface(1), &thumbnailRect_);
  background_->setAlpha(alpha);
  // Only the return to full opacity needs the saved title strip, because the fade has written into
  // the alpha of the icon area.
  if (alpha != 255) return;
  SDL_Surface* strip = layerSurface(0);
  SDL_Surface* copy = layerSurface(2);
  if (!strip || !copy) return;
  if (SDL_MUSTLOCK(strip)) SDL_LockSurface(strip);
  if (SDL_MUSTLOCK(copy)) SDL_LockSurface(copy);
  // Copied row by row because the two surfaces may differ in pitch; the smaller one bounds each
  // copy.
  for (int row = 0; row < strip->h && row < copy->h; ++row)
    memcpy(static_cast<Uint8*>(strip->pixels) + row * strip->pitch,
           static_cast<const Uint8*>(copy->pixels) + row * copy->pitch, size_t(std::min(strip->pitch, copy->pitch)));
  if (SDL_MUSTLOCK(copy)) SDL_UnlockSurface(copy);
  if (SDL_MUSTLOCK(strip)) SDL_UnlockSurface(strip);
}

void CCard::renderTitle() {
  SDL_Surface* strip = layerSurface(0);
  if (!strip || !document_) return;
  const CStreamTheme& theme = viewerSkin().stream;
  CFont* font = theme.cardTitle.font ? theme.cardTitle.font : defaultFont();
  if (SDL_Surface* title = font->renderText(document_->getTitle(), theme.cardTitle.colour.rgb)) {
    // The full width of the rendered text, even where the strip cuts it off. onMouseEnter uses it
    // to decide whether the title needs a tooltip.
    titleWidth_ = title->w;
    // Starts at 18, past the 16 pixel icon area and a gap of 2.
    blitReplacing(title, strip, 18, 0);
    SDL_FreeSurface(title);
  }
  if (SDL_Surface* icon = document_->getIcon()) {
    blitReplacing(icon, strip, 0, 0);
    SDL_FreeSurface(icon);
  }
  // The copy that a fade is undone from.
  if (SDL_Surface* copy = SDL_ConvertSurface(strip, strip->format, strip->flags)) {
    addLayer(copy, new SDL_Rect{0, 0, 0, 0}, false);
    // Hidden so that normal drawing skips it; it serves only as a source for setAlpha.
    hideLayer(layerCount() - 1);
  }
}

void CCard::renderDetails() {
  SDL_Surface* strip = layerSurface(1);
  if (!strip || !document_) return;
  if (!worker_) {
    auto* worker = new CDocumentStateWorker(*document_, documentIndex_, kThumbnailWidth, kThumbnailHeight);
    // Stored before the thread starts: a quick worker may call workerFinished at once, and storing
    // it afterwards would overwrite that null with a stale pointer. If the start fails, no thread
    // will clear it, so it is reset and deleted here.
    worker_ = worker;
    worker->setListener(this);
    if (worker->start(nullptr, THREAD_PRIORITY_NORMAL) == 0) {
      worker_ = nullptr;
      delete worker;
    }
  }
  const CStreamTheme& theme = viewerSkin().stream;
  CFont* font = theme.cardMetaData.font ? theme.cardMetaData.font : defaultFont();
  const std::string date = formatDate(parseIsoDateTime(document_->getCreationTime()), "%c");
  const std::string lines[3] = {"Type: " + document_->getContentType(), "Date: " + date,
                                "Size: " + document_->getSizeText()};
  int y = 0;
  for (const std::string& line : lines) {
    if (SDL_Surface* text = font->renderText(line, theme.cardMetaData.colour.rgb)) {
      blitReplacing(text, strip, kTextX, y);
      // Advances by the height really rendered, so a line that yields no surface leaves no gap.
      y += text->h;
      SDL_FreeSurface(text);
    }
  }
}

// Paints from back to front: background, selection tint, then the strips.
void CCard::drawRect(SDL_Surface* target, const SDL_Rect* clip) {
  if (hidden_ || !clip) return;
  const SDL_Rect& bounds = *getBounds();
  background_->setBounds(bounds.x, bounds.y, bounds.w, bounds.h);
  background_->drawBackground(target, clip);
  // A highlighted card shows no tint.
  if (selected_ && !highlighted_ && g_selectionTint) {
    // The tint surface is 400 by 400, so larger cards are tinted only that far.
    SDL_Rect tint{bounds.x, bounds.y, Uint16(std::min<int>(bounds.w, 400)), Uint16(std::min<int>(bounds.h, 400))};
    blitLayerClipped(target, *clip, g_selectionTint, tint);
  }
  if (alpha_ == 255) {
    CSprite::drawRect(target, clip);
    return;
  }
  // A translucent card shows no texts, only its icon and thumbnail areas.
  const SDL_Rect* fading[2] = {&iconRect_, &thumbnailRect_};
  // The array position is also the layer index: the icon area lies in strip 0 and the thumbnail
  // area in strip 1.
  for (int i = 0; i < 2; ++i) {
    SDL_Surface* strip = layerSurface(size_t(i));
    SDL_Rect* place = layerRect(size_t(i));
    if (!strip || !place) continue;
    SDL_Rect part{Sint16(place->x + fading[i]->x), Sint16(place->y + fading[i]->y), fading[i]->w, fading[i]->h};
    if (rectsIntersect(part, *clip)) blitLayerClipped(target, *clip, strip, part);
  }
}

void CCard::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  if (event->code == USER_EVENT_NEW_STREAM || event->code == USER_EVENT_STREAM_CHANGED ||
      event->code == USER_EVENT_SEARCH_DONE) {
    if (cardTooltipOwner()) destroyCardTooltip();
    return;
  }
  if (event->code != USER_EVENT_THUMBNAIL_READY || event->value != documentIndex_ || !event->payload) return;
  auto* result = static_cast<CThumbnailResult*>(event->payload);
  // The surfaces in a result can be taken only once. Whoever takes them sets this flag and clears
  // the pointers, so that nobody frees or uses them a second time.
  if (result->taken) return;
  if (thumbnail_) SDL_FreeSurface(thumbnail_);
  thumbnail_ = result->scaled;
  // Into the display's format here, on the view thread.
  if (thumbnail_ && SDL_GetVideoSurface()) {
    if (SDL_Surface* shown = SDL_DisplayFormatAlpha(thumbnail_)) {
      SDL_SetAlpha(shown, 0, SDL_ALPHA_OPAQUE);
      SDL_FreeSurface(thumbnail_);
      thumbnail_ = shown;
    }
  }
  // The two pointers may name the same surface, which now belongs to the card and must not be
  // freed.
  if (result->picture && result->picture != result->scaled) SDL_FreeSurface(result->picture);
  result->picture = result->scaled = nullptr;
  result->taken = true;
  drawThumbnail(region);
}

void CCard::drawThumbnail(CDirtyRegion* region) {
  SDL_Surface* strip = layerSurface(1);
  if (!thumbnail_ || !strip) return;
  SDL_Rect area{0, 0, kThumbnailWidth, kThumbnailHeight};
  // Clears the whole area first, so that a smaller new thumbnail leaves no rest of an older one.
  SDL_FillRect(strip, &area, SDL_MapRGBA(strip->format, 255, 255, 255, 0));
  SDL_Rect clipped{0, 0, Uint16(std::min(thumbnail_->w, kThumbnailWidth)),
                   Uint16(std::min(thumbnail_->h, kThumbnailHeight))};
  SDL_SetAlpha(thumbnail_, 0, 255);
  SDL_Rect at{0, 0, 0, 0};
  SDL_BlitSurface(thumbnail_, &clipped, strip, &at);
  // Narrows the fading area to what was drawn: a 40 by 90 picture gives 40 by 75. Later fades then
  // leave the empty pixels beside it alone.
  thumbnailRect_.w = clipped.w;
  thumbnailRect_.h = clipped.h;
  // The fresh pixels do not carry the current fade yet, so it is applied again.
  if (alpha_ < 255) setAlphaInRect(alpha_, strip, &thumbnailRect_);
  if (region) {
    if (SDL_Rect* place = layerRect(1)) region->addCopy(place);
  }
}

bool CCard::open() { return document_ && document_->open(); }

bool cardTitleIsCut(int stripX, int titleWidth, int cardX, int cardWidth) {
  // With the card at x 10, 400 wide, and its strip at 12, the limit is 407: a title 377 wide just
  // fits and one of 378 is cut.
  return stripX + 18 + titleWidth > cardX + cardWidth - 3;
}

void CCard::onMouseEnter(CDirtyRegion* region) {
  if (!cardTransparency()) {
    highlight();
    region->addCopy(getBounds());
  }
  SDL_Rect* strip = layerRect(0);
  const SDL_Rect& bounds = *getBounds();
  if (!strip || !document_ || !cardTitleIsCut(strip->x, titleWidth_, bounds.x, bounds.w)) return;
  CCardTooltipRequest request;
  std::string title = document_->getTitle();
  for (char& c : title) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  request.text = cutToTooltipBuffer(title);
  // Covers the title without the icon, whose area ends where the text starts at 18.
  request.tool = RECT{strip->x + 18, strip->y, strip->x + strip->w, strip->y + kTitleHeight};
  request.anchor = POINT{homeX() + 21, homeY() + 3};
  request.strip = SIZE{strip->w, kTitleHeight};
  const CStreamTheme& theme = viewerSkin().stream;
  request.font = (theme.cardTitle.font ? theme.cardTitle.font : defaultFont())->handle();
  showCardTooltip(this, request);
}

void CCard::onMouseLeave(CDirtyRegion* region) {
  if (!cardTransparency()) {
    unhighlight();
    region->addCopy(getBounds());
  }
  // Closes the tooltip whichever card owns it, as only one can be open.
  if (cardTooltipOwner()) destroyCardTooltip();
}

void CCard::onMouseDown(CMouseEvent* event, CDirtyRegion* region) {
  // A left press keeps the tooltip open; other buttons close it.
  if (event->button != 1 && cardTooltipOwner()) destroyCardTooltip();
  CDocumentWidget::onMouseDown(event, region);
}

void CCard::onClick(CMouseEvent* event, CDirtyRegion* region) {
  if (event->button == 3 && cardTooltipOwner()) destroyCardTooltip();
  CDocumentWidget::onClick(event, region);
}

// Can be called again after a change of skin, since the old tint is freed first. It needs a video
// mode for the display format conversion.
void createSharedSurfaces() {
  g_transparency = readUserXPath("/*/view/card/@transparent", "true") != "false";
  const CStreamTheme& theme = viewerSkin().stream;
  createSharedCardBackgrounds(theme.cardBackground.rgb, theme.cardBorder.rgb);
  if (g_selectionTint) SDL_FreeSurface(g_selectionTint);
  g_selectionTint = nullptr;
  if (SDL_Surface* tint = createRgbaSurface(400, 400)) {
    const Uint8* c = theme.cardSelectedBackground.rgb;
    // Alpha 64 of 255 lets about three quarters of the card show through.
    SDL_FillRect(tint, nullptr, SDL_MapRGBA(tint->format, c[0], c[1], c[2], 64));
    g_selectionTint = SDL_DisplayFormatAlpha(tint);
    SDL_FreeSurface(tint);
  }
}

void freeSharedSurfaces() {
  if (g_selectionTint) SDL_FreeSurface(g_selectionTint);
  // Cleared so that a later draw skips the tint and a second call does not free it twice.
  g_selectionTint = nullptr;
  freeSharedCardBackgrounds();
}

bool cardTransparency() { return g_transparency; }
