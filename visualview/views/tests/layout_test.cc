// The six card layouts as data, at 800 x 600 with the default 15 cards.
#include "visualview/views/layout.h"

#include "visualview/toolkit/container.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Records what a layout does to one slot: the size lands in w and h, while position and stacking
// order go to the widget and are read back through x(), y() and z().
class Card final : public CLayoutCard {
 public:
  Card() : widget_(0, 0, 0) {}
  void setMaxSize(int width, int height) override {
    w = width;
    h = height;
  }
  CWidget* widget() override { return &widget_; }
  int x() { return widget_.homeX(); }
  int y() { return widget_.homeY(); }
  int z() { return widget_.zOrder(); }

  // Stays at -1 until setMaxSize is called, so a card that sizeCards missed can't pass for one
  // sized to 0.
  int w = -1, h = -1;

 private:
  CWidget widget_;
};

// Keeps the layout together with the cards it placed. The slots only borrow pointers, so they are
// valid as long as the cards in the same Laid are.
struct Laid {
  std::unique_ptr<CLayout> layout;
  std::vector<std::unique_ptr<Card>> cards;
  std::vector<CLayoutCard*> slots;
};

// Builds a layout and runs it over a full stack. The cards argument is the setting, not the number
// of slots: 15 gives 31 slots for "vstream" and 25 for "classic", so the loop asks the layout.
Laid layOut(const std::string& option, int cards = 15, int width = 800, int height = 600) {
  Laid laid;
  laid.layout.reset(createLayout(option, width, height, cards));
  for (int i = 0; i < laid.layout->getCardCount(); ++i) {
    laid.cards.push_back(std::make_unique<Card>());
    // The pointer is to the heap object, so it stays good when the vector of owners grows and when
    // the Laid is returned.
    laid.slots.push_back(laid.cards.back().get());
  }
  laid.layout->placeCards(laid.slots.data());
  laid.layout->sizeCards(laid.slots.data());
  return laid;
}

// One expected row. A w or h of -1 is left unchecked just like z, but x and y are compared in
// every row, because negative positions such as -5 are real results.
struct Slot {
  const char* layout;
  int slot;
  int w, h, x, y;
  int z;  // -1: not named by the figure list
};

TEST(Layouts, TheFigureListAt800By600) {
  const Slot slots[] = {
      {"vstream", 15, 245, 184, 272, 371, 985},  {"vstream", 14, 235, 176, 140, 346, 986},
      {"vstream", 16, 235, 176, 415, 346, -1},   {"vstream", 13, 226, 169, 130, 321, -1},
      {"vstream", 0, 153, 114, -5, -15, 1000},   {"vstream", 30, -1, -1, 642, -15, -1},
      {"classic", 24, 269, 202, 260, 353, 976},  {"classic", 23, 256, 192, 121, 338, -1},
      {"classic", 0, 122, 91, -5, -15, -1},      {"cosine", 15, 242, 182, 279, 373, -1},
      {"cosine", 14, 232, 174, 123, 355, -1},    {"cosine", 16, -1, -1, 445, 355, -1},
      {"cosine", 0, -1, -1, 10, -5, -1},         {"krclassic", 14, 278, 172, 211, 387, 985},
      {"krclassic", 13, 260, 160, 182, 346, -1}, {"krclassic", 0, 139, 86, -5, -15, 999},
      {"krvstream", 15, 260, 183, 265, 381, -1}, {"krvstream", 14, 243, 171, 119, 341, -1},
      {"krvstream", 16, -1, -1, 438, 341, -1},   {"krvstream", 0, -1, 110, -9, -33, -1},
      {"simple", 0, 175, 125, 0, 0, -1},         {"simple", 1, -1, -1, 16, 16, -1},
      {"simple", 24, 199, 149, 384, 384, 976},
  };
  for (const Slot& s : slots) {
    Laid laid = layOut(s.layout);
    // A slot number beyond the layout's count makes at() throw, which fails the test instead of
    // reading past the vector.
    Card& card = *laid.cards.at(size_t(s.slot));
    const std::string where = std::string(s.layout) + " slot " + std::to_string(s.slot);
    if (s.w >= 0) {
      EXPECT_EQ(card.w, s.w) << where;
    }
    // Checked apart from the width because a row may give just one of them: "krvstream" slot 0 has
    // no width but a height of 110.
    if (s.h >= 0) {
      EXPECT_EQ(card.h, s.h) << where;
    }
    EXPECT_EQ(card.x(), s.x) << where;
    EXPECT_EQ(card.y(), s.y) << where;
    if (s.z >= 0) {
      EXPECT_EQ(card.z(), s.z) << where;
    }
  }
}

// For n cards the stream and cosine layouts have 2n + 1 slots with the pivot in the middle, so 3
// gives 7 and pivot 3. The others listed have their pivot in the last slot. Counts of 0 and -4 act
// like 1: 3 slots and pivot 1 for "vstream".
TEST(Layouts, SlotCountsAndPivots) {
  const struct {
    const char* layout;
    int cards, n, p;
  } cases[] = {{"vstream", 15, 31, 15}, {"classic", 15, 25, 24}, {"cosine", 15, 31, 15},
               {"simple", 15, 25, 24},  {"krvstream", 15, 31, 15}, {"krclassic", 15, 15, 14},
               {"vstream", 3, 7, 3},    {"krvstream", 3, 7, 3},   {"cosine", 3, 7, 3},
               {"vstream", 0, 3, 1},    {"vstream", -4, 3, 1},    {"krclassic", 0, 1, 0},
               {"VStream", 15, 31, 15}, {"unknown", 2, 5, 2}};
  for (const auto& c : cases) {
    std::unique_ptr<CLayout> layout(createLayout(c.layout, 800, 600, c.cards));
    EXPECT_EQ(layout->getCardCount(), c.n) << c.layout << " " << c.cards;
    EXPECT_EQ(layout->getPivot(), c.p) << c.layout << " " << c.cards;
  }
  // An exact comparison: "VStream" is no known value and gives v-stream.
  EXPECT_NE(dynamic_cast<CVStreamLayout*>(std::unique_ptr<CLayout>(createLayout("VStream", 800, 600, 15)).get()),
            nullptr);
  // The counts can't tell these two classes apart, since both give 31 slots and pivot 15, so the
  // type itself is checked. The temporary owner lives until the end of the statement, long enough
  // for the comparison.
  EXPECT_NE(dynamic_cast<CKrVStreamLayout*>(std::unique_ptr<CLayout>(createLayout("krvstream", 800, 600, 15)).get()),
            nullptr);
}

TEST(Layouts, GlancesAndTheTimeHeaderAnchor) {
  const struct {
    const char* layout;
    int x, y, w, h;
  } cases[] = {{"vstream", 179, 5, 441, 300}, {"cosine", 177, 25, 435, 300}, {"krclassic", 395, 25, 400, 565}};
  for (const auto& c : cases) {
    Laid laid = layOut(c.layout);
    // Nothing checks this cast at run time, so a row added above must name a layout whose class
    // derives from CPassLayout.
    auto* layout = static_cast<CPassLayout*>(laid.layout.get());
    CContainer glance(0, 0, 0, 10, 10);
    layout->placeGlance(&glance);
    layout->sizeGlance(&glance);
    EXPECT_EQ(glance.homeX(), c.x) << c.layout;
    EXPECT_EQ(glance.homeY(), c.y) << c.layout;
    EXPECT_EQ(glance.width(), c.w) << c.layout;
    EXPECT_EQ(glance.height(), c.h) << c.layout;
  }
  Laid laid = layOut("vstream");
  CContainer header(0, 0, 0, 220, 23);
  laid.layout->placeTimeHeader(&header);
  // The header is centred on the view: at 220 pixels wide it starts at 290, and 290 + 110 is 400.
  EXPECT_EQ(header.homeX() + header.width() / 2, 400);
  EXPECT_EQ(header.homeY(), 565);
}

// In a view 300 pixels wide the glance keeps its 400 pixels. Starting right of 0, it therefore
// runs past the view's right edge.
TEST(Layouts, ANarrowViewStillGetsA400PixelGlance) {
  Laid laid = layOut("vstream", 15, 300, 600);
  auto* layout = static_cast<CPassLayout*>(laid.layout.get());
  EXPECT_EQ(layout->glanceWidth, 400);
  EXPECT_GE(layout->glanceHeight, 300);
  // Placed from the narrow view's centre, with the glance's own width.
  EXPECT_LT(layout->glanceX, 150);
  EXPECT_GT(layout->glanceX, 0);
}

TEST(Layouts, EmptySlotsAreSkippedAndTheRestPlacedAsInAFullStack) {
  for (const char* option : {"vstream", "classic", "cosine", "simple", "krvstream", "krclassic"}) {
    Laid full = layOut(option);
    std::unique_ptr<CLayout> layout(createLayout(option, 800, 600, 15));
    const int pivot = layout->getPivot();
    // Null marks an empty slot, and just the pivot gets a card. A match with the full stack shows
    // that a card's place depends on its slot number, not on how many neighbours are present.
    std::vector<CLayoutCard*> slots(size_t(layout->getCardCount()), nullptr);
    Card card;
    slots[size_t(pivot)] = &card;
    layout->placeCards(slots.data());
    layout->sizeCards(slots.data());
    // A missing glance must be accepted by both calls, as missing cards are.
    layout->sizeGlance(nullptr);
    layout->placeGlance(nullptr);
    Card& expected = *full.cards[size_t(pivot)];
    EXPECT_EQ(card.x(), expected.x()) << option;
    EXPECT_EQ(card.y(), expected.y()) << option;
    EXPECT_EQ(card.w, expected.w) << option;
    EXPECT_EQ(card.z(), expected.z()) << option;
  }
}

}  // namespace
