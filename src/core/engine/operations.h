// The batch engine: every operation on the games of a batch, each a loop over the games split over the batch's
// workers.  Plain C++, called by the batch face with the interpreter released; nothing here allocates once a loop
// has started, throws or reads any other game than the one it works on.
//
// Caller memory is given as untyped pointers and written as bytes, so it need not be aligned for its element type;
// every array is C-contiguous with one row per game.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "actions/action_space.h"
#include "engine/games.h"
#include "engine/workers.h"
#include "observation/input.h"
#include "rules/outcome.h"

namespace kelvarn {

// ---- Statuses -----------------------------------------------------------------------------------------------

// What a step did to each game: 0 when its move was played, else one code per refusal in MoveProblem's order,
// and the one of an action index that no legal move has.
inline constexpr std::int8_t Played = 0;
inline constexpr std::int8_t NoMoveWithIndex = static_cast<std::int8_t>(MoveProblem::CastlingRookBlocked) + 1;
inline constexpr int StatusCount = NoMoveWithIndex + 1;

struct StatusName {
  std::string_view name;
  std::int8_t code;
};
inline constexpr std::array<StatusName, StatusCount> StatusNames = {{
    {"PLAYED", Played},
    {"EMPTY_FROM_SQUARE", static_cast<std::int8_t>(MoveProblem::EmptyFromSquare)},
    {"NOT_MOVERS_PIECE", static_cast<std::int8_t>(MoveProblem::NotMoversPiece)},
    {"SAME_SQUARE", static_cast<std::int8_t>(MoveProblem::SameSquare)},
    {"CAPTURES_OWN_PIECE", static_cast<std::int8_t>(MoveProblem::CapturesOwnPiece)},
    {"CASTLING_WITHOUT_ROOK", static_cast<std::int8_t>(MoveProblem::CastlingWithoutRook)},
    {"CASTLING_ROOK_BLOCKED", static_cast<std::int8_t>(MoveProblem::CastlingRookBlocked)},
    {"NO_MOVE_WITH_INDEX", NoMoveWithIndex},
}};

// The text SelfPlayGame.apply raises for a refusal ("" for a played move).
const char* status_message(std::int8_t status);

// ---- Outputs ------------------------------------------------------------------------------------------------

// Which input: the game's, each frame as its own mover saw it (SelfPlayGame.encode()'s), or the private one, every
// frame as the side to move now saw that position (write_own_input).
enum class View : std::uint8_t { Game, Own };

// The arrays a call writes for the positions the games stand in, each optional (null when not asked for).  The
// legal moves are those of the batch's rules.
struct Outputs {
  void* input = nullptr;   // n x InputValues values of input_type
  InputType input_type = InputType::Float32;
  void* mask = nullptr;    // n x ActionCount bytes, 1 at the action index of every legal move, else 0
  void* codes = nullptr;   // n x MaxLegalMoves uint16 (native byte order): the legal codes in listing order, then 0
  void* counts = nullptr;  // n int32: how many legal codes
  View view = View::Game;  // of the input

  bool any() const { return input || mask || codes || counts; }
};

// The value meaning "no such game".
inline constexpr std::size_t NoGame = static_cast<std::size_t>(-1);

// Writes the outputs for every game.  Refuses, writing nothing, when the game's input is asked for as bytes and a
// game holds a frame with a value other than 0 or 1 (only imported frames can; the private input always fits):
// returns that game, the first such, or NoGame when everything was written.
std::size_t write_outputs(const BatchGames& games, const Outputs& outputs, Workers& workers);

// ---- Steps --------------------------------------------------------------------------------------------------

// What a step does with the games that have ended once their moves are played: nothing (the default), or restart
// them, so that the outputs the step writes are those of their first positions.  A game has ended when its
// outcome under the batch's rules is not Ongoing (under the specified rules a captured king, checkmate or
// stalemate; under the dark rules any end of its dark record), and, with max_plies above 0, when it has played
// that many plies since it started.
struct Restarts {
  bool enabled = false;
  std::uint32_t max_plies = 0;
  // Null: each game restarts from its start record.  Otherwise n records to restart from (moved from by the
  // step), with their n dark records under the dark rules: game i's becomes its start record when it restarts.
  std::vector<GameRecord>* positions = nullptr;
  std::vector<DarkRecord>* dark_positions = nullptr;
  // n each, optional: how each game that restarted ended (its outcome, or Outcome::PlyLimit when it restarted for
  // having played max_plies plies), Ongoing for the others; and White's result in each that restarted, else 0.
  std::int8_t* ends = nullptr;
  float* values = nullptr;
};

// Plays one move code per game (codes below MoveCodeLimit) as SelfPlayGame.apply would, without a legality test
// (under the dark rules bringing each game's dark record up to date), writing each game's status, restarts the
// games that ended when asked to, then writes the outputs for the positions reached.  Refuses as write_outputs
// does, before anything changes: returns the game whose input cannot be written as bytes, or NoGame.  With
// restarts from start records, a game whose start record holds such a frame is refused too, whether or not it
// ends.  What restarts allocate (copies of start records with caller-supplied frames, the renumbering of start
// records once given ones have replaced some) is allocated before anything changes: std::bad_alloc then escapes
// with nothing changed, and the loop over the games allocates nothing.
std::size_t step_codes(BatchGames& games, const MoveCode* codes, std::int8_t* statuses, const Outputs& outputs,
                       Workers& workers, const Restarts& restarts = {});

// The same with one action index per game (below ActionCount): the first legal move (of the batch's rules) with
// that index in listing order, or status NoMoveWithIndex (the game unchanged) when there is none.
std::size_t step_indices(BatchGames& games, const std::uint16_t* indices, std::int8_t* statuses,
                         const Outputs& outputs, Workers& workers, const Restarts& restarts = {});

// Restarts the games whose mask byte is not 0 (every game when mask is null) from their start records (and their
// dark records, under the dark rules).  Copies
// of start records with imported frames allocate, and are all made before any game changes: std::bad_alloc then
// escapes with nothing changed.
void reset_games(BatchGames& games, const std::uint8_t* mask);

// ---- State --------------------------------------------------------------------------------------------------

// How much work a game's value is: a few instructions, or a look at its legal moves.
enum class WorkCost { Small, Listing };

// One value per game, worked out by read(games, i), written to out[i] as bytes.
template <typename Value, WorkCost Cost = WorkCost::Listing, typename Read>
void per_game(const BatchGames& games, void* out, Workers& workers, Read&& read) {
  auto* bytes = static_cast<unsigned char*>(out);
  workers.for_ranges(
      games.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const Value value = read(games, i);
          std::memcpy(bytes + i * sizeof(Value), &value, sizeof(Value));
        }
      },
      Cost == WorkCost::Small ? Workers::SmallWork : Workers::MinRun);
}

// Outcome codes as the batch reports them per game.
inline constexpr std::int8_t outcome_code(Outcome outcome) { return static_cast<std::int8_t>(outcome); }

// How game i stands under the batch's rules: under the specified rules outcome() of its position, under the dark
// rules the outcome of its dark record (an end, once reached, stays).
Outcome game_outcome(const BatchGames& games, std::size_t i);
// Whether game i has ended: a king captured, and under the dark rules a draw too.
bool game_over(const BatchGames& games, std::size_t i);
// White's result in game i: 1, -1, or 0 while it goes on and for a draw.
float game_value(const BatchGames& games, std::size_t i);
// Whether the side to move in game i has no move under the batch's rules.
bool game_without_moves(const BatchGames& games, std::size_t i);
// How game i reads once its player stops playing at `max_plies`: its outcome, or PlyLimit when it is still going
// with that many plies or more since its reset.
Outcome game_end(const BatchGames& games, std::size_t i, std::uint64_t max_plies);
// White's score in game i (white_score): a game still going is adjudicated.
float game_score(const BatchGames& games, std::size_t i, Adjudication adjudication);

// White's and Black's material per game: n x 2 int32.
void write_material(const BatchGames& games, void* out, Workers& workers);
// The squares White's pieces and Black's stand on per game, as square sets (bit s for square s): n x 2 uint64.
void write_occupied(const BatchGames& games, void* out, Workers& workers);
// The square of White's king and of Black's per game (a1 = 0 .. h8 = 63; -1 for a king that has been taken): n x 2
// int8.
void write_king_squares(const BatchGames& games, void* out, Workers& workers);
// The frame_key of each game's position as `player` sees it (view_of, whoever is to move): n uint64.
void write_view_keys(const BatchGames& games, Side player, void* out, Workers& workers);
// The squares `player` sees in each game's position, whoever is to move (the squares of its view that are not
// unseen), as a square set (bit s for square s, a1 = 0): n uint64.
void write_seen_squares(const BatchGames& games, Side player, void* out, Workers& workers);
// Per game, the squares the king of `side` can reach by king steps over squares the other side does not see, its
// own square included (0 once it is taken): how boxed in a king is by what its hunter sees.
void write_king_room(const BatchGames& games, Side side, void* out, Workers& workers);
// Per game, how open the king of `player` is to what it cannot see: of the eight lines from it, those that meet a
// square it does not see before any piece it sees, plus the knight's squares around it it does not see (int32).
void write_king_exposure(const BatchGames& games, Side player, void* out, Workers& workers);
// Whether the side to move in game i has a move under the batch's rules that takes the opposing king (under the
// specified rules only after illegal play; under the dark rules whenever a piece of its reaches the king).
bool game_can_take_king(const BatchGames& games, std::size_t i);

// ---- Copies -------------------------------------------------------------------------------------------------

// A batch of the same rules holding counts[i] copies of game i, in the order of the games: each game as it stands
// (position, history, plies and, under the dark rules, its dark record), restarting from its own start record.
// std::bad_alloc escapes.
BatchGames repeat_games(const BatchGames& games, const std::uint16_t* counts);
// The games of several batches of the same rules, one copy of each, batch after batch (as repeat_games copies them).
BatchGames join_games(const std::vector<const BatchGames*>& parts);

// ---- Action indices and sampling ----------------------------------------------------------------------------

// The action index of each of `width` move codes per game (codes below MoveCodeLimit), seen from the game's side
// to move: n x width int64.
void write_action_indices(const BatchGames& games, const MoveCode* codes, std::size_t width, void* out,
                          Workers& workers);

// A float32 array of ActionCount logits per game, read through its strides (bytes).
struct LogitsView {
  const unsigned char* data;
  std::ptrdiff_t game_stride;
  std::ptrdiff_t action_stride;

  // Game i's row alone, as a view of one game.
  LogitsView row(std::size_t game) const {
    return {data + static_cast<std::ptrdiff_t>(game) * game_stride, 0, action_stride};
  }
  float at(std::size_t game, int action) const {
    float value;
    std::memcpy(&value, data + static_cast<std::ptrdiff_t>(game) * game_stride + action * action_stride,
                sizeof value);
    return value;
  }
};

struct SampleOptions {
  std::uint64_t seed = 0;
  double temperature = 1.0;  // finite, above 0
  bool greedy = false;
};

// Why sampling a game was refused.
enum class SampleProblem : std::uint8_t { None, NotFinite, NoWeight };

struct SampleRefusal {
  std::size_t game = NoGame;
  SampleProblem problem = SampleProblem::None;
};

// For every game, one action index drawn from the softmax of its logits / temperature over the indices of its
// legal moves under the batch's rules (masked by legality here), or the most likely one when greedy (the lowest
// index on a tie), and the log probability of that index under that softmax: n int64 and n float32.  A game's draw
// depends only on the seed, its position in the batch and its logits, never on the number of threads.  A game
// without a legal move gets NullAction and log probability -inf.  Refuses a game when a
// legal index has a NaN or +inf logit, or every one has -inf: returns the first such game and why (what was
// written is then not a result).
SampleRefusal sample(const BatchGames& games, const LogitsView& logits, const SampleOptions& options, void* indices,
                     void* log_probs, Workers& workers);

// What a sampled step refused: a game's logits (as sample() refuses them), or a game whose input cannot be
// written as bytes (as step_indices refuses it).
struct SampledStepRefusal {
  SampleRefusal logits;
  std::size_t bytes = NoGame;
  bool any() const { return logits.game != NoGame || bytes != NoGame; }
};

// sample(), then step_indices() with the indices drawn, in one call: the same draws, indices, log probabilities,
// statuses, outputs and restarts.  `moves` is the caller's scratch of n moves (each game's drawn move, so that
// the step need not look for it again).  Refuses before any game moves: the logits first, then the bytes.
SampledStepRefusal step_sampled(BatchGames& games, const LogitsView& logits, const SampleOptions& options,
                                void* indices, void* log_probs, BoardMove* moves, std::int8_t* statuses,
                                const Outputs& outputs, Workers& workers, const Restarts& restarts = {});

}  // namespace kelvarn
