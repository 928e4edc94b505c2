// Entry identifiers as text and the buffer holder.
#include "runtime/entryids.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(EntryIds, HexBothWays) {
  struct Case {
    std::vector<BYTE> bytes;
    std::string hex;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0F, 0xF0, 0xA5}, "0FF0A5"},
      {{0x00, 0x00, 0x00, 0x00, 0x38, 0xA1, 0xBB, 0x10}, "0000000038A1BB10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QOR::hexFromBinary(c.bytes.data(), c.bytes.size()), c.hex);
    EXPECT_EQ(QOR::binaryFromHex(c.hex), c.bytes) << c.hex;
  }
  EXPECT_EQ(QOR::hexFromBinary(nullptr, 4), "");
}

TEST(EntryIds, LongValuesAreWrittenWhole) {
  std::vector<BYTE> bytes(700);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE(i * 7);
  const std::string hex = QOR::hexFromBinary(bytes.data(), bytes.size());
  ASSERT_EQ(hex.size(), 1400u);
  EXPECT_EQ(QOR::binaryFromHex(hex), bytes);
}

TEST(EntryIds, ReadingIsLenient) {
  EXPECT_EQ(QOR::binaryFromHex("abCD"), (std::vector<BYTE>{0xAB, 0xCD}));
  EXPECT_EQ(QOR::binaryFromHex("ABC"), (std::vector<BYTE>{0xAB}));  // odd last digit dropped
  EXPECT_EQ(QOR::binaryFromHex("g0").size(), 1u);                   // not checked, still one byte
}

struct Freer {
  int freed = 0;
  void* last = nullptr;
  bool fail = false;
  void freeBuffer(void* buffer) {
    ++freed;
    last = buffer;
    if (fail) throw std::runtime_error("free failed");
  }
};

TEST(EntryIds, TheHolderFreesItsOneBufferAndSwallowsAFailure) {
  Freer freer;
  int a = 0;
  { QOR::CAutoBuffer<Freer> holder(&freer, &a); }
  EXPECT_EQ(freer.freed, 1);
  EXPECT_EQ(freer.last, &a);
  { QOR::CAutoBuffer<Freer> empty(&freer, nullptr); }
  EXPECT_EQ(freer.freed, 1);
  freer.fail = true;
  EXPECT_NO_THROW({ QOR::CAutoBuffer<Freer> holder(&freer, &a); });
  EXPECT_EQ(freer.freed, 2);
}

}  // namespace
