// A long text in pieces, cut between characters.
#include "platform/base/piece_text.hpp"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a full piece may end when `next` is the byte after it: a character
// that starts in the last three bytes may go on into `next`, so the cut moves
// back to its first byte. A character starting earlier is complete (four
// bytes at most), and none reaches past a byte that is not a continuation.
std::size_t safeCut(const std::string& piece, char next) {
  if (!isContinuation(next)) return piece.size();
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back)
    if (!isContinuation(piece[piece.size() - back])) return piece.size() - back;
  return piece.size();
}

}  // namespace

void PieceText::append(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().size() >= kPieceSize) {
      std::string next;
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
      // The first piece grows as it needs to, so a short text stays short;
      // the later ones are given their full size at once.
      if (!pieces_.empty()) {
        next.reserve(kPieceSize);
        std::string& full = pieces_.back();
        std::size_t cut = safeCut(full, bytes.front());
        next.append(full, cut, std::string::npos);
        full.resize(cut);
      }
      pieces_.push_back(std::move(next));
    }
    std::string& last = pieces_.back();
    std::size_t take = std::min(bytes.size(), kPieceSize - std::min(kPieceSize, last.size()));
    last.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

void PieceText::clear() {
  pieces_.clear();
  spare_.clear();
  size_ = 0;
}

std::vector<std::string> PieceText::takePieces() {
  size_ = 0;
  return std::exchange(pieces_, {});
}

void PieceText::reuse(std::vector<std::string>&& spent) {
  for (auto& piece : spent) {
    if (spare_.size() >= 2) break;
    piece.clear();
    spare_.push_back(std::move(piece));
  }
}

std::string PieceText::text() const {
  std::string whole;
  whole.reserve(size_);
  for (auto& piece : pieces_) whole += piece;
  return whole;
}

bool operator==(const PieceText& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (auto& piece : a.pieces_) {
    if (b.substr(0, piece.size()) != piece) return false;
    b.remove_prefix(piece.size());
  }
  return true;
}

}  // namespace qv
