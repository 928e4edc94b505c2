/*
 * Collects the rectangles touched while an event is handled in a singly linked list and derives
 * from it a cached union and an array cut to the screen. Both results belong to the region and are
 * built on first request, so the list should be complete by then. The second half carries user
 * events between threads: a heap record travels in an SDL event's data1, goes either to the
 * pushing thread's own held list or to SDL's queue, and is read back on the receiving side.
 */
#include "visualview/toolkit/dirtyregion.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

CDirtyRegion::~CDirtyRegion() {
  clear();
  delete[] rectArray_;
  delete boundsCache_;
}

// Compares pointers, not coordinates. When the pointer is already listed, the existing node comes
// back and keeps its first `owned` value.
CDirtyRegion::Node* CDirtyRegion::add(SDL_Rect* rect, bool owned) {
  for (Node* node = head_; node; node = node->next) {
    if (node->rect == rect) {
      return node;
    }
  }
  Node* node = new Node{nullptr, rect, owned};
  if (tail_) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  ++count_;
  return node;
}

CDirtyRegion::Node* CDirtyRegion::addCopy(const SDL_Rect* rect) { return add(new SDL_Rect(*rect), true); }

SDL_Rect* CDirtyRegion::rectAt(int index) const {
  if (index < 0 || index >= count_) {
    return nullptr;
  }
  Node* node = head_;
  for (int i = 0; i < index; ++i) {
    node = node->next;
  }
  return node->rect;
}

// Works with edges rather than sizes. A single rectangle at x -5, 20 wide has edges -5 and 15; the
// left one becomes 0, so the result is x 0, width 15.
SDL_Rect* CDirtyRegion::bounds() {
  if (boundsCache_) {
    return boundsCache_;
  }
  if (count_ == 0) {
    return nullptr;
  }
  int left = head_->rect->x;
  int top = head_->rect->y;
  int right = head_->rect->x + head_->rect->w;
  int bottom = head_->rect->y + head_->rect->h;
  for (Node* node = head_->next; node; node = node->next) {
    left = std::min<int>(left, node->rect->x);
    top = std::min<int>(top, node->rect->y);
    right = std::max<int>(right, node->rect->x + node->rect->w);
    bottom = std::max<int>(bottom, node->rect->y + node->rect->h);
  }
  // Only the left edge is raised: the top stays as the rectangles gave it.
  left = std::max(left, 0);
  boundsCache_ = new SDL_Rect{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(right - left),
                              static_cast<Uint16>(bottom - top)};
  return boundsCache_;
}

SDL_Rect* CDirtyRegion::clippedBounds(int minX, int minY, int maxX, int maxY) {
  SDL_Rect* rect = bounds();
  if (!rect) {
    return nullptr;
  }
  rect->x = static_cast<Sint16>(std::max<int>(rect->x, minX));
  rect->y = static_cast<Sint16>(std::max<int>(rect->y, minY));
  // With x 90, width 30 and maxX 100 the width becomes 10. A start beyond maxX gives 0, since a
  // negative value would wrap in the unsigned field.
  if (rect->x + rect->w >= maxX) {
    rect->w = static_cast<Uint16>(std::max(maxX - rect->x, 0));
  }
  if (rect->y + rect->h >= maxY) {
    rect->h = static_cast<Uint16>(std::max(maxY - rect->y, 0));
  }
  return rect;
}

SDL_Rect* CDirtyRegion::sdlRects() {
  // The array is reused while the count is the same, so rectangles need their final values before
  // the first call.
  if (rectArray_ && rectArrayCount_ == count_) {
    return rectArray_;
  }
  delete[] rectArray_;
  rectArray_ = nullptr;
  rectArrayCount_ = 0;
  if (count_ == 0) {
    return nullptr;
  }
  SDL_Surface* screen = SDL_GetVideoSurface();
  int screenWidth = screen ? screen->w : 0;
  int screenHeight = screen ? screen->h : 0;
  rectArray_ = new SDL_Rect[count_];
  int i = 0;
  for (Node* node = head_; node; node = node->next, ++i) {
    const SDL_Rect& r = *node->rect;
    // Right and bottom are taken from the uncut position: x -10 with width 30 ends at 20 and
    // becomes x 0, width 20. Rectangles wholly off screen stay as entries of zero width or height,
    // which keeps indexes in step with the list.
    int right = std::min(screenWidth, r.x + r.w);
    int bottom = std::min(screenHeight, r.y + r.h);
    int x = std::max<int>(r.x, 0);
    int y = std::max<int>(r.y, 0);
    rectArray_[i] = SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(std::max(right - x, 0)),
                             static_cast<Uint16>(std::max(bottom - y, 0))};
  }
  rectArrayCount_ = count_;
  return rectArray_;
}

void CDirtyRegion::clear() {
  Node* node = head_;
  while (node) {
    Node* next = node->next;
    if (node->owned) {
      delete node->rect;
    }
    delete node;
    node = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
}

namespace {

struct CodeName {
  int code;
  const char* name;
};

// Codes have gaps, so both lookups search this table; a new code needs an entry here to be found
// by either.
constexpr CodeName kCodeNames[] = {
    {USER_EVENT_NEW_STREAM, "USER_EVENT_NEW_STREAM"},
    {USER_EVENT_SERVER_STATUS, "USER_EVENT_SERVER_STATUS"},
    {USER_EVENT_STREAM_CHANGED, "USER_EVENT_STREAM_CHANGED"},
    {USER_EVENT_SEARCH_DONE, "USER_EVENT_SEARCH_DONE"},
    {USER_EVENT_WIDGET_CHANGED, "USER_EVENT_WIDGET_CHANGED"},
    {USER_EVENT_WIDGET_TIMER, "USER_EVENT_WIDGET_TIMER"},
    {USER_EVENT_TICK, "USER_EVENT_TICK"},
    {USER_EVENT_THUMBNAIL_READY, "USER_EVENT_THUMBNAIL_READY"},
    {USER_EVENT_GLANCE_READY, "USER_EVENT_GLANCE_READY"},
    {USER_EVENT_TABLE_GLANCE, "USER_EVENT_TABLE_GLANCE"},
    {USER_EVENT_DOCUMENT_CLICKED, "USER_EVENT_DOCUMENT_CLICKED"},
    {USER_EVENT_CONTEXT_MENU, "USER_EVENT_CONTEXT_MENU"},
    {USER_EVENT_HOST_COMMAND, "USER_EVENT_HOST_COMMAND"},
    {USER_EVENT_SHOW_TIME_NAVIGATOR, "USER_EVENT_SHOW_TIME_NAVIGATOR"},
    {USER_EVENT_NAVIGATE_TO_DATE, "USER_EVENT_NAVIGATE_TO_DATE"},
};

std::atomic<UserEventWaker> g_waker{nullptr};
thread_local std::deque<SDL_Event>* t_heldEvents = nullptr;
constexpr size_t kMostHeldEvents = 128;

}  // namespace

const char* userEventName(int code) {
  auto it = std::find_if(std::begin(kCodeNames), std::end(kCodeNames), [code](const CodeName& c) { return c.code == code; });
  return it == std::end(kCodeNames) ? nullptr : it->name;
}

int userEventCode(const char* name) {
  if (!name) {
    return -1;
  }
  auto it = std::find_if(std::begin(kCodeNames), std::end(kCodeNames),
                         [name](const CodeName& c) { return std::strcmp(c.name, name) == 0; });
  return it == std::end(kCodeNames) ? -1 : it->code;
}

bool pushUserEvent(int code, int value, void* source, void* payload, intptr_t value2) {
  auto* record = new CUserEvent{code, value, source, payload, value2};
  SDL_Event event{};
  event.type = SDL_USEREVENT;
  event.user.code = code;
  event.user.data1 = record;
  event.user.data2 = nullptr;
  // A held event wakes nobody, because the list belongs to the pushing thread. The list is
  // thread-local and therefore needs no lock.
  if (t_heldEvents && t_heldEvents->size() < kMostHeldEvents) {
    t_heldEvents->push_back(event);
    return true;
  }
  if (SDL_PushEvent(&event) != 0) {
    delete record;
    return false;
  }
  // Runs after the push so that the woken loop finds the event queued. The pointer is loaded once,
  // so the one tested is the one called.
  if (UserEventWaker waker = g_waker.load()) {
    waker();
  }
  return true;
}

// Relies on data1 of any SDL_USEREVENT being a CUserEvent; the code is not checked.
CUserEvent* userEventOf(const SDL_Event& event) {
  return event.type == SDL_USEREVENT ? static_cast<CUserEvent*>(event.user.data1) : nullptr;
}

void holdOwnUserEvents(std::deque<SDL_Event>* into) { t_heldEvents = into; }

void setUserEventWaker(UserEventWaker waker) { g_waker.store(waker); }
