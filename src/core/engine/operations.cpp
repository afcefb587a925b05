#include "engine/operations.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "actions/legal_indices.h"
#include "game/splitmix64.h"
#include "rules/movegen.h"

namespace kelvarn {
namespace {

unsigned char* bytes_of(void* out) { return static_cast<unsigned char*>(out); }

template <typename Value>
void put(unsigned char* at, Value value) {
  std::memcpy(at, &value, sizeof value);
}

// The input of game i for the position it stands in.
void write_game_input(const BatchGames& games, std::size_t i, const Outputs& outputs) {
  const GameRecord& record = games.games[i];
  const bool floats = outputs.input_type == InputType::Float32;
  unsigned char* at = bytes_of(outputs.input) + i * InputValues * (floats ? sizeof(float) : 1);
  const InputViews& views = games.views[i];
  if (record.history.holds_exact()) {
    // Caller-supplied frames, which hold no position: the history is read as it stands (rare, and slower).
    PackedFrames frames;
    frames.assign(record.history, games.rules);
    if (outputs.view == View::Own) {
      if (floats) {
        write_own_input(record.position, record.history, frames, games.rules, at);
      } else {
        write_own_input_bytes(record.position, record.history, frames, games.rules, at);
      }
    } else if (floats) {
      write_input(record.position, record.history, frames, at);
    } else {
      write_input_bytes(record.position, record.history, frames, at);
    }
  } else if (outputs.view == View::Own) {
    if (floats) {
      write_own_input(record.position, views, at);
    } else {
      write_own_input_bytes(record.position, views, at);
    }
  } else if (floats) {
    write_input(record.position, views, at);
  } else {
    write_input_bytes(record.position, views, at);
  }
}

// The outputs of game i that its moves make (mask, codes, counts), and how many moves it has: the mask straight
// from the generator unless the codes are asked for too, which list the moves into `moves`, the caller's scratch.
std::size_t write_move_outputs(const BatchGames& games, std::size_t i, const Outputs& outputs, MoveList& moves) {
  const Position& position = games.games[i].position;
  std::size_t count = 0;
  if (!outputs.codes) {
    count = outputs.mask ? write_legal_mask(position, games.rules, bytes_of(outputs.mask) + i * ActionCount)
                         : count_moves(position, games.rules);
  } else {
    generate_moves(position, games.rules, moves);
    count = moves.size;
    unsigned char* row = bytes_of(outputs.codes) + i * MaxLegalMoves * sizeof(MoveCode);
    for (std::size_t m = 0; m < moves.size; ++m) put(row + m * sizeof(MoveCode), move_code(moves.moves[m]));
    std::memset(row + moves.size * sizeof(MoveCode), 0, (MaxLegalMoves - moves.size) * sizeof(MoveCode));
    if (outputs.mask) {
      unsigned char* mask = bytes_of(outputs.mask) + i * ActionCount;
      std::memset(mask, 0, ActionCount);
      for (const BoardMove move : moves) mask[action_index(position.side_to_move, move)] = 1;
    }
  }
  if (outputs.counts) put(bytes_of(outputs.counts) + i * sizeof(std::int32_t), static_cast<std::int32_t>(count));
  return count;
}

bool asks_moves(const Outputs& outputs) { return outputs.mask || outputs.codes || outputs.counts; }

// Every output of game i for the position it stands in.
void write_game_outputs(const BatchGames& games, std::size_t i, const Outputs& outputs, MoveList& moves) {
  if (outputs.input) write_game_input(games, i, outputs);
  if (asks_moves(outputs)) write_move_outputs(games, i, outputs, moves);
}

// Whether frames `from` onwards of the history hold only 0 and 1.
bool frames_fit_bytes(const History& history, int from) {
  for (int f = from; f < history.size(); ++f) {
    const ExactFrame* frame = history.exact(f);
    if (!frame) continue;
    for (const float value : *frame) {
      if (value != 0.0f && value != 1.0f) return false;
    }
  }
  return true;
}

// The lowest game for which `refused(i, scratch)` holds, or NoGame; games split over the workers, each part with
// scratch of its own.  A part stops at its first refused game.
template <typename Scratch = MoveList, typename Refused>
std::size_t first_refused(std::size_t n, Workers& workers, Refused&& refused) {
  std::atomic<std::size_t> first{NoGame};
  workers.for_ranges(n, [&](std::size_t begin, std::size_t end) {
    Scratch scratch;
    for (std::size_t i = begin; i < end; ++i) {
      if (!refused(i, scratch)) continue;
      std::size_t seen = first.load(std::memory_order_relaxed);
      while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  return first.load(std::memory_order_relaxed);
}

// How game i stands once its move is played, under the batch's rules.  Under the kelvarn rules a game without a
// captured king has its moves counted, and then its move outputs are written on the way: `written` says so.
Outcome outcome_after_move(const BatchGames& games, std::size_t i, const Outputs& outputs, MoveList& moves,
                           bool& written) {
  if (games.dark_rules()) return games.dark[i].outcome;
  const Position& position = games.games[i].position;
  if (is_terminal(position)) return Outcome::KingCaptured;
  written = asks_moves(outputs);
  const std::size_t count = written ? write_move_outputs(games, i, outputs, moves) : count_moves(position, games.rules);
  if (count != 0) return Outcome::Ongoing;
  return in_check(position) ? Outcome::Checkmate : Outcome::Stalemate;
}

// What a step's restarts allocate, made before the step changes anything.
struct RestartPlan {
  std::vector<GameRecord> spare;       // per game, a copy of a start record with caller-supplied frames
  std::vector<GameRecord> kept;        // the start records still used once given ones replaced some
  std::vector<DarkRecord> kept_dark;
  std::vector<std::uint32_t> number;   // each start record's number among the kept ones
  std::uint32_t first_given = 0;       // where the given records start among the start records

  RestartPlan(BatchGames& games, const Restarts& restarts) {
    if (!restarts.enabled) return;
    const std::size_t n = games.size();
    if (restarts.positions) {
      const std::size_t total = games.starts.size() + n;
      games.starts.reserve(total);
      kept.reserve(total);
      number.resize(total);
      if (games.dark_rules()) {
        games.dark_starts.reserve(total);
        kept_dark.reserve(total);
      }
      return;
    }
    bool any = false;
    for (const GameRecord& start : games.starts) any = any || start.history.holds_exact();
    if (!any) return;
    spare.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (games.start(i).history.holds_exact()) spare[i] = games.start(i);
    }
  }

  // Appends the given records to the start records (no allocation: room was reserved).
  void add_given(BatchGames& games, const Restarts& restarts) {
    if (!restarts.enabled || !restarts.positions) return;
    first_given = static_cast<std::uint32_t>(games.starts.size());
    for (GameRecord& record : *restarts.positions) games.starts.push_back(std::move(record));
    if (games.dark_rules()) {
      for (const DarkRecord& dark : *restarts.dark_positions) games.dark_starts.push_back(dark);
    }
  }

  // Restarts game i, which has ended.
  void restart(BatchGames& games, std::size_t i, const Restarts& restarts) {
    if (restarts.positions) games.start_of[i] = first_given + static_cast<std::uint32_t>(i);
    const GameRecord& start = games.start(i);
    if (!spare.empty() && start.history.holds_exact()) {
      games.games[i] = std::move(spare[i]);
    } else {
      games.games[i] = start;  // allocates nothing: the start record holds no caller-supplied frames
    }
    games.views[i].assign(start.history, games.rules);
    if (games.dark_rules()) games.dark[i] = games.dark_starts[games.start_of[i]];
    games.plies[i] = 0;
  }

  // Drops the start records no game uses any more, numbering the others in the order their first games use them
  // (as the bytes keep them).  Allocates nothing: room was reserved.
  void renumber(BatchGames& games, const Restarts& restarts) {
    if (!restarts.enabled || !restarts.positions) return;
    constexpr std::uint32_t Unused = UINT32_MAX;
    std::fill(number.begin(), number.end(), Unused);
    for (std::size_t i = 0; i < games.size(); ++i) {
      std::uint32_t& start = games.start_of[i];
      if (number[start] == Unused) {
        number[start] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(std::move(games.starts[start]));
        if (games.dark_rules()) kept_dark.push_back(games.dark_starts[start]);
      }
      start = number[start];
    }
    games.starts.swap(kept);
    if (games.dark_rules()) games.dark_starts.swap(kept_dark);
  }
};

// A step: each game's move found by resolve(position, i, moves) (nothing for no move), played, the games that
// ended restarted when asked, and the outputs written for the positions reached.
template <typename Resolve>
std::size_t step(BatchGames& games, Resolve&& resolve, std::int8_t* statuses, const Outputs& outputs,
                 Workers& workers, const Restarts& restarts) {
  const bool from_starts = restarts.enabled && !restarts.positions;
  // Only caller-supplied frames can hold values other than 0 and 1: the check of each game's frames (a pass over
  // every game, and a call to the workers) is made only for batches that were given some.
  if (outputs.input && outputs.input_type == InputType::Bytes && outputs.view == View::Game &&
      games.imported_frames) {
    // The frames the input will show after the step: a played move drops the oldest of eight; a game that may
    // restart may show its start record's.
    const std::size_t refused = first_refused(games.size(), workers, [&](std::size_t i, MoveList& moves) {
      if (from_starts && !input_fits_bytes(games.start(i).history)) return true;
      const GameRecord& record = games.games[i];
      if (!record.history.holds_exact()) return false;
      const std::optional<BoardMove> move = resolve(record.position, i, moves);
      const bool played = move && move_problem(record.position, *move) == MoveProblem::None;
      return !frames_fit_bytes(record.history, played && record.history.size() == History::Capacity ? 1 : 0);
    });
    if (refused != NoGame) return refused;
  }
  RestartPlan plan(games, restarts);
  // Nothing allocates from here on.
  plan.add_given(games, restarts);
  workers.for_ranges(games.size(), [&](std::size_t begin, std::size_t end) {
    MoveList moves;
    for (std::size_t i = begin; i < end; ++i) {
      GameRecord& record = games.games[i];
      const std::optional<BoardMove> move = resolve(record.position, i, moves);
      std::int8_t status = NoMoveWithIndex;
      if (move) {
        const MoveProblem problem =
            games.dark_rules() ? apply_dark_move(record, games.dark[i], *move) : apply_move(record, *move);
        if (problem == MoveProblem::None) {
          games.views[i].push(record.position, games.rules);
          if (games.plies[i] != UINT32_MAX) ++games.plies[i];
        }
        status = static_cast<std::int8_t>(problem);
      }
      statuses[i] = status;
      bool written = false;  // the move outputs
      if (restarts.enabled) {
        const Outcome outcome = outcome_after_move(games, i, outputs, moves, written);
        std::int8_t end_code = outcome_code(outcome);
        if (outcome == Outcome::Ongoing && restarts.max_plies != 0 && games.plies[i] >= restarts.max_plies) {
          end_code = outcome_code(Outcome::PlyLimit);
        }
        float value = 0.0f;
        if (end_code != outcome_code(Outcome::Ongoing)) {
          // White's result as the end reads it: a checkmate is won, as a king capture is; a draw and the ply
          // limit are 0, for the limit's adjudication is the caller's to choose (GameBatch.score).
          value = 2.0f * game_score(games, i, Adjudication::Draw) - 1.0f;
          plan.restart(games, i, restarts);
          written = false;
        }
        if (restarts.ends) restarts.ends[i] = end_code;
        if (restarts.values) std::memcpy(restarts.values + i, &value, sizeof value);
      }
      if (outputs.input) write_game_input(games, i, outputs);
      if (!written && asks_moves(outputs)) write_move_outputs(games, i, outputs, moves);
    }
  });
  plan.renumber(games, restarts);
  return NoGame;
}

// ---- Sampling -----------------------------------------------------------------------------------------------

// A uniform draw in [0, 1) for game i of a call with this seed: 53 random bits.
double uniform(std::uint64_t seed, std::size_t game) {
  return static_cast<double>(splitmix64::word_after(splitmix64::word_after(seed) + game) >> 11) * 0x1.0p-53;
}

// The distinct action indices of the legal moves, in listing order, their moves, scaled logits and weights.
struct Candidates {
  std::array<std::uint16_t, MaxLegalMoves> index;
  std::array<BoardMove, MaxLegalMoves> move;
  std::array<double, MaxLegalMoves> value;
  std::array<double, MaxLegalMoves> weight;
  std::size_t size = 0;

  void gather(const Position& position, Rules rules, bool with_moves) {
    size = with_moves ? legal_indices(position, rules, index.data(), move.data())
                      : legal_indices(position, rules, index.data());
  }
};

// Draws game i's index from its candidates, or says why it cannot.
SampleProblem sample_game(Candidates& c, const LogitsView& logits, const SampleOptions& options, std::size_t game,
                          std::int64_t& chosen, float& log_prob, std::size_t& picked) {
  chosen = NullAction;
  log_prob = -std::numeric_limits<float>::infinity();
  if (c.size == 0) return SampleProblem::None;
  // The scaled logits and their top, in passes without a branch on the values (they are as unpredictable as the
  // network that made them); a temperature of 1 divides nothing.
  constexpr double Infinity = std::numeric_limits<double>::infinity();
  const LogitsView row = logits.row(game);
  double top = -Infinity;
  bool finite = true;
  const auto scan = [&](auto scale) {
    for (std::size_t j = 0; j < c.size; ++j) {
      const double x = scale(static_cast<double>(row.at(0, c.index[j])));
      finite &= !std::isnan(x) && x != Infinity;
      c.value[j] = x;
      top = x > top ? x : top;
    }
  };
  if (options.temperature == 1.0) {
    scan([](double x) { return x; });
  } else {
    scan([t = options.temperature](double x) { return x / t; });
  }
  if (!finite) return SampleProblem::NotFinite;
  if (top == -Infinity) return SampleProblem::NoWeight;
  // The weights, and the most likely index: the lowest of those at the top.  exp(0) is exactly 1: the logits that
  // tie the top (every one, when the logits are all equal) need no call.
  std::size_t best = 0;
  unsigned best_index = ActionCount;
  double total = 0.0;
  for (std::size_t j = 0; j < c.size; ++j) {
    const bool at_top = c.value[j] == top;
    const unsigned index = at_top ? c.index[j] : ActionCount;
    best = index < best_index ? j : best;
    best_index = index < best_index ? index : best_index;
    c.weight[j] = at_top ? 1.0 : std::exp(c.value[j] - top);
    total += c.weight[j];
  }
  std::size_t pick = best;
  if (!options.greedy) {
    const double target = uniform(options.seed, game) * total;
    double cumulative = 0.0;
    std::size_t last_weighted = best;
    pick = NoGame;
    for (std::size_t j = 0; j < c.size; ++j) {
      const double weight = c.weight[j];
      if (weight > 0.0) last_weighted = j;
      cumulative += weight;
      if (target < cumulative) {
        pick = j;
        break;
      }
    }
    if (pick == NoGame) pick = last_weighted;  // rounding left the target at the very end
  }
  chosen = c.index[pick];
  picked = pick;
  log_prob = static_cast<float>(c.value[pick] - top - std::log(total));
  return SampleProblem::None;
}

}  // namespace

const char* status_message(std::int8_t status) {
  if (status == NoMoveWithIndex) return "no legal move has this index";
  return describe(static_cast<MoveProblem>(status));
}

std::size_t write_outputs(const BatchGames& games, const Outputs& outputs, Workers& workers) {
  if (outputs.input && outputs.input_type == InputType::Bytes && outputs.view == View::Game &&
      games.imported_frames) {
    const std::size_t refused = first_refused(games.size(), workers, [&](std::size_t i, MoveList&) {
      return !input_fits_bytes(games.games[i].history);
    });
    if (refused != NoGame) return refused;
  }
  workers.for_ranges(games.size(), [&](std::size_t begin, std::size_t end) {
    MoveList moves;
    for (std::size_t i = begin; i < end; ++i) write_game_outputs(games, i, outputs, moves);
  });
  return NoGame;
}

std::size_t step_codes(BatchGames& games, const MoveCode* codes, std::int8_t* statuses, const Outputs& outputs,
                       Workers& workers, const Restarts& restarts) {
  return step(
      games, [codes](const Position&, std::size_t i, MoveList&) { return move_from_code(codes[i]); }, statuses,
      outputs, workers, restarts);
}

std::size_t step_indices(BatchGames& games, const std::uint16_t* indices, std::int8_t* statuses,
                         const Outputs& outputs, Workers& workers, const Restarts& restarts) {
  // Promotions that share an index resolve to the first of them in listing order, every time.
  const Rules rules = games.rules;
  const auto resolve = [indices, rules](const Position& position, std::size_t i, MoveList&) {
    return move_with_index(position, rules, indices[i]);
  };
  return step(games, resolve, statuses, outputs, workers, restarts);
}

void reset_games(BatchGames& games, const std::uint8_t* mask) {
  const auto selected = [mask](std::size_t i) { return mask == nullptr || mask[i] != 0; };
  // Copies of start records with caller-supplied frames allocate: those are all made first, so that running out
  // of memory changes no game.
  std::vector<std::pair<std::size_t, GameRecord>> allocated;
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (selected(i) && games.start(i).history.holds_exact()) allocated.emplace_back(i, games.start(i));
  }
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (!selected(i)) continue;
    const GameRecord& start = games.start(i);
    // Copying a record without caller-supplied frames allocates nothing; a game that held some frees them.
    if (!start.history.holds_exact()) games.games[i] = start;
    games.views[i].assign(start.history, games.rules);
    if (games.dark_rules()) games.dark[i] = games.dark_starts[games.start_of[i]];
    games.plies[i] = 0;
  }
  for (auto& [i, record] : allocated) games.games[i] = std::move(record);
}

Outcome game_outcome(const BatchGames& games, std::size_t i) {
  return games.dark_rules() ? games.dark[i].outcome : outcome(games.games[i].position);
}

bool game_over(const BatchGames& games, std::size_t i) {
  return games.dark_rules() ? games.dark[i].outcome != Outcome::Ongoing : is_terminal(games.games[i].position);
}

float game_value(const BatchGames& games, std::size_t i) {
  const Position& position = games.games[i].position;
  return static_cast<float>(games.dark_rules() ? dark_value(position, games.dark[i], true)
                                               : terminal_value(position, true));
}

bool game_without_moves(const BatchGames& games, std::size_t i) {
  return count_moves(games.games[i].position, games.rules) == 0;
}

Outcome game_end(const BatchGames& games, std::size_t i, std::uint64_t max_plies) {
  const Outcome outcome = game_outcome(games, i);
  return outcome == Outcome::Ongoing && games.plies[i] >= max_plies ? Outcome::PlyLimit : outcome;
}

float game_score(const BatchGames& games, std::size_t i, Adjudication adjudication) {
  return white_score(game_outcome(games, i), games.games[i].position, adjudication);
}

void write_material(const BatchGames& games, void* out, Workers& workers) {
  per_game<std::array<std::int32_t, 2>, WorkCost::Small>(games, out, workers, [](const BatchGames& g, std::size_t i) {
    const Position& position = g.games[i].position;
    return std::array<std::int32_t, 2>{material(position, White), material(position, Black)};
  });
}

void write_occupied(const BatchGames& games, void* out, Workers& workers) {
  per_game<std::array<std::uint64_t, 2>, WorkCost::Small>(games, out, workers, [](const BatchGames& g, std::size_t i) {
    const Position& position = g.games[i].position;
    return std::array<std::uint64_t, 2>{position.side_sets[White], position.side_sets[Black]};
  });
}

void write_king_squares(const BatchGames& games, void* out, Workers& workers) {
  per_game<std::array<std::int8_t, 2>, WorkCost::Small>(games, out, workers, [](const BatchGames& g, std::size_t i) {
    const Position& position = g.games[i].position;
    const auto square = [&position](Side side) {
      const Square s = position.king_square(side);
      return static_cast<std::int8_t>(s == NoSquare ? -1 : s);
    };
    return std::array<std::int8_t, 2>{square(White), square(Black)};
  });
}

void write_view_keys(const BatchGames& games, Side player, void* out, Workers& workers) {
  per_game<std::uint64_t, WorkCost::Small>(games, out, workers, [player](const BatchGames& g, std::size_t i) {
    return frame_key(view_of(g.games[i].position, player, g.rules));
  });
}

namespace {

// The squares `player` sees in game i's position: the rows of its view not holding the hidden plane.
SquareSet seen_set(const BatchGames& games, std::size_t i, Side player) {
  const PackedFrame view = view_of(games.games[i].position, player, games.rules);
  SquareSet unseen = ~SquareSet{0};
  for (std::size_t bit = 0; bit < view.code_bits.size(); ++bit) {
    const SquareSet set = view.code_bits[bit];
    unseen &= ((1 + HiddenPlane) >> bit) & 1 ? set : ~set;
  }
  SquareSet seen = 0;
  for (SquareSet rows = ~unseen; rows;) seen |= square_bit(oriented(pop_lowest(rows), player));
  return seen;
}

}  // namespace

void write_seen_squares(const BatchGames& games, Side player, void* out, Workers& workers) {
  per_game<std::uint64_t, WorkCost::Small>(games, out, workers, [player](const BatchGames& g, std::size_t i) {
    return static_cast<std::uint64_t>(seen_set(g, i, player));
  });
}

void write_king_room(const BatchGames& games, Side side, void* out, Workers& workers) {
  per_game<std::uint64_t, WorkCost::Small>(games, out, workers, [side](const BatchGames& g, std::size_t i) {
    const Square king = g.games[i].position.king_square(side);
    if (king == NoSquare) return std::uint64_t{0};
    // King steps over the squares the other side does not see, from the king's own square, until none is added.
    const SquareSet free = ~seen_set(g, i, opponent(side));
    SquareSet room = square_bit(king);
    for (SquareSet grown = room | (king_attacks_all(room) & free); grown != room;
         grown = room | (king_attacks_all(room) & free)) {
      room = grown;
    }
    return static_cast<std::uint64_t>(room);
  });
}

void write_king_exposure(const BatchGames& games, Side player, void* out, Workers& workers) {
  per_game<std::int32_t, WorkCost::Small>(games, out, workers, [player](const BatchGames& g, std::size_t i) {
    const Position& position = g.games[i].position;
    const Square king = position.king_square(player);
    if (king == NoSquare) return std::int32_t{0};
    const SquareSet unseen = ~seen_set(g, i, player);
    const SquareSet seen_pieces = (position.side_sets[White] | position.side_sets[Black]) & ~unseen;
    // Unseen squares stop a line as pieces do, so each of the eight lines holds at most one of them: the first
    // square on it not seen, when no piece the player sees stands before it.
    const SquareSet lines = queen_attacks(king, seen_pieces | unseen) & unseen;
    return static_cast<std::int32_t>(std::popcount(lines) + std::popcount(knight_attacks(king) & unseen));
  });
}

bool game_can_take_king(const BatchGames& games, std::size_t i) {
  const Position& position = games.games[i].position;
  const Square king = position.king_square(opponent(position.side_to_move));
  if (king == NoSquare) return false;
  MoveList moves;
  generate_moves(position, games.rules, moves);
  for (const BoardMove move : moves) {
    if (move.to == king) return true;
  }
  return false;
}

namespace {

// Appends counts[i] copies of game i of `games` to `out` (one of each when counts is null), each with its start
// record, which the copies of one batch share as its games did.
void append_games(BatchGames& out, const BatchGames& games, const std::uint16_t* counts) {
  constexpr std::uint32_t Unused = ~std::uint32_t{0};
  std::vector<std::uint32_t> start_in_copy(games.starts.size(), Unused);
  out.imported_frames = out.imported_frames || games.imported_frames;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const unsigned copies = counts ? counts[i] : 1u;
    if (copies == 0) continue;
    const std::uint32_t start = games.start_of[i];
    if (start_in_copy[start] == Unused) {
      start_in_copy[start] = static_cast<std::uint32_t>(out.starts.size());
      out.starts.push_back(games.starts[start]);
      if (games.dark_rules()) out.dark_starts.push_back(games.dark_starts[start]);
    }
    for (unsigned copy = 0; copy < copies; ++copy) {
      out.games.push_back(games.games[i]);
      out.views.push_back(games.views[i]);
      out.start_of.push_back(start_in_copy[start]);
      out.plies.push_back(games.plies[i]);
      if (games.dark_rules()) out.dark.push_back(games.dark[i]);
    }
  }
}

void reserve_copies(BatchGames& out, std::size_t total) {
  out.games.reserve(total);
  out.views.reserve(total);
  out.start_of.reserve(total);
  out.plies.reserve(total);
  if (out.dark_rules()) out.dark.reserve(total);
}

}  // namespace

BatchGames repeat_games(const BatchGames& games, const std::uint16_t* counts) {
  BatchGames out;
  out.rules = games.rules;
  std::size_t total = 0;
  for (std::size_t i = 0; i < games.size(); ++i) total += counts[i];
  reserve_copies(out, total);
  append_games(out, games, counts);
  return out;
}

BatchGames join_games(const std::vector<const BatchGames*>& parts) {
  BatchGames out;
  if (parts.empty()) return out;
  out.rules = parts.front()->rules;
  std::size_t total = 0;
  for (const BatchGames* part : parts) total += part->size();
  reserve_copies(out, total);
  for (const BatchGames* part : parts) append_games(out, *part, nullptr);
  return out;
}

void write_action_indices(const BatchGames& games, const MoveCode* codes, std::size_t width, void* out,
                          Workers& workers) {
  workers.for_ranges(games.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Side mover = games.games[i].position.side_to_move;
      for (std::size_t k = 0; k < width; ++k) {
        const std::int64_t index = action_index(mover, *move_from_code(codes[i * width + k]));
        put(bytes_of(out) + (i * width + k) * sizeof(std::int64_t), index);
      }
    }
  });
}

namespace {

// Draws every game's index (and with `moves` its move, BoardMove{0, 0, NoPiece} for a game without one).
SampleRefusal draw_all(const BatchGames& games, const LogitsView& logits, const SampleOptions& options, void* indices,
                       void* log_probs, BoardMove* moves, Workers& workers) {
  struct Scratch {
    Candidates candidates;
    std::int64_t chosen = 0;
    float log_prob = 0.0f;
    std::size_t pick = 0;

    SampleProblem draw(const BatchGames& g, std::size_t i, const LogitsView& l, const SampleOptions& o,
                       bool with_moves) {
      candidates.gather(g.games[i].position, g.rules, with_moves);
      return sample_game(candidates, l, o, i, chosen, log_prob, pick);
    }
  };
  const std::size_t refused = first_refused<Scratch>(games.size(), workers, [&](std::size_t i, Scratch& scratch) {
    if (scratch.draw(games, i, logits, options, moves != nullptr) != SampleProblem::None) return true;
    put(bytes_of(indices) + i * sizeof(std::int64_t), scratch.chosen);
    put(bytes_of(log_probs) + i * sizeof(float), scratch.log_prob);
    if (moves) {
      moves[i] = scratch.candidates.size != 0 ? scratch.candidates.move[scratch.pick] : BoardMove{0, 0, NoPiece};
    }
    return false;
  });
  if (refused == NoGame) return {};
  Scratch scratch;
  return {refused, scratch.draw(games, refused, logits, options, false)};
}

}  // namespace

SampleRefusal sample(const BatchGames& games, const LogitsView& logits, const SampleOptions& options, void* indices,
                     void* log_probs, Workers& workers) {
  return draw_all(games, logits, options, indices, log_probs, nullptr, workers);
}

SampledStepRefusal step_sampled(BatchGames& games, const LogitsView& logits, const SampleOptions& options,
                                void* indices, void* log_probs, BoardMove* moves, std::int8_t* statuses,
                                const Outputs& outputs, Workers& workers, const Restarts& restarts) {
  SampledStepRefusal refusal;
  refusal.logits = draw_all(games, logits, options, indices, log_probs, moves, workers);
  if (refusal.logits.game != NoGame) return refusal;
  // A game without a move drew index 0, which no move has: the step refuses it as step_indices would.
  const auto resolve = [moves](const Position&, std::size_t i, MoveList&) -> std::optional<BoardMove> {
    if (moves[i].from == moves[i].to) return std::nullopt;
    return moves[i];
  };
  refusal.bytes = step(games, resolve, statuses, outputs, workers, restarts);
  return refusal;
}

}  // namespace kelvarn
