#include "rules/fen.h"

namespace kelvarn {

std::string fen_of(const Position& position, unsigned halfmove_clock, unsigned move_number) {
  std::string text;
  text.reserve(90);
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const Square s = make_square(file, rank);
      if (!contains(position.occupied, s)) {
        ++empty;
        continue;
      }
      if (empty) text.push_back(static_cast<char>('0' + empty));
      empty = 0;
      const char letter = "PNBRQK"[position.kind_at(s)];
      text.push_back(position.side_at(s) == White ? letter : static_cast<char>(letter - 'A' + 'a'));
    }
    if (empty) text.push_back(static_cast<char>('0' + empty));
    if (rank > 0) text.push_back('/');
  }
  text += position.side_to_move == White ? " w " : " b ";
  const std::size_t rights_at = text.size();
  if (position.castling[White] & KingSide) text.push_back('K');
  if (position.castling[White] & QueenSide) text.push_back('Q');
  if (position.castling[Black] & KingSide) text.push_back('k');
  if (position.castling[Black] & QueenSide) text.push_back('q');
  if (text.size() == rights_at) text.push_back('-');
  text.push_back(' ');
  if (position.en_passant == NoSquare) {
    text.push_back('-');
  } else {
    // The pawn stands beyond the square it passed over, seen from the side that moved it.
    const Square passed = position.en_passant + (position.side_to_move == White ? 8 : -8);
    text.push_back(static_cast<char>('a' + file_of(passed)));
    text.push_back(static_cast<char>('1' + rank_of(passed)));
  }
  text += ' ' + std::to_string(halfmove_clock) + ' ' + std::to_string(move_number);
  return text;
}

}  // namespace kelvarn
