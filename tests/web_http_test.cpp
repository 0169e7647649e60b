// The web monitor's HTTP/1.1 request parser: a table of whole, partial and
// refused requests, each within the limits the server runs with.
#include <gtest/gtest.h>

#include <string>

#include "host/web_server_http.h"

namespace {

using host::HttpLimits;
using host::HttpParse;
using host::HttpRequest;
using host::parse_request;
using State = HttpParse::State;

// An n of 0 gives an empty string. The table uses it to build input that passes a limit by
// repetition, not by one long piece.
std::string repeat(const std::string& part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Each row is parsed by itself in one call, with everything received so far. An incomplete result
// means more bytes could still make the request valid, while a failed one carries the HTTP status
// to answer with.
TEST(WebHttpParser, TakesWholeRequestsAndWaitsForPartOnes) {
  struct Case {
    std::string text;
    State state;
    // Compared only for failed rows; the 0 in the other rows is a filler that is not checked.
    int status;        // failed
    // Compared only for complete rows, after chunked framing has been removed.
    std::string body;  // complete
  };
  // Only the one header line, without the blank line that ends the head. A row has to add its own
  // "\r\n", and the row that leaves it out is therefore incomplete.
  const std::string h = "Host: x\r\n";
  // Chunk sizes are hexadecimal: 3 and 2 bytes join to "abcde", with the ";x=y" extension dropped,
  // and 1001 means 4097, the same size that is refused as a Content-Length. Three chunks of 0x800
  // are 2048 bytes each, 6144 together, so the sum has to be limited as well as each chunk. The 64
  // short headers take only 512 bytes, so their number is what is refused. The 9000-byte header
  // and the 80 zeros never end their line, yet must fail, or a server would go on buffering them.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n" + h + "\r\n", State::complete, 0, ""},
      {"GET / HTTP/1.0\r\n\r\n", State::complete, 0, ""},
      {"\r\nGET / HTTP/1.1\r\n" + h + "\r\n", State::complete, 0, ""},
      {"GET / HTTP/1.1\r\n" + h, State::incomplete, 0, ""},
      {"POST /api/force HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nab", State::incomplete, 0, ""},
      {"POST /api/force HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nabcdeGET", State::complete, 0, "abcde"},
      {"POST /api/force HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       State::complete, 0, "abcde"},
      {"POST /api/force HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       State::complete, 0, "abc"},
      {"POST /api/force HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", State::incomplete, 0, ""},
      // Refused.
      {"GET / HTTP/1.1\r\n\r\n", State::failed, 400, ""},                       // no Host
      {"GET / HTTP/1.1\r\n" + h + h + "\r\n", State::failed, 400, ""},           // two Hosts
      {"GET /\r\n\r\n", State::failed, 400, ""},
      {"GET / HTTP/2.0\r\n" + h + "\r\n", State::failed, 505, ""},
      {"GET  / HTTP/1.1\r\n" + h + "\r\n", State::failed, 400, ""},
      {"GET http://x/ HTTP/1.1\r\n" + h + "\r\n", State::failed, 400, ""},
      {"GET / HTTP/1.1\r\n" + h + " folded\r\n\r\n", State::failed, 400, ""},
      {"GET / HTTP/1.1\r\n" + h + "no colon\r\n\r\n", State::failed, 400, ""},
      {"GET / HTTP/1.1\r\n" + h + "Bad\rName: 1\r\n\r\n", State::failed, 400, ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 4097\r\n\r\n", State::failed, 413, ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", State::failed, 400, ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", State::failed, 400, ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", State::failed, 400, ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", State::failed, 501, ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1001\r\n", State::failed, 413, ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n" + repeat("800\r\n" + std::string(0x800, 'x') + "\r\n", 3),
       State::failed, 413, ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::failed, 400, ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", State::failed, 400, ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n" + std::string(80, '0'), State::failed, 400, ""},
      {"GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", State::failed, 414, ""},
      {"GET / HTTP/1.1\r\n" + h + repeat("X-A: b\r\n", 64) + "\r\n", State::failed, 431, ""},
      {"GET / HTTP/1.1\r\n" + h + "X-A: " + std::string(9000, 'b'), State::failed, 431, ""},  // never ends
      {"GET / HTTP/1.1\r\n" + h + "Expect: something\r\n\r\n", State::failed, 400, ""},
  };
  // The oversized rows (4097, 3000, 64 and 9000) are chosen against these defaults, so raising a
  // default can turn a refused row into an accepted or incomplete one.
  const HttpLimits limits;
  for (const Case& c : cases) {
    // A new request for each row, so no body or header is carried over from the row before.
    HttpRequest r;
    const HttpParse p = parse_request(c.text, limits, &r);
    // Some rows are thousands of bytes long; the first 90 are enough to recognise one in a failure
    // message.
    const std::string shown = c.text.substr(0, 90);
    EXPECT_EQ(p.state, c.state) << shown << ": " << p.why;
    if (c.state == State::failed) EXPECT_EQ(p.status, c.status) << shown << ": " << p.why;
    if (c.state == State::complete) {
      EXPECT_EQ(r.body, c.body) << shown;
      // Less than the whole text is allowed: in the row ending "abcdeGET" the last three bytes
      // belong to the next request.
      EXPECT_LE(p.consumed, c.text.size()) << shown;
    }
  }
}

TEST(WebHttpParser, SplitsTheTargetAndReadsTheHeaders) {
  HttpRequest r;
  // One buffer holds a whole request and the start of a second, as a client that pipelines would
  // send them.
  const std::string text =
      "GET /api/log?since=3&a%20b=c+d&flag HTTP/1.1\r\nHOST:  127.0.0.1:8080 \r\nConnection: close\r\n"
      "Expect: 100-continue\r\n\r\nGET / HTTP/1.1\r\n";
  const HttpParse p = parse_request(text, HttpLimits{}, &r);
  ASSERT_EQ(p.state, State::complete) << p.why;
  // The search starts at index 5 to skip the "GET /" at index 0, so it finds the second request.
  // Consumed must stop exactly there, or the next parse would begin in the wrong place.
  EXPECT_EQ(p.consumed, text.find("GET /", 5));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/log");
  EXPECT_EQ(r.query.at("since"), "3");
  // Decoding applies to names and values alike: %20 in the name and + in the value both become a
  // space.
  EXPECT_EQ(r.query.at("a b"), "c d");
  // A parameter without "=" is kept, with an empty value.
  EXPECT_EQ(r.query.at("flag"), "");
  // The header was sent as HOST with spaces around its value: names match in any case and the
  // value comes back trimmed.
  EXPECT_EQ(r.header("host"), "127.0.0.1:8080");
  // HTTP/1.1 keeps a connection open by default, so this comes from the Connection: close header.
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(r.expects_continue);
  HttpRequest old;
  // HTTP/1.0 has the opposite default and stays open only when asked to.
  ASSERT_EQ(parse_request("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HttpLimits{}, &old).state, State::complete);
  EXPECT_TRUE(old.keep_alive);
  // The same object is parsed into again while its keep_alive is still true, so the parser has to
  // reset the field, not just leave it.
  ASSERT_EQ(parse_request("GET / HTTP/1.0\r\n\r\n", HttpLimits{}, &old).state, State::complete);
  EXPECT_FALSE(old.keep_alive);
}

// The head of a body still on its way is read, so the server can answer
// "100 Continue" before the body comes.
TEST(WebHttpParser, ReadsTheHeadOfARequestWhoseBodyIsAwaited) {
  HttpRequest r;
  // Ten body bytes are announced and none has arrived.
  const HttpParse p = parse_request(
      "POST /api/force HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", HttpLimits{}, &r);
  EXPECT_EQ(p.state, State::incomplete);
  // The state alone cannot tell a head cut short from a body still awaited; head_done makes that
  // difference.
  EXPECT_TRUE(p.head_done);
  EXPECT_TRUE(r.expects_continue);
}

}  // namespace
