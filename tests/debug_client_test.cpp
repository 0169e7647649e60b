// The debugger client's buffers: each registered variable takes its type's
// width, in registration order, and a buffer of another size is a mismatch.
#include <gtest/gtest.h>

#include <vector>

#include "host/debug_client.h"

namespace {

// Lets a layout row read as a debug index beside a type name; the slot's width then follows from
// the type that host::iec_type finds.
const host::IecType* T(const char* name) { return host::iec_type(name); }

TEST(DebugBuffer, EachSlotTakesItsWidthInOrderLittleEndian) {
  // Widths 1, 2, 4, 8 and 1, at scattered debug indexes of a 10-row table.
  const std::vector<host::BufferSlot> layout = {{7, T("BYTE")}, {2, T("UINT")}, {9, T("UDINT")},
                                                     {0, T("ULINT")}, {4, T("BOOL")}};
  // Offsets follow the layout's order, not the indexes: 7 is at byte 0, 2 at 1, 9 at 3, 0 at 7 and
  // 4 at 15, 16 bytes in all.
  const std::vector<uint8_t> buffer = {0x01,                    // 7
                                       0x34, 0x12,              // 2
                                       0x78, 0x56, 0x34, 0x12,  // 9
                                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81,  // 0
                                       0x00};                   // 4
  host::Sample s;
  bool more = false;
  // The 10 is the table's row count, so the sample gets a value per row although only five are
  // traced.
  ASSERT_TRUE(host::decode_buffer(layout, buffer.data(), static_cast<uint32_t>(buffer.size()), 10, &s, &more));
  ASSERT_EQ(s.values.size(), 10u);
  EXPECT_EQ(s.values[7], 0x01u);
  EXPECT_EQ(s.values[2], 0x1234u);
  EXPECT_EQ(s.values[9], 0x12345678u);
  // The last byte, 0x81, becomes the top one, so this also shows that bit 63 survives.
  EXPECT_EQ(s.values[0], 0x8102030405060708u);
  EXPECT_EQ(s.values[4], 0u) << "a zero is a known value";
  for (int untraced : {1, 3, 5, 6, 8}) EXPECT_FALSE(s.values[untraced].has_value()) << untraced;
}

TEST(DebugBuffer, ABufferOfAnotherSizeIsAMismatchSayingWhichWay) {
  const std::vector<host::BufferSlot> layout = {{0, T("SINT")}, {1, T("INT")}, {2, T("BOOL")}};  // 4 bytes
  // Eight bytes, so that the largest size claimed below still lies inside the array.
  const uint8_t bytes[8] = {};
  struct Case {
    uint32_t size;
    bool ok, more;
  };
  // The slots need 1 + 2 + 1 = 4 bytes: 3 leaves the BOOL without its byte, 5 leaves one over.
  for (const Case c : {Case{4, true, false}, Case{3, false, false}, Case{5, false, true},
                       Case{0, false, false}, Case{8, false, true}}) {
    host::Sample s;
    // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
    // fails the check.
    bool more = !c.more;
    EXPECT_EQ(host::decode_buffer(layout, bytes, c.size, 3, &s, &more), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(more, c.more) << c.size;
    }
  }
}

// A STRING takes its length byte and that many characters, so the values
// after it sit where its length says.
TEST(DebugBuffer, AStringTakesItsLengthPlusOneAndTheNextValueFollowsIt) {
  const std::vector<host::BufferSlot> layout = {{0, T("STRING")}, {1, T("INT")}, {2, T("STRING")}};
  // The INT starts at byte 4, after 1 + 3 bytes of text; 0xFE 0xFF is 0xFFFE, or -2. The empty
  // STRING still takes its length byte.
  const std::vector<uint8_t> buffer = {3, 'a', 'b', 'c', 0xFE, 0xFF, 0};  // 'abc', -2, ''
  host::Sample s;
  bool more = false;
  ASSERT_TRUE(host::decode_buffer(layout, buffer.data(), static_cast<uint32_t>(buffer.size()), 3, &s, &more));
  EXPECT_EQ(s.values[0]->text, "abc");
  EXPECT_EQ(host::value_text("INT", s.values[1]), "-2");
  EXPECT_EQ(s.values[2]->text, "");
  struct Case {
    std::vector<uint8_t> bytes;
    bool more;
    const char* why;
  };
  // In the first row the text takes 0xFE as its fourth character and the INT the last two bytes,
  // so the second STRING has no length byte.
  const Case bad[] = {
      {{4, 'a', 'b', 'c', 0xFE, 0xFF, 0}, false, "a length past the data"},
      {{3, 'a', 'b', 'c', 0xFE, 0xFF, 0, 0}, true, "a byte left over"},
      {{127, 'a', 'b', 'c', 0xFE, 0xFF, 0}, false, "a length above 126"},
      {{0x80, 'a', 'b', 'c', 0xFE, 0xFF, 0}, false, "a negative length"},
  };
  for (const Case& c : bad) {
    bool way = !c.more;
    EXPECT_FALSE(host::decode_buffer(layout, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 3, &s, &way))
        << c.why;
    EXPECT_EQ(way, c.more) << c.why;
  }
}

}  // namespace
