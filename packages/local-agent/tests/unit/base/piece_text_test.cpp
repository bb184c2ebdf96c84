// A long text in pieces: bounded pieces cut only between characters, whole
// again when joined, and spent pieces' storage used for the next ones.
#include <gtest/gtest.h>

#include <set>

#include "platform/base/piece_text.hpp"

namespace {

constexpr std::size_t kPiece = qv::PieceText::kPieceSize;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Guards the cut: a character of two, three or four bytes that would
// straddle a piece's end moves whole into the next piece, whether the text
// comes at once or a byte at a time; bytes that are all continuations (no
// character to keep whole) still fill a piece to its size.
TEST(PieceText, CutsPiecesOnlyBetweenCharacters) {
  struct Case {
    std::string note, text;
    std::size_t firstPiece;  // where the first piece ends
  };
  auto straddling = [](const std::string& character, std::size_t before) {
    return std::string(before, 'a') + character + std::string(10, 'z');
  };
  const std::vector<Case> cases = {
      {"ascii", std::string(kPiece + 5, 'a'), kPiece},
      {"two bytes over the end", straddling("\xc3\xa9", kPiece - 1), kPiece - 1},
      {"two bytes at the end", straddling("\xc3\xa9", kPiece - 2), kPiece},
      {"three bytes over the end", straddling("\xe2\x80\xa8", kPiece - 2), kPiece - 2},
      {"four bytes over the end", straddling("\xf0\x9f\x98\x80", kPiece - 3), kPiece - 3},
      {"four bytes at the end", straddling("\xf0\x9f\x98\x80", kPiece - 4), kPiece},
      {"continuations only", std::string(kPiece + 5, '\x80'), kPiece},
  };
  for (auto& c : cases) {
    for (bool byByte : {false, true}) {
      qv::PieceText text;
      if (byByte)
        for (char b : c.text) text.append(std::string_view(&b, 1));
      else
        text.append(c.text);
      ASSERT_EQ(text.pieces().size(), 2u) << c.note;
      EXPECT_EQ(text.pieces()[0].size(), c.firstPiece) << c.note;
      EXPECT_EQ(text.size(), c.text.size()) << c.note;
      EXPECT_EQ(text.text(), c.text) << c.note;
      EXPECT_TRUE(text == c.text) << c.note;
      if (c.note != "continuations only") {
        EXPECT_FALSE(isContinuation(text.pieces()[1][0])) << c.note << (byByte ? ", a byte at a time" : "");
      }
    }
  }
}

TEST(PieceText, ComparesWithAWholeText) {
  qv::PieceText text;
  text.append(std::string(kPiece, 'x'));
  text.append("tail");
  EXPECT_TRUE(text == std::string(kPiece, 'x') + "tail");
  EXPECT_FALSE(text == std::string(kPiece, 'x') + "tall");
  EXPECT_FALSE(text == std::string(kPiece, 'x'));
  EXPECT_TRUE(qv::PieceText() == "");
}

// Guards a body that flows through: the pieces handed over leave the text
// empty, and the storage of at most two spent pieces takes the next bytes
// instead of fresh allocations.
TEST(PieceText, SpentPiecesCarryTheNextBytes) {
  qv::PieceText text;
  text.append(std::string(3 * kPiece, 'a'));
  auto taken = text.takePieces();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(text.pieces().empty());
  std::set<const char*> storage;
  for (auto& piece : taken) storage.insert(piece.data());
  text.reuse(std::move(taken));

  text.append(std::string(2 * kPiece + 1, 'b'));
  ASSERT_EQ(text.pieces().size(), 3u);
  EXPECT_EQ(text.text(), std::string(2 * kPiece + 1, 'b'));
  EXPECT_EQ(storage.count(text.pieces()[0].data()) + storage.count(text.pieces()[1].data()), 2u)
      << "the first two pieces use the spent pieces' storage";
  EXPECT_EQ(storage.count(text.pieces()[2].data()), 0u) << "only two spent pieces are kept";
}

}  // namespace
