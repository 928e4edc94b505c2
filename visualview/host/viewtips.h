// The view's tooltips: the widgets' own and the one card tooltip.
//
// Tooltip windows belong to the view window's thread (GTK's), where the
// view window's messages and input arrive; the widgets live on the view
// thread. The view thread queues requests and wakes the view window with a
// message, so it never waits for the window's thread; every rule about
// when a tip shows, moves or goes runs on the window's thread.
#pragma once

#include "platform/ui/window.h"
#include "platform/ui/wingdi.h"

#include <string>
#include <vector>

typedef union _GdkEvent GdkEvent;

// The view window's message that takes the queued requests.
constexpr UINT kViewMessageTooltips = 1128;
// The view window's timer that shows the card tooltip.
constexpr UINT_PTR kCardTooltipTimer = 42;
constexpr UINT kCardTooltipDelayMs = 200;

// --- view thread

// Widgets' tooltips go to the view window from here on; null-safe to
// call twice. `remove` before the view window goes.
void installViewTooltips();
void removeViewTooltips();

struct CCardTooltipRequest {
  std::string text;   // cut to the tooltip's buffer
  RECT tool{};        // the title text, view window client coordinates
  POINT anchor{};     // where the tip's text starts, client coordinates
  SIZE strip{};       // the title strip: the tip's text rectangle
  HFONT font = nullptr;
};
// Replaces any card tooltip by one owned by `owner`; it shows after 200 ms
// while the viewer's window is active.
void showCardTooltip(const void* owner, const CCardTooltipRequest& request);
// Destroys the card tooltip, whoever owns it.
void destroyCardTooltip();
// The card that made the last tooltip, or null once it was destroyed (any
// thread may ask).
const void* cardTooltipOwner();

// --- the view window's thread

// The view window's procedure offers each message first; true when taken.
bool handleTooltipMessage(HWND view, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// The view window's input, before it becomes SDL's.
void relayTooltipInput(HWND view, const GdkEvent* event);
// Every tip of the view goes, and queued requests are dropped.
void closeViewTooltips(HWND view);

// What shows now (tests; the window's thread).
HWND cardTooltipWindow();
std::vector<HWND> widgetTooltipWindows();
