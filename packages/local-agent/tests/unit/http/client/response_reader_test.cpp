// Reading HTTP/1.x responses: the head as careless servers write it, how the
// body is framed, and the chunked coding in pieces.
#include <gtest/gtest.h>

#include "platform/http/client/client.hpp"
#include "platform/http/client/response_reader.hpp"
#include "result_text.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Guards the leniency clients owe servers (bare LF, no reason phrase, folded
// and colon-less lines) and the status lines that are not HTTP/1.x at all.
TEST(ResponseReader, ParsesTheHead) {
  struct Case {
    std::string head;
    std::string error, statusText;
    int status;
    bool http10;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nA: 1\r\nB:2 \r\n\r\n", "", "404 Not Found", 404, false, {{"A", "1"}, {"B", "2"}}},
      {"HTTP/1.0 200\nX: y\n\n", "", "200", 200, true, {{"X", "y"}}},
      {"HTTP/1.1 299 Custom  Words \r\n\r\n", "", "299 Custom  Words", 299, false, {}},
      {"HTTP/1.1 200 OK\r\nLong: a\r\n  b\r\n\tc\r\nno colon here\r\n: nameless\r\nE:\r\n\r\n", "", "200 OK", 200, false,
       {{"Long", "a b c"}, {"E", ""}}},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n", "", "200 OK", 200, false,
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
      {"HTTP/1.1  201 Made\r\n\r\n", "", "201 Made", 201, false, {}},
      {"HTTP/1.1   204\r\n\r\n", "", "204", 204, false, {}},
      {"HTTP/1.1 \r\n\r\n", "malformed status line in the response", "", 0, false, {}},
      {"HTTP/1.1  20x\r\n\r\n", "malformed status line in the response", "", 0, false, {}},
      {"HTTP/2 200\r\n\r\n", "malformed status line in the response", "", 0, false, {}},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed status line in the response", "", 0, false, {}},
      {"HTTP/1.1 2000\r\n\r\n", "malformed status line in the response", "", 0, false, {}},
      {"ICY 200 OK\r\n\r\n", "malformed status line in the response", "", 0, false, {}},
      {"\r\n\r\n", "malformed status line in the response", "", 0, false, {}},
  };
  // Read whole, and a line at a time as a long head is read in slices.
  auto lineByLine = [](std::string_view text) {
    qv::ResponseHeadParser parser(text);
    while (!parser.takeLines(1)) {
    }
    return parser.result();
  };
  for (auto& c : cases) {
    for (auto head : {qv::parseResponseHead(c.head), lineByLine(c.head)}) {
      EXPECT_EQ(qvtest::failureText(head), c.error) << c.head;
      if (!c.error.empty()) continue;
      ASSERT_TRUE(head) << c.head;
      EXPECT_EQ(head->status, c.status) << c.head;
      EXPECT_EQ(head->statusText, c.statusText) << c.head;
      EXPECT_EQ(head->http10, c.http10) << c.head;
      EXPECT_EQ(head->headers, c.fields) << c.head;
    }
  }
}

TEST(ResponseReader, FindsTheEndOfTheHead) {
  EXPECT_EQ(qv::findHeadEnd("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody"), 25u);
  EXPECT_EQ(qv::findHeadEnd("HTTP/1.1 200 OK\nA: 1\n\nbody"), 22u);
  EXPECT_EQ(qv::findHeadEnd("HTTP/1.1 200 OK\r\nA: 1\r\n\r"), std::string::npos);
  // Searching again from near the end finds a blank line split across reads.
  std::string split = "HTTP/1.1 200 OK\r\nA: 1\r\n\r";
  std::size_t from = split.size() - 2;
  split += "\nrest";
  EXPECT_EQ(qv::findHeadEnd(split, from), 25u);
}

// Guards which responses have a body, how it ends, and when the connection
// may carry the next exchange.
TEST(ResponseReader, FramesTheBody) {
  using Kind = qv::BodyFraming::Kind;
  struct Case {
    std::string head;
    bool headRequest;
    std::string error;
    Kind kind;
    std::uint64_t length;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", false, "", Kind::length, 12, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, "", Kind::none, 0, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, "", Kind::none, 0, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, "", Kind::none, 0, true},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, "", Kind::none, 0, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 3\r\n\r\n", false, "", Kind::chunked, 0, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, "", Kind::untilClose, 0, false},
      {"HTTP/1.1 200 OK\r\n\r\n", false, "", Kind::untilClose, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive, Close\r\n\r\n", false, "", Kind::length, 3, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false, "", Kind::length, 3, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: Keep-Alive\r\n\r\n", false, "", Kind::length, 3, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", false, "", Kind::length, 3, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false,
       "invalid Content-Length in the response", Kind::none, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "invalid Content-Length in the response", Kind::none, 0, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
       "invalid Content-Length in the response", Kind::none, 0, false},
  };
  for (auto& c : cases) {
    auto head = qv::parseResponseHead(c.head);
    ASSERT_TRUE(head) << c.head;
    auto framing = qv::frameBody(*head, c.headRequest);
    EXPECT_EQ(qvtest::failureText(framing), c.error) << c.head;
    if (!c.error.empty()) continue;
    ASSERT_TRUE(framing) << c.head;
    EXPECT_EQ(framing->kind, c.kind) << c.head;
    EXPECT_EQ(framing->length, c.length) << c.head;
    EXPECT_EQ(framing->reusable, c.reusable) << c.head;
  }
}

// Guards the chunked coding fed in every possible split, with extensions,
// bare LF and a trailer, and the faults that end it.
TEST(ResponseReader, TakesOffTheChunkedCoding) {
  const std::string wire = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\n in\r\n\r\nchunks.\n0\r\nTrailer: x\r\n\r\nNEXT";
  const std::size_t bodyEnd = wire.size() - 4;
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    qv::ChunkedDecoder d;
    std::string out;
    auto first = d.feed(std::string_view(wire).substr(0, cut), out);
    ASSERT_TRUE(first) << cut << ": " << d.error();
    std::size_t used = *first;
    if (!d.done()) {
      EXPECT_EQ(used, cut);
      auto second = d.feed(std::string_view(wire).substr(cut), out);
      ASSERT_TRUE(second) << cut << ": " << d.error();
      used += *second;
    }
    EXPECT_TRUE(d.done()) << cut;
    EXPECT_EQ(used, bodyEnd) << cut;
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.") << cut;
  }
  struct Bad {
    std::string wire, error;
  };
  const std::vector<Bad> bad = {
      {"x\r\n", "invalid chunk size"},
      {"\r\n", "invalid chunk size"},
      {"3\r\nabcd\r\n", "missing line end after chunk data"},
      {"3\rx", "invalid chunk size line"},
      {"fffffffffffffffff\r\n", "chunk size too large"},
  };
  for (auto& b : bad) {
    qv::ChunkedDecoder d;
    std::string out;
    EXPECT_FALSE(d.feed(b.wire, out)) << b.wire;
    EXPECT_EQ(d.error(), b.error) << b.wire;
  }
}

// Guards the bound on field lines: as many as the bound allow, one more is
// refused with its reason.
TEST(ResponseReader, BoundsTheFieldLines) {
  auto headOf = [](std::size_t lines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i < lines; ++i) head += "a: b\r\n";
    return head + "\r\n";
  };
  auto at = qv::parseResponseHead(headOf(qv::kMaxResponseFields));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at->headers.size(), qv::kMaxResponseFields);
  auto past = qv::parseResponseHead(headOf(qv::kMaxResponseFields + 1));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "the response head has more than 10000 field lines");
}

}  // namespace
