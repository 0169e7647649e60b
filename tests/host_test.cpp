// plcctl's parts that a run does not show one by one: the variables file
// (generated, parsed, names resolved), the log reader against the real
// library's rings, and the JSON escaping of the output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#endif

#include "application/plcapp/plcapp_app.h"
#include "host/plc_binding.h"
#include "host/cycle_stats.h"
#include "host/log_reader.h"
#include "host/system.h"
#include "host/trace_output.h"
#include "host/variables_file.h"

namespace {

// The rows the generator must have written, from the same list.
struct Row {
  // The kind is "value" for a row whose cell holds the data itself and "bound" for one that holds
  // a reference to it.
  std::string name, kind;
};
// The list macro calls one of these three for each variable, and each expands to a row followed by
// a comma. The IEC type argument is dropped here, because the test expects BOOL on every row.
#define PLC_TEST_GLOBAL(n, type) Row{"CONFIG0." #n, "value"},
#define PLC_TEST_VAR(i, n, type) Row{"RES0." #i "." #n, "value"},
#define PLC_TEST_REF(i, n, type) Row{"RES0." #i "." #n, "bound"},
// The rows come out in the order of the list, so the position in this vector is the expected debug
// index.
const std::vector<Row> kExpected = {PLC_DEBUG_VARIABLES(PLC_TEST_GLOBAL, PLC_TEST_VAR, PLC_TEST_REF)};

// A failed load is recorded with EXPECT, since gtest's ASSERT macros can only be used in functions
// returning void. The table is returned even then, so callers check its size or the found pointer
// before they use a row.
host::VariableTable shipped_table() {
  host::VariableTable table;
  std::string error;
  const std::string path = host::variables_path_for(host::default_library_path());
  EXPECT_TRUE(table.load(path, &error)) << error;
  return table;
}

TEST(VariablesFile, GeneratedFileListsEveryDebugRowInIndexOrder) {
  const host::VariableTable table = shipped_table();
  // Both sizes are asserted first because the loop below indexes the two lists side by side.
  ASSERT_EQ(table.rows().size(), 96u);
  ASSERT_EQ(kExpected.size(), 96u);
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    const host::Variable& v = table.rows()[i];
    EXPECT_EQ(v.index, i);
    EXPECT_EQ(v.name, kExpected[i].name) << "index " << i;
    EXPECT_EQ(v.kind, kExpected[i].kind) << "index " << i;
    EXPECT_EQ(v.type, "BOOL") << "index " << i;
  }
  // These rows are written out by hand, so a mistake in the shared list cannot hide itself. The
  // BIT cells start at index 31, which puts BIT5 at 31 + 5 = 36, and the bound INSTANCE0 cells
  // start at 48, right after BIT16.
  EXPECT_EQ(table.rows()[36].name, "RES0.INSTANCE0.BIT5");
  EXPECT_EQ(table.rows()[48].name, "RES0.INSTANCE0.IN0");
  EXPECT_EQ(table.rows()[48].kind, "bound");
  EXPECT_EQ(table.rows()[95].name, "RES0.INSTANCE1.OR_OUT");
}

// Each library has its own variables file, named after the library's stem;
// the shipped library's stays plcapp-variables.csv.
TEST(VariablesFile, EachLibraryFindsTheFileNamedAfterItsStem) {
  const struct {
    const char* library;
    const char* stem;
  } cases[] = {
      {"build/bin/libplcapp.so", "plcapp"},
      {"/usr/lib/x86_64-linux-gnu/libplcapp.so.0", "plcapp"},
      {"libconveyor.so", "conveyor"},
      {"C:\\plc\\plcapp.dll", "plcapp"},
      {"bin/conveyor.dll", "conveyor"},
      {"libplcapp_pyblocks_test.so", "plcapp_pyblocks_test"},
      {"./libsolo.so.1.2", "solo"},
      {"lib.so", "lib"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::library_stem(c.library), c.stem) << c.library;
    // Beside the library in a build, in the data folder when installed: by its own name.
    const std::string file = host::variables_path_for(c.library);
    const std::string wanted = std::string(c.stem) + "-variables.csv";
    // Only the end of the path is compared, because the folder depends on where the library lies.
    // The min keeps the start position from wrapping below zero: a path shorter than the wanted
    // name is compared whole and fails, where substr would otherwise throw.
    EXPECT_EQ(file.substr(file.size() - std::min(file.size(), wanted.size())), wanted) << c.library;
  }
  // The build's own libraries find their files beside them.
  const std::string shipped = host::default_library_path();
  // The separator stays in dir. With no separator at all, find_last_of gives npos, npos + 1 is 0,
  // and dir is empty, so the file name is then looked for on its own.
  const std::string dir = shipped.substr(0, shipped.find_last_of("\\/") + 1);
  EXPECT_EQ(host::variables_path_for(shipped), dir + "plcapp-variables.csv");
  EXPECT_EQ(host::variables_path_for(dir + "libplcapp_retain_test.so"), dir + "plcapp_retain_test-variables.csv");
}

// A text matches a variable when it equals the full name or its last whole parts, ignoring case,
// and the match with the fewest parts wins. IN5 fits CONFIG0.IN5 with two parts and
// RES0.INSTANCE0.IN5 with three, so it gives 5; INSTANCE0.IN5 fits only the program's reference,
// at 48 + 5 = 53. A text of digits is taken as the debug index.
TEST(VariablesFile, NamesResolveByFullNameTrailingPartOrIndex) {
  const host::VariableTable table = shipped_table();
  struct Case {
    const char* text;
    int index;  // -1: an error
    const char* error;
  };
  const Case cases[] = {
      {"CONFIG0.IN5", 5, ""},
      {"config0.in5", 5, ""},
      {"IN5", 5, ""},  // the global wins over the programs' references
      {"BIT5", 36, ""},
      {"bit16", 47, ""},
      {"INSTANCE0.IN5", 53, ""},
      {"instance1.in5", 69, ""},
      {"RES0.INSTANCE1.OUT14", 94, ""},
      {"OUT14", 30, ""},
      {"OR_OUT", 95, ""},
      {"0", 0, ""},
      {"95", 95, ""},
      {"96", -1, "no variable has debug index 96 (0 to 95)"},
      {"N5", -1, "unknown variable 'N5'"},  // a trailing part is whole parts only
      {"IT5", -1, "unknown variable 'IT5'"},
      {"", -1, "unknown variable ''"},
      {"INSTANCE2.IN5", -1, "unknown variable 'INSTANCE2.IN5'"},
      {".IN5", -1, "unknown variable '.IN5'"},
  };
  for (const Case& c : cases) {
    std::string error;
    const host::Variable* v = table.find(c.text, &error);
    // A refused name must give both a null pointer and a message; the message is matched in part
    // only.
    if (c.index < 0) {
      EXPECT_EQ(v, nullptr) << c.text;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    } else {
      // ASSERT, not EXPECT, since the next line reads through the pointer.
      ASSERT_NE(v, nullptr) << c.text << ": " << error;
      EXPECT_EQ(v->index, static_cast<uint32_t>(c.index)) << c.text;
    }
  }
}

// X ends two names of three parts each, so neither is shorter and find refuses to choose, listing
// both full names in index order. One more part, in either case, is enough to settle it.
TEST(VariablesFile, NameSharedByEquallyShortVariablesIsAmbiguous) {
  host::VariableTable table;
  std::string error;
  ASSERT_TRUE(table.parse("index,name,kind,type\n0,RES0.A.X,value,BOOL\n1,RES0.B.X,bound,BOOL\n"
                          "2,CONFIG0.Y,value,BOOL\n",
                          &error))
      << error;
  EXPECT_EQ(table.find("X", &error), nullptr);
  EXPECT_EQ(error, "the variable name 'X' is ambiguous: RES0.A.X, RES0.B.X");
  ASSERT_NE(table.find("b.x", &error), nullptr);
  EXPECT_EQ(table.find("b.x", &error)->index, 1u);
}

TEST(VariablesFile, MalformedFilesAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "it is empty"},
      {"index,name,kind,type\n", "it lists no variable"},
      {"idx,name\n0,CONFIG0.IN0,value,BOOL\n", "line 1 is not the header"},
      {"index,name,kind,type\n1,CONFIG0.IN0,value,BOOL\n", "line 2: index 1 where 0 was due"},
      {"index,name,kind,type\n0,CONFIG0.IN0,value\n", "line 2: expected 'index,name,kind,type'"},
      {"index,name,kind,type\n0,CONFIG0.IN0,value,BOOL,x\n", "line 2: expected"},
      {"index,name,kind,type\nx,CONFIG0.IN0,value,BOOL\n", "line 2: expected"},
      {"index,name,kind,type\n0,CONFIG0.IN 0,value,BOOL\n", "'CONFIG0.IN 0' is not a variable name"},
      {"index,name,kind,type\n0,CONFIG0..IN0,value,BOOL\n", "is not a variable name"},
      {"index,name,kind,type\n0,CONFIG0.IN0,cell,BOOL\n", "cell kind 'cell' is neither"},
      {"index,name,kind,type\n0,CONFIG0.IN0,value,\n", "line 2: no IEC type"},
      {"index,name,kind,type\n0,CONFIG0.IN0,value,BOOL\n1,config0.in0,value,BOOL\n",
       "line 3: 'config0.in0' is listed twice"},
  };
  for (const Case& c : cases) {
    // A fresh table for each text, so no rows from an earlier case can influence the result.
    host::VariableTable table;
    std::string error;
    EXPECT_FALSE(table.parse(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
  }
  host::VariableTable table;
  std::string error;
  // The text also ends in an empty line, which is skipped and not reported as a malformed row.
  EXPECT_TRUE(table.parse("index,name,kind,type\r\n0,CONFIG0.IN0,value,BOOL\r\n\r\n", &error))
      << "CRLF line ends are accepted: " << error;
}

TEST(VariablesFile, BoolValuesInEveryAcceptedSpelling) {
  // The second value is the byte expected, or -1 where the text must be refused. Words are taken
  // in either case, but nothing is trimmed, so "TRUE " with its trailing space is refused, and so
  // is any number but 0 and 1 in this list.
  const std::pair<const char*, int> cases[] = {{"1", 1},    {"TRUE", 1},  {"true", 1}, {"On", 1},
                                               {"0", 0},    {"FALSE", 0}, {"off", 0},  {"2", -1},
                                               {"", -1},    {"yes", -1},  {"TRUE ", -1}};
  for (const auto& [text, want] : cases) {
    std::vector<uint8_t> bytes;
    const bool ok = host::parse_value("BOOL", text, &bytes);
    EXPECT_EQ(ok, want >= 0) << "'" << text << "'";
    if (ok) {
      EXPECT_EQ(bytes, std::vector<uint8_t>{static_cast<uint8_t>(want)}) << text;
    }
  }
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(host::parse_value("WSTRING", "1", &bytes)) << "a type plcctl does not know takes nothing";
  std::string why;
  ASSERT_TRUE(host::parse_value("INT", "-2", &bytes, &why)) << why;
  // The bytes are in the PLC's memory order: -2 as a 16-bit two's complement number is 0xFFFE,
  // stored low byte first.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFE, 0xFF}));
}

TEST(VariablesFile, ARefusedForceNamesTheVariableItsTypeAndTheRange) {
  host::VariableTable table;
  std::string error;
  ASSERT_TRUE(table.parse("index,name,kind,type\n0,C.P.COUNT,value,INT\n1,C.P.T,value,TIME\n", &error)) << error;
  std::vector<uint8_t> bytes;
  std::string why;
  // The reason left in why is passed on to bad_value_line, so the parse has to come before the
  // line is built. 40000 is beyond 32767, the largest INT.
  EXPECT_FALSE(host::parse_value("INT", "40000", &bytes, &why));
  EXPECT_EQ(host::bad_value_line(*table.at(0), "40000", why),
            "bad value '40000' for C.P.COUNT: a INT takes -32768..32767 (out of range)");
  // The space between number and unit makes this no duration. Only the start of the message is
  // compared below.
  EXPECT_FALSE(host::parse_value("TIME", "5 s", &bytes, &why));
  EXPECT_NE(host::bad_value_line(*table.at(1), "5 s", why).find("for C.P.T: a TIME takes a duration such as T#1h2m3s4ms"),
            std::string::npos);
}

// Quotes, backslashes and control characters are escaped. In the last case \xff can never occur in
// UTF-8, and \xc3 opens a two-byte sequence that '(' does not continue; each of the two becomes
// one U+FFFD and the '(' is kept.
TEST(TraceOutput, JsonStringsStayValidForAnyBytes) {
  EXPECT_EQ(host::json_string("plain"), "\"plain\"");
  EXPECT_EQ(host::json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given explicitly: four bytes, the last of them the control character 0x01.
  EXPECT_EQ(host::json_string(std::string("x\n\t\x01", 4)), "\"x\\n\\t\\u0001\"");
  // Bytes that are not UTF-8 become U+FFFD; the line stays valid JSON.
  EXPECT_EQ(nlohmann::json::parse(host::json_string("a\xff\xc3(b")).get<std::string>(),
            "a\xef\xbf\xbd\xef\xbf\xbd(b");
}

// UTF-8 log text comes back unchanged from a JSON line, whatever it holds.
TEST(TraceOutput, Utf8LogTextRoundTripsThroughJsonLines) {
  const std::string texts[] = {"Temperatur 23 \xc2\xb0""C \xe2\x80\x94 ok \xe2\x9c\x93",
                               "\xe6\xb8\xa9\xe5\xba\xa6 \"quoted\" back\\slash",
                               "emoji \xf0\x9f\x94\xa5 and \x7f delete", ""};
  // A temporary file that the C library deletes when it is closed, so the test leaves nothing
  // behind.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  host::TraceOutput out(file, stderr, host::Format::jsonl, {});
  uint32_t tick = 100;
  for (const std::string& text : texts) {
    ASSERT_TRUE(out.log(host::LogRecord{2, 0, tick++, 1700000000u, 5u, text}));
  }
  // C requires a repositioning call between writing and reading on the same stream; rewind also
  // writes out what is still buffered.
  std::rewind(file);
  char line[1024];
  tick = 100;
  for (const std::string& text : texts) {
    // One fgets must take exactly one record, so each JSON line has to fit in the 1024-byte
    // buffer, and a newline inside a message has to be escaped.
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record.at("message").get<std::string>(), text);
    // The ticks were handed out from 100 upwards while writing, so counting along here also proves
    // that the records keep their order.
    EXPECT_EQ(record.at("tick").get<uint32_t>(), tick++);
    EXPECT_EQ(record.at("level").get<int>(), 2);
    EXPECT_EQ(record.at("level_name").get<std::string>(), "INFO");
  }
  std::fclose(file);
}

// A field is quoted only when it holds a comma, a quote or a line break, and quotes inside it are
// doubled. An empty field and UTF-8 text go out as they are.
TEST(TraceOutput, CsvFieldsQuoteWhatWouldBreakTheColumns) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},     {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"", ""}, {"\xc2\xb0""C", "\xc2\xb0""C"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(host::csv_field(text), want) << text;
}

// A write error on the data (a full disk) is kept with its errno.
TEST(TraceOutput, AWriteErrorIsKeptWithItsCause) {
  // On Linux every write to this device fails with ENOSPC, although opening it succeeds.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  host::TraceOutput out(full, stderr, host::Format::csv, {});
  EXPECT_EQ(out.data_error(), 0);
  // stdio would accept the bytes into its buffer and report success, so a false result here shows
  // that header() gets them to the device before it returns.
  EXPECT_FALSE(out.header());
  // ENOSPC on Linux; the C runtime under wine says EIO. Either is no reader gone.
  EXPECT_NE(out.data_error(), 0);
  // EPIPE is the error of a pipe whose reader has gone, which must stay distinguishable from a
  // real write failure.
  EXPECT_NE(out.data_error(), EPIPE);
  // Output after the first failure keeps reporting failure.
  EXPECT_FALSE(out.sample(host::Sample{1, {}}));
  std::fclose(full);
}

// The latency request is written as a 32-bit zero and held open until
// released; a file that cannot be opened is named with the reason.
TEST(LatencyHold, WritesZeroAndHoldsTheFileOpen) {
  const std::string path = ::testing::TempDir() + "plc_latency_hold_test";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "junk"; }
  host::LatencyHold hold;
  std::string why;
  // On a platform without this request hold() fails with its own message, and the rest of the test
  // does not apply.
  if (!hold.hold(path, &why)) {
    EXPECT_NE(why.find("not available"), std::string::npos) << why;  // a platform without it
    return;
  }
  EXPECT_TRUE(hold.held());
  // The file is read through a second handle while the first is still open, so the zero must
  // already have left any buffer of the holder. The four bytes of "junk" written before make sure
  // that the zeros come from hold().
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\0'));
  hold.release();
  EXPECT_FALSE(hold.held());
  host::LatencyHold missing;
  // The folder in this path does not exist, so the open has to fail on every platform.
  EXPECT_FALSE(missing.hold(path + ".d/none", &why));
  EXPECT_NE(why.find("cannot open " + path + ".d/none"), std::string::npos) << why;
  EXPECT_FALSE(missing.held());
  std::remove(path.c_str());
}

// The reader against the library's real rings (this process's own copy).
class LogReaderTest : public ::testing::Test {
 protected:
  // The function pointers are copied out of the opened library and asserted, as the tests call
  // them unchecked. The reset comes last: the rings belong to the library, not to the fixture, and
  // the tests count indexes from 0.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(plc_.open(host::default_library_path(), &error)) << error;
    log_ = plc_.LogMessage;
    count_ = plc_.GetLogCount;
    message_ = plc_.GetLogMessage;
    reset_ = plc_.ResetLogCount;
    ASSERT_TRUE(log_ && count_ && message_ && reset_);
    reset_();
  }
  void log(uint8_t level, const std::string& text) {
    // The size is passed separately, so zero bytes inside the text reach the ring. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(log_(level, text.data(), static_cast<uint32_t>(text.size())), 1);
  }
  // Gathers what one poll delivers, in the order of delivery. Polling again with the same reader
  // gives only what came since.
  std::vector<host::LogRecord> poll(host::LogReader& reader) {
    std::vector<host::LogRecord> got;
    reader.poll([&](const host::LogRecord& r) { got.push_back(r); });
    return got;
  }
  host::PlcBinding plc_;
  // decltype takes the signature from the public header, so a changed declaration shows up here at
  // compile time.
  decltype(&::LogMessage) log_ = nullptr;
  host::LogReader::CountFn count_ = nullptr;
  host::LogReader::MessageFn message_ = nullptr;
  decltype(&::ResetLogCount) reset_ = nullptr;
};

// A poll goes through the levels from 0 upwards and within a level from the oldest message on. The
// messages logged at levels 0, 3, 3, 1 therefore arrive as 0, 1, 3, 3. Each level counts its own
// indexes, so the first message of level 3 has index 0.
TEST_F(LogReaderTest, DeliversEachMessageOnceInOrderPerLevel) {
  host::LogReader reader(count_, message_);
  log(0, "zero");
  log(3, "three-a");
  // Nine bytes: the seven of "three-b" and two zeros, without the literal's own terminator.
  log(3, std::string("three-b\0\0", 9));  // trailing zero bytes are dropped
  log(1, "");                              // a zero-length message is a message
  auto got = poll(reader);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].level, 0);
  EXPECT_EQ(got[0].text, "zero");
  EXPECT_EQ(got[1].level, 1);
  EXPECT_EQ(got[1].text, "");
  EXPECT_EQ(got[2].text, "three-a");
  EXPECT_EQ(got[2].index, 0u);
  EXPECT_EQ(got[3].text, "three-b");
  EXPECT_EQ(got[3].index, 1u);
  EXPECT_TRUE(poll(reader).empty()) << "nothing twice";
  log(3, "three-c");
  got = poll(reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "three-c");
  EXPECT_EQ(reader.lost(), 0u);
}

// "first" takes index 0, so the hundred long messages have indexes 1 to 100, and the one with
// index 100 begins with "99". At more than 1000 bytes each, at most 16 fit in 16384 bytes, so at
// least 84 are lost, and the bound of 80 leaves some room.
TEST_F(LogReaderTest, CountsMessagesOverwrittenBeforeTheyWereReadAndStartsOverAfterAReset) {
  host::LogReader reader(count_, message_);
  log(2, "first");
  ASSERT_EQ(poll(reader).size(), 1u);
  // 100 messages of 1000 bytes overrun the 16 KiB ring several times.
  for (int i = 0; i < 100; ++i) log(2, std::to_string(i) + std::string(1000, 'x'));
  std::vector<host::LogRecord> got = poll(reader);  // the oldest wait for a second look
  const auto more = poll(reader);
  got.insert(got.end(), more.begin(), more.end());
  // Guards the back() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().index, 100u) << "the newest message arrives";
  EXPECT_EQ(got.back().text.substr(0, 2), "99");
  EXPECT_EQ(got.size() + reader.lost(), 100u) << "every index is delivered or counted lost";
  EXPECT_GT(reader.lost(), 80u);
  // The count falls back below the reader's position. The reader must take this as a new start and
  // deliver index 0 again, not wait until the count has passed its old position.
  reset_();
  log(2, "after reset");
  got = poll(reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "after reset");
  EXPECT_EQ(got[0].index, 0u);
}

TEST(LogReader, FormatsTimesInUtc) {
  // Nanoseconds are cut to milliseconds, not rounded: 123999999 below gives .123.
  EXPECT_EQ(host::format_utc(0, 0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(host::format_utc(1798000000u, 123999999u), "2026-12-23T04:26:40.123Z");
  // Leap days, the century rules and the last second a record can carry.
  EXPECT_EQ(host::format_utc(951782400u, 0), "2000-02-29T00:00:00.000Z");
  // 2100 is divisible by 100 but not by 400, so it has no 29 February, and one second later it is
  // 1 March. 2000 is divisible by 400 and has one.
  EXPECT_EQ(host::format_utc(4107542399u, 999000000u), "2100-02-28T23:59:59.999Z");
  EXPECT_EQ(host::format_utc(4107542400u, 0), "2100-03-01T00:00:00.000Z");
  EXPECT_EQ(host::format_utc(4294967295u, 0), "2106-02-07T06:28:15.000Z");
}

// The step is 11 seconds short of 1000 hours, so seconds, minutes and hours shift along with the
// date, in about 1200 samples. The counter has 64 bits because a 32-bit one would wrap and never
// pass the end of the range.
TEST(LogReader, FormatsTheSameDateAsTheCLibraryAcrossTheWholeRange) {
  // A sweep over every second a record can carry, in uneven steps.
  for (uint64_t t = 0; t <= 0xFFFFFFFFu; t += 3599989u) {
    // Some C libraries stop at 2038: Windows' with a 32-bit time returns
    // null, a 32-bit time_t (armhf) cannot even hold the second. The fixed
    // cases above cover the rest there.
    if (t > 0x7FFFFFFFu && sizeof(std::time_t) < 8) continue;
    const std::time_t tt = static_cast<std::time_t>(t);
    const std::tm* tm = std::gmtime(&tt);  // this test's own thread only
    if (tm == nullptr && t > 0x7FFFFFFFu) continue;
    ASSERT_NE(tm, nullptr) << t;
    char want[64];
    // strftime knows no fractions of a second, so .042 is plain text in the format and matches the
    // fixed 42000000 ns passed below.
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S.042Z", tm);
    ASSERT_EQ(host::format_utc(static_cast<uint32_t>(t), 42000000u), want) << t;
  }
}

}  // namespace

// CPU lists read as the kernel writes them.
TEST(CpuRanges, RunsOfNumbersBecomeRanges) {
  const struct {
    std::vector<int> cpus;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0}, "0"},
      {{0, 1}, "0-1"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, "0-14"},
      {{0, 2, 3, 4, 5}, "0,2-5"},
      {{1, 3, 5}, "1,3,5"},
      {{0, 1, 7, 9, 10}, "0-1,7,9-10"},
  };
  // A run of two is already written with a dash, and a number without neighbours stands alone. The
  // lists given here are in ascending order.
  for (const auto& c : cases) EXPECT_EQ(host::cpu_ranges(c.cpus), c.text);
}

// -1 asks for no particular CPU and is never refused. An empty string means that there is no
// objection.
TEST(CpuRefusal, AnyCpuAndOneThisProcessMayUseAreTakenOneBeyondTheMachineIsNamed) {
  EXPECT_EQ(host::cpu_refusal(-1), "");
  const std::string beyond = host::cpu_refusal(4095);
  // rfind with position 0 tests for a prefix. What follows it depends on the machine and is not
  // compared.
  EXPECT_EQ(beyond.rfind("CPU 4095 does not exist (this machine has CPU", 0), 0u) << beyond;
#ifndef _WIN32
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // The process may be confined to some of the CPUs, so CPU 0 cannot be taken for granted. The
  // first one in the affinity mask is tried, and one is enough.
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      EXPECT_EQ(host::cpu_refusal(cpu), "") << cpu;
      break;
    }
  }
#endif
}

// The statistics' one JSON shape, for the summary and the web monitor alike,
// worked out by hand: 60 wake-ups under 1024 ns, 39 in [2048, 2304), one in
// [4096, 4608).
TEST(CycleStatsJson, PercentilesAndTheHistogramsBucketEdges) {
  // A percentile is given as the upper edge of the bucket in which the running count reaches it.
  // Of 100 cycles, bucket 0 holds 60, which covers the 50th, so p50 is under 1024. Buckets 0 and 9
  // together hold 99, so p99 is under 2304, the upper edge of bucket 9.
  PLC_CYCLE_STATS s{};
  s.cycles = 100;
  s.lost_ticks = 2;
  s.latency_min_ns = 500;
  s.latency_mean_ns = 1400;
  s.latency_max_ns = 4200;
  s.exec_min_ns = 10;
  s.exec_mean_ns = 20;
  s.exec_max_ns = 30;
  s.latency_histogram[0] = 60;
  s.latency_histogram[9] = 39;
  s.latency_histogram[17] = 1;
  // Dumping and parsing again brings both sides to the same JSON type, in which the order of the
  // keys plays no part.
  const nlohmann::json j = nlohmann::json::parse(host::cycle_stats_json(s).dump());
  const nlohmann::json want = nlohmann::json::parse(R"({
    "available": true, "cycles": 100, "lost_ticks": 2,
    "latency_ns": {"min": 500, "mean": 1400, "max": 4200, "p50_under": 1024, "p99_under": 2304},
    "exec_ns": {"min": 10, "mean": 20, "max": 30},
    "histogram": [{"from_ns": 0, "to_ns": 1024, "cycles": 60},
                  {"from_ns": 2048, "to_ns": 2304, "cycles": 39},
                  {"from_ns": 4096, "to_ns": 4608, "cycles": 1}]})");
  EXPECT_EQ(j, want) << j.dump();
}

// The last bucket has no upper edge, so a percentile that falls into it has no bound to give and
// becomes null, as does the bucket's to_ns.
TEST(CycleStatsJson, TheOpenEndedLastBucketAndNoStatisticsAtAll) {
  PLC_CYCLE_STATS s{};
  s.cycles = 1;
  s.latency_histogram[PLC_CYCLE_HISTOGRAM_BUCKETS - 1] = 1;
  const nlohmann::json j = nlohmann::json::parse(host::cycle_stats_json(s).dump());
  EXPECT_TRUE(j["latency_ns"]["p50_under"].is_null()) << j.dump();
  EXPECT_TRUE(j["latency_ns"]["p99_under"].is_null()) << j.dump();
  ASSERT_EQ(j["histogram"].size(), 1u);
  // From 1024 ns on, each doubling is split into 8 buckets. Bucket 127 is the seventh of those
  // starting at 33554432, each 4194304 wide: 33554432 + 6 * 4194304 = 58720256.
  EXPECT_EQ(j["histogram"][0]["from_ns"], 58720256);
  EXPECT_TRUE(j["histogram"][0]["to_ns"].is_null());
  // Measured nothing yet: no percentile, no bucket.
  const nlohmann::json none = nlohmann::json::parse(host::cycle_stats_json(PLC_CYCLE_STATS{}).dump());
  EXPECT_TRUE(none["latency_ns"]["p99_under"].is_null());
  EXPECT_TRUE(none["histogram"].empty());
  // Without statistics the object has this one key, so a consumer must look at it before reading
  // any other.
  EXPECT_EQ(host::cycle_stats_json(std::nullopt).dump(), R"({"available":false})");
}

// The rate clock: the sampler's thread observes, any thread reads. Ticks
// come 1 ms apart on a made-up clock, so every answer once the span is long
// enough is 1000 cycles/s exactly; before that there is none.
TEST(RateClock, ReadersSeeNoneOrTheRateTheObservationsMake) {
  using Clock = host::RateClock::Clock;
  host::RateClock clock;
  EXPECT_FALSE(clock.cycles_per_second());
  const Clock::time_point t0 = Clock::now();
  constexpr uint32_t kTicks = 4000;
  constexpr uint32_t kFirstTick = 0xFFFFF000u;  // the tick wraps on the way
  std::atomic<bool> done{false};
  // The readers only count wrong answers, and the main thread checks the count after they have
  // been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200000 && !done.load(); ++i) {
        // No rate is a valid answer while the span is still short; only a rate other than 1000
        // counts as wrong.
        if (const std::optional<double> rate = clock.cycles_per_second()) {
          if (std::abs(*rate - 1000.0) > 1e-6) ++wrong;
        }
      }
    });
  }
  // The times are computed, not waited for, so the speed of the machine has no influence on the
  // rate.
  for (uint32_t i = 0; i <= kTicks; ++i) clock.observe(kFirstTick + i, t0 + std::chrono::milliseconds(i));
  done = true;
  // The readers use clock and wrong by reference, so they must have ended before either is checked
  // or destroyed.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(clock.cycles_per_second());
  EXPECT_NEAR(*clock.cycles_per_second(), 1000.0, 1e-6);
}

// The three clocks separate the two conditions. The first has more cycles than the last but too
// short a span; the second has a longer span than the last but too few cycles. The last meets both
// and gets its rate.
TEST(RateClock, ASpanTooShortOrTooFewCyclesGivesNone) {
  using Clock = host::RateClock::Clock;
  const Clock::time_point t0 = Clock::now();
  host::RateClock brief;  // 100 cycles in 100 ms
  for (uint32_t i = 0; i <= 100; ++i) brief.observe(i, t0 + std::chrono::milliseconds(i));
  EXPECT_FALSE(brief.cycles_per_second());
  host::RateClock few;  // 5 cycles over 2 s
  for (uint32_t i = 0; i <= 5; ++i) few.observe(i, t0 + std::chrono::milliseconds(400 * i));
  EXPECT_FALSE(few.cycles_per_second());
  host::RateClock slow;  // 20 cycles in 1 s: 20 cycles/s, whatever the tick says
  // The ticks start at 100 to show that only their difference counts: 20 cycles in 20 * 50 ms = 1
  // s.
  for (uint32_t i = 0; i <= 20; ++i) slow.observe(100 + i, t0 + std::chrono::milliseconds(50 * i));
  ASSERT_TRUE(slow.cycles_per_second());
  EXPECT_NEAR(*slow.cycles_per_second(), 20.0, 1e-9);
}
