// The alignment on a band of diagonals around the cheapest one, which moves
// with it a diagonal a row: faults as dense as one in every 3 bytes (a byte
// dropped in every 3, runs of a few bytes between bursts, a 7-bit port or a
// stuck bit changing every other byte) are followed, however long they go
// on. Rows in a steady shape are made from the cheapest cell alone.
#include <string.h>

#include "search.h"

bool make_want(Search &search, const Tally &tally, size_t need) {
  const size_t due = smaller(need, tally.limit - tally.position);
  if (due > want_room) {
    return false;
  }
  if (due > search.wanted) {
    // A piece ahead at a time: the rows want a byte more each.
    const size_t upto = smaller(smaller(due + 64, want_room), tally.limit - tally.position);
    pattern_fill(tally.position + search.wanted, search.want + search.wanted, upto - search.wanted);
    search.wanted = upto;
  }
  return true;
}

void open_search(Search &search) {
  search.open = true;
  search.adrift = false;
  search.rows = 0;
  search.looked = 0;
  search.words_looked = 0;
  search.floor = 0;
  search.middle = 0;
  search.wanted = 0;
  search.jump = false;
  for (uint32_t *row : search.rows_cost) {
    for (size_t j = 0; j < sizeof search.rows_cost[0] / sizeof row[0]; ++j) {
      row[j] = unreached;
    }
  }
  search.cost = search.rows_cost[0] + search_pad;
  for (int32_t j = 0; j < cells; ++j) {
    const int32_t d = j - band;
    search.cost[j] = d >= 0 ? static_cast<uint32_t>(d) : unreached;
    search.moves[0][j] = d > 0 ? lost_byte : start;
  }
  search.middles[0] = 0;
  search.least[0] = 0;
  search.least_at[0] = 0;
  search.near[0] = 0;
  search.quiet[0] = false;
  search.steady = false;
  search.filled = true;
}

namespace {

// The cheapest of the row's cells (`middle` the band's middle; `least` its
// least cost); of cells as
// cheap, the one nearest `at` (the last row's cheapest; of two as near, the
// lower), so that a run of changes (as cheap as extra bytes) does not carry
// the band off the diagonal. Its diagonal into `at`.
uint32_t cheapest_cell(const uint32_t *row, int32_t middle, uint32_t least, int32_t &at) {
  const int32_t from = at - (middle - band);
  for (int32_t k = 0; k < 2 * cells; ++k) {
    const int32_t below = from - k;
    const int32_t above = from + k;
    if (below >= 0 && below < cells && row[below] == least) {
      at = middle - band + below;
      break;
    }
    if (above >= 0 && above < cells && row[above] == least) {
      at = middle - band + above;
      break;
    }
  }
  return least;
}

// The cells j < lo of a row whose first cell has taken `first_p` pattern
// bytes: those that have taken none yet, reached only by extra bytes
// (from `last`, the last row on this row's diagonals).
void extra_only(const uint32_t *last, int64_t first_p, int32_t lo, uint32_t *row,
                unsigned char *move) {
  for (int32_t j = 0; j < lo && j < cells; ++j) {
    const bool reached = j >= -first_p && last[j + 1] < unreached;
    row[j] = reached ? last[j + 1] + 1 : unreached;
    move[j] = extra_byte;
  }
}

// Cells lo to hi - 1 of a row for stream byte `byte` (`want` their pattern
// bytes, `last` the last row on their diagonals, `left` the cost of the cell
// before lo): make_cell's choices in two passes, each cell's cost from the
// last row (a pair or an extra byte) for every cell at once, then the lost
// bytes along the row, where a cell's cost waits for the one before it.
// Returns their least cost.
uint32_t make_cells(const uint32_t *last, const unsigned char *want, unsigned char byte, int32_t lo,
                    int32_t hi, uint32_t left, uint32_t *row, unsigned char *move) {
  uint32_t from_last[search_cells] = {};
  unsigned char keeps[search_cells] = {};
  for (int32_t j = lo; j < hi; ++j) {
    const unsigned char w = want[j];
    const uint32_t changed = byte != w ? 1U : 0U;
    const uint32_t both_cost = last[j] + changed;
    const uint32_t extra = last[j + 1] + 1;
    const uint32_t take_extra = extra + changed <= both_cost ? 1U : 0U;
    const uint32_t out = taken_out(w, byte) ? 1U : 0U;
    const uint32_t cost = take_extra != 0 ? extra : both_cost;
    from_last[j] = cost < unreached ? cost : unreached;
    // A lost byte is taken over an as cheap match, or a change kept (an
    // extra byte's, or one of a byte that no input setting takes out).
    keeps[j] = static_cast<unsigned char>(
        (((changed ^ 1U) | (changed & (take_extra | (out ^ 1U)))) << 1) | take_extra);
  }
  uint32_t cost = left;
  uint32_t least = unreached;
  for (int32_t j = lo; j < hi; ++j) {
    cost = cost + 1 < from_last[j] ? cost + 1 : from_last[j];
    row[j] = cost;
    least = cost < least ? cost : least;
  }
  for (int32_t j = lo; j < hi; ++j) {
    const uint32_t lost = (j > lo ? row[j - 1] : left) + 1;
    const uint32_t take_lost = lost + (keeps[j] >> 1U) <= from_last[j] ? 1U : 0U;
    move[j] =
        static_cast<unsigned char>(take_lost != 0 ? static_cast<unsigned>(lost_byte)
                                                  : static_cast<unsigned>(both) + (keeps[j] & 1U));
  }
  return least;
}

// Adds the alignment's row for the next stream byte, `byte`. `end`: the
// pattern bytes left up to the limit. The band moves towards the cheapest
// diagonal, a diagonal a row, once that is half the band away from its
// middle.
void add_row(Search &search, uint64_t end, unsigned char byte) {
  const size_t r = search.rows + 1;
  const int32_t before = search.middle;
  const int32_t cheapest = search.least_at[r - 1];
  // A step at a time: a byte that matches on a wrong diagonal by chance,
  // where a run of changes left every diagonal as cheap (a 7-bit port's
  // bytes 0x80-0xff), must not carry the band off the stream's diagonal.
  const int32_t middle = cheapest - before > band / 4   ? before + 1
                         : before - cheapest > band / 4 ? before - 1
                                                        : before;
  // The last row, on this row's diagonals: cell j's diagonal there is
  // last[j + shift], its neighbour above last[j + shift + 1]; unreached off
  // the band (the padding on each side is never written).
  const int32_t shift = middle - before;
  uint32_t *row = search.rows_cost[r & 1] + search_pad;
  const uint32_t *last = search.rows_cost[(r - 1) & 1] + search_pad + shift;
  // The cells whose pattern bytes taken (r + diagonal) are from 0 to end.
  const int64_t first_p = static_cast<int64_t>(r) + middle - band;
  const int32_t lo = first_p >= 1 ? 0 : static_cast<int32_t>(1 - first_p);
  const int64_t room = static_cast<int64_t>(end) - first_p;
  const int32_t hi = room >= cells ? cells : static_cast<int32_t>(room + 1);
  unsigned char *move = search.moves[r];
  extra_only(last, first_p, lo, row, move);
  const unsigned char *want = search.want + (first_p - 1);
  uint32_t left = lo > 0 && lo <= cells ? row[lo - 1] : unreached;
  uint32_t least = make_cells(last, want, byte, lo, hi, left, row, move);
  for (int32_t j = 0; j < lo && j < cells; ++j) {
    least = row[j] < least ? row[j] : least;
  }
  for (int32_t j = hi > lo ? hi : lo; j < cells; ++j) {
    row[j] = unreached;
  }
  int32_t least_at = cheapest;
  least = cheapest_cell(row, middle, least, least_at);
  search.cost = row;
  search.middles[r] = middle;
  search.least[r] = least;
  search.least_at[r] = least_at;
  search.quiet[r] = false;
  const int64_t p = static_cast<int64_t>(r) + least_at;
  const bool on = p >= 1 && static_cast<uint64_t>(p) <= end && near(byte, search.want[p - 1]);
  search.near[r] = search.near[r - 1] + (on ? 1U : 0U);
  search.middle = middle;
  search.rows = r;
  search.floor = search.floor + 1 < least ? search.floor + 1 : least;
}

// Rows where no cell matches its byte but the cheapest one's (a 7-bit port,
// faults one in a few bytes) settle into a steady shape: with C(r) the
// cost of the cheapest diagonal d, cell d+k costs C(r)+k and cell d-k
// costs C(r-k)+k, and nothing can change it but a match off d. Such a row
// is made from C alone, four times faster, and its moves are worked out
// only where a path that is traced back passes (quiet_move).

// The cost of the cell k diagonals from the cheapest one in row r of the
// steady shape.
uint32_t steady_cost(const Search &search, size_t r, int32_t k) {
  return k >= 0 ? search.least[r] + static_cast<uint32_t>(k)
                : search.least[r - static_cast<size_t>(-k)] + static_cast<uint32_t>(-k);
}

// Whether any of the `cells` bytes at `bytes` but the one at `skip` is
// `byte`, eight at a time.
bool any_other_is(const unsigned char *bytes, int32_t skip, unsigned char byte) {
  constexpr uint64_t ones = 0x0101010101010101U;
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fU;
  uint64_t found = 0;
  int32_t j = 0;
  for (; j + 8 <= cells; j += 8) {
    uint64_t word = 0;
    memcpy(&word, bytes + j, 8);
    const uint64_t x = word ^ (ones * byte);
    uint64_t zero = ~(((x & low7) + low7) | x | low7);  // 0x80 in each byte of x that is 0
    if (skip >= j && skip < j + 8) {
      // The bytes of `word` lie in memory order; byte k of it is bits 8k
      // up on a little-endian processor, 8(7-k) up on a big-endian one.
      const auto k = static_cast<unsigned>(skip - j);
      const uint64_t one = 1;
      const unsigned at = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 8 * k : 8 * (7 - k);
      zero &= ~(one << (at + 7));
    }
    found |= zero;
  }
  for (; j < cells; ++j) {
    found |= bytes[j] == byte && j != skip ? 1U : 0U;
  }
  return found != 0;
}

// Whether the last row has that shape, d the cheapest for long enough that
// every cell's cost follows from C.
bool steady_row(const Search &search) {
  const size_t r = search.rows;
  const int32_t d = search.least_at[r];
  // The rows back that the cells below d reach.
  const int32_t below = d - (search.middle - band);
  if (below < 0 || static_cast<size_t>(below) >= r) {
    return false;
  }
  for (size_t i = 1; i <= static_cast<size_t>(below) + 1; ++i) {
    if (search.least_at[r - i] != d) {
      return false;
    }
  }
  for (int32_t j = 0; j < cells; ++j) {
    if (search.cost[j] != steady_cost(search, r, search.middle - band + j - d)) {
      return false;
    }
  }
  return true;
}

// Makes the next row for stream byte `byte` in the steady shape, when the
// last row has it and no cell but the cheapest's matches `byte` (and every
// cell's pattern byte is within the limit); false when it cannot.
bool quiet_row(Search &search, uint64_t end, unsigned char byte) {
  const size_t r = search.rows + 1;
  const int32_t d = search.least_at[r - 1];
  const int64_t first_p = static_cast<int64_t>(r) + search.middle - band;
  if (first_p < 1 || first_p + cells - 1 > static_cast<int64_t>(end)) {
    return false;
  }
  const unsigned char *want = search.want + (first_p - 1);
  const int32_t at = d - (search.middle - band);
  const bool changed = want[at] != byte;
  if (any_other_is(want, at, byte)) {
    // A match off the cheapest diagonal keeps the shape only where its cell
    // costs no less for it: after a byte that was not changed there (the
    // cheapest's own, for cells above it; the one k rows back, for the
    // cell k below it).
    for (int32_t j = 0; j < cells; ++j) {
      if (j == at || want[j] != byte) {
        continue;
      }
      const size_t back = j > at ? 0 : static_cast<size_t>(at - j);
      const bool was_changed =
          j > at ? changed : search.least[r - back] != search.least[r - back - 1];
      if (was_changed) {
        return false;
      }
    }
  }
  const uint32_t least = search.least[r - 1] + (changed ? 1U : 0U);
  // Its cells are made only when something needs them (fill_row).
  search.cost = search.rows_cost[r & 1] + search_pad;
  search.filled = false;
  search.middles[r] = search.middle;
  search.least[r] = least;
  search.least_at[r] = d;
  search.quiet[r] = true;
  search.near[r] = search.near[r - 1] + (near(byte, want[at]) ? 1U : 0U);
  search.rows = r;
  search.floor = search.floor + 1 < least ? search.floor + 1 : least;
  return true;
}

// Makes the last row's cells, when it is a quiet row not made yet.
void fill_row(Search &search) {
  if (search.filled) {
    return;
  }
  const size_t r = search.rows;
  const int32_t at = search.least_at[r] - (search.middle - band);
  for (int32_t j = 0; j < cells; ++j) {
    search.cost[j] = steady_cost(search, r, j - at);
  }
  search.filled = true;
}

// The move into cell (r, d) of a quiet row, as add_row would have chosen
// it; `byte` the row's stream byte.
Move quiet_move(const Search &search, size_t r, int32_t d, unsigned char byte) {
  const int32_t cheapest = search.least_at[r];
  if (d == cheapest) {
    return both;
  }
  if (d > cheapest) {
    // A lost byte from the cell before costs as much as a change here when
    // the cheapest changed too: the change is kept, unless the pattern byte
    // is one that input settings take out.
    const unsigned char w = search.want[r + static_cast<size_t>(d) - 1];
    const bool changed = search.least[r] != search.least[r - 1];
    return changed && !taken_out(w, byte) ? both : lost_byte;
  }
  const auto k = static_cast<size_t>(cheapest - d);
  return search.least[r - k] == search.least[r - k - 1] ? extra_byte : both;
}

}  // namespace

void next_row(Search &search, uint64_t end, unsigned char byte) {
  if (!search.steady || !quiet_row(search, end, byte)) {
    fill_row(search);
    add_row(search, end, byte);
    search.filled = true;
    search.steady = steady_row(search);
  }
}

namespace {

// The move into cell (r, d).
Move move_into(const Search &search, const unsigned char *in, size_t r, int32_t d) {
  return search.quiet[r] ? quiet_move(search, r, d, in[r - 1])
                         : static_cast<Move>(search.moves[r][d - (search.middles[r] - band)]);
}

// The moves from the search's start to cell (r, d), first move first, into
// `path`; returns how many.
size_t trace(const Search &search, const unsigned char *in, size_t r, int32_t d, Move *path) {
  size_t steps = 0;
  while (r > 0 || d != 0) {
    const Move m = move_into(search, in, r, d);
    path[steps++] = m;
    r -= m == lost_byte ? 0 : 1;
    d += m == extra_byte ? 1 : (m == lost_byte ? -1 : 0);
  }
  for (size_t k = 0; k < steps / 2; ++k) {
    const Move m = path[k];
    path[k] = path[steps - 1 - k];
    path[steps - 1 - k] = m;
  }
  return steps;
}

// Counts the first `steps` moves of `path` over the stream bytes at `in`;
// returns the stream bytes they took.
size_t count_path(Tally &tally, const Search &search, const unsigned char *in, const Move *path,
                  size_t steps) {
  size_t i = 0;  // stream byte
  size_t k = 0;  // pattern byte, from where the search started
  for (size_t step = 0; step < steps;) {
    size_t same = 1;
    while (step + same < steps && path[step + same] == path[step]) {
      ++same;
    }
    if (path[step] == both) {
      for (size_t n = 0; n < same; ++n) {
        count_arrived(tally, search.want[k + n], in[i + n]);
      }
      i += same;
      k += same;
    } else if (path[step] == lost_byte) {
      count_lost(tally, search.want + k, same);
      k += same;
    } else {
      count_extra(tally, same, in[i], in[i + same - 1]);
      i += same;
    }
    step += same;
  }
  return i;
}

// Follows the path back from cell (r, d) to where it leaves row r (r > 0);
// the diagonal it comes to in row r - 1.
int32_t row_back(const Search &search, const unsigned char *in, size_t r, int32_t d) {
  for (;;) {
    const Move m = move_into(search, in, r, d);
    if (m != lost_byte) {
      return m == extra_byte ? d + 1 : d;
    }
    --d;
  }
}

}  // namespace

bool converged(const Search &search, const unsigned char *in, int32_t d, size_t &r, int32_t &at) {
  // The cells whose paths may still be part of the cheapest explanation:
  // d's, and those cheaper than the way from d to them.
  int32_t ways[search_cells];
  size_t count = 0;
  const uint64_t least = search.cost[d - (search.middle - band)];
  ways[count++] = d;
  for (int32_t j = 0; j < cells; ++j) {
    const int32_t diagonal = search.middle - band + j;
    const int64_t off = int64_t{diagonal} - d;
    if (diagonal != d && search.cost[j] < unreached &&
        search.cost[j] < least + static_cast<uint64_t>(off < 0 ? -off : off)) {
      ways[count++] = diagonal;
    }
  }
  for (r = search.rows; r > 0; --r) {
    bool same = true;
    for (size_t k = 0; k < count; ++k) {
      ways[k] = row_back(search, in, r, ways[k]);
      same = same && ways[k] == ways[0];
    }
    if (same) {
      r -= 1;
      at = ways[0];
      return r > 0;
    }
  }
  return false;
}

size_t take_cell(Tally &tally, const Search &search, const unsigned char *in, size_t r, int32_t d,
                 size_t stop) {
  Move path[path_room];
  const size_t steps = trace(search, in, r, d, path);
  size_t upto = 0;
  for (size_t i = 0; upto < steps; ++upto) {
    if (path[upto] != lost_byte) {
      if (i == stop) {
        break;
      }
      ++i;
    }
  }
  return count_path(tally, search, in, path, upto);
}

// A stretch between two known places aligned exactly: the `s` stream bytes
// at `in` against the `g` pattern bytes from the tally's position, every
// cell of the edit distance made (make_cell's choices), the cheapest path
// traced back and counted. With `free_end` the path may end at any pattern
// byte (no SIZE: what was not reached is not due); with `open_tail` at any
// stream byte (the SIZE-th pattern byte reached: what follows is not read).
// Returns the stream bytes taken; false in `done` when the stretch has more
// cells than exact_cells.

namespace {

// Whether the next `settle` stream bytes from row r match the pattern on
// diagonal d (or all that are left, at the end of the pattern or, with
// `open_end`, of the stream).
bool settles(const Search &search, const unsigned char *in, size_t count, bool open_end,
             uint64_t end, int32_t d) {
  const size_t r = search.rows;
  const uint64_t p = r + static_cast<uint64_t>(int64_t{d});
  const size_t n = smaller(smaller(settle, count - r), end - p);
  if (n < settle && p + n != end && !(open_end && n == count - r && n > 0)) {
    return false;
  }
  size_t k = 0;
  while (k < n && in[r + k] == search.want[p + k]) {
    ++k;
  }
  return k == n;
}

// The cells lo to hi - 1 whose pattern byte (`want` from cell 0 on) is
// `byte`, a bit each; eight at a time, where a byte equal to it leaves a
// zero byte behind the xor, told exactly (no carry from one byte into the
// next).
uint64_t cells_of(const unsigned char *want, int64_t lo, int64_t hi, unsigned char byte) {
  constexpr uint64_t ones = 0x0101010101010101U;
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fU;
  uint64_t found = 0;
  int64_t j = lo;
  for (; j + 8 <= hi; j += 8) {
    const uint64_t x = low_first(want + j) ^ (ones * byte);
    uint64_t zero = ~(((x & low7) + low7) | x | low7);  // 0x80 in each zero byte
    for (; zero != 0; zero &= zero - 1) {
      found |= uint64_t{1} << (j + __builtin_ctzll(zero) / 8);
    }
  }
  for (; j < hi; ++j) {
    found |= uint64_t{want[j] == byte ? 1U : 0U} << j;
  }
  return found;
}

// The made row's cells of least cost whose pattern byte is the next stream
// byte (or that have none to set against it), a bit each: the cells worth
// looking at for settles(). The pattern bytes first: where none is the
// stream byte (most rows), no cost is looked at.
uint64_t in_step_cells(const Search &search, const unsigned char *in, size_t count, uint64_t end) {
  const size_t r = search.rows;
  // The cells whose pattern byte is one of those due.
  const int64_t first_p = static_cast<int64_t>(r) + search.middle - band;
  const int64_t lo = first_p < 0 ? -first_p : 0;
  const int64_t room = static_cast<int64_t>(end) - first_p;
  const int64_t hi = room < cells ? room : cells;
  const uint64_t all = (uint64_t{1} << cells) - 1;
  const uint64_t due = hi > lo ? ((uint64_t{1} << hi) - 1) & ~((uint64_t{1} << lo) - 1) : 0;
  uint64_t may = all;
  if (r < count) {
    may = all & ~due;
    if (hi > lo) {
      may |= cells_of(search.want + first_p, lo, hi, in[r]);
    }
  }
  uint64_t found = 0;
  for (; may != 0; may &= may - 1) {
    const int j = __builtin_ctzll(may);
    found |= uint64_t{search.cost[j] == search.least[r] ? 1U : 0U} << j;
  }
  return found;
}

}  // namespace

bool in_step_again(const Search &search, const unsigned char *in, size_t count, bool open_end,
                   uint64_t end, int32_t &d) {
  const size_t r = search.rows;
  if (search.filled) {
    for (uint64_t cells_left = in_step_cells(search, in, count, end); cells_left != 0;
         cells_left &= cells_left - 1) {
      d = search.middle - band + __builtin_ctzll(cells_left);
      if (settles(search, in, count, open_end, end, d)) {
        return true;
      }
    }
    return false;
  }
  // A quiet row (not made): the cheapest diagonal's cell and those below
  // it as cheap in the steady shape.
  const int32_t cheapest = search.least_at[r] - (search.middle - band);
  for (int32_t i = 0; i <= cheapest && steady_cost(search, r, -i) == search.least[r]; ++i) {
    d = search.middle - band + cheapest - i;
    if (settles(search, in, count, open_end, end, d)) {
      return true;
    }
  }
  return false;
}

bool dominates(Search &search, int32_t d) {
  fill_row(search);
  const uint64_t least = search.least[search.rows];
  for (int32_t j = 0; j < cells; ++j) {
    const int64_t off = int64_t{search.middle} - band + j - d;
    if (search.cost[j] < unreached &&
        search.cost[j] < least + static_cast<uint64_t>(off < 0 ? -off : off)) {
      return false;
    }
  }
  const int64_t off = search.jump_diagonal - d;
  return !search.jump || search.jump_cost >= least + static_cast<uint64_t>(off < 0 ? -off : off);
}

int32_t last_cell(const Tally &tally, Search &search, uint64_t end, uint64_t &least) {
  fill_row(search);
  const size_t r = search.rows;
  const bool sized = tally.limit != no_limit;
  int32_t d = search.least_at[r];
  uint64_t best = 0;
  bool found = false;
  for (int32_t j = 0; j < cells; ++j) {
    if (search.cost[j] >= unreached) {
      continue;
    }
    const int32_t diagonal = search.middle - band + j;
    const uint64_t p = r + static_cast<uint64_t>(int64_t{diagonal});
    const uint64_t cost = search.cost[j] + (sized ? end - p : 0);
    // As cheap: with a SIZE the point that takes more bytes as arrived,
    // without one the point that leaves them extra.
    if (!found || cost < best || (cost == best && sized)) {
      found = true;
      best = cost;
      d = diagonal;
    }
  }
  least = found ? best : no_limit;
  return d;
}

bool lost_track(const Search &search, size_t x) {
  return x >= drift_rows && x <= search.rows &&
         uint64_t{16} * (search.near[x] - search.near[x - drift_rows]) < drift_rows;
}
