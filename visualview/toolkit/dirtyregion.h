// The screen rectangles that changed while one event was handled, and the
// view's user events: the only way other threads reach the widget tree.
#pragma once

#include <SDL/SDL.h>

#include <cstdint>
#include <deque>

class CDirtyRegion {
 public:
  struct Node {
    Node* next = nullptr;
    SDL_Rect* rect = nullptr;
    bool owned = false;
  };

  CDirtyRegion() = default;
  CDirtyRegion(const CDirtyRegion&) = delete;
  CDirtyRegion& operator=(const CDirtyRegion&) = delete;
  ~CDirtyRegion();

  // A rectangle already in the list (the same pointer) is not added again.
  // Without `owned` the rectangle must outlive the region.
  Node* add(SDL_Rect* rect, bool owned);
  // Copies are never merged: the same rectangle twice makes two entries.
  Node* addCopy(const SDL_Rect* rect);
  int count() const { return count_; }
  SDL_Rect* rectAt(int index) const;
  // The union, cached at the first call: the region is complete when asked.
  // Null when empty.
  SDL_Rect* bounds();
  // Clips the cached union in place.
  SDL_Rect* clippedBounds(int minX, int minY, int maxX, int maxY);
  // The rectangles in list order, each cut to the video surface.
  SDL_Rect* sdlRects();
  void clear();

 private:
  int count_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  SDL_Rect* rectArray_ = nullptr;
  SDL_Rect* boundsCache_ = nullptr;
  int rectArrayCount_ = 0;
};

struct CUserEvent {
  int code = 0;
  int value = 0;
  void* source = nullptr;
  void* payload = nullptr;
  intptr_t value2 = 0;
};

enum {
  USER_EVENT_NEW_STREAM = 0,
  USER_EVENT_SERVER_STATUS = 1,
  USER_EVENT_STREAM_CHANGED = 2,
  USER_EVENT_SEARCH_DONE = 3,
  USER_EVENT_WIDGET_CHANGED = 7,
  USER_EVENT_WIDGET_TIMER = 10,
  USER_EVENT_TICK = 12,
  USER_EVENT_THUMBNAIL_READY = 13,
  USER_EVENT_GLANCE_READY = 14,
  USER_EVENT_TABLE_GLANCE = 15,
  USER_EVENT_DOCUMENT_CLICKED = 16,
  USER_EVENT_CONTEXT_MENU = 18,
  USER_EVENT_HOST_COMMAND = 19,
  USER_EVENT_SHOW_TIME_NAVIGATOR = 20,
  USER_EVENT_NAVIGATE_TO_DATE = 21,
};

// The name of a code ("USER_EVENT_TICK"), or null for an unknown code.
const char* userEventName(int code);
// The code of a name, or -1.
int userEventCode(const char* name);

// Posts an SDL user event carrying a new record, from any thread, and wakes
// the view thread's loop. False when SDL's queue refused it: then the
// record is freed and whatever the payload names still belongs to the
// caller.
bool pushUserEvent(int code, int value, void* source, void* payload, intptr_t value2);

// The record of an SDL event that `pushUserEvent` made, or null.
CUserEvent* userEventOf(const SDL_Event& event);

// While set, the user events this thread pushes go to the back of `into`
// instead of SDL's queue, up to SDL's own limit of 128 waiting (then to the
// queue again): the view loop takes what an input event sets off before it
// reads the next input. Null ends it.
void holdOwnUserEvents(std::deque<SDL_Event>* into);

// The waker that `pushUserEvent` calls after each accepted event; the view
// thread installs its loop's. Null (the default) wakes nothing.
using UserEventWaker = void (*)();
void setUserEventWaker(UserEventWaker waker);
