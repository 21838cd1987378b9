// The alignment on a band of diagonals around the cheapest one, which moves
// with it a diagonal a row: faults as dense as one in every 3 bytes (a byte
// dropped in every 3, runs of a few bytes between bursts, a 7-bit port or a
// stuck bit changing every other byte) are followed, however long they go
// on. A row is made in a few word operations, a bit a cell, and a move is
// worked out only where a path that is traced back passes.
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
    // Past the limit, bytes that are no pattern's (a row reads its cells'
    // bytes eight at a time, and counts none of those).
    memset(search.want + upto, 0, smaller(want_room - upto, 64));
    search.wanted = upto;
  }
  return true;
}

void open_search(Search &search, uint64_t end) {
  search.open = true;
  search.adrift = false;
  search.rows = 0;
  search.looked = 0;
  search.words_looked = 0;
  search.floor = 0;
  search.middle = 0;
  search.wanted = 0;
  search.end = end;
  search.jump = false;
  search.said_again = false;
  // Row 0: d pattern bytes lost on diagonal d >= 0; the cells below, before
  // the pattern's start, as if each cost one more a diagonal away.
  search.first[0] = static_cast<uint32_t>(band);
  search.down[0] = (uint64_t{2} << band) - 2;
  search.up[0] = band_cells & ~((uint64_t{2} << band) - 1);
  search.least_cells = uint64_t{1} << band;
  search.middles[0] = 0;
  search.least[0] = 0;
  search.least_at[0] = 0;
  search.near[0] = 0;
}

namespace {

// The cells of `spread` and those after each while `through` holds them,
// a bit each: where a carry that starts at each runs up.
uint64_t run_up(uint64_t spread, uint64_t through) {
  const uint64_t next = through >> 1;  // bit j: cell j + 1 is held
  return ((((spread & next) + next) ^ next) | spread) & band_cells;
}

// Of the cells `among` (not none), the nearest to cell `from`; of two as
// near, the lower.
int32_t nearest(uint64_t among, int32_t from) {
  const uint64_t below =
      from < 0 ? 0 : among & ((uint64_t{2} << (from < cells ? from : cells)) - 1);
  const uint64_t above = among & ~below;
  const int32_t low = below != 0 ? 63 - __builtin_clzll(below) : -cells;
  const int32_t high = above != 0 ? __builtin_ctzll(above) : 3 * cells;
  return from - low <= high - from ? low : high;
}

// Of the row's cells `real` (those with a pattern byte up to the limit,
// from first_p on), those whose pattern byte is `byte`, a bit each; the
// cell before the pattern's start has none.
uint64_t match_bits(const Search &search, int64_t first_p, uint64_t real, unsigned char byte) {
  if (first_p >= 1) {
    return band_matches(search.want + (first_p - 1), byte) & real;
  }
  uint64_t found = 0;
  for (auto j = static_cast<int32_t>(1 - first_p); j < cells; ++j) {
    if (((real >> j) & 1U) != 0 && search.want[first_p + j - 1] == byte) {
      found |= uint64_t{1} << j;
    }
  }
  return found;
}

// The last row's steps (up, down) and first cell's cost, on this row's
// cells once the band moved `by` a diagonal; returns the cells a pair may
// reach from their diagonal.
uint64_t move_band(int32_t by, uint64_t &up, uint64_t &down, uint32_t &first) {
  if (by > 0) {
    // The first cell leaves the band; the new last one is reached only from
    // the one before it (a lost byte), as if its diagonal cost one more.
    first = first + static_cast<uint32_t>((up >> 1) & 1U) - static_cast<uint32_t>((down >> 1) & 1U);
    up = ((up >> 1) & ~uint64_t{1}) | uint64_t{1} << (cells - 1);
    down = (down >> 1) & ~uint64_t{1};
    return band_cells & ~(uint64_t{1} << (cells - 1));
  }
  if (by < 0) {
    // The new first cell is reached only by an extra byte from the old
    // first, as if its diagonal cost one more; the old last cell's extra
    // byte still reaches the new last one (the bit past the band).
    first = first + 1;
    up <<= 1;
    down = (down << 1) | 2U;
  }
  return band_cells;
}

// The cheapest of the `real` cells of a row (steps up and down, its first
// cell's cost `first`), a bit each, their cost into `least`: where a run of
// cells that each cost one less than the one before ends (none after the
// limit costs less than the last before it: no pattern byte there), those
// of least cost, and the cells after them that cost as much.
uint64_t cheapest_of(uint64_t up, uint64_t down, uint32_t first, uint64_t real, uint32_t &least) {
  uint64_t found = 0;
  least = unreached;
  uint32_t cost = first;
  uint64_t counted = 1;  // the cells whose steps cost holds
  for (uint64_t ends = real & (down | (real & (0 - real))) & ~(down >> 1); ends != 0;
       ends &= ends - 1) {
    const uint64_t upto = ends ^ (ends - 1);  // up to the next end
    cost += ones_in(up & upto & ~counted) - ones_in(down & upto & ~counted);
    counted = upto;
    const uint64_t end_cell = ends & (0 - ends);
    found = cost < least ? end_cell : cost == least ? found | end_cell : found;
    least = cost < least ? cost : least;
  }
  return run_up(found, ~(up | down) & real);
}

}  // namespace

// The band moves towards the cheapest diagonal, a diagonal a row, once that
// is a quarter of the band away from its middle.
//
// A row is kept as the cost of its first cell and, a bit a cell, whether
// it costs one more (up) or one less (down) than the cell before it: in
// step with the stream's last byte, each cell costs the same as the one on
// its diagonal in the last row or one more, and which, for all cells at
// once, follows from a few word operations (a carry runs up the cells
// that cost one more than the one before them). The cells before the
// pattern's start and after its limit are made as if they could be
// reached, and never count: nothing after them comes from them.
void next_row(Search &search, unsigned char byte) {
  const size_t r = search.rows + 1;
  const int32_t before = search.middle;
  const int32_t cheapest = search.least_at[r - 1];
  // A step at a time: a byte that matches on a wrong diagonal by chance,
  // where a run of changes left every diagonal as cheap (a 7-bit port's
  // bytes 0x80-0xff), must not carry the band off the stream's diagonal.
  const int32_t middle = cheapest - before > band / 4   ? before + 1
                         : before - cheapest > band / 4 ? before - 1
                                                        : before;
  uint64_t up = search.up[r - 1];
  uint64_t down = search.down[r - 1];
  uint32_t first = search.first[r - 1];
  const uint64_t taken = move_band(middle - before, up, down, first);
  const int64_t first_p = static_cast<int64_t>(r) + middle - band;
  // The cells whose pattern bytes taken (r + diagonal) are from 0 to end.
  const int64_t room = static_cast<int64_t>(search.end) - first_p;
  const uint64_t due = room < 0 ? 0 : room >= cells ? band_cells : (uint64_t{2} << room) - 1;
  const uint64_t real = first_p >= 0        ? due
                        : -first_p >= cells ? 0
                                            : due & ~((uint64_t{1} << -first_p) - 1);
  const uint64_t x = (match_bits(search, first_p, real, byte) & taken) | (down >> 1);
  const uint64_t same = run_up(x, up);  // no dearer than on the last row
  const uint64_t before_same = same << 1;
  const uint64_t moved = same ^ before_same;
  const uint64_t flat = ~(up | down);
  up = ((up & ~moved) | (flat & before_same & ~same)) & band_cells & ~uint64_t{1};
  down = ((down & ~moved) | (flat & same & ~before_same)) & band_cells & ~uint64_t{1};
  first += static_cast<uint32_t>((same & 1U) ^ 1U);
  search.up[r] = up;
  search.down[r] = down;
  search.first[r] = first;
  // Where cells of the last row's least cost cost no more on this one, they
  // are this row's cheapest: every cell costs at least what the one on its
  // diagonal did, the cells new to the band more, and the cell that has
  // taken no pattern byte (r extra bytes) more than the last row's least.
  const uint64_t were_least = middle > before   ? search.least_cells >> 1
                              : middle < before ? (search.least_cells << 1) & band_cells
                                                : search.least_cells;
  const uint64_t still = were_least & same & real;
  uint32_t least = search.least[r - 1];
  const uint64_t least_cells = still != 0 ? still : cheapest_of(up, down, first, real, least);
  const int32_t least_at = least_cells != 0
                               ? middle - band + nearest(least_cells, cheapest - (middle - band))
                               : cheapest;
  search.least_cells = least_cells;
  search.middles[r] = middle;
  search.least[r] = least;
  search.least_at[r] = least_at;
  const int64_t p = static_cast<int64_t>(r) + least_at;
  const bool on =
      p >= 1 && static_cast<uint64_t>(p) <= search.end && near(byte, search.want[p - 1]);
  search.near[r] = search.near[r - 1] + (on ? 1U : 0U);
  search.middle = middle;
  search.rows = r;
  search.floor = search.floor + 1 < least ? search.floor + 1 : least;
}

namespace {

// What cell j of row r costs more than the one before it: -1, 0 or 1.
uint32_t step_into(const Search &search, size_t r, int32_t j) {
  return static_cast<uint32_t>((search.up[r] >> j) & 1U) -
         static_cast<uint32_t>((search.down[r] >> j) & 1U);
}

// The last row's cells, at `row`.
void row_costs(const Search &search, uint32_t *row) {
  const size_t r = search.rows;
  const int64_t first_p = static_cast<int64_t>(r) + search.middle - band;
  uint32_t cost = search.first[r];
  for (int32_t j = 0; j < cells; ++j) {
    cost += step_into(search, r, j);
    const int64_t p = first_p + j;
    row[j] = p >= 0 && static_cast<uint64_t>(p) <= search.end ? cost : unreached;
  }
}

}  // namespace

uint32_t cell_cost(const Search &search, size_t r, int32_t d) {
  const int32_t j = d - (search.middles[r] - band);
  const int64_t p = static_cast<int64_t>(r) + d;
  if (j < 0 || j >= cells || p < 0 || static_cast<uint64_t>(p) > search.end) {
    return unreached;
  }
  const uint64_t upto = (uint64_t{2} << j) - 1;
  return search.first[r] + ones_in(search.up[r] & upto) - ones_in(search.down[r] & upto);
}

namespace {

// The move into cell (r, d), which costs `cost`, as make_cell chooses it
// from the cells it comes from (a pattern byte's cell before the pattern's
// start is reached only by extra bytes, row 0's cells only by lost ones);
// `cost` becomes the cost of the cell it comes from.
Move move_into(const Search &search, const unsigned char *in, size_t r, int32_t d, uint32_t &cost) {
  const int64_t p = static_cast<int64_t>(r) + d;
  if (r == 0 || p == 0) {
    cost -= 1;
    return r == 0 ? lost_byte : extra_byte;
  }
  const uint32_t diagonal = cell_cost(search, r - 1, d);
  const int32_t above_j = d + 1 - (search.middles[r - 1] - band);
  const uint32_t above = above_j >= cells ? unreached
                         : above_j == 0   ? cell_cost(search, r - 1, d + 1)
                                          : diagonal + step_into(search, r - 1, above_j);
  const int32_t j = d - (search.middles[r] - band);
  const uint32_t left = j == 0 ? unreached : cost - step_into(search, r, j);
  unsigned char move = start;
  make_cell(diagonal, above, left, search.want[p - 1], in[r - 1], move);
  cost = move == both ? diagonal : move == extra_byte ? above : left;
  return static_cast<Move>(move);
}

// The moves from the search's start to cell (r, d), first move first, into
// `path`; returns how many.
size_t trace(const Search &search, const unsigned char *in, size_t r, int32_t d, Move *path) {
  size_t steps = 0;
  uint32_t cost = cell_cost(search, r, d);
  while (r > 0 || d != 0) {
    const Move m = move_into(search, in, r, d, cost);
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

// Follows the path back from cell (r, d), which costs `cost`, to where it
// leaves row r (r > 0); the diagonal it comes to in row r - 1, whose cost
// into `cost`.
int32_t row_back(const Search &search, const unsigned char *in, size_t r, int32_t d,
                 uint32_t &cost) {
  for (;;) {
    const Move m = move_into(search, in, r, d, cost);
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
  uint32_t costs[search_cells];
  size_t count = 0;
  uint32_t row[search_cells];
  row_costs(search, row);
  const uint64_t least = row[d - (search.middle - band)];
  ways[count] = d;
  costs[count++] = row[d - (search.middle - band)];
  for (int32_t j = 0; j < cells; ++j) {
    const int32_t diagonal = search.middle - band + j;
    const int64_t off = int64_t{diagonal} - d;
    if (diagonal != d && row[j] < unreached &&
        row[j] < least + static_cast<uint64_t>(off < 0 ? -off : off)) {
      ways[count] = diagonal;
      costs[count++] = row[j];
    }
  }
  for (r = search.rows; r > 0; --r) {
    bool same = true;
    for (size_t k = 0; k < count; ++k) {
      ways[k] = row_back(search, in, r, ways[k], costs[k]);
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

namespace {

// Whether the next `settle` stream bytes from row r match the pattern on
// diagonal d (or all that are left, at the end of the pattern or, with
// `open_end`, of the stream).
bool settles(const Search &search, const unsigned char *in, size_t count, bool open_end,
             int32_t d) {
  const uint64_t end = search.end;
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

// The last row's cells of least cost whose pattern byte is the next stream
// byte (or that have none to set against it), a bit each: the cells worth
// looking at for settles().
uint64_t in_step_cells(const Search &search, const unsigned char *in, size_t count) {
  const size_t r = search.rows;
  const int64_t first_p = static_cast<int64_t>(r) + search.middle - band;
  uint64_t found = 0;
  for (uint64_t left = search.least_cells; left != 0; left &= left - 1) {
    const int32_t j = __builtin_ctzll(left);
    const int64_t p = first_p + j;
    if (r >= count || p < 0 || static_cast<uint64_t>(p) >= search.end || search.want[p] == in[r]) {
      found |= left & (0 - left);
    }
  }
  return found;
}

}  // namespace

bool in_step_again(const Search &search, const unsigned char *in, size_t count, bool open_end,
                   int32_t &d) {
  for (uint64_t cells_left = in_step_cells(search, in, count); cells_left != 0;
       cells_left &= cells_left - 1) {
    d = search.middle - band + __builtin_ctzll(cells_left);
    if (settles(search, in, count, open_end, d)) {
      return true;
    }
  }
  return false;
}

bool dominates(const Search &search, int32_t d) {
  // A cell costs at most one more than its neighbour, so that what it costs
  // less than the way from d to it grows with its distance from d: the
  // first and the last cell reached (pattern bytes 0 to end) tell for all.
  const uint64_t least = search.least[search.rows];
  const auto r = static_cast<int64_t>(search.rows);
  const int64_t first = search.middle - band;
  const int64_t last = first + cells - 1;
  const int64_t ends[] = {first + r >= 0 ? first : -r, last + r <= static_cast<int64_t>(search.end)
                                                           ? last
                                                           : static_cast<int64_t>(search.end) - r};
  for (const int64_t diagonal : ends) {
    const int64_t way = diagonal > d ? diagonal - d : d - diagonal;
    if (cell_cost(search, search.rows, static_cast<int32_t>(diagonal)) <
        least + static_cast<uint64_t>(way)) {
      return false;
    }
  }
  const int64_t off = search.jump_diagonal - d;
  return !search.jump || search.jump_cost >= least + static_cast<uint64_t>(off < 0 ? -off : off);
}

int32_t last_cell(const Tally &tally, const Search &search, uint64_t &least) {
  uint32_t row[search_cells];
  row_costs(search, row);
  const size_t r = search.rows;
  const bool sized = tally.limit != no_limit;
  int32_t d = search.least_at[r];
  uint64_t best = 0;
  bool found = false;
  for (int32_t j = 0; j < cells; ++j) {
    if (row[j] >= unreached) {
      continue;
    }
    const int32_t diagonal = search.middle - band + j;
    const uint64_t p = r + static_cast<uint64_t>(int64_t{diagonal});
    const uint64_t cost = row[j] + (sized ? search.end - p : 0);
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
