#include "rules/position.h"

#include <array>

namespace kelvarn {

bool Position::consistent() const {
  SquareSet kinds = 0;
  for (const SquareSet set : piece_sets) {
    if ((kinds & set) != 0) return false;
    kinds |= set;
  }
  return (side_sets[White] & side_sets[Black]) == 0 && kinds == occupied &&
         (side_sets[White] | side_sets[Black]) == occupied;
}

SquareSet attackers_of(const Position& position, Square s, Side by, SquareSet occupied) {
  const SquareSet diagonal = position.pieces(by, Bishop, Queen);
  const SquareSet straight = position.pieces(by, Rook, Queen);
  // A pawn of `by` attacks s exactly when s's own capture squares, seen as the other side, hold it.
  return (bishop_attacks(s, occupied) & diagonal) | (rook_attacks(s, occupied) & straight) |
         (knight_attacks(s) & position.pieces(by, Knight)) | (pawn_attacks(opponent(by), s) & position.pieces(by, Pawn)) |
         (king_attacks(s) & position.pieces(by, King));
}

void add_line_checks_and_blockers(const Position& position, Square king, Side by, SquareSet& checkers,
                                  SquareSet& line_blockers) {
  SquareSet sliders = (bishop_lines(king) & position.pieces(by, Bishop, Queen)) |
                      (rook_lines(king) & position.pieces(by, Rook, Queen));
  while (sliders) {
    const Square s = pop_lowest(sliders);
    const SquareSet blockers = between(s, king) & position.occupied;
    if (blockers == 0) {
      checkers |= square_bit(s);
    } else if (single_square(blockers)) {
      line_blockers |= blockers;
    }
  }
}

namespace {

constexpr PieceKind kind_of_letter(char upper) {
  switch (upper) {
    case 'P': return Pawn;
    case 'N': return Knight;
    case 'B': return Bishop;
    case 'R': return Rook;
    case 'Q': return Queen;
    case 'K': return King;
    default: return NoPiece;
  }
}

bool place_piece(Position& position, Square s, char letter) {
  const bool black = letter >= 'a' && letter <= 'z';
  const PieceKind kind = kind_of_letter(black ? static_cast<char>(letter - 'a' + 'A') : letter);
  if (kind == NoPiece) return false;
  position.put(s, black ? Black : White, kind);
  return true;
}

// Field 1: ranks 8 down to 1, separated by "/", each exactly eight squares.
bool read_placement(Position& position, std::string_view placement) {
  int rank = 7, file = 0;
  for (const char c : placement) {
    if (c == '/') {
      if (file != 8 || rank == 0) return false;
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
      if (file > 8) return false;
    } else {
      if (file >= 8 || !place_piece(position, make_square(file, rank), c)) return false;
      ++file;
    }
  }
  return rank == 0 && file == 8;
}

bool read_side_to_move(Position& position, std::string_view field) {
  if (field == "w" || field == "W") {
    position.side_to_move = White;
  } else if (field == "b" || field == "B") {
    position.side_to_move = Black;
  } else {
    return false;
  }
  return true;
}

// Every letter other than K, Q, k and q is ignored, so "-" gives no rights.
void read_castling(Position& position, std::string_view field) {
  position.castling = {NoRights, NoRights};
  for (const char c : field) {
    switch (c) {
      case 'K': position.castling[White] |= KingSide; break;
      case 'Q': position.castling[White] |= QueenSide; break;
      case 'k': position.castling[Black] |= KingSide; break;
      case 'q': position.castling[Black] |= QueenSide; break;
      default: break;
    }
  }
}

// Field 4: only the file is read; the pawn that just advanced stands on that file on rank 5 when White is to move
// and on rank 4 when Black is.  It is kept only when a pawn of the side to move stands beside it, and must then
// really be the other side's pawn.
bool read_en_passant(Position& position, std::string_view field) {
  position.en_passant = NoSquare;
  if (field.size() < 2 || field[0] < 'a' || field[0] > 'h' || field[1] < '1' || field[1] > '8') return true;
  const int file = field[0] - 'a';
  const Side mover = position.side_to_move;
  const Square pawn = make_square(file, mover == White ? 4 : 3);
  if ((squares_beside(pawn) & position.pieces(mover, Pawn)) == 0) return true;
  if (!contains(position.pieces(opponent(mover), Pawn), pawn)) return false;
  position.en_passant = static_cast<std::int8_t>(pawn);
  return true;
}

}  // namespace

namespace {

// FEN reading, with or without the acceptance rules on kings, check and castling rights.
std::optional<Position> read_fen(std::string_view fen, bool acceptance) {
  // Fields are separated by single spaces; two spaces in a row give an empty field.  Fields 5 and 6 are not read.
  std::array<std::string_view, 4> fields{};
  std::size_t found = 0;
  for (std::size_t start = 0; found < fields.size(); ++found) {
    const std::size_t end = fen.find(' ', start);
    fields[found] = fen.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) {
      ++found;
      break;
    }
    start = end + 1;
  }
  if (found < fields.size()) return std::nullopt;

  Position position;
  if (!read_placement(position, fields[0]) || !read_side_to_move(position, fields[1])) return std::nullopt;
  read_castling(position, fields[2]);
  if (acceptance && !acceptable_start(position)) return std::nullopt;
  if (!read_en_passant(position, fields[3])) return std::nullopt;
  record_checks(position);
  return position;
}

}  // namespace

std::optional<Position> position_from_fen(std::string_view fen) { return read_fen(fen, true); }

std::optional<Position> position_from_any_fen(std::string_view fen) { return read_fen(fen, false); }

bool castling_rights_backed(const Position& position, Side side) {
  const std::uint8_t rights = position.castling[side];
  if (rights == NoRights) return true;
  const int back = back_rank(side);
  if (!contains(position.pieces(side, King), make_square(4, back))) return false;
  const SquareSet rooks = position.pieces(side, Rook);
  if ((rights & KingSide) && !contains(rooks, make_square(7, back))) return false;
  if ((rights & QueenSide) && !contains(rooks, make_square(0, back))) return false;
  return true;
}

bool acceptable_start(const Position& position) {
  const Side mover = position.side_to_move, other = opponent(mover);
  if (!single_square(position.pieces(White, King)) || !single_square(position.pieces(Black, King))) return false;
  const Square king = position.king_square(mover), other_king = position.king_square(other);
  if (contains(king_attacks(king), other_king)) return false;
  if (attackers_of(position, other_king, mover, position.occupied) != 0) return false;
  return castling_rights_backed(position, White) && castling_rights_backed(position, Black);
}

bool en_passant_as_read(const Position& position) {
  if (position.en_passant == NoSquare) return true;
  const Side mover = position.side_to_move;
  const Square pawn = position.en_passant;
  return rank_of(pawn) == (mover == White ? 4 : 3) && contains(position.pieces(opponent(mover), Pawn), pawn) &&
         (squares_beside(pawn) & position.pieces(mover, Pawn)) != 0;
}

void record_checks(Position& position) {
  const Side mover = position.side_to_move, other = opponent(mover);
  const Square king = position.king_square(mover);
  position.checkers = 0;
  position.line_blockers = 0;
  if (king == NoSquare) return;
  position.checkers = attackers_of(position, king, other, position.occupied);
  add_line_checks_and_blockers(position, king, other, position.checkers, position.line_blockers);
}

}  // namespace kelvarn
