// A long text held in pieces of bounded size, so that it grows without
// copying what it holds, and its memory goes back to the system piece by
// piece. Pieces are cut only where no UTF-8 character is split, so each may
// be escaped or checked on its own with the same result as the whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class PieceText {
 public:
  // Large enough that the pieces of a big body are few, small enough that
  // growing one piece copies little and each is a mapping of its own.
  static constexpr std::size_t kPieceSize = 1 << 20;

  void append(std::string_view bytes);
  void clear();
  // What is held, handed over whole, and the text empty again: for a body
  // that is sent on as it arrives.
  std::vector<std::string> takePieces();
  // Pieces taken and done with, whose storage the next pieces use: a body
  // that flows through costs no allocation (and no fresh pages) per piece.
  void reuse(std::vector<std::string>&& spent);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string>& pieces() const { return pieces_; }
  // The whole text in one string; for small texts and tests.
  std::string text() const;

  friend bool operator==(const PieceText& a, std::string_view b);

 private:
  std::vector<std::string> pieces_;
  std::vector<std::string> spare_;  // at most two
  std::size_t size_ = 0;
};

}  // namespace qv
