// Log rings: record layout and placement, the length limit and its notice,
// splits at the ring's end, the backward walk, partial reads, reset, levels
// that name no ring, null pointers, the interleavings that must never pass
// off a wrong record (a late writer, a wrap under a reader's copy, an old
// record after a reset), and concurrent writers, readers and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/cells.h"
#include "runtime/log_seams.h"
#include "tests/test_support.h"

namespace {

constexpr std::uint32_t kRing = 16384;
constexpr std::uint32_t kTrailer = 20;
constexpr std::uint32_t kLongest = 16363;
constexpr std::uint32_t kUnset = 0xDEADBEEF;
constexpr char kGuard = '\x5A';

// A fake wall clock, counting how often it is read.
plat::WallClock fake_now{0, 0};
int clock_reads = 0;
void fake_clock(plat::WallClock* out) {
  ++clock_reads;
  *out = fake_now;
}

// A text whose every byte depends on its position and on `seed`.
std::string pattern(std::uint32_t length, unsigned seed = 0) {
  std::string s(length, '\0');
  for (std::uint32_t i = 0; i < length; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed * 13) % 90);
  return s;
}

// The trailer as it must appear in the ring: five little-endian words.
std::string trailer_bytes(std::uint32_t index, std::uint32_t length, std::uint32_t tick, std::int32_t sec,
                          std::int32_t nsec) {
  std::string s;
  for (std::uint32_t word : {index, length, tick, static_cast<std::uint32_t>(sec), static_cast<std::uint32_t>(nsec)}) {
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>((word >> (8 * b)) & 0xFF));
  }
  return s;
}

struct Read {
  std::uint32_t length = kUnset;
  std::string text;  // the whole destination buffer, guard bytes included
  std::uint32_t tick = kUnset, sec = kUnset, nsec = kUnset;
};

// GetLogMessage into a guard-filled buffer `slack` bytes larger than `capacity`.
Read read_log(std::uint8_t level, std::uint32_t index, std::uint32_t capacity, std::uint32_t slack = 16) {
  Read r;
  r.text.assign(capacity + slack, kGuard);
  r.length = GetLogMessage(level, index, r.text.data(), capacity, &r.tick, &r.sec, &r.nsec);
  return r;
}

// Whole message `index`, guard bytes stripped; the length is checked by callers.
std::string text_of(std::uint8_t level, std::uint32_t index, std::uint32_t* length = nullptr) {
  Read r = read_log(level, index, kRing, 0);
  if (length) *length = r.length;
  r.text.resize(std::min<std::uint32_t>(r.length, kRing));
  return r.text;
}

bool log_text(std::uint8_t level, const std::string& text) {
  return LogMessage(level, text.data(), static_cast<std::uint32_t>(text.size())) == 1;
}

class LogRing : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogCount();
    saved_tick_ = __tick;
    sys_.table().wall_clock = fake_clock;
    fake_now = {1700000000, 250};
    clock_reads = 0;
  }
  void TearDown() override {
    __tick = saved_tick_;
    ResetLogCount();
  }
  plctest::SyscallsGuard sys_;
  std::uint32_t saved_tick_ = 0;
};

TEST_F(LogRing, FirstMessageGetsIndexZeroWithTickAndTime) {
  struct Row {
    std::uint32_t tick;
    plat::WallClock now;
  } const rows[] = {
      {12345, {1700000000, 789}},
      {0, {0, 0}},
      {0xFFFFFFFF, {-5, 999}},  // seconds are signed
  };
  std::uint32_t index = 0;
  for (const Row& r : rows) {
    __tick = r.tick;
    fake_now = r.now;
    clock_reads = 0;
    ASSERT_TRUE(log_text(1, "entry " + std::to_string(index)));
    EXPECT_EQ(clock_reads, 1) << "time taken once per message";
    EXPECT_EQ(GetLogCount(1), index + 1);
    __tick = 1;
    fake_now = {42, 42};  // reading must not use the clock of the moment
    const Read got = read_log(1, index, 64);
    EXPECT_EQ(got.length, ("entry " + std::to_string(index)).size());
    EXPECT_EQ(got.text.substr(0, got.length), "entry " + std::to_string(index));
    EXPECT_EQ(got.tick, r.tick);
    EXPECT_EQ(got.sec, static_cast<std::uint32_t>(r.now.seconds));
    EXPECT_EQ(got.nsec, static_cast<std::uint32_t>(r.now.millis) * 1000000u);
    ++index;
  }
  for (std::uint8_t other : {0, 2, 3}) EXPECT_EQ(GetLogCount(other), 0u) << "level " << int{other};
}

TEST_F(LogRing, LongestMessageIsStoredAndReadBackWhole) {
  const std::string text = pattern(kLongest, 3);
  ASSERT_TRUE(log_text(2, text));
  std::uint32_t length = 0;
  EXPECT_EQ(text_of(2, 0, &length), text);
  EXPECT_EQ(length, kLongest);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), 0u) << "no notice for a message that fits";
  // Its record is one byte short of the ring: the next record's trailer goes
  // to offsets 16383 and 0..18, over the text's first 19 bytes, so the
  // longest message is lost rather than read back damaged.
  ASSERT_TRUE(log_text(2, ""));
  EXPECT_EQ(read_log(2, 0, 16).length, 0u);
  EXPECT_EQ(read_log(2, 0, 16).tick, kUnset);
  const Read empty = read_log(2, 1, 16);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.tick, __tick) << "the empty record itself is found";
}

TEST_F(LogRing, TooLongMessagesAreRefusedWithANoticeAtLevelZero) {
  const std::string notice("Logging error : message too big", 32);  // with its zero byte
  ASSERT_EQ(notice.size(), 32u);
  ASSERT_EQ(notice[31], '\0');
  const std::string big = pattern(kLongest + 1);
  struct Row {
    std::uint8_t level;
    std::uint32_t length;
  } const rows[] = {{2, kLongest + 1}, {0, kLongest + 1}, {3, 20000}, {1, 0xFFFFFFFF}};
  for (const Row& r : rows) {
    ASSERT_TRUE(log_text(r.level, "before"));
    const std::uint32_t level_count = GetLogCount(r.level);
    const std::uint32_t notices = GetLogCount(PLC_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(LogMessage(r.level, big.data(), r.length), 0) << r.length;
    if (r.level != 0) {
      EXPECT_EQ(GetLogCount(r.level), level_count) << "refused level unchanged";
      EXPECT_EQ(text_of(r.level, level_count - 1), "before");
    }
    ASSERT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), notices + 1) << "one notice";
    std::uint32_t length = 0;
    EXPECT_EQ(text_of(0, notices, &length), notice);
    EXPECT_EQ(length, 32u);
  }
}

TEST_F(LogRing, TrailerStraddlingTheEndIsSplitAndReadBack) {
  // After a reset: message A at offset 0, then B sized so that its trailer
  // starts at `trailer_at`, then an empty C right after B. B and C come back
  // whole with their own tick and time through the split trailer; A, whose
  // first bytes the wrapped trailers overran, is reported lost.
  struct Row {
    const char* name;
    std::uint32_t trailer_at;
  } const rows[] = {
      {"all 20 bytes at the end, none at the start", 16364},
      {"14 bytes at the end, 6 at the start", 16370},
      {"1 byte at the end, 19 at the start", 16383},
      {"ends one byte before the end", 16363},
  };
  constexpr std::uint32_t kA = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetLogCount();
    const std::uint32_t b_length = r.trailer_at - (kA + kTrailer);
    const std::string a = pattern(kA, 1), b = pattern(b_length, 2);
    __tick = 7;
    fake_now = {1000, 1};
    ASSERT_TRUE(log_text(0, a));
    __tick = 8;
    fake_now = {2000, 2};
    ASSERT_TRUE(log_text(0, b));
    __tick = 9;
    fake_now = {3000, 3};
    ASSERT_TRUE(log_text(0, ""));

    // Once b's trailer or c's wraps onto a's text, a is lost; before that it
    // comes back whole.
    std::uint32_t length = 0;
    const std::string got_a = text_of(0, 0, &length);
    if (r.trailer_at + 2 * kTrailer <= kRing) {
      EXPECT_EQ(got_a, a);
      EXPECT_EQ(length, kA);
    } else {
      EXPECT_EQ(length, 0u) << "a's text was overrun";
    }
    const Read got_b = read_log(0, 1, kRing, 0);
    EXPECT_EQ(got_b.length, b_length);
    EXPECT_TRUE(got_b.text.compare(0, b_length, b) == 0);
    EXPECT_EQ(got_b.tick, 8u);
    EXPECT_EQ(got_b.sec, 2000u);
    EXPECT_EQ(got_b.nsec, 2000000u);
    const Read got_c = read_log(0, 2, 8, 0);
    EXPECT_EQ(got_c.length, 0u);
    EXPECT_EQ(got_c.tick, 9u);
    EXPECT_EQ(got_c.text, std::string(8, kGuard)) << "nothing copied for an empty message";
  }
}

// Puts the next write offset of `level` at `offset` (at least 20) after a reset.
void move_write_offset_to(std::uint8_t level, std::uint32_t offset) {
  ResetLogCount();
  ASSERT_GE(offset, kTrailer);
  ASSERT_TRUE(log_text(level, pattern(offset - kTrailer, 9)));
}

TEST_F(LogRing, PartialAndWrappedReadsCopyExactlyTheCapacity) {
  struct Row {
    std::uint32_t text_at;  // ring offset of the message's text
    std::uint32_t length;
    std::uint32_t capacity;
  } const rows[] = {
      {20, 100, 0},        {20, 100, 1},        {20, 100, 99},       {20, 100, 100},
      {20, 100, 101},      {20, 100, kRing},    {16320, 200, 0},     {16320, 200, 10},
      {16320, 200, 64},  // exactly the piece before the end
      {16320, 200, 65},    {16320, 200, 200},   {16320, 200, 300},   {16383, 40, 40},
      {16364, 20, 20},   // text fills the end, trailer starts at 0
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "text at " << r.text_at << ", length " << r.length << ", capacity "
                                    << r.capacity);
    move_write_offset_to(3, r.text_at);
    const std::string text = pattern(r.length, r.text_at);
    ASSERT_TRUE(log_text(3, text));
    const Read got = read_log(3, 1, r.capacity);
    EXPECT_EQ(got.length, r.length) << "the full length, whatever was copied";
    const std::uint32_t copied = std::min(r.capacity, r.length);
    EXPECT_EQ(got.text.substr(0, copied), text.substr(0, copied));
    EXPECT_EQ(got.text.substr(copied), std::string(got.text.size() - copied, kGuard)) << "nothing beyond";
  }
}

TEST_F(LogRing, ZeroLengthMessageIsABareTrailer) {
  __tick = 55;
  fake_now = {77, 5};
  ASSERT_TRUE(log_text(1, ""));
  ASSERT_TRUE(log_text(1, "next"));
  const Read got = read_log(1, 0, 16);
  EXPECT_EQ(got.length, 0u);
  EXPECT_EQ(got.tick, 55u) << "tick and time written although the length is 0";
  EXPECT_EQ(got.sec, 77u);
  EXPECT_EQ(got.nsec, 5000000u);
  EXPECT_EQ(got.text, std::string(32, kGuard));
  EXPECT_EQ(text_of(1, 1), "next") << "the next record follows the bare trailer";
}

// A request that finds nothing reports 0 and leaves every out-value and the
// whole 16 + 16 byte buffer untouched.
void expect_not_found(const Read& got) {
  EXPECT_EQ(got.length, 0u);
  EXPECT_EQ(got.tick, kUnset);
  EXPECT_EQ(got.sec, kUnset);
  EXPECT_EQ(got.nsec, kUnset);
  EXPECT_EQ(got.text, std::string(32, kGuard));
}

TEST_F(LogRing, UnknownIndexesAndEmptyLevelsWriteNothing) {
  // Empty level first, then the same requests past the newest index.
  for (std::uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("empty level, index " + std::to_string(index));
    expect_not_found(read_log(2, index, 16));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_text(2, "message " + std::to_string(i)));
  for (std::uint32_t index : {3u, 4u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE("index " + std::to_string(index));
    expect_not_found(read_log(2, index, 16));
  }
  EXPECT_EQ(text_of(2, 2), "message 2");
}

TEST_F(LogRing, WrappingLosesTheOldestWhileTheNewestAreFound) {
  // Records of 50 + 20 bytes: the ring holds 234 of them whole.
  constexpr std::uint32_t kMessages = 2000, kKept = kRing / 70;
  auto text = [](std::uint32_t i) {
    char s[51];
    std::snprintf(s, sizeof s, "message %010u %s", static_cast<unsigned>(i), pattern(31, i).c_str());
    return std::string(s, 50);
  };
  for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(log_text(1, text(i)));
  ASSERT_EQ(GetLogCount(1), kMessages);
  for (std::uint32_t i = kMessages - kKept; i < kMessages; ++i) {
    std::uint32_t length = 0;
    ASSERT_EQ(text_of(1, i, &length), text(i)) << "index " << i;
    ASSERT_EQ(length, 50u);
  }
  for (std::uint32_t i : {kMessages - kKept - 1, kMessages - kKept - 2, 1000u, 1u, 0u}) {
    EXPECT_EQ(read_log(1, i, 64).length, 0u) << "overwritten index " << i;
  }
}

TEST_F(LogRing, RecordWhoseTextWasOverrunIsLostThoughItsTrailerSurvives) {
  // Records of 5020 + 17k bytes: the fifth runs from offset 3798 to 8886,
  // over the first 3,800 bytes of the second record's text [5020, 10037),
  // but not over that record's trailer at [10037, 10057).
  std::vector<std::string> texts;
  for (unsigned i = 0; i < 5; ++i) {
    texts.push_back(pattern(5000 + 17 * i, i));
    ASSERT_TRUE(log_text(1, texts.back()));
  }
  for (std::uint32_t lost : {0u, 1u}) {
    const Read got = read_log(1, lost, 16);
    EXPECT_EQ(got.length, 0u) << "index " << lost;
    EXPECT_EQ(got.tick, kUnset) << "index " << lost << ": nothing written";
  }
  for (std::uint32_t kept : {2u, 3u, 4u}) EXPECT_EQ(text_of(1, kept), texts[kept]) << "index " << kept;
}

TEST_F(LogRing, OverwrittenTrailerIsNotTakenForARecordEvenIfItLooksLikeOne) {
  // M0 [0,120) and M1 [120,240) are overwritten by M3, which wraps; the walk
  // from M3 through M2 then reads, where M1's trailer was, M3's text, and
  // that text carries a well-formed trailer claiming index 0.
  const std::string fake = trailer_bytes(0, 10, 777, 1, 2);
  std::string m3 = pattern(8384, 4);
  m3.replace(16384 + 220 - 8260, kTrailer, fake);  // lands on ring offset 220
  ASSERT_TRUE(log_text(2, pattern(100, 1)));
  ASSERT_TRUE(log_text(2, pattern(100, 2)));
  ASSERT_TRUE(log_text(2, pattern(8000, 3)));
  ASSERT_TRUE(log_text(2, m3));
  // M3 also runs over M2's first 40 bytes [240, 280): M2 is lost as well.
  for (std::uint32_t lost : {0u, 1u, 2u}) {
    const Read got = read_log(2, lost, 16);
    EXPECT_EQ(got.length, 0u) << "index " << lost;
    EXPECT_EQ(got.tick, kUnset) << "index " << lost;
    EXPECT_EQ(got.text, std::string(32, kGuard));
  }
  EXPECT_EQ(text_of(2, 3), m3);
}

TEST_F(LogRing, ResetEmptiesEveryLevelAndRestartsAtIndexZero) {
  for (std::uint8_t level = 0; level < PLC_LOG_LEVEL_COUNT; ++level) {
    for (int i = 0; i <= level; ++i) ASSERT_TRUE(log_text(level, "old " + std::to_string(i)));
  }
  ResetLogCount();
  for (std::uint8_t level = 0; level < PLC_LOG_LEVEL_COUNT; ++level) {
    EXPECT_EQ(GetLogCount(level), 0u);
    for (std::uint32_t index = 0; index < 5; ++index) {
      EXPECT_EQ(read_log(level, index, 16).length, 0u) << int{level} << "/" << index;
    }
  }
  ASSERT_TRUE(log_text(3, "new"));
  EXPECT_EQ(GetLogCount(3), 1u);
  EXPECT_EQ(text_of(3, 0), "new");
  EXPECT_EQ(read_log(3, 1, 16).length, 0u) << "the old index 1 stays unreachable";
  EXPECT_EQ(read_log(3, 3, 16).length, 0u);
}

TEST_F(LogRing, LevelsPastThreeNameNoRing) {
  ASSERT_TRUE(log_text(0, "kept"));
  const std::string big = pattern(kLongest + 1);
  for (std::uint8_t level : {4, 5, 200, 255}) {
    EXPECT_EQ(LogMessage(level, "x", 1), 0) << int{level};
    EXPECT_EQ(LogMessage(level, big.data(), kLongest + 1), 0) << "no notice either";
    EXPECT_EQ(GetLogCount(level), 0u);
    const Read got = read_log(level, 0, 16);
    EXPECT_EQ(got.length, 0u);
    EXPECT_EQ(got.tick, kUnset);
    EXPECT_EQ(got.text, std::string(32, kGuard));
  }
  EXPECT_EQ(clock_reads, 1) << "only the level-0 message read the clock";
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), 1u);
  for (std::uint8_t level : {1, 2, 3}) EXPECT_EQ(GetLogCount(level), 0u);
  EXPECT_EQ(text_of(0, 0), "kept");
}

TEST_F(LogRing, NullPointersAreRefusedOrSkipped) {
  __tick = 31;
  ASSERT_TRUE(log_text(1, "hello"));
  // A null text with a length is refused and logs nothing; with length 0
  // there is nothing to read and the empty message is stored.
  EXPECT_EQ(LogMessage(1, nullptr, 5), 0);
  EXPECT_EQ(LogMessage(1, nullptr, kLongest + 1), 0);
  EXPECT_EQ(GetLogCount(1), 1u);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), 0u) << "no notice for a refused null text";
  EXPECT_EQ(LogMessage(1, nullptr, 0), 1);
  EXPECT_EQ(GetLogCount(1), 2u);

  // A null destination copies nothing, whatever the capacity; a null
  // out-pointer is skipped while the others are still filled.
  std::uint32_t tick = kUnset, sec = kUnset, nsec = kUnset;
  EXPECT_EQ(GetLogMessage(1, 0, nullptr, 64, &tick, &sec, &nsec), 5u);
  EXPECT_EQ(tick, 31u);
  struct Row {
    bool tick, sec, nsec;
  } const rows[] = {{false, true, true}, {true, false, true}, {true, true, false}, {false, false, false}};
  for (const Row& r : rows) {
    Read got;
    got.text.assign(16, kGuard);
    got.length = GetLogMessage(1, 0, got.text.data(), 16, r.tick ? &got.tick : nullptr,
                               r.sec ? &got.sec : nullptr, r.nsec ? &got.nsec : nullptr);
    EXPECT_EQ(got.length, 5u);
    EXPECT_EQ(got.text.substr(0, 5), "hello");
    EXPECT_EQ(got.tick, r.tick ? 31u : kUnset);
    EXPECT_EQ(got.sec, r.sec ? 1700000000u : kUnset);
    EXPECT_EQ(got.nsec, r.nsec ? 250000000u : kUnset);
  }
}

// ---- Interleavings that must never pass off a wrong record -----------------
//
// The log's seams run code at the two moments a preempted thread would be
// stuck in: a writer between its reservation and its copy, a reader between
// finding a trailer and copying the text.

class LogSeamsGuard {
 public:
  LogSeamsGuard() : saved_(plc::log_seams()) {}
  ~LogSeamsGuard() { plc::log_seams() = saved_; }

 private:
  plc::LogSeams saved_;
};

std::function<void(std::uint8_t, std::uint32_t)> seam_action;
void run_seam_once(std::uint8_t level, std::uint32_t index) {
  plc::log_seams() = {};  // one shot: the logging inside runs plainly
  auto action = std::move(seam_action);
  seam_action = nullptr;
  if (action) action(level, index);
}

// A text that names its own index: pattern bytes after "#<index>:".
std::string indexed_text(std::uint32_t index, std::uint32_t length) {
  std::string s = "#" + std::to_string(index) + ":";
  s += pattern(length - static_cast<std::uint32_t>(s.size()), index);
  return s;
}

class LogInterleaving : public LogRing {
 protected:
  LogSeamsGuard seams_guard_;
};

// Record 0 (200 + 20 bytes at offsets 0..219) is reserved; before it is
// copied, 460 records of 50 + 20 bytes wrap the ring twice. Its copy would
// land on ring offsets 0..219, over finished records: the writer sees that
// it has been overtaken and stores nothing. Every record the ring still
// holds whole is found, exact; the late record itself is not found.
TEST_F(LogInterleaving, OvertakenWriterStoresNothingOverTheNewerRecords) {
  constexpr std::uint32_t kLate = 200, kLength = 50, kOthers = 460;
  const std::string late = pattern(kLate, 77);
  seam_action = [&](std::uint8_t level, std::uint32_t index) {
    ASSERT_EQ(level, 2);
    ASSERT_EQ(index, 0u);
    for (std::uint32_t i = 1; i <= kOthers; ++i) ASSERT_TRUE(log_text(2, indexed_text(i, kLength)));
  };
  plc::log_seams().after_reserve = run_seam_once;
  ASSERT_TRUE(log_text(2, late));
  ASSERT_EQ(GetLogCount(2), kOthers + 1);

  // Record i starts at byte position 220 + (i - 1) * 70 since the reset.
  auto start = [](std::uint32_t i) { return kLate + kTrailer + (i - 1) * (kLength + kTrailer); };
  const std::uint32_t end_position = start(kOthers + 1);
  int whole = 0;
  for (std::uint32_t i = 1; i <= kOthers; ++i) {
    if (end_position - start(i) > kRing) continue;  // gone in any case
    ++whole;
    std::uint32_t length = 0;
    const std::string got = text_of(2, i, &length);
    SCOPED_TRACE(testing::Message() << "index " << i);
    EXPECT_EQ(length, kLength) << "still in the ring: found";
    EXPECT_EQ(got, indexed_text(i, kLength));
  }
  EXPECT_EQ(whole, 234) << "the ring's worth of records";
  EXPECT_EQ(read_log(2, 0, 16).length, 0u) << "the late record itself is a lap behind";
}

// What is left to a writer overtaken while it is preempted between its look
// at the cursor and the piece of at most 64 bytes it stores after it: that
// piece lands on newer records. Those (at most five) read as not found,
// never wrong; the writer stores nothing after it, and every other record
// still in the ring is found. Rows preempt it before its first piece and
// before a later one.
TEST_F(LogInterleaving, WriterOvertakenInsideAPieceDamagesOnlyTheRecordsUnderThatPiece) {
  constexpr std::uint32_t kLate = 300, kLength = 30, kOthers = 400;
  struct Row {
    std::uint32_t piece;  // the piece's first byte in the late record
  } const rows[] = {{0}, {128}, {256}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "preempted before the piece at byte " << r.piece);
    ResetLogCount();
    const std::string late = pattern(kLate, 41);
    bool ran = false;
    static std::function<void(std::uint32_t)> piece_action;
    piece_action = [&](std::uint32_t at) {
      if (at != r.piece || ran) return;
      ran = true;
      plc::log_seams().before_piece = nullptr;  // the logging inside runs plainly
      for (std::uint32_t i = 1; i <= kOthers; ++i) ASSERT_TRUE(log_text(1, indexed_text(i, kLength)));
    };
    plc::log_seams().before_piece = [](std::uint8_t, std::uint32_t, std::uint32_t at) { piece_action(at); };
    ASSERT_TRUE(log_text(1, late));
    plc::log_seams().before_piece = nullptr;
    ASSERT_TRUE(ran);

    // Record i (i >= 1) spans positions [320 + (i - 1) * 50, + 50); the
    // piece stored late covers positions [piece, piece + 64) one lap on.
    auto start = [](std::uint32_t i) { return kLate + kTrailer + (i - 1) * (kLength + kTrailer); };
    const std::uint32_t end_position = start(kOthers + 1);
    const std::uint32_t hit_from = kRing + r.piece, hit_to = kRing + r.piece + 64;
    int damaged = 0, found = 0;
    for (std::uint32_t i = 1; i <= kOthers; ++i) {
      if (end_position - start(i) > kRing) continue;
      std::uint32_t length = 0;
      const std::string got = text_of(1, i, &length);
      SCOPED_TRACE(testing::Message() << "index " << i);
      const bool under = start(i) < hit_to && start(i + 1) > hit_from;
      if (under) {
        ++damaged;
        EXPECT_EQ(length, 0u) << "under the late piece: not found";
      } else {
        ++found;
        EXPECT_EQ(length, kLength);
        EXPECT_EQ(got, indexed_text(i, kLength));
      }
    }
    EXPECT_GE(damaged, 1);
    EXPECT_LE(damaged, 5) << "a piece of 64 bytes over records of 20 bytes at least";
    EXPECT_GT(found, 300);
    EXPECT_EQ(read_log(1, 0, 16).length, 0u) << "the overtaken record is not found";
  }
}

TEST_F(LogInterleaving, WrapUnderAReadersCopyIsReportedNotFound) {
  struct Row {
    const char* name;
    std::uint32_t end_position;  // of what is logged while the reader is between trailer and copy
  } const rows[] = {
      {"a whole lap", kRing + 220},
      {"only the first bytes of its text", kRing + 5},
      {"its text but not its trailer", kRing + 90},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetLogCount();
    const std::string target = pattern(100, 5);  // offsets 0..99, trailer 100..119
    ASSERT_TRUE(log_text(1, target));
    seam_action = [&](std::uint8_t, std::uint32_t) {
      std::uint32_t left = r.end_position - 120;
      for (std::uint32_t i = 1; left > 0; ++i) {
        const std::uint32_t record = left > 240 ? 220 : left;
        ASSERT_TRUE(log_text(1, std::string(record - kTrailer, static_cast<char>('a' + i % 26))));
        left -= record;
      }
    };
    plc::log_seams().before_copy = run_seam_once;
    expect_not_found(read_log(1, 0, 16));
    EXPECT_FALSE(seam_action) << "the seam ran";
  }
  // Undisturbed, the same read finds the record.
  ResetLogCount();
  ASSERT_TRUE(log_text(1, pattern(100, 5)));
  EXPECT_EQ(text_of(1, 0), pattern(100, 5));
}

TEST_F(LogInterleaving, OldRecordIsNotFoundWhileTheFirstNewOneIsBeingWritten) {
  ASSERT_TRUE(log_text(0, "OLD!"));
  ResetLogCount();
  Read during;
  seam_action = [&](std::uint8_t, std::uint32_t index) {
    EXPECT_EQ(index, 0u);
    during = read_log(0, 0, 16);
  };
  plc::log_seams().after_reserve = run_seam_once;
  ASSERT_TRUE(log_text(0, "NEW!"));
  expect_not_found(during);
  EXPECT_EQ(text_of(0, 0), "NEW!");
}

// The same after as many resets as any generation count of the cursor
// could hold: the record left from before them must not be taken for the
// new one being written at its index, whatever number of resets came.
TEST_F(LogInterleaving, OldRecordIsNotFoundAfterAnyNumberOfResets) {
  for (const std::uint32_t resets : {1u, 255u, 256u, 257u, 262144u, 262145u}) {
    SCOPED_TRACE(testing::Message() << resets << " resets");
    ASSERT_TRUE(log_text(0, "OLD!"));
    for (std::uint32_t i = 0; i < resets; ++i) ResetLogCount();
    Read during;
    seam_action = [&](std::uint8_t, std::uint32_t index) {
      EXPECT_EQ(index, 0u);
      during = read_log(0, 0, 16);
    };
    plc::log_seams().after_reserve = run_seam_once;
    ASSERT_TRUE(log_text(0, "NEW!"));
    expect_not_found(during);
    EXPECT_EQ(text_of(0, 0), "NEW!");
    ResetLogCount();
  }
}

// A writer stopped between its reservation and its copy (a host thread
// preempted while logging) leaves a gap at the head of the ring. The records
// on either side of it are complete: a reader must find them while the gap
// is still open, not only the stopped writer's own record reads as not
// found. Rows stop one writer or two in a row, with the gap where the ring
// wraps or not, and with a trailer left from before a reset where the
// stopped writer's trailer goes, carrying its index but another length (as
// a trailer caught half-written can).
TEST_F(LogInterleaving, RecordsBesideOneBeingWrittenAreFound) {
  struct Row {
    const char* name;
    std::uint32_t gap_at;  // ring offset where the first stopped writer's record begins
    int stopped;           // writers stopped one inside the other
    bool stale_trailer;
  } const rows[] = {
      {"one writer stopped", 70, 1, false},
      {"two writers stopped in a row", 70, 2, false},
      {"the gap straddling the ring's end", kRing - 30, 1, false},
      {"two gaps, the ring's end between them", kRing - 60, 2, false},
      {"a stale trailer with the stopped writer's index in the gap", 70, 1, true},
  };
  constexpr std::uint8_t kLevel = 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetLogCount();
    if (r.stale_trailer) {
      // Record 1 of 20 bytes ends at 130, where the stopped record 1 of 40 will end.
      ASSERT_TRUE(log_text(kLevel, pattern(70, 3)));
      ASSERT_TRUE(log_text(kLevel, pattern(20, 4)));
      ResetLogCount();
    }
    // A filler record first where the gap is to start further on; the
    // older record (50 + 20 bytes) lies right before the gap.
    if (r.gap_at > 70) {
      ASSERT_TRUE(log_text(kLevel, pattern(r.gap_at - 70 - kTrailer, 9)));
    }
    const std::uint32_t old_index = GetLogCount(kLevel);
    ASSERT_TRUE(log_text(kLevel, indexed_text(old_index, 50)));
    const std::uint32_t first_stopped = old_index + 1;
    const std::uint32_t newer_index = first_stopped + static_cast<std::uint32_t>(r.stopped);
    int depth = 0;
    bool checked = false;
    // Each stopped writer's seam starts the next one; the innermost logs
    // the newer record and reads while every stopped writer is still inside.
    std::function<void(std::uint8_t, std::uint32_t)> stop = [&](std::uint8_t, std::uint32_t index) {
      EXPECT_EQ(index, first_stopped + static_cast<std::uint32_t>(depth));
      if (++depth < r.stopped) {
        seam_action = stop;
        plc::log_seams().after_reserve = run_seam_once;
        ASSERT_TRUE(log_text(kLevel, indexed_text(index + 1, 40)));
        return;
      }
      ASSERT_TRUE(log_text(kLevel, indexed_text(newer_index, 30)));
      EXPECT_EQ(text_of(kLevel, old_index), indexed_text(old_index, 50)) << "older than the gap";
      EXPECT_EQ(text_of(kLevel, newer_index), indexed_text(newer_index, 30)) << "newer than the gap";
      for (std::uint32_t i = first_stopped; i < newer_index; ++i) {
        expect_not_found(read_log(kLevel, i, 16));
      }
      checked = true;
    };
    seam_action = stop;
    plc::log_seams().after_reserve = run_seam_once;
    ASSERT_TRUE(log_text(kLevel, indexed_text(first_stopped, 40)));
    EXPECT_TRUE(checked) << "the reads ran while the writers were stopped";
    // Every writer done: all of them there.
    ASSERT_EQ(GetLogCount(kLevel), newer_index + 1);
    EXPECT_EQ(text_of(kLevel, old_index), indexed_text(old_index, 50));
    for (std::uint32_t i = first_stopped; i < newer_index; ++i) EXPECT_EQ(text_of(kLevel, i), indexed_text(i, 40));
    EXPECT_EQ(text_of(kLevel, newer_index), indexed_text(newer_index, 30));
  }
}

// A writer that the scheduler stops anywhere (a host thread preempted by
// the cycle thread) must not hold up another writer or a reset: the cycle
// thread logs too. One thread is stopped at a point, a second logs or
// resets, and must get through while the first is still stopped; then the
// first goes on, and every record that should be there reads back whole.
TEST_F(LogInterleaving, AWriterStoppedAnywhereNeverHoldsUpAnotherWriterOrAReset) {
  enum class Stop { kHoldingAtomic64CS, kBeforeExchange, kAfterReserve };
  struct Row {
    const char* name;
    Stop stop;
    bool second_resets;               // else the second thread logs "second"
    std::vector<std::string> expect;  // the level's records by index afterwards
  } const rows[] = {
      // A host that takes the section itself, as the exchange once did.
      {"holding Atomic64CS, then a writer", Stop::kHoldingAtomic64CS, false, {"old", "second"}},
      {"holding Atomic64CS, then a reset", Stop::kHoldingAtomic64CS, true, {}},
      // Stopped writers: the first retries on the word the second left.
      {"before the exchange, then a writer", Stop::kBeforeExchange, false, {"old", "second", "first"}},
      {"before the exchange, then a reset", Stop::kBeforeExchange, true, {"first"}},
      {"reserved, nothing copied, then a writer", Stop::kAfterReserve, false, {"old", "first", "second"}},
  };
  constexpr std::uint8_t kLevel = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetLogCount();
    ASSERT_TRUE(log_text(kLevel, "old"));
    std::atomic<bool> stopped{false}, release{false};
    auto stop_here = [&] {
      stopped = true;
      plctest::wait_for([&] { return release.load(); }, std::chrono::seconds(10));
    };
    std::thread first;
    if (r.stop == Stop::kHoldingAtomic64CS) {
      first = std::thread([&] {
        plat::critical_section_enter(&Atomic64CS);
        stop_here();
        plat::critical_section_leave(&Atomic64CS);
      });
    } else {
      seam_action = [&](std::uint8_t, std::uint32_t) { stop_here(); };
      (r.stop == Stop::kBeforeExchange ? plc::log_seams().before_exchange : plc::log_seams().after_reserve) =
          run_seam_once;
      first = std::thread([&] { EXPECT_TRUE(log_text(kLevel, "first")); });
    }
    ASSERT_TRUE(plctest::wait_for([&] { return stopped.load(); }));
    std::atomic<bool> second_done{false};
    std::thread second([&] {
      if (r.second_resets) {
        ResetLogCount();
      } else {
        EXPECT_TRUE(log_text(kLevel, "second"));
      }
      second_done = true;
    });
    const bool got_past = plctest::wait_for([&] { return second_done.load(); }, std::chrono::seconds(2));
    release = true;
    first.join();
    second.join();
    plc::log_seams() = {};
    EXPECT_TRUE(got_past) << "the second thread waited for the stopped one";
    ASSERT_EQ(GetLogCount(kLevel), r.expect.size());
    for (std::uint32_t i = 0; i < r.expect.size(); ++i) EXPECT_EQ(text_of(kLevel, i), r.expect[i]) << i;
  }
}

// ---- Concurrent writers and a concurrent reader ----------------------------

// "<writer>:<seq>:<filler>:<checksum>" with a filler of varying length.
constexpr unsigned kWriters = 4, kPerWriter = 2000;
constexpr std::uint32_t kLongestStress = 2 + 5 + 1 + 39 + 1 + 8;
constexpr std::uint32_t kStressLevel = 3;

std::uint32_t checksum(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}
std::string stress_text(unsigned writer, unsigned seq) {
  char head[16];
  std::snprintf(head, sizeof head, "%u:%05u:", writer, seq);
  const std::string body = head + std::string((seq * 7 + writer * 3) % 40, static_cast<char>('a' + seq % 26));
  char tail[16];
  std::snprintf(tail, sizeof tail, ":%08x", static_cast<unsigned>(checksum(body)));
  return body + tail;
}
// The writer and sequence number of an intact text, or false.
bool parse_stress(const std::string& s, unsigned* writer, unsigned* seq) {
  if (s.size() < 17 || s.size() > kLongestStress || s[s.size() - 9] != ':') return false;
  const std::string body = s.substr(0, s.size() - 9);
  char tail[16];
  std::snprintf(tail, sizeof tail, ":%08x", static_cast<unsigned>(checksum(body)));
  if (s.substr(s.size() - 9) != tail) return false;
  if (std::sscanf(body.c_str(), "%u:%u:", writer, seq) != 2) return false;
  return *writer < kWriters && *seq < kPerWriter && s == stress_text(*writer, *seq);
}

// Writers log in rounds; the reader walks the newest records all the time
// and, each time every writer has finished a round, checks the whole newest
// stretch of the ring.
TEST(LogRingConcurrency, WritersGetDistinctConsecutiveIndexesAndIntactRecords) {
  ResetLogCount();
  constexpr unsigned kRounds = 20, kPerRound = kPerWriter / kRounds;
  // Records are at most kLongestStress + 20 bytes: this many newest ones are
  // always whole.
  constexpr std::uint32_t kWhole = kRing / (kLongestStress + kTrailer);

  std::atomic<unsigned> round_open{0};  // writers may write round r once r < round_open
  std::atomic<unsigned> finished{0};    // writer-rounds done
  std::atomic<int> refused{0};
  std::atomic<unsigned> late_calls{0};  // calls that may have overrun newer records
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (unsigned round = 0; round < kRounds; ++round) {
        while (round_open.load() <= round) std::this_thread::yield();
        for (unsigned i = 0; i < kPerRound; ++i) {
          const std::string t = stress_text(w, round * kPerRound + i);
          const std::uint32_t before = GetLogCount(kStressLevel);
          if (LogMessage(kStressLevel, t.data(), static_cast<std::uint32_t>(t.size())) != 1) ++refused;
          // Preempted between reservation and copy for long enough that the
          // others went round the ring: this copy may have overrun newer
          // records, which then rightly read as not found.
          if (GetLogCount(kStressLevel) - before >= kWhole / 2) ++late_calls;
        }
        finished.fetch_add(1);
      }
    });
  }

  char buffer[128];
  std::uint32_t tick, sec, nsec;
  // Reads while writers run may meet records being written; those that come
  // back intact must agree with what the ring holds once the round is over.
  std::map<std::uint32_t, std::pair<unsigned, unsigned>> seen_running;
  int intact_running = 0;
  for (unsigned round = 0; round < kRounds && !HasFailure(); ++round) {
    seen_running.clear();
    round_open.store(round + 1);
    while (finished.load() < (round + 1) * kWriters) {
      const std::uint32_t count = GetLogCount(kStressLevel);
      for (std::uint32_t back = 1; back <= 8 && back <= count; ++back) {
        const std::uint32_t length =
            GetLogMessage(kStressLevel, count - back, buffer, sizeof buffer, &tick, &sec, &nsec);
        unsigned w = 0, s = 0;
        if (length != 0 && length <= sizeof buffer && parse_stress(std::string(buffer, length), &w, &s)) {
          seen_running[count - back] = {w, s};
          ++intact_running;
        }
      }
    }

    // Quiet now: every reservation counted once, the newest records all
    // there and intact, each (writer, seq) once, and each writer's
    // sequence rising with the index. Only a round with a late copy (see
    // the writers) may have records that read as not found: the copy
    // overruns the up to four records where it lands (its 76 bytes at most
    // against records of 37 at least), and where it hits one's trailer,
    // the walk back from the newest record reaches no older record either.
    [&] {
      const std::uint32_t count = GetLogCount(kStressLevel);
      ASSERT_EQ(count, (round + 1) * kWriters * kPerRound) << "round " << round;
      const unsigned late = late_calls.exchange(0);
      std::set<std::pair<unsigned, unsigned>> distinct;
      std::vector<int> older_than(kWriters, static_cast<int>(kPerWriter));
      for (std::uint32_t back = 1; back <= kWhole && back <= count; ++back) {
        const std::uint32_t index = count - back;
        const std::uint32_t length =
            GetLogMessage(kStressLevel, index, buffer, sizeof buffer, &tick, &sec, &nsec);
        if (length == 0) {
          ASSERT_GT(late, 0u) << "round " << round << ", index " << index << " not found";
          continue;
        }
        unsigned w = 0, s = 0;
        ASSERT_TRUE(length <= sizeof buffer && parse_stress(std::string(buffer, length), &w, &s))
            << "round " << round << ", index " << index << ", length " << length;
        EXPECT_LT(s, (round + 1) * kPerRound);
        EXPECT_TRUE(distinct.insert({w, s}).second) << "index " << index;
        EXPECT_LT(static_cast<int>(s), older_than[w]) << "writer " << w << " at index " << index;
        older_than[w] = static_cast<int>(s);
        const auto it = seen_running.find(index);
        if (it != seen_running.end()) {
          EXPECT_EQ(it->second, std::make_pair(w, s)) << "read while running, index " << index;
        }
      }
    }();
  }
  round_open.store(kRounds);  // lets the writers finish should a round have failed
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused.load(), 0);
  RecordProperty("intact_reads_while_running", intact_running);
}

}  // namespace

namespace {

// "<writer>:<seq>:<length>:<filler><checksum>", `length` bytes (24..200) in
// all; the last 8 are the hex FNV-1a of the rest. A text is intact only if
// it is exactly what its own header says was written.
std::string checked_text(unsigned writer, unsigned seq, unsigned length) {
  char head[24];
  std::snprintf(head, sizeof head, "%02u:%07u:%03u:", writer % 100, seq % 10000000, length);
  std::string s = head;
  for (unsigned i = static_cast<unsigned>(s.size()); i + 8 < length + 0u; ++i) {
    s.push_back(static_cast<char>('a' + (seq * 31 + writer * 7 + i) % 26));
  }
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(checksum(s)));
  return s + tail;
}
unsigned checked_length(unsigned writer, unsigned seq) { return 24 + (seq * 37 + writer * 11) % 177; }
bool intact(const char* bytes, std::uint32_t length) {
  unsigned writer = 0, seq = 0, claimed = 0;
  if (length < 24 || length > 200) return false;
  const std::string s(bytes, length);
  if (std::sscanf(s.c_str(), "%2u:%7u:%3u:", &writer, &seq, &claimed) != 3) return false;
  return claimed == length && s == checked_text(writer, seq, length);
}

// Writers and readers on one level for a bounded time; every successful
// read is checked against the checksum it carries. A resetter now and then
// makes the ring start over under both.
TEST(LogRingConcurrency, EveryReadIsExactlyAMessageThatWasWritten) {
  ResetLogCount();
  constexpr unsigned kWriters = 6, kReaders = 3, kMaxPerWriter = 40000;
  constexpr std::uint8_t kLevel = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<bool> writing{true};
  std::atomic<unsigned> writers_left{kWriters};
  std::atomic<long> good_reads{0}, bad_reads{0}, refused{0};
  plctest::StartGate gate(kWriters + kReaders + 1);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      gate.arrive_and_wait();
      for (unsigned seq = 0; seq < kMaxPerWriter && std::chrono::steady_clock::now() < deadline; ++seq) {
        const std::string t = checked_text(w, seq, checked_length(w, seq));
        if (LogMessage(kLevel, t.data(), static_cast<std::uint32_t>(t.size())) != 1) ++refused;
      }
      if (--writers_left == 0) writing = false;
    });
  }
  for (unsigned r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::minstd_rand pick(r + 1);
      char buffer[256];
      std::uint32_t tick, sec, nsec;
      gate.arrive_and_wait();
      while (writing.load()) {
        const std::uint32_t count = GetLogCount(kLevel);
        const std::uint32_t back = 1 + pick() % 120;
        if (count < back) continue;
        const std::uint32_t length = GetLogMessage(kLevel, count - back, buffer, sizeof buffer, &tick, &sec, &nsec);
        if (length == 0) continue;
        if (length <= sizeof buffer && intact(buffer, length)) {
          ++good_reads;
        } else {
          ++bad_reads;
        }
      }
    });
  }
  threads.emplace_back([&] {
    gate.arrive_and_wait();
    while (writing.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ResetLogCount();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_reads.load(), 0) << "of " << good_reads.load() << " reads that found a record";
  EXPECT_GT(good_reads.load(), 0) << "the readers found records";
  EXPECT_EQ(refused.load(), 0);
  ResetLogCount();
}

// Many writers log in short bursts, so that some are preempted between
// reservation and copy while others wrap the ring; once all have returned,
// every record still found must be one that was written, byte for byte.
TEST(LogRingConcurrency, AfterABurstEveryRecordFoundIsExact) {
  constexpr unsigned kWriters = 12, kBursts = 30, kPerBurst = 150;
  constexpr std::uint8_t kLevel = 1;
  long found = 0, bad = 0;
  char buffer[256];
  std::uint32_t tick, sec, nsec;
  for (unsigned burst = 0; burst < kBursts; ++burst) {
    ResetLogCount();
    plctest::StartGate gate(kWriters);
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        gate.arrive_and_wait();
        for (unsigned i = 0; i < kPerBurst; ++i) {
          const unsigned seq = burst * kPerBurst + i;
          const std::string t = checked_text(w, seq, checked_length(w, seq));
          LogMessage(kLevel, t.data(), static_cast<std::uint32_t>(t.size()));
        }
      });
    }
    for (auto& t : writers) t.join();
    const std::uint32_t count = GetLogCount(kLevel);
    ASSERT_EQ(count, kWriters * kPerBurst) << "burst " << burst;
    for (std::uint32_t index = 0; index < count; ++index) {
      const std::uint32_t length = GetLogMessage(kLevel, index, buffer, sizeof buffer, &tick, &sec, &nsec);
      if (length == 0) continue;
      ++found;
      if (length > sizeof buffer || !intact(buffer, length)) ++bad;
    }
  }
  EXPECT_EQ(bad, 0) << "of " << found << " records found";
  EXPECT_GT(found, 0);
  ResetLogCount();
}

// Writers on one level, each looking for its own record as soon as its
// LogMessage has returned, among the indexes reserved meanwhile, while the
// others go on logging: some of theirs are then always being written. Its
// own record must be found and exact; others' are found exact or not at
// all. The writers log in bursts between which all of them wait for each
// other: a burst's records (at most 4 x 15 x 220 bytes) fit in the ring, so
// no copy of a writer stopped for long can land on one of them. The test
// needs the writers to have met each other's records. A scheduler may run
// them one after another (one processor, an emulator): then, past the
// bursts the verdict needs, each writer yields between counting and
// logging, which lets another log in between, and the test runs on,
// bounded, until they have met. Should they still not have, the test says
// so as skipped rather than failing.
TEST(LogRingConcurrency, AWritersOwnRecordIsFoundWhileOthersWrite) {
  ResetLogCount();
  constexpr unsigned kWriters = 4, kPerBurst = 15, kBursts = 20000;
  static_assert(kWriters * kPerBurst * 220 < kRing);
  constexpr unsigned kEnoughBursts = 100;
  constexpr std::uint8_t kLevel = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(1500);
  const auto hard_deadline = start + std::chrono::seconds(10);  // until the writers have met
  std::atomic<unsigned> arrived{0};
  // The burst at which every writer stops. Named by its number, not a flag:
  // a writer still leaving the barrier before it must not see a stop meant
  // for the next one, or the others would wait for it there for ever.
  std::atomic<unsigned> last_burst{kBursts};
  std::atomic<long> judged{0}, missed{0}, bad{0}, others_found{0};
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      char buffer[256];
      std::uint32_t tick, sec, nsec;
      for (unsigned burst = 0; burst < kBursts; ++burst) {
        // Every writer's burst before has returned (the first: all started).
        arrived.fetch_add(1);
        while (arrived.load() < (burst + 1) * kWriters) std::this_thread::yield();
        if (burst >= last_burst.load()) break;
        const bool invite = burst >= kEnoughBursts && others_found.load() == 0;
        for (unsigned i = 0; i < kPerBurst; ++i) {
          const unsigned seq = burst * kPerBurst + i;
          const std::string t = checked_text(w, seq, checked_length(w, seq));
          const std::uint32_t before = GetLogCount(kLevel);
          if (invite) std::this_thread::yield();
          if (LogMessage(kLevel, t.data(), static_cast<std::uint32_t>(t.size())) != 1) ++bad;
          const std::uint32_t after = GetLogCount(kLevel);
          bool own = false;
          for (std::uint32_t index = before; index < after; ++index) {
            const std::uint32_t length = GetLogMessage(kLevel, index, buffer, sizeof buffer, &tick, &sec, &nsec);
            if (length == 0) continue;
            if (length > sizeof buffer || !intact(buffer, length)) {
              ++bad;
            } else if (std::string(buffer, length) == t) {
              own = true;
            } else {
              ++others_found;
            }
          }
          ++judged;
          if (!own) ++missed;
        }
        // Set before writer 0 arrives at the next barrier: all see it there.
        // Past the deadline only after the bursts the verdict needs, and
        // once the writers have met each other's records, or at the hard
        // deadline.
        if (w == 0 && burst + 1 >= kEnoughBursts) {
          const auto now = std::chrono::steady_clock::now();
          if ((now > deadline && others_found.load() > 0) || now > hard_deadline) last_burst = burst + 1;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(missed.load(), 0) << "of " << judged.load() << " writers' own records";
  EXPECT_GE(judged.load(), kEnoughBursts * kWriters * kPerBurst);
  ResetLogCount();
  RecordProperty("others_found", static_cast<int>(others_found.load()));
  if (others_found.load() == 0) {
    GTEST_SKIP() << "the writers never met each other's records in " << judged.load()
                 << " writes: the scheduler ran them one after another, so this run shows nothing of it";
  }
}

// Round after round: log "OLD", reset, and while another thread logs the
// round's "NEW", poll index 0. Nothing but that round's "NEW" may be found.
TEST(LogRingConcurrency, AfterAResetOnlyTheNewFirstRecordIsFound) {
  constexpr unsigned kRounds = 2000;
  constexpr std::uint8_t kLevel = 3;
  std::atomic<unsigned> go{0};  // round the writer is to log, plus one
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    unsigned done = 0;
    while (!stop.load()) {
      const unsigned round = go.load();
      if (round == done) {
        std::this_thread::yield();
        continue;
      }
      const std::string t = "NEW!" + std::to_string(round - 1);
      LogMessage(kLevel, t.data(), static_cast<std::uint32_t>(t.size()));
      done = round;
    }
  });
  int stale = 0, missed = 0;
  char buffer[32];
  std::uint32_t tick, sec, nsec;
  for (unsigned round = 0; round < kRounds; ++round) {
    const std::string old_text = "OLD!" + std::to_string(round);
    const std::string new_text = "NEW!" + std::to_string(round);
    ASSERT_TRUE(log_text(kLevel, old_text));
    ResetLogCount();
    go.store(round + 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const std::uint32_t length = GetLogMessage(kLevel, 0, buffer, sizeof buffer, &tick, &sec, &nsec);
      if (length != 0) {
        if (std::string(buffer, std::min<std::uint32_t>(length, sizeof buffer)) != new_text) ++stale;
        if (GetLogCount(kLevel) != 0) break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ++missed;
        break;
      }
    }
    // The writer has logged this round's message before the next "OLD".
    while (GetLogCount(kLevel) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::this_thread::yield();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(missed, 0);
  ResetLogCount();
}

}  // namespace
