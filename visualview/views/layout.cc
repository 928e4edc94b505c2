/*
 * Computes where the cards, the glance and the navigation buttons of a stream view go, in six
 * geometries picked by an option string. In the pass layouts one loop serves both sizing and
 * placing, and each run also stores the glance rectangle and the anchor. The methods for the
 * glance, buttons and time header only read those stored values, so a card pass has to come before
 * them, and again after a resize. The simple layout works from the view size directly and stores
 * nothing.
 */
#include "visualview/views/layout.h"

#include "visualview/host/viewstart.h"
#include "visualview/toolkit/container.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kThreeHalfPi = 4.71238898038469;
constexpr double kGlanceShape = 0.5555555555555556;

// Truncates toward zero, as the layouts' arithmetic asks.
int toInt(double v) { return static_cast<int>(v); }

void moveWidget(CWidget* widget, int x, int y) {
  if (widget) widget->moveTo(x, y);
}

}  // namespace

void CPassLayout::apply(CLayoutCard* card, int mode, int x, int y, int z, int w, int h) {
  if (mode == 1) {
    card->widget()->moveTo(x, y);
    card->widget()->setZOrder(z);
  } else {
    card->setMaxSize(w, h);
  }
}

// Uses the rectangle of the latest `layoutCards` run, which is zero by zero before the first. A
// run with a null card array still sets it.
void CPassLayout::sizeGlance(CContainer* glance) {
  if (glance) glance->setSize(glanceWidth, glanceHeight);
}

void CPassLayout::placeGlance(CWidget* glance) { moveWidget(glance, glanceX, glanceY); }

// The step button ends 115 pixels left of the anchor and the forward one starts 115 right of it,
// leaving a centred gap of 230. The widget's width must be final by now.
void CPassLayout::placeBackButtons(CWidget* step, CWidget*, CWidget*) {
  if (step) step->moveTo(anchorX - step->width() - 115, anchorY);
}

void CPassLayout::placeForwardButtons(CWidget* step, CWidget*, CWidget*) { moveWidget(step, anchorX + 115, anchorY); }

void CPassLayout::placeExtra(CWidget* widget) { moveWidget(widget, extraX, extraY); }

void CPassLayout::placeTimeHeader(CWidget* widget) {
  if (widget) widget->moveTo(anchorX - widget->width() / 2, anchorY);
}

// `cards` counts one side: 15 gives 31 slots, with slot 15 as the pivot.
CVStreamLayout::CVStreamLayout(int width, int height, int cards)
    : CPassLayout(width, height, 2 * cards + 1) {}

CVStreamLayout::CVStreamLayout(int width, int height, int cardCount, double areaShare, double shrinkBase,
                               double shrinkStep)
    : CPassLayout(width, height, cardCount), areaShare_(areaShare), shrinkBase_(shrinkBase), shrinkStep_(shrinkStep) {}

void CVStreamLayout::layoutCards(CLayoutCard* const* cards, int mode) {
  const int W = width_, H = height_, N = cardCount_, P = getPivot();
  const int hw = toInt(W * 0.5);
  // The pivot card covers `areaShare_` of the space above the bottom 30 pixels, with its height
  // capped at 220. A 1000 by 800 view gives 240 before the cap, so f is 220 and g is 293.
  const int f = std::min(toInt(std::sqrt(double(H - 30) * W * areaShare_ / aspect_)), 220);
  const int g = toInt(f * aspect_);
  const int px = toInt(hw - g * 0.5), py = H - 30 - f;
  const int l = toInt(g * 1.8), m = toInt(l * kGlanceShape);
  glanceX = toInt(hw - l * 0.5);
  glanceY = 5;
  glanceWidth = std::max(l, 400);
  glanceHeight = std::max(m, 300);
  // The cards approach the side edge in P equal steps, and `u` ties y to x, so they follow a
  // straight line up to the top corner. In the 1000 by 800 view with P = 15, t is 13.8, and d = 1
  // gives xl 194 and y 515. The checks avoid dividing by zero.
  const double t = P > 0 ? double(hw - g) / P : 0.0;
  const double u = hw != g ? double(H - 30 - f) / double(hw - g) : 0.0;
  for (int i = 0; cards && i < N; ++i) {
    if (!cards[i]) continue;
    const int A = i - P, d = std::abs(A);
    // Width falls with distance from the pivot: 293 becomes 281 at d = 1 and 183 at d = 15.
    int w = toInt(g * shrinkBase_ / (shrinkBase_ + shrinkStep_ * d));
    int h = toInt(w / aspect_);
    int x, y, z;
    if (A == 0) {
      w = g, h = f, x = px, y = py, z = 1000 - P;
    } else {
      const int xl = hw - toInt(d * t) - g;
      y = toInt(xl * u);
      // Right-hand cards mirror the left ones: their right edge is as far from the view's edge as
      // xl is from 0.
      x = A < 0 ? xl : W - xl - w;
      z = d - P + 1000;
    }
    apply(cards[i], mode, x - 5, y - 15, z, w, h);
  }
  anchorX = W / 2;
  anchorY = H - 35;
  extraX = 20;
  extraY = H - 20;
}

// Has 25 slots whatever the cards setting, and the last is the pivot, so A is never positive and
// the cards fill only the left side.
CClassicLayout::CClassicLayout(int width, int height) : CVStreamLayout(width, height, 25, 0.12, 22.0, 1.1) {}

CCosineLayout::CCosineLayout(int width, int height, int cards) : CPassLayout(width, height, 2 * cards + 1) {}

void CCosineLayout::layoutCards(CLayoutCard* const* cards, int mode) {
  const int W = width_, H = height_, N = cardCount_, P = getPivot();
  const int Wm = W - 10, hw = toInt(Wm * 0.5);
  const int f = std::min(toInt(std::sqrt(double(H - 40) * Wm * areaShare_ / aspect_)), 220);
  const int g = toInt(f * aspect_);
  const int px = toInt(hw - g * 0.5), py = H - 40 - f;
  const int l = toInt(g * 1.8), m = toInt(l * kGlanceShape);
  glanceX = toInt(hw - l * 0.5);
  glanceY = 25;
  glanceWidth = std::max(l, 400);
  glanceHeight = std::max(m, 300);
  const int v = toInt(g * 0.25);
  // Chosen so that at d = P the left card starts at 0 and the right card ends at Wm, before the
  // clamps below.
  const double s = P > 0 ? double(v - g + hw) / P : 0.0;
  for (int i = 0; cards && i < N; ++i) {
    if (!cards[i]) continue;
    const int A = i - P, d = std::abs(A);
    int w = toInt(g * shrinkBase_ / (shrinkBase_ + shrinkStep_ * d));
    int h = toInt(w / aspect_);
    const double theta = P > 0 ? (double(A) / P) * kHalfPi : 0.0;
    const double I = 1 - (1 + std::cos(kPi + theta)) / (1 + std::cos(kThreeHalfPi));
    const int y0 = toInt((H - 40 - f) * I);
    int x, y, z;
    if (A < 0) {
      x = v - toInt(d * s) - g + hw;
      // A card reaching into the glance is pushed outwards, nearer cards more: with N = 31 by
      // about 81 pixels at d = 1 but 43 at d = 15. The clamp after it keeps the card in view.
      if (x + w > glanceX) x = toInt(x - (N - d) * 2.7);
      x = std::max(x, 5);
      y = toInt(y0 - d * 15 * I);
      z = d - P + 1000;
    } else if (A > 0) {
      x = toInt(A * s) - v - hw - w + g + Wm;
      if (x > glanceX && x < glanceX + glanceWidth) x = toInt(x + (N - A) * 2.7);
      if (x + w > Wm - 5) x = Wm - 5 - w;
      y = toInt(y0 - A * 15 * I);
      z = A - P + 1000;
    } else {
      w = g, h = f, x = px, y = py, z = 1000 - P;
    }
    apply(cards[i], mode, x + 5, y - 5, z, w, h);
  }
  anchorX = W / 2;
  anchorY = H - 28;
}

CKrClassicLayout::CKrClassicLayout(int width, int height, int cards) : CPassLayout(width, height, cards) {}

void CKrClassicLayout::layoutCards(CLayoutCard* const* cards, int mode) {
  const int W = width_, H = height_, N = cardCount_;
  const double cardRatio = 1.618, unitShare = 0.1, glanceShare = 0.5;
  glanceWidth = std::max(toInt(W * glanceShare), 240);
  glanceX = W - glanceWidth - 5;
  glanceY = 25;
  glanceHeight = std::max(H - 35, 300);
  // Subtracting the negative share moves the anchor right, so the pivot card reaches about a
  // quarter of the way into the glance.
  const int anchor = glanceX - toInt(-0.25 * glanceWidth);
  // J times K is the full-size card's area: a tenth of the view for N = 15, a twentieth for N =
  // 60.
  const double J = std::sqrt(std::sqrt(15.0 / N) * unitShare * H * W / cardRatio);
  const double K = J * cardRatio;
  const double Q = std::floor(anchor - K), R = std::floor(H - 25 - J);
  for (int slot = N - 1; cards && slot >= 0; --slot) {
    if (!cards[slot]) continue;
    const int i = N - 1 - slot;
    // From 10 cards on, a runs from 1 at the pivot to 0 at slot 0, the top left. With fewer, the
    // larger divisor keeps them closer together: for N = 5 the last a is 0.73.
    const double D = N < 10 ? N + 10 : N - 1;
    const double a = 1 - i / D;
    const double M = N > 20 ? N : 20;
    // For N = 15 and i = 7, a is 0.5 and s is 0.67, so X is a third of Q and Y is 0.44 of R; y
    // therefore lags behind x on the way up.
    const double s = 20 / (M * (1 - a) + 20);
    const double X = a * s * Q, Y = 2 * a / (a + 1) * s * R;
    apply(cards[slot], mode, toInt(X) - 5, toInt(Y) - 15, i - N + 1000, toInt(s * K), toInt(s * J));
  }
  anchorX = W / 2;
  anchorY = H - 28;
}

CKrVStreamLayout::CKrVStreamLayout(int width, int height, int cards) : CPassLayout(width, height, 2 * cards + 1) {}

void CKrVStreamLayout::layoutCards(CLayoutCard* const* cards, int mode) {
  const int W = width_, H = height_, N = cardCount_, P = getPivot();
  const double areaShare = 0.1, aspect = 1.3333, cardRatio = 1.418, unitShare = 0.1;
  const int hw = toInt(W * 0.5);
  const int f = std::min(toInt(std::sqrt(double(H) * W * areaShare / aspect)), 220);
  const int g = toInt(f * aspect);
  const int l = toInt(g * 1.8), m = toInt(l * kGlanceShape);
  glanceWidth = std::max(l, 400);
  glanceHeight = std::max(m, 300);
  glanceX = toInt(hw - l * 0.5);
  glanceY = 5;
  // The card area depends on the number per side here; the max guards the division when P is 0.
  const double J = std::sqrt(std::sqrt(15.0 / std::max(P, 1)) * unitShare * H * W / cardRatio);
  const double K = J * cardRatio;
  const double Q = std::floor(hw + 5 - K), R = std::floor(H - 30 - J);
  for (int slot = 0; cards && slot < N; ++slot) {
    if (!cards[slot]) continue;
    const int d = std::abs(slot - P);
    const double D = P >= 10 ? P - 1 : P + 10;
    const double a = 1 - d / D;
    const double M = P > 20 ? P : 20;
    const double s = 20 / (M * (1 - a) + 20);
    const double X = a * s * Q, Y = 2 * a / (a + 1) * s * R;
    const int w = toInt(s * K);
    // Distant cards keep at least 110 in height while their width goes on shrinking.
    const int h = std::max(toInt(s * J), 110);
    const int y = toInt(Y) - 5;
    const int x = slot < P ? toInt(X) - 5 : slot > P ? W - toInt(X) - w + 5 : toInt((W - w) * 0.5) - 5;
    apply(cards[slot], mode, x, y, 1000 - P + d, w, h);
  }
  anchorX = W / 2;
  anchorY = H - 28;
  extraX = 20;
  extraY = H - 20;
}

// The page button sits directly outside the step button, so without a step button neither is
// moved.
void CKrVStreamLayout::placeBackButtons(CWidget* step, CWidget* page, CWidget*) {
  if (!step) return;
  const int x1 = anchorX - step->width() - 115;
  step->moveTo(x1, anchorY);
  if (page) page->moveTo(x1 - page->width(), anchorY);
}

void CKrVStreamLayout::placeForwardButtons(CWidget* step, CWidget* page, CWidget*) {
  if (!step) return;
  step->moveTo(anchorX + 115, anchorY);
  if (page) page->moveTo(anchorX + 115 + step->width(), anchorY);
}

CSimpleLayout::CSimpleLayout(int width, int height) : CLayout(width, height, 25) {}

// Sizes grow by one pixel per slot, from 175 by 125 at slot 0 to 199 by 149 at slot 24.
void CSimpleLayout::sizeCards(CLayoutCard* const* cards) {
  for (int i = 0; cards && i < cardCount_; ++i)
    if (cards[i]) cards[i]->setMaxSize(i - cardCount_ + 200, i - cardCount_ + 150);
}

void CSimpleLayout::sizeGlance(CContainer* glance) {
  if (glance) glance->setSize(300, 300);
}

void CSimpleLayout::placeCards(CLayoutCard* const* cards) {
  // Integer steps that hold back 400 by 200 pixels for the last card: a width of 1000 gives steps
  // of 24, so slot 24 starts at 576.
  const int sx = (width_ - 400) / cardCount_, sy = (height_ - 200) / cardCount_;
  for (int i = 0; cards && i < cardCount_; ++i) {
    if (!cards[i]) continue;
    cards[i]->widget()->moveTo(i * sx, i * sy);
    cards[i]->widget()->setZOrder(1000 - i);
  }
}

// Reads the glance's current width, so `sizeGlance` has to run first.
void CSimpleLayout::placeGlance(CWidget* glance) {
  if (glance) glance->moveTo(width_ - glance->width() - 5, 5);
}

// The caller owns the result. For 15 cards, "krclassic" gets 15 slots, "simple" and "classic" keep
// their fixed 25, and the others get 31.
CLayout* createLayout(const std::string& option, int width, int height, int cards) {
  cards = std::max(cards, 1);
  if (option == "cosine") return new CCosineLayout(width, height, cards);
  if (option == "simple") return new CSimpleLayout(width, height);
  if (option == "classic") return new CClassicLayout(width, height);
  if (option == "krclassic") return new CKrClassicLayout(width, height, cards);
  if (option == "krvstream") return new CKrVStreamLayout(width, height, cards);
  return new CVStreamLayout(width, height, cards);
}

std::string readLayoutOption() {
  return readUserXPath("/*/view/viewer[@name = 'x']/options/option[@name = 'layout']/@value", "vstream");
}

int readCardsSetting() {
  const std::string text = readUserXPath("/*/view/@cards", "15");
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Text with no leading number falls back to 15, while "12abc" counts as 12. Clamping before the
  // cast keeps huge values within int: "99999" becomes 10000.
  if (end == text.c_str()) return 15;
  return int(std::max(1L, std::min(value, 10000L)));
}
