#include "actions/legal_indices.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "rules/cpu.h"
#include "rules/generator.h"

namespace kelvarn {
namespace {

using generator::generate;
using generator::PawnMoves;

// Squares as the side to move sees them: `flip` is oriented()'s mirror for Black and 0 for White.
constexpr unsigned flip_of(Side mover) { return mover == Black ? static_cast<unsigned>(BlackMirror) : 0u; }

using generator::ListedPromotions;

// Sets the mask byte of every move and counts the moves.
class MaskSink {
 public:
  MaskSink(unsigned char* row, Side mover) : row_(row), flip_(flip_of(mover)) {}
  std::size_t count() const { return count_; }

  // A piece's moves: the 64 bytes of its from-square's indices are its destinations, one bit a byte (in the side
  // to move's order of squares), written whole without a branch on the destinations.  No other group writes them.
  void moves(Square from, SquareSet destinations) {
    unsigned char* const block = row_ + from_to_index(seen(from), 0);
    const SquareSet seen_destinations = flip_ ? flip_ranks(destinations) : destinations;
    for (int group = 0; group < 8; ++group) {
      const std::uint64_t bytes = SpreadBits[(seen_destinations >> (8 * group)) & 0xFF];
      std::memcpy(block + 8 * group, &bytes, sizeof bytes);
    }
    count_ += square_count(destinations);
  }
  // An en-passant capture shares its pawn's bytes with the pawn's other moves: it sets its byte alone.
  void en_passant(Square from, Square to, Square) {
    row_[from_to_index(seen(from), seen(to))] = 1;
    ++count_;
  }

  // Each kind of pawn move at once: a destination less the kind's step is its pawn.  Promotions set the pawn's
  // four promotion bytes, which lie side by side.
  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    using S = PawnMoves<Us>;
    kind<S::West, S::LastRank>(m.west);
    kind<S::Step, S::LastRank>(m.step);
    kind<S::East, S::LastRank>(m.east);
    kind<2 * S::Step, 0>(m.double_step);
  }

 private:
  template <int Step, SquareSet LastRank>
  void kind(SquareSet destinations) {
    for (SquareSet plain = destinations & ~LastRank; plain; ++count_) {
      const Square to = pop_lowest(plain);
      row_[from_to_index(seen(to - Step), seen(to))] = 1;
    }
    if constexpr (LastRank != 0) {
      constexpr std::uint32_t Four = 0x01010101u;
      for (SquareSet promoting = destinations & LastRank; promoting; count_ += 4) {
        const Square to = pop_lowest(promoting);
        std::memcpy(row_ + promotion_index(seen(to - Step), 0), &Four, sizeof Four);
      }
    }
  }

  int seen(Square s) const { return static_cast<int>(static_cast<unsigned>(s) ^ flip_); }

  unsigned char* row_;
  unsigned flip_;
  std::size_t count_ = 0;
};

// Writes the distinct indices in listing order, and with Moves their moves: pawns one by one, each pawn's
// destinations in ascending order, as the listing has them.
template <bool Moves>
class IndexSink {
 public:
  IndexSink(std::uint16_t* out, BoardMove* moves, Side mover)
      : out_(out), begin_(out), moves_(moves), flip_(flip_of(mover)) {}
  std::size_t count() const { return static_cast<std::size_t>(out_ - begin_); }

  void moves(Square from, SquareSet destinations) {
    const auto base = static_cast<unsigned>(from_to_index(seen(from), 0));
    while (destinations) {
      const Square to = pop_lowest(destinations);
      put(static_cast<std::uint16_t>(base | static_cast<unsigned>(seen(to))), from, to, NoPiece);
    }
  }
  void en_passant(Square from, Square to, Square) { moves(from, square_bit(to)); }

  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    for (SquareSet pawns = m.pawns(); pawns;) {
      const Square from = pop_lowest(pawns);
      const SquareSet destinations = m.destinations(square_bit(from));
      if (destinations & PawnMoves<Us>::LastRank) {
        for (const PieceKind kind : ListedPromotions) {
          put(static_cast<std::uint16_t>(promotion_index(seen(from), promotion_slot(kind))), from,
              lowest(destinations), kind);
        }
      } else {
        moves(from, destinations);
      }
    }
  }

 private:
  int seen(Square s) const { return static_cast<int>(static_cast<unsigned>(s) ^ flip_); }
  void put(std::uint16_t index, Square from, Square to, PieceKind promotion) {
    if constexpr (Moves) {
      moves_[out_ - begin_] = BoardMove{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), promotion};
    }
    *out_++ = index;
  }

  std::uint16_t* out_;
  std::uint16_t* begin_;
  BoardMove* moves_;
  unsigned flip_;
};

template <class Sink>
void generate_under(const Position& position, Rules rules, Sink& sink) {
  if (rules == Rules::Dark) {
    generate<Rules::Dark>(position, sink);
  } else {
    generate<Rules::Kelvarn>(position, sink);
  }
}

static_assert(ActionCount % 64 == 0);

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void clear_row_avx2(unsigned char* row) {
  const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 68
  for (int at = 0; at < ActionCount; at += 64) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + at), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + at + 32), zero);
  }
}
#endif

// A mask row is mostly zeros with some tens of ones: cleared with 32-byte stores written out in line, then the
// ones set.  As fast as the C library's memset (measured on a Zen 5), and counted by callgrind as the 136 stores it
// is, where memset's string instruction counts once a byte.
void clear_row(unsigned char* row) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) {
    clear_row_avx2(row);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  for (int at = 0; at < ActionCount; at += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at), zero);
#else
  std::memset(row, 0, ActionCount);
#endif
}

}  // namespace

std::size_t write_legal_mask(const Position& position, Rules rules, unsigned char* row) {
  clear_row(row);
  return mark_legal_indices(position, rules, row);
}

std::size_t mark_legal_indices(const Position& position, Rules rules, unsigned char* row) {
  MaskSink sink(row, position.side_to_move);
  generate_under(position, rules, sink);
  return sink.count();
}

std::size_t legal_indices(const Position& position, Rules rules, std::uint16_t* out) {
  IndexSink<false> sink(out, nullptr, position.side_to_move);
  generate_under(position, rules, sink);
  return sink.count();
}

std::size_t legal_indices(const Position& position, Rules rules, std::uint16_t* out, BoardMove* moves) {
  IndexSink<true> sink(out, moves, position.side_to_move);
  generate_under(position, rules, sink);
  return sink.count();
}

std::optional<BoardMove> move_with_index(const Position& position, Rules rules, int index) {
  const Side mover = position.side_to_move;
  const IndexSquares seen = index_squares(index);
  const Square from = oriented(seen.from, mover);
  if (!contains(position.side_sets[mover], from)) return std::nullopt;
  const SquareSet destinations = destinations_from(position, rules, from);
  // A pawn's moves to the last rank are listed as promotions only, and its other moves never promote.
  const SquareSet last_rank = rank_set(mover == White ? 7 : 0);
  const bool pawn = contains(position.piece_sets[Pawn], from);
  const auto move = [from](Square to, PieceKind promotion) {
    return BoardMove{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), promotion};
  };
  if (seen.promotion < 0) {
    const Square to = oriented(seen.to, mover);
    if (!contains(destinations, to) || (pawn && contains(last_rank, to))) return std::nullopt;
    return move(to, NoPiece);
  }
  // Every promotion of the pawn has the index of its piece; the lowest destination is listed first.
  const SquareSet promoting = pawn ? destinations & last_rank : 0;
  if (!promoting) return std::nullopt;
  return move(lowest(promoting), PromotionOrder[static_cast<std::size_t>(seen.promotion)]);
}

}  // namespace kelvarn
