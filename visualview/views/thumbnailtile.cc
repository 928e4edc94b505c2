#include "visualview/views/thumbnailtile.h"

#include "visualview/host/commands.h"
#include "visualview/host/documents.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/modeview.h"
#include "runtime/mailto.h"

#include <algorithm>

namespace {

enum Look { kNormal, kHover, kSelected };

constexpr int kSlideMs = 250;
constexpr int kRestMs = 500;

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

template <typename Label>
Label* coloured(Label* label, const Uint8* colour) {
  if (colour) std::copy(colour, colour + 3, label->colour);
  return label;
}

}  // namespace

CThumbnailTile::CThumbnailTile(int x, int y, int zOrder, int width, int height, CResultDocument* document)
    : CContainer(x, y, zOrder, width, height), document_(document) {}

CThumbnailTile::~CThumbnailTile() {
  CThumbnailWorker::cancelWorker(&worker_);
  if (pullout_) {
    removeChild(pullout_);
    delete pullout_;
  }
  removeAllChildren();
  delete document_;
}

void CThumbnailTile::workerFinished() { worker_ = nullptr; }

void CThumbnailTile::prepare() {
  if (prepared_ || !document_) return;
  const CThumbnailTheme& t = viewerSkin().thumbnail;
  auto fontOr = [](CFont* font, CFont* fallback) { return font ? font : fallback; };
  titleFont_ = fontOr(t.title.font, defaultFont());
  titleColour_ = t.title.colour.rgb;
  hoverTitleFont_ = fontOr(t.hoveredTitleFont, defaultBoldFont());
  hoverTitleColour_ = t.hoveredTitleColour.rgb;
  selectedTitleFont_ = fontOr(t.selectedTitleFont, defaultFont());
  selectedTitleColour_ = t.selectedTitleColour.rgb;
  detailFont_ = fontOr(t.glanceMetaData.font, defaultFont());
  detailColour_ = t.glanceMetaData.colour.rgb;
  labelFont_ = fontOr(t.glanceLabel.font, defaultBoldFont());
  labelColour_ = t.glanceLabel.colour.rgb;
  summaryFont_ = fontOr(t.glanceSummary.font, defaultFont());
  summaryColour_ = t.glanceSummary.colour.rgb;

  const std::string title = document_->getTitle();
  titleLabel_ = coloured(new CTextLabel(0, height() - 20, 100, title, titleFont_, width() - 10), titleColour_);
  titleLabel_->setTooltipText(title);
  titleLabel_->prepare();
  titleLabel_->moveTo((width() - titleLabel_->width()) / 2, height() - 20);
  titleLabel_->setHAlign(3);
  addChild(titleLabel_, true);

  auto* worker = new CDocumentStateWorker(*document_, getTag(), 200, 200);
  worker_ = worker;
  worker->setListener(this);
  if (worker->start(nullptr, THREAD_PRIORITY_NORMAL) == 0) {
    worker_ = nullptr;
    delete worker;
  }

  colour_ = new CColorBackground(t.tileBackground.r(), t.tileBackground.g(), t.tileBackground.b());
  colour_->style = CDecoration::kRaised;
  setBackground(colour_);
  setOwnsBackground(true);
  prepared_ = true;
  if (selected_) select();
}

void CThumbnailTile::applyLook(int look, CDirtyRegion* region) {
  if (!prepared_ || !colour_) return;
  const CThumbnailTheme& t = viewerSkin().thumbnail;
  const CSkinColour& fill = look == kHover ? t.tileHoverBackground
                            : look == kSelected ? t.tileSelectedBackground
                                                : t.tileBackground;
  colour_->setColour(fill.r(), fill.g(), fill.b());
  if (titleLabel_) {
    titleLabel_->setFont(look == kHover ? hoverTitleFont_ : look == kSelected ? selectedTitleFont_ : titleFont_);
    coloured(titleLabel_, look == kHover ? hoverTitleColour_ : look == kSelected ? selectedTitleColour_ : titleColour_);
    titleLabel_->prepare();
    titleLabel_->align(width(), height());
  }
  if (region) region->addCopy(getBounds());
}

void CThumbnailTile::select() {
  selected_ = true;
  applyLook(kSelected, nullptr);
}

void CThumbnailTile::deselect() {
  selected_ = false;
  applyLook(hovered_ ? kHover : kNormal, nullptr);
}

void CThumbnailTile::open() {
  if (document_) document_->open();
}

CFramedImage* CThumbnailTile::createPictureWidget(SDL_Surface* surface) {
  if (!surface || surface->w < 1) return nullptr;
  auto* widget = new CFramedImage(1, 0, 5, 5);
  widget->setImage(surface);
  widget->setHAlign(3);
  if (widget->height() <= 180) widget->setVAlign(3);
  widget->align(width(), height());
  return widget;
}

CFramedImage* CThumbnailTile::createPictureWidgetFromFile(const std::string& path) {
  SDL_Surface* surface = CImageCache::instance().load(path);
  CFramedImage* widget = createPictureWidget(surface);
  if (!widget && surface) SDL_FreeSurface(surface);
  return widget;
}

SDL_Surface* CThumbnailTile::makeGlanceSurface() {
  const CThumbnailTheme& t = viewerSkin().thumbnail;
  SDL_Surface* surface = createRgbaSurface(50, 50);
  if (!surface) return nullptr;
  SDL_FillRect(surface, nullptr,
               SDL_MapRGBA(surface->format, t.glanceBackground.r(), t.glanceBackground.g(), t.glanceBackground.b(),
                           Uint8(std::clamp(t.glanceOpacity, 0, 255))));
  if (!SDL_GetVideoSurface()) return surface;
  SDL_Surface* display = SDL_DisplayFormatAlpha(surface);
  if (!display) return surface;
  SDL_FreeSurface(surface);
  return display;
}

void CThumbnailTile::startPanel() {
  cursorY_ = 2;
  detailX_ = 5;
  panel_ = new CContainer(1, 1, 0, width() - 3, height() - 3);
  auto* glass = new CImageBackground(makeGlanceSurface(), CImageBackground::kTiled);
  glass->style = CDecoration::kSolid;
  const CSkinColour& border = viewerSkin().thumbnail.glanceBorder;
  std::copy(border.rgb, border.rgb + 3, glass->borderColour);
  panel_->setBackground(glass);
}

void CThumbnailTile::addDetailLine(const std::string& label, const std::string& value, int lines, bool isLink,
                                   const std::string& target) {
  panel_->addChild(coloured(new CTextLabel(detailX_, cursorY_, 50, label, labelFont_), labelColour_), true);
  const int x = detailX_ + valueColumn_;
  if (isLink) {
    auto* link = coloured(new CLinkLabel(target, x, cursorY_, 10, value, detailFont_), detailColour_);
    const CSkinColour& hover = viewerSkin().thumbnail.glanceLink;
    link->setHoverColour(hover.r(), hover.g(), hover.b());
    link->setTooltipText(target);
    panel_->addChild(link, true);
  } else if (lines > 1) {
    auto* box = new CTextBox(x, cursorY_, 10, std::max(width() - x - 4, 1), lines * detailFont_->height(), value);
    box->setFont(detailFont_);
    box->setColour(detailColour_[0], detailColour_[1], detailColour_[2]);
    box->setMargins(0, 0, 0, 0);
    box->setTooltipText(value);
    panel_->addChild(box, true);
    cursorY_ += lines * detailFont_->height();
    return;
  } else {
    auto* text = coloured(new CTextLabel(x, cursorY_, 10, value, detailFont_), detailColour_);
    text->setTooltipText(value);
    panel_->addChild(text, true);
  }
  cursorY_ += detailFont_->height();
}

void CThumbnailTile::addFileDetails() {
  valueColumn_ = 40;
  startPanel();
  const std::string path = document_->getPath();
  const std::string folder = folderOf(path);
  panel_->addChild(coloured(new CTextLabel(detailX_, cursorY_, 50, "Path: ", labelFont_), labelColour_), true);
  auto* link = coloured(
      new CLinkLabel(document_->fileLink("explore"), detailX_ + 40, cursorY_, 50, folder, detailFont_, std::max(width() - 52, 1)),
      detailColour_);
  link->pathEllipsis = true;
  const CSkinColour& hover = viewerSkin().thumbnail.glanceLink;
  link->setHoverColour(hover.r(), hover.g(), hover.b());
  link->setTooltipText(folder);
  panel_->addChild(link, true);
  cursorY_ += detailFont_->height();
  addDetailLine("Size: ", document_->getSizeText(), 1, false, {});
  addDetailLine("Date: ", formatDate(parseIsoDateTime(document_->getCreationTime()), "%x %X"), 1, false, {});
  addDetailLine("Type: ", document_->getContentType(), 1, false, {});
}

void CThumbnailTile::addMailDetails() {
  valueColumn_ = 40;
  startPanel();
  addDetailLine("Size: ", document_->getSizeText(), 1, false, {});
  addDetailLine("Date: ", formatDate(parseIsoDateTime(document_->getCreationTime()), "%x %X"), 1, false, {});
  addDetailLine("Type: ", "Email", 1, false, {});
  if (document_->isSentMail()) {
    addDetailLine("To: ", document_->getAttribute("to"), 1, false, {});
  } else {
    addDetailLine("From: ", document_->getAttribute("from"), 1, false, {});
  }
}

void CThumbnailTile::addFeedDetails() {
  valueColumn_ = 40;
  startPanel();
  addDetailLine("Size: ", document_->getSizeText(), 1, false, {});
  addDetailLine("Date: ", formatDate(parseIsoDateTime(document_->getCreationTime()), "%x %X"), 1, false, {});
  addDetailLine("Feed: ", document_->getAttribute("from"), 1, false, {});
  // Read from the local stub only; never fetched.
  const std::string link = document_->feedItemLink();
  if (!link.empty()) addDetailLine("Link: ", "CLICK HERE for more information", 1, true, link);
}

void CThumbnailTile::addPimDetails() {
  startPanel();
  const CPimDetails& d = document_->details;
  auto line = [&](const char* label, const std::string& value, int lines = 1, bool isLink = false,
                  const std::string& target = {}) {
    if (value.empty()) return false;
    addDetailLine(label, value, lines, isLink, target);
    return true;
  };
  if (document_->isTask()) {
    valueColumn_ = 70;
    line("Status: ", d.status);
    line("Priority: ", d.priority);
    line("Due Date: ", d.dueDate);
    line("Start Date: ", d.startDate);
  } else if (document_->isEvent()) {
    valueColumn_ = 65;
    line("Location: ", d.location);
    addDetailLine("Date: ", formatDate(parseIsoDateTime(document_->getCreationTime()), "%c"), 1, false, {});
  } else if (document_->isContact()) {
    valueColumn_ = 92;
    bool any = false;
    any |= line("Job Title: ", d.jobTitle);
    any |= line("Company: ", d.companyName);
    any |= line("Address: ", d.mailingAddress,
                int(std::count(d.mailingAddress.begin(), d.mailingAddress.end(), '\n')) + 1);
    any |= line("Email Address: ", d.email1, 1, true, QOR::mailtoUrl(d.email1));
    any |= line("Work Phone: ", d.businessPhone);
    any |= line("Work Fax: ", d.businessFax);
    any |= line("Home Phone: ", d.homePhone);
    any |= line("Mobile Phone: ", d.mobilePhone);
    const std::string webTarget = dataLinkTarget(d.webPage);
    any |= line("Web Address: ", d.webPage, 1, !webTarget.empty(), webTarget);
    if (!any) addDetailLine("Note: ", "No further information.", 1, false, {});
  } else {
    valueColumn_ = 40;
  }
}

void CThumbnailTile::finishPullout() {
  cursorY_ += 5;
  auto* separator = new CContainer(detailX_, cursorY_, 50, width() - 14, 1);
  auto* black = new CColorBackground(0, 0, 0);
  black->style = CDecoration::kSolid;
  separator->setBackground(black);
  panel_->addChild(separator, true);
  cursorY_ += 5;
  int boxHeight = height() - 4 - cursorY_;
  if (boxHeight <= 100) boxHeight = 100;
  auto* summary = new CTextBox(detailX_, cursorY_, 50, width() - 14, boxHeight, document_->getSummary());
  summary->setFont(summaryFont_);
  summary->setColour(summaryColour_[0], summaryColour_[1], summaryColour_[2]);
  panel_->addChild(summary, true);
  panel_->prepare();

  const CViewerSkin& skin = viewerSkin();
  pulloutButton_ = new CImageButton(width() - 1, 40, 0, skin.load(skin.thumbnail.pullout[kSkinNormal]));
  if (SDL_Surface* hover = skin.load(skin.thumbnail.pullout[kSkinHover])) pulloutButton_->setHoverImage(hover);
  if (SDL_Surface* pressed = skin.load(skin.thumbnail.pullout[kSkinPressed]))
    pulloutButton_->setPressedImage(pressed);
  const int buttonWidth = pulloutButton_->width();
  pulloutButton_->prepare();
  pulloutButton_->setListener(this);
  pullout_ = new CContainer(1 - width(), 0, 0, width() + buttonWidth, height());
  pullout_->addChild(pulloutButton_, true);
  addChild(pullout_, false);
  pullout_->addChild(panel_, true);
}

void CThumbnailTile::buildPullout() {
  if (pullout_ || !document_) return;
  if (document_->isMail()) {
    addMailDetails();
  } else if (document_->isFeedItem()) {
    addFeedDetails();
  } else if (document_->isPimItem()) {
    addPimDetails();
  } else {
    addFileDetails();
  }
  finishPullout();
}

void CThumbnailTile::slideIn() {
  if (!pullout_) return;
  pullout_->setAnimation(new CMoveAnimation(pullout_->homeX(), 0, 0, 0, kSlideMs));
}

void CThumbnailTile::reset() {
  if (pullout_) {
    removeChild(pullout_);
    delete pullout_;
  }
  removeAllChildren();
  titleLabel_ = nullptr;
  pictureWidget_ = nullptr;
  pullout_ = nullptr;
  panel_ = nullptr;
  pulloutButton_ = nullptr;
  CThumbnailWorker::cancelWorker(&worker_);
  prepared_ = false;
}

void CThumbnailTile::onMouseDown(CMouseEvent* event, CDirtyRegion* region) {
  CContainer::onMouseDown(event, region);
  if (event->button == 1 || event->button == 2)
    pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, getTag());
}

void CThumbnailTile::onClick(CMouseEvent* event, CDirtyRegion* region) {
  CContainer::onClick(event, region);
  if (event->button != 3) return;
  if (!selected_) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, getTag());
  postContextMenuEvent(this, event->x, event->y);
}

void CThumbnailTile::onDoubleClick(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 1) return;
  if (!selected_) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, getTag());
  open();
}

void CThumbnailTile::onMouseEnter(CDirtyRegion* region) {
  pointerInside_ = true;
  if (prepared_) {
    buildPullout();
    if (pulloutButton_) pulloutButton_->hide();
    CWidgetTimer::start(new CWidgetTimer(kRestMs, 0, this, nullptr, 0));
    hovered_ = true;
    if (!selected_) applyLook(kHover, region);
  }
  CContainer::onMouseEnter(region);
}

void CThumbnailTile::onMouseLeave(CDirtyRegion* region) {
  if (prepared_ && pullout_) {
    if (pulloutButton_) {
      pulloutButton_->hide();
      region->addCopy(pulloutButton_->getBounds());
    }
    pullout_->setAnimation(new CMoveAnimation(pullout_->homeX(), 0, 1 - width(), 0, kSlideMs));
    hovered_ = false;
    if (!selected_) applyLook(kNormal, region);
  }
  hovered_ = false;
  CContainer::onMouseLeave(region);
  pointerInside_ = false;
}

void CThumbnailTile::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  if (event->code == USER_EVENT_THUMBNAIL_READY && event->value == getTag() && event->payload) {
    auto* result = static_cast<CThumbnailResult*>(event->payload);
    if (pictureWidget_) removeChild(pictureWidget_);
    pictureWidget_ = createPictureWidget(result->picture);
    if (pictureWidget_) {
      addChild(pictureWidget_, true);
    } else if (result->picture) {
      SDL_FreeSurface(result->picture);
    }
    result->picture = nullptr;
    if (result->scaled) SDL_FreeSurface(result->scaled);
    result->scaled = nullptr;
    result->taken = true;
    region->addCopy(getBounds());
  } else if (event->code == USER_EVENT_WIDGET_TIMER && event->source == this && pointerInside_ && prepared_) {
    slideIn();
  }
}

void CThumbnailTile::clicked(CMouseEvent*, CDirtyRegion*, CButton* button) {
  if (button == pulloutButton_) slideIn();
}

void CThumbnailTile::held(CMouseEvent*, CDirtyRegion*, CButton*) {}
