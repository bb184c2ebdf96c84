// gzip bodies: inflating them however they arrive, and the fields that say so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gzip_text.hpp"
#include "platform/http/gzip_decoder.hpp"

namespace {

struct Fed {
  bool ok;
  std::string out, error;
  bool ended;
  bool full = false;
};

Fed feedInPieces(const std::string& bytes, std::size_t piece, std::uint64_t bound = UINT64_MAX) {
  qv::GzipDecoder decoder;
  qv::PieceText out;
  Fed fed{true, {}, {}, false};
  for (std::size_t at = 0; at < bytes.size() && fed.ok; at += piece) {
    auto result = decoder.feed(std::string_view(bytes).substr(at, piece), out, bound);
    fed.ok = result == qv::GzipDecoder::Fed::ok;
    fed.full = result == qv::GzipDecoder::Fed::full;
  }
  fed.out = out.text();
  fed.error = decoder.error();
  fed.ended = decoder.ended();
  return fed;
}

// Guards the decoder on whole and split input, and that a cut or damaged
// stream is told from a complete one.
TEST(GzipDecoder, InflatesInAnySplitAndTellsCutFromDamaged) {
  const std::string text = "hello, " + std::string(70000, 'z') + " and the end";
  const std::string packed = qvtest::gzipped(text);
  for (std::size_t piece : {packed.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    Fed fed = feedInPieces(packed, piece);
    EXPECT_TRUE(fed.ok) << piece;
    EXPECT_TRUE(fed.ended) << piece;
    EXPECT_EQ(fed.out, text) << piece;
  }
  // A body of several members is all of them, however it is cut; bytes after
  // the last member that start none are dropped.
  const std::string members = qvtest::gzipped("first") + qvtest::gzipped("second");
  for (std::size_t piece : {members.size(), std::size_t{1}, std::size_t{5}}) {
    Fed fed = feedInPieces(members, piece);
    EXPECT_TRUE(fed.ok && fed.ended) << piece;
    EXPECT_EQ(fed.out, "firstsecond") << piece;
  }
  Fed padded = feedInPieces(members + std::string(4, '\0'), 3);
  EXPECT_TRUE(padded.ok && padded.ended);
  EXPECT_EQ(padded.out, "firstsecond");
  // All after such a byte is dropped too, wherever the pieces are cut: a
  // piece that began with a member's first byte was once inflated again.
  const std::string junk = members + "x" + qvtest::gzipped("third");
  for (std::size_t piece : {junk.size(), std::size_t{1}, members.size() + 1}) {
    Fed fed = feedInPieces(junk, piece);
    EXPECT_TRUE(fed.ok && fed.ended) << piece;
    EXPECT_EQ(fed.out, "firstsecond") << piece;
  }

  Fed empty = feedInPieces(qvtest::gzipped(""), 3);
  EXPECT_TRUE(empty.ok && empty.ended);
  EXPECT_EQ(empty.out, "");

  Fed cut = feedInPieces(packed.substr(0, packed.size() - 8), 100);
  EXPECT_TRUE(cut.ok) << "a cut stream is no error of the data";
  EXPECT_FALSE(cut.ended);

  Fed damaged = feedInPieces("notgz!", 6);
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error.rfind("gzip: ", 0), 0u) << damaged.error;
}

// A bomb stops at the bound, however well it compresses, and a body that
// fits the bound exactly is whole.
TEST(GzipDecoder, StopsAtTheBound) {
  const std::string zeros = qvtest::gzipped(std::string(64u << 20, '\0'));  // about 64 KB
  Fed bomb = feedInPieces(zeros, zeros.size(), 1000000);
  EXPECT_TRUE(bomb.full);
  EXPECT_EQ(bomb.out.size(), 1000000u);
  Fed split = feedInPieces(zeros, 1000, 1u << 20);
  EXPECT_TRUE(split.full);
  EXPECT_EQ(split.out.size(), 1u << 20);

  const std::string text = qvtest::gzipped("exactly");
  Fed exact = feedInPieces(text, 3, 7);
  EXPECT_TRUE(exact.ok && exact.ended && !exact.full);
  EXPECT_EQ(exact.out, "exactly");
  Fed over = feedInPieces(text, 3, 6);
  EXPECT_TRUE(over.full);
  EXPECT_EQ(over.out, "exactl");
}

// A turn's share bounds what one call makes, however few bytes it is given:
// members of a mebibyte that each pack into about a kilobyte, given whole,
// come out in calls of at most a turn and a slice, each taking only part of
// the bytes, and the body is whole at the end, in any split.
TEST(GzipDecoder, MakesAboutATurnAtATime) {
  const std::string member = std::string(1 << 20, 'a');
  std::string packed = qvtest::gzipped(member) + qvtest::gzipped(member);
  packed += qvtest::gzipped("tail");
  constexpr std::uint64_t kTurn = 32 * 1024, kSlice = 16 * 1024;
  for (std::size_t piece : {packed.size(), std::size_t{700}}) {
    qv::GzipDecoder decoder;
    qv::PieceText out;
    std::size_t calls = 0, paused = 0;
    for (std::size_t at = 0; at < packed.size(); at += piece) {
      for (std::string_view rest = std::string_view(packed).substr(at, piece); !rest.empty();) {
        const std::size_t before = out.size();
        auto fed = decoder.feed(rest, out, UINT64_MAX, kTurn);
        ASSERT_TRUE(fed == qv::GzipDecoder::Fed::ok || fed == qv::GzipDecoder::Fed::paused) << decoder.error();
        ASSERT_LE(out.size() - before, kTurn + kSlice) << piece;
        ASSERT_EQ(fed == qv::GzipDecoder::Fed::paused, decoder.used() < rest.size()) << piece;
        paused += fed == qv::GzipDecoder::Fed::paused;
        ++calls;
        rest.remove_prefix(decoder.used());
      }
    }
    EXPECT_GE(calls, 2 * member.size() / (kTurn + kSlice)) << piece;
    EXPECT_GT(paused, 0u) << piece;
    EXPECT_TRUE(decoder.ended()) << piece;
    EXPECT_EQ(out.text(), member + member + "tail") << piece;
  }
}

TEST(GzipDecoder, FindsAndDropsTheFieldsOfTheEncoding) {
  struct Case {
    qv::ResponseFields fields;
    bool gzip;
    qv::ResponseFields kept;
  };
  const std::vector<Case> cases = {
      {{{"Content-Encoding", "gzip"}, {"Content-Length", "10"}, {"X-A", "1"}}, true, {{"X-A", "1"}}},
      {{{"content-encoding", "GZIP"}, {"CONTENT-LENGTH", "10"}}, true, {}},
      {{{"Content-Encoding", "br"}, {"Content-Type", "text/plain"}}, false, {{"Content-Type", "text/plain"}}},
      {{{"X-A", "1"}, {"X-B", "2"}}, false, {{"X-A", "1"}, {"X-B", "2"}}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(qv::saysGzip(c.fields), c.gzip) << testing::PrintToString(c.fields);
    qv::ResponseFields fields = c.fields;
    qv::dropEncodingFields(fields);
    EXPECT_EQ(fields, c.kept) << testing::PrintToString(c.fields);
  }
}

}  // namespace
