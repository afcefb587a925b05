#include "rules/fen.h"

#include <algorithm>
#include <array>

namespace kelvarn {
namespace {

// The first `count` fields of FEN text, separated by single spaces (two spaces in a row give an empty field), and
// how many of them the text has.
template <std::size_t Count>
std::size_t split_fields(std::string_view fen, std::array<std::string_view, Count>& fields) {
  std::size_t found = 0;
  for (std::size_t start = 0; found < Count; ++found) {
    const std::size_t end = fen.find(' ', start);
    fields[found] = fen.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) return found + 1;
    start = end + 1;
  }
  return found;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------------------------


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

// FEN reading, with or without the acceptance rules on kings, check and castling rights.
std::optional<Position> read_fen(std::string_view fen, bool acceptance) {
  // Fields 5 and 6, the move counters, are not read here (fen_quiet_plies reads the halfmove clock).
  std::array<std::string_view, 4> fields{};
  if (split_fields(fen, fields) < fields.size()) return std::nullopt;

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

unsigned fen_quiet_plies(std::string_view fen) {
  std::array<std::string_view, 5> fields{};
  if (split_fields(fen, fields) < fields.size() || fields[4].empty()) return 0;
  unsigned value = 0;
  for (const char c : fields[4]) {
    if (c < '0' || c > '9') return 0;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1'000'000u);
  }
  return value;
}

// ---- Writing ------------------------------------------------------------------------------------------------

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
