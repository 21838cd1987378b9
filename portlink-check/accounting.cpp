// A stream set against the pattern. While they are in step, bytes are
// compared eight at a time. Where they part, a search explains the stream
// by the edit that costs the fewest lost, changed and extra bytes (1 each):
//
// - an alignment, byte by byte, on a band of diagonals around the cheapest
//   one, which moves with it: faults as dense as one in every 3 bytes (a
//   byte dropped in every 12, a 7-bit port changing every other byte) are
//   followed, however long they go on;
// - for edits wider than the band, the positions that the stream's words
//   give back (a whole word, confirmed by the 16 bytes after it as they are
//   or with their top bit cleared): a long edit from the alignment's
//   cheapest cell of some row to that position, taken only once nothing
//   later could be cheaper.
//
// The search ends where a cell of the row's least cost is followed by 8
// stream bytes that match the pattern exactly: no path that reaches that
// diagonal later can be cheaper. Every decision is made on the bytes alone,
// never on where a read of them ended: what a decision needs that has not
// come yet is waited for, and the search is kept between reads.
#include <string.h>

#include "portlink-check.h"

namespace {

constexpr size_t settle = 8;         // exact bytes that end a search
constexpr size_t jump_settle = 64;   // exact bytes on a long edit's diagonal that take it
constexpr size_t health_rows = 32;   // rows over which an alignment is judged to follow the stream
constexpr size_t drift_rows = 64;    // rows over which it is judged to have lost it
constexpr size_t word_run = 8;       // intact bytes in a row that show the pattern arrived
constexpr size_t head_run = 3;       // intact bytes in a row that no late start makes by chance
constexpr size_t anchor_bytes = 24;  // a word and the 16 bytes that confirm where it stands
constexpr uint64_t anchor_near = uint64_t{1} << 32;  // a word this near needs no confirming
constexpr size_t chunk = 4096;                       // pattern bytes made at a time while in step
constexpr uint32_t unreached = 0x3fffffffU;
constexpr int32_t band = search_band;
constexpr int32_t cells = search_cells;
constexpr size_t want_room = sizeof(Search::want);
constexpr size_t path_room = search_rows + want_room + 1;

// portwatch's start-up lines, which come first and again after every return
// of its port: not part of the pattern, nor extra.
struct Text {
  const char *bytes;
  size_t size;
};
constexpr Text startup_texts[] = {
    {"/dev/ttyS0 open successfully.\n", 30},
    {"\nsuccess set\n", 13},
};

enum class Outcome { found, none, need_more };
// A cell's last move: a stream byte against a pattern byte (intact or
// changed), a stream byte alone (extra), a pattern byte alone (lost).
enum Move : unsigned char { start, both, extra_byte, lost_byte };

size_t smaller(size_t a, uint64_t b) { return b < a ? static_cast<size_t>(b) : a; }
uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Counting, as the tally's position moves on.

void note_intact(Tally &tally, uint64_t count) {
  tally.run += count;
  if (!tally.head_known && tally.run >= head_run) {
    tally.head_known = true;
    tally.head_lost = tally.lost;
  }
  if (tally.first == no_limit && tally.run >= word_run) {
    tally.first = tally.position - tally.run;
  }
}

bool line_end(unsigned char byte) { return byte == cr || byte == lf; }

// The pattern byte `want` arrived as `got`.
void count_arrived(Tally &tally, unsigned char want, unsigned char got) {
  ++tally.position;
  if (got == want) {
    ++tally.intact;
    ++tally.intact_by_value[want];
    tally.lf_after_cr += want == lf && tally.after_line_end ? 1 : 0;
    tally.after_line_end = false;
    tally.after_lf = want == lf;
    note_intact(tally, 1);
    return;
  }
  tally.after_line_end = line_end(got);
  tally.after_lf = false;
  tally.run = 0;
  ++tally.changed;
  ++tally.changed_by_value[want];
  tally.cr_as_lf += (want & (top_bit - 1)) == cr && got == lf ? 1 : 0;
  tally.top_bit_cleared += want >= top_bit && got == (want & (top_bit - 1)) ? 1 : 0;
  const unsigned differ = want ^ got;
  if ((differ & (differ - 1)) == 0) {  // one bit
    unsigned bit = 0;
    while ((differ >> bit) != 1) {
      ++bit;
    }
    ++((got & differ) != 0 ? tally.bit_set : tally.bit_cleared)[bit];
  }
}

// `count` pattern bytes lost, the first two of them `want` (by value when
// they were lost alone, at most two together).
void count_lost(Tally &tally, const unsigned char *want, uint64_t count) {
  tally.lost += count;
  tally.position += count;
  tally.run = 0;
  tally.after_lf = false;
  for (uint64_t k = 0; count <= 2 && k < count; ++k) {
    ++tally.lost_alone[want[k]];
  }
}

// `count` extra bytes from `first` on, their last `last`. An LF right after
// an intact one is one that onlcr made of it, once icrnl made its CR an LF.
void count_extra(Tally &tally, uint64_t count, unsigned char first, unsigned char last) {
  if (count > 0) {
    tally.lf_after_cr += first == lf && tally.after_lf ? 1 : 0;
    tally.after_lf = false;
    tally.extra += count;
    tally.run = 0;
    tally.after_line_end = line_end(last);
  }
}

// `count` pattern bytes lost from the tally's position on.
void count_lost_ahead(Tally &tally, uint64_t count) {
  const unsigned char first[2] = {pattern_byte(tally.position), pattern_byte(tally.position + 1)};
  count_lost(tally, first, count);
}

// The `count` stream bytes at `in` against the pattern from the tally's
// position on, byte by byte.
void count_pairs(Tally &tally, const unsigned char *in, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    count_arrived(tally, pattern_byte(tally.position), in[k]);
  }
}

// The search's pattern: want[k] is pattern byte (where it started) + k.
// Made as far as `need`, within the room and the limit; false when the room
// is too small.
bool make_want(Search &search, const Tally &tally, size_t need) {
  const size_t due = smaller(need, tally.limit - tally.position);
  if (due > want_room) {
    return false;
  }
  if (due > search.wanted) {
    pattern_fill(tally.position + search.wanted, search.want + search.wanted, due - search.wanted);
    search.wanted = due;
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

// Whether stream byte `got` is pattern byte `want`, or it with its top bit
// cleared.
bool near(unsigned char got, unsigned char want) {
  return got == want || got == (want & (top_bit - 1));
}

// The cheapest of the row's cells (`middle` the band's middle); of cells as
// cheap, the one nearest `at` (the last row's cheapest; the lower first),
// so that a run of changes (as cheap as extra bytes) does not carry the band
// off the diagonal. Its diagonal into `at`.
uint32_t cheapest_cell(const uint32_t *row, int32_t middle, int32_t &at) {
  const int32_t cheapest = at;
  uint64_t key = ~uint64_t{0};
  for (int32_t j = 0; j < cells; ++j) {
    const int32_t d = middle - band + j;
    const uint64_t off = d > cheapest ? 2 * static_cast<uint64_t>(d - cheapest) + 1
                                      : 2 * static_cast<uint64_t>(cheapest - d);
    const uint64_t here = (uint64_t{row[j]} << 8) | off;
    key = here < key ? here : key;
  }
  const auto off = static_cast<int32_t>(key & 0xff);
  at = (off & 1) != 0 ? cheapest + (off >> 1) : cheapest - (off >> 1);
  return static_cast<uint32_t>(key >> 8);
}

// Whether pattern byte `w`, against stream byte `byte`, is one that a
// port's input settings take out: XON, XOFF, or a CR not turned into LF.
bool taken_out(unsigned char w, unsigned char byte) {
  return w == xon || w == xoff || (w == cr && byte != lf);
}

// A cell from the one on its diagonal in the last row (`diagonal`), the one
// above it there (`above`) and the one before it in its row (`left`), for
// pattern byte `w` and stream byte `byte`; returns
// its cost, its move into `move`. Written without branches: whether a byte
// matches is as good as random on a 7-bit port, and a mispredicted branch
// costs more than a cell.
inline uint32_t make_cell(uint32_t diagonal, uint32_t above, uint32_t left, unsigned char w,
                          unsigned char byte, unsigned char &move) {
  const uint32_t changed = byte != w ? 1U : 0U;
  const uint32_t both_cost = diagonal + changed;
  const uint32_t extra = above + 1;
  const uint32_t lost = left + 1;
  // Where a match and a gap cost the same, the gap is taken, so that gaps
  // come last before the point in step (of "\r\r\n" for "\r\n", the CR
  // right before the LF is the extra one); a change is kept over a gap, but
  // an XON, an XOFF or a CR not turned into LF is taken for lost, as a
  // port's input settings take them out.
  const uint32_t take_extra = extra + changed <= both_cost ? 1U : 0U;
  uint32_t cost = take_extra != 0 ? extra : both_cost;
  const uint32_t kept = taken_out(w, byte) ? 0U : 1U;
  const uint32_t keep = changed & (take_extra | kept);
  const uint32_t take_lost = lost + keep <= cost ? 1U : 0U;
  cost = take_lost != 0 ? lost : cost;
  move = static_cast<unsigned char>(take_lost != 0 ? static_cast<unsigned>(lost_byte)
                                                   : static_cast<unsigned>(both) + take_extra);
  return cost < unreached ? cost : unreached;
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
  // make_cell in two passes: what comes from the last row (a pair or an
  // extra byte), for every cell at once, then the lost bytes along the row.
  uint32_t from_last[search_cells];
  unsigned char keeps[search_cells];
  for (int32_t j = lo; j < hi; ++j) {
    const unsigned char w = want[j];
    const uint32_t changed = byte != w ? 1U : 0U;
    const uint32_t both_cost = last[j] + changed;
    const uint32_t extra = last[j + 1] + 1;
    const uint32_t take_extra = extra + changed <= both_cost ? 1U : 0U;
    const uint32_t out = (w == xon) | (w == xoff) | ((w == cr) & (byte != lf));
    from_last[j] = take_extra != 0 ? extra : both_cost;
    keeps[j] =
        static_cast<unsigned char>(((changed & (take_extra | (out ^ 1U))) << 1) | take_extra);
  }
  uint32_t left = lo > 0 && lo <= cells ? row[lo - 1] : unreached;
  for (int32_t j = lo; j < hi; ++j) {
    const uint32_t lost = left + 1;
    const uint32_t take_lost = lost + (keeps[j] >> 1U) <= from_last[j] ? 1U : 0U;
    const uint32_t cost = take_lost != 0 ? lost : from_last[j];
    left = cost < unreached ? cost : unreached;
    row[j] = left;
    move[j] = static_cast<unsigned char>(take_lost != 0 ? unsigned{lost_byte}
                                                        : unsigned{both} + (keeps[j] & 1U));
  }
  for (int32_t j = hi > lo ? hi : lo; j < cells; ++j) {
    row[j] = unreached;
  }
  int32_t least_at = cheapest;
  const uint32_t least = cheapest_cell(row, middle, least_at);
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

// The next row for stream byte `byte`: quiet when it can be.
void next_row(Search &search, uint64_t end, unsigned char byte) {
  if (!search.steady || !quiet_row(search, end, byte)) {
    fill_row(search);
    add_row(search, end, byte);
    search.filled = true;
    search.steady = steady_row(search);
  }
}

// The moves from the search's start to cell (r, d), first move first, into
// `path`; returns how many.
size_t trace(const Search &search, const unsigned char *in, size_t r, int32_t d, Move *path) {
  size_t steps = 0;
  while (r > 0 || d != 0) {
    const Move m = search.quiet[r]
                       ? quiet_move(search, r, d, in[r - 1])
                       : static_cast<Move>(search.moves[r][d - (search.middles[r] - band)]);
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

// Counts the path to cell (r, d) over the stream bytes at `in`, up to
// stream byte `stop` at most; returns the stream bytes taken.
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

// Whether a stretch of `s` stream bytes and `g` pattern bytes can be aligned
// exactly.
bool fits(uint64_t s, uint64_t g) {
  return s < exact_cells && g < exact_cells && (s + 1) * (g + 1) <= exact_cells;
}

void put_move(Search &search, size_t cell, Move move) {
  const unsigned shift = 2 * (cell & 3);
  unsigned char &slot = search.exact_moves[cell / 4];
  slot = static_cast<unsigned char>((slot & ~(3U << shift)) | (unsigned{move} << shift));
}

Move get_move(const Search &search, size_t cell) {
  return static_cast<Move>((search.exact_moves[cell / 4] >> (2 * (cell & 3))) & 3U);
}

// Where an exact stretch's path may end without SIZE: the cheapest cell of
// its last row (i = s: every stream byte taken, any pattern byte; the fewer
// pattern bytes when as cheap).
struct Ends {
  uint32_t row_cost;
  size_t row_j;
};

void end_in_row(Ends &ends, uint32_t cost, size_t j, bool down) {
  if (cost < ends.row_cost || (down && cost == ends.row_cost)) {
    ends.row_cost = cost;
    ends.row_j = j;
  }
}

// The diagonals (pattern bytes taken less stream bytes taken) that a path
// of a stretch may use: a path from diagonal 0 to diagonal `end` that costs
// no more than `bound` never goes beyond half of what is left of the bound
// on either side of the two.
struct Diagonals {
  int64_t lo, hi;
};

Diagonals diagonals(int64_t end, uint64_t bound, bool free_end) {
  const auto b = static_cast<int64_t>(bound < exact_cells ? bound : exact_cells);
  if (free_end) {
    return {-b - 1, b + 1};
  }
  const int64_t slack = (b - (end < 0 ? -end : end)) / 2 + 1;
  return {(end < 0 ? end : 0) - slack, (end > 0 ? end : 0) + slack};
}

// Makes the cells on the diagonals `on` of a stretch whose pattern side
// (`g` bytes from `position`) is the shorter, a row over j kept in `costs`
// (cells off the band unreached); cell (i, j) is i stream bytes and j
// pattern bytes taken. Its ends into `ends`.
void cells_by_rows(Search &search, const unsigned char *in, size_t s, size_t g, uint64_t position,
                   Diagonals on, Ends &ends) {
  uint32_t costs[exact_side + 1];
  unsigned char want[exact_side];
  pattern_fill(position, want, g);
  const size_t width = g + 1;
  for (size_t j = 0; j <= g; ++j) {
    const bool inside = static_cast<int64_t>(j) >= on.lo && static_cast<int64_t>(j) <= on.hi;
    costs[j] = inside ? static_cast<uint32_t>(j) : unreached;
    put_move(search, j, j == 0 ? start : lost_byte);
  }
  for (size_t i = 1; i <= s; ++i) {
    const int64_t lo = static_cast<int64_t>(i) + on.lo;
    const int64_t hi = static_cast<int64_t>(i) + on.hi;
    const size_t first = lo > 0 ? static_cast<size_t>(lo) : 0;
    const size_t last = hi < static_cast<int64_t>(g) ? static_cast<size_t>(hi) : g;
    uint32_t diagonal = first > 0 ? costs[first - 1] : unreached;
    if (first > 0) {
      costs[first - 1] = unreached;  // off the band from this row on
    } else {
      diagonal = costs[0];
      costs[0] = costs[0] < unreached ? costs[0] + 1 : unreached;
      put_move(search, i * width, extra_byte);
    }
    for (size_t j = first > 0 ? first : 1; j <= last; ++j) {
      const uint32_t above = costs[j];
      unsigned char move = start;
      costs[j] = make_cell(diagonal, above, costs[j - 1], want[j - 1], in[i - 1], move);
      diagonal = above;
      put_move(search, i * width + j, static_cast<Move>(move));
    }
  }
  for (size_t j = g + 1; j-- > 0;) {
    end_in_row(ends, costs[j], j, true);
  }
}

// The same where the stream side (`s` bytes at `in`) is the shorter: a
// column over i kept.
void cells_by_columns(Search &search, const unsigned char *in, size_t s, size_t g,
                      uint64_t position, Diagonals on, Ends &ends) {
  uint32_t costs[exact_side + 1];
  const size_t width = g + 1;
  for (size_t i = 0; i <= s; ++i) {
    const int64_t e = -static_cast<int64_t>(i);
    costs[i] = e >= on.lo && e <= on.hi ? static_cast<uint32_t>(i) : unreached;
    put_move(search, i * width, i == 0 ? start : extra_byte);
  }
  end_in_row(ends, costs[s], 0, false);
  for (size_t j = 1; j <= g; ++j) {
    const int64_t lo = static_cast<int64_t>(j) - on.hi;
    const int64_t hi = static_cast<int64_t>(j) - on.lo;
    const size_t first = lo > 0 ? static_cast<size_t>(lo) : 0;
    const size_t last = hi < static_cast<int64_t>(s) ? static_cast<size_t>(hi) : s;
    uint32_t diagonal = first > 0 ? costs[first - 1] : unreached;
    if (first > 0) {
      costs[first - 1] = unreached;
    } else {
      diagonal = costs[0];
      costs[0] = costs[0] < unreached ? costs[0] + 1 : unreached;
      put_move(search, j, lost_byte);
    }
    const unsigned char w = pattern_byte(position + j - 1);
    for (size_t i = first > 0 ? first : 1; i <= last; ++i) {
      const uint32_t left = costs[i];
      unsigned char move = start;
      costs[i] = make_cell(diagonal, costs[i - 1], left, w, in[i - 1], move);
      diagonal = left;
      put_move(search, i * width + j, static_cast<Move>(move));
    }
    end_in_row(ends, costs[s], j, false);
  }
}

size_t align_exactly(Tally &tally, Search &search, const unsigned char *in, size_t s,
                     uint64_t pattern_bytes, bool free_end, uint64_t bound, bool &done) {
  done = fits(s, pattern_bytes);
  if (!done) {
    return 0;
  }
  const auto g = static_cast<size_t>(pattern_bytes);
  const size_t width = g + 1;
  const Diagonals on =
      diagonals(static_cast<int64_t>(g) - static_cast<int64_t>(s), bound, free_end);
  Ends ends = {~0U, 0};
  if (g <= s) {
    cells_by_rows(search, in, s, g, tally.position, on, ends);
  } else {
    cells_by_columns(search, in, s, g, tally.position, on, ends);
  }
  size_t i = s;
  size_t j = free_end ? ends.row_j : g;
  // The path back from the end, as runs, last first.
  size_t runs = 0;
  while (i > 0 || j > 0) {
    const Move m = get_move(search, i * width + j);
    if (runs == 0 || search.run_move[runs - 1] != m) {
      search.run_move[runs] = m;
      search.run_count[runs++] = 0;
    }
    ++search.run_count[runs - 1];
    i -= m == lost_byte ? 0 : 1;
    j -= m == extra_byte ? 0 : 1;
  }
  size_t at = 0;
  while (runs-- > 0) {
    const uint64_t n = search.run_count[runs];
    if (search.run_move[runs] == both) {
      count_pairs(tally, in + at, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
    } else if (search.run_move[runs] == lost_byte) {
      count_lost_ahead(tally, n);
    } else {
      count_extra(tally, n, in[at], in[at + n - 1]);
      at += static_cast<size_t>(n);
    }
  }
  return at;
}

// Counts the long edit found, from its row's cheapest cell: of the `gap`
// pattern bytes and `skip` stream bytes that follow, as many lost or extra
// as one has more than the other. The rest is left to be set against each
// other from there (the cost of the edit counted them on the diagonal of
// the position found; an alignment may find them cheaper). Returns the
// stream bytes taken.
size_t take_jump(Tally &tally, Search &search, const unsigned char *in) {
  // Aligned exactly where it fits: from where the search began, else from
  // the row's cheapest cell.
  const size_t from = search.from;
  const uint64_t taken = from + static_cast<uint64_t>(int64_t{search.least_at[from]});
  bool done = false;
  size_t at = align_exactly(tally, search, in, from + search.skip, taken + search.gap, false,
                            search.jump_cost, done);
  if (done) {
    return at;
  }
  at = from;
  if (at > 0 || search.least_at[at] != 0) {
    at = take_cell(tally, search, in, at, search.least_at[at], at);
  }
  at += align_exactly(tally, search, in + at, search.skip, search.gap, false,
                      search.jump_cost - search.least[from], done);
  if (done) {
    return at;
  }
  const size_t pairs = smaller(search.skip, search.gap);
  if (search.gap > pairs) {
    count_lost_ahead(tally, search.gap - pairs);
  }
  if (search.skip > pairs) {
    count_extra(tally, search.skip - pairs, in[at], in[at + search.skip - pairs - 1]);
  }
  at += search.skip - pairs;
  if (search.skip == search.gap) {
    // Nothing lost or extra: the band had lost the diagonal the bytes are
    // on, and would lose it again from here.
    count_pairs(tally, in + at, pairs);
    at += pairs;
  }
  return at;
}

// The bytes of the `count` at `in` that differ from the pattern from
// `position` on.
uint64_t differing(const unsigned char *in, size_t count, uint64_t position) {
  unsigned char want[chunk];
  uint64_t differ = 0;
  for (size_t done = 0; done < count;) {
    const size_t n = smaller(chunk, count - done);
    pattern_fill(position + done, want, n);
    for (size_t k = 0; k < n; ++k) {
      differ += in[done + k] != want[k] ? 1 : 0;
    }
    done += n;
  }
  return differ;
}

// Where the stream at `at` stands in the pattern, into `word`: a whole word
// of it. Eight bytes of noise name a position within 2^32 bytes of a given
// one about once in 2^34, so a word that near `expected` is taken alone
// (faults as dense as a byte dropped in every 9 leave little more); one
// farther off must be confirmed by the 16 bytes after it, as they are in
// the pattern or with their top bit cleared (a 7-bit port): noise passes
// for that about once in 2^100.
bool anchor(const unsigned char *at, size_t count, uint64_t expected, uint64_t &word) {
  if (!pattern_word_at(at, word) || word + anchor_bytes > pattern_end) {
    return false;
  }
  const uint64_t off = word > expected ? word - expected : expected - word;
  if (off < anchor_near) {
    return true;
  }
  unsigned char next[anchor_bytes - 8];
  if (count < anchor_bytes) {
    return false;  // the end of the stream: nothing to confirm it
  }
  pattern_fill(word + 8, next, sizeof next);
  for (size_t k = 0; k < sizeof next; ++k) {
    if (!near(at[8 + k], next[k])) {
      return false;
    }
  }
  return true;
}

// The stream stands at pattern position `word` at its byte x (from where
// the search started): a long edit to there, from the cheapest cell of the
// row that makes it cheapest. Kept when it is the cheapest so far.
void consider_anchor(const Tally &tally, Search &search, const unsigned char *in, size_t x,
                     uint64_t word) {
  if (word < tally.position) {
    return;  // bytes said again: the alignment and later words explain them
  }
  const uint64_t end = tally.limit - tally.position;
  const uint64_t g = word - tally.position < end ? word - tally.position : end;
  const int64_t diagonal = static_cast<int64_t>(g) - static_cast<int64_t>(x);
  if (!search.adrift && diagonal >= search.middle - band && diagonal <= search.middle + band) {
    return;  // the band has it
  }
  if (search.jump && diagonal == search.jump_diagonal) {
    return;  // further along the same edit
  }
  bool found = false;
  size_t from = 0;
  uint64_t best = 0;
  for (size_t k = 0; k <= search.rows && k <= x; ++k) {
    const uint64_t p = k + static_cast<uint64_t>(int64_t{search.least_at[k]});
    if (p > g) {
      continue;
    }
    const uint64_t cost = search.least[k] + larger(x - k, g - p);
    if (!found || cost < best) {
      found = true;
      best = cost;
      from = k;
    }
  }
  if (!found) {
    return;
  }
  const uint64_t p = from + static_cast<uint64_t>(int64_t{search.least_at[from]});
  size_t skip = x - from;
  const uint64_t gap = g - p;
  if (g == end && word - tally.position > end) {
    skip = 0;  // past the end: the rest is lost, and what comes after it is not read
  }
  const size_t pairs = smaller(skip, gap);
  const uint64_t cost = search.least[from] + (skip > gap ? skip - gap : gap - skip) +
                        differing(in + x - pairs, pairs, tally.position + g - pairs);
  // A later place further on in the pattern, when all from where the search
  // began up to it can be aligned exactly, takes the place of the earlier
  // one: that alignment holds every path through the earlier one too (the
  // stream may have left it again, as after two swapped blocks).
  const uint64_t first_place =
      search.from + static_cast<uint64_t>(int64_t{search.least_at[search.from]}) + search.gap;
  const bool further =
      search.jump && x > search.from + search.skip && g >= first_place && fits(x, g);
  if (!search.jump || cost < search.jump_cost || further) {
    search.jump = true;
    search.from = from;
    search.skip = skip;
    search.gap = gap;
    search.seen = x;
    search.jump_cost = cost;
    search.jump_diagonal = static_cast<int32_t>(diagonal);
  }
}

// A cell of the last row's least cost from which the next `settle` stream
// bytes match the pattern (or all that are left, at the end of the pattern
// or of the stream); its diagonal into `d`.
bool in_step_again(const Search &search, const unsigned char *in, size_t count, bool ended,
                   uint64_t end, int32_t &d) {
  const size_t r = search.rows;
  // The cells of least cost: in a quiet row (not made), the cheapest
  // diagonal's and those below it as cheap in the steady shape; else any.
  const bool quiet = !search.filled;
  const int32_t cheapest = search.least_at[r] - (search.middle - band);
  for (int32_t i = 0; i < cells; ++i) {
    const int32_t j = quiet ? cheapest - i : i;
    if (quiet && (j < 0 || steady_cost(search, r, -i) != search.least[r])) {
      break;
    }
    if (!quiet && search.cost[j] != search.least[r]) {
      continue;
    }
    d = search.middle - band + j;
    const uint64_t p = r + static_cast<uint64_t>(int64_t{d});
    if (r < count && p < end && in[r] != search.want[p]) {
      continue;  // the common case, told at once
    }
    const size_t n = smaller(smaller(settle, count - r), end - p);
    if (n < settle && p + n != end && !(ended && n == count - r && n > 0)) {
      continue;
    }
    size_t k = 0;
    while (k < n && in[r + k] == search.want[p + k]) {
      ++k;
    }
    if (k == n) {
      return true;
    }
  }
  return false;
}

// Whether the path to the last row's cell on diagonal d is as cheap as any
// other can be from here: every cell of the row, and the long edit found,
// costs at least as much as reaching its diagonal from d would (a lost run
// or an extra run). A cell cheaper than that (the stream may still go back
// to its diagonal, as after two swapped blocks) keeps the search open.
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
  const int64_t off = int64_t{search.jump_diagonal} - d;
  return !search.jump || search.jump_cost >= least + static_cast<uint64_t>(off < 0 ? -off : off);
}

// At the end of the stream: the cell that ends the cheapest explanation,
// what is still due of a SIZE counted as lost.
int32_t last_cell(const Tally &tally, Search &search, uint64_t end) {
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
  return d;
}

// Looks at the words from where they were last looked at up to stream
// byte x, while the alignment does not follow the stream (its cheapest path
// changed more than 3 bytes in 4 of the last rows, or it has just begun),
// so that no word is missed.
void look_at_words(const Tally &tally, Search &search, const unsigned char *in, size_t count,
                   bool ended, size_t x) {
  if (!search.adrift && x >= health_rows && x <= search.rows &&
      uint64_t{4} * (search.least[x] - search.least[x - health_rows]) < 3 * health_rows) {
    return;  // it follows the stream
  }
  // At the end of the stream, the last words too: near ones need nothing
  // after them.
  const size_t room = ended ? 8 : anchor_bytes;
  for (; search.words_looked <= x && search.words_looked + room <= count; ++search.words_looked) {
    uint64_t word = 0;
    const size_t at = search.words_looked;
    if (anchor(in + at, count - at, tally.position + at, word)) {
      consider_anchor(tally, search, in, at, word);
    }
  }
}

// Whether every stream byte from the long edit's place on is the pattern's
// on its diagonal.
bool kept_to_the_end(const Tally &tally, const Search &search, const unsigned char *in,
                     size_t count) {
  const int64_t p = static_cast<int64_t>(search.seen) + search.jump_diagonal;
  const uint64_t end = tally.limit - tally.position;
  if (p < 0 || static_cast<uint64_t>(p) + (count - search.seen) > end) {
    return false;
  }
  for (size_t k = search.seen; k < count;) {
    unsigned char want[chunk];
    const size_t n = smaller(chunk, count - k);
    pattern_fill(tally.position + static_cast<uint64_t>(p) + (k - search.seen), want, n);
    if (memcmp(in + k, want, n) != 0) {
      return false;
    }
    k += n;
  }
  return true;
}

// At the end of the stream (`count` bytes from where it left the pattern):
// the cheapest explanation of them all, what is still due of a SIZE lost.
// Returns the stream bytes taken.
size_t end_search(Tally &tally, Search &search, const unsigned char *in, size_t count,
                  uint64_t end) {
  // A long edit to a place the stream then kept to the end (a late start
  // with little after it): taken, so that what came counts as arrived
  // there, in a row, rather than byte by byte wherever it matches as
  // cheaply.
  if (search.jump && kept_to_the_end(tally, search, in, count)) {
    return take_jump(tally, search, in);
  }
  // All of it aligned exactly where it fits: with SIZE against what is
  // still due, without one against as much as came and a little more.
  const bool sized = tally.limit != no_limit;
  bool done = false;
  const size_t at = align_exactly(tally, search, in, count, sized ? end : 2 * count + settle,
                                  !sized, exact_cells, done);
  if (done) {
    return at;
  }
  if (search.jump && (search.adrift || search.jump_cost <= search.least[count])) {
    return take_jump(tally, search, in);
  }
  if (!search.adrift) {
    return take_cell(tally, search, in, count, last_cell(tally, search, end), count);
  }
  // Adrift: set against what was due, as many as there are of both.
  const uint64_t gap = tally.limit == no_limit ? 0 : end;
  const size_t pairs = smaller(count, gap);
  count_pairs(tally, in, pairs);
  if (count > pairs) {
    count_extra(tally, count - pairs, in[pairs], in[count - 1]);
  }
  count_lost_ahead(tally, gap - pairs);
  return count;
}

// Whether nothing on the band followed the stream over the last rows up to
// row x (noise, a wrong speed, bytes of the pattern in pieces too short to
// follow): fewer than one in 16 of the bytes on the cheapest diagonal were
// the pattern's, or the pattern's with the top bit cleared. Noise matches 1
// in 128 so; a 7-bit port or a stuck bit keeps half of them, which falls
// under 1 in 16 over 64 bytes about once in 10^14. Then only the words are
// looked at.
bool lost_track(const Search &search, size_t x) {
  return x >= drift_rows && x <= search.rows &&
         uint64_t{16} * (search.near[x] - search.near[x - drift_rows]) < drift_rows;
}

// Whether the search has to take what it has at row x: its rows or its
// pattern are full. Then the long edit found, or the cheapest path up to
// seven eighths of the rows, the rest searched again (faults all the way);
// or, where nothing on the band ever followed the stream, it goes adrift.
bool full_search(Tally &tally, Search &search, const unsigned char *in, size_t x, bool room,
                 size_t &taken) {
  if (search.adrift || (search.rows < search_rows && room)) {
    return false;
  }
  if (search.jump) {
    taken = take_jump(tally, search, in);
    return true;
  }
  if (8 * uint64_t{search.least[x]} >= 7 * uint64_t{x}) {
    search.adrift = true;  // nothing on the band: noise, or a wrong speed
    return false;
  }
  taken = take_cell(tally, search, in, x, search.least_at[x], x / 8 * 7);
  return true;
}

// Adrift for long with nothing found: the oldest bytes are extra. Returns
// how many (0: none yet).
size_t drop_oldest(Tally &tally, Search &search, const unsigned char *in, size_t x) {
  if (search.jump || x < 2 * search_reach) {
    return 0;
  }
  const size_t taken = x - search_reach;
  count_extra(tally, taken, in[0], in[taken - 1]);
  search.looked -= taken;
  search.words_looked -= taken;
  search.rows = 0;
  search.least[0] = 0;
  search.least_at[0] = 0;
  search.floor = search.looked;
  return taken;
}

// Whether the stream at the search's row is still on or near the long
// edit's diagonal: of its next `jump_settle` bytes (at the end of the
// pattern, the last ones before it), at least 3 in 8 match the pattern on
// one of the band's diagonals around it (faults as dense as one in every 3
// bytes keep that; noise matches about 1 in 8 so). A stream that left it
// (two blocks swapped, a block said again) is explained from further on.
bool on_jump(const Tally &tally, const Search &search, const unsigned char *in, size_t count) {
  const size_t x = search.looked;
  const int64_t p = static_cast<int64_t>(x) + search.jump_diagonal;
  const uint64_t end = tally.limit - tally.position;
  if (p < 0 || static_cast<uint64_t>(p) > end || x == count) {
    return false;  // at the end of the stream, all that came is aligned at once
  }
  const bool last = static_cast<uint64_t>(p) == end;
  const size_t n = last ? smaller(smaller(jump_settle, x), static_cast<uint64_t>(p))
                        : smaller(smaller(jump_settle, count - x), end - static_cast<uint64_t>(p));
  const size_t at = last ? x - n : x;  // the stream bytes looked at
  const int64_t from =
      p - (last ? static_cast<int64_t>(n) : 0) - band;  // their pattern, less the band
  const int64_t first = from > 0 ? from : 0;
  const int64_t stop =
      static_cast<int64_t>(smaller(jump_settle + 2 * band, end - static_cast<uint64_t>(first))) +
      first;
  unsigned char want[jump_settle + 2 * band];
  pattern_fill(tally.position + static_cast<uint64_t>(first), want,
               static_cast<size_t>(stop - first));
  size_t matches = 0;
  for (size_t k = 0; k < n; ++k) {
    const int64_t centre = from + band + static_cast<int64_t>(k);
    for (int64_t q = centre - band; q <= centre + band; ++q) {
      matches += q >= first && q < stop && in[at + k] == want[q - first] ? 1 : 0;
    }
  }
  return 8 * matches >= 3 * n && n > 0;
}

// Whether the search is done at its row (search.looked): the long edit
// found can be taken (nothing later could be cheaper), the alignment is in
// step again, or the stream has ended. The stream bytes taken into `taken`.
bool settled(Tally &tally, Search &search, const unsigned char *in, size_t count, bool ended,
             size_t &taken) {
  const size_t x = search.looked;
  const uint64_t end = tally.limit - tally.position;
  int32_t d = 0;
  if (search.jump &&
      ((search.floor >= search.jump_cost && x % 8 == 0 && on_jump(tally, search, in, count)) ||
       x >= search.seen + search_reach)) {
    taken = take_jump(tally, search, in);
  } else if (!search.adrift && x < count && in_step_again(search, in, count, ended, end, d) &&
             (dominates(search, d) || x >= exact_side)) {
    // In step on diagonal d at row x, the band having followed the stream
    // all the way: its path is the cheapest of those on the band; all paths
    // are looked at where that costs no more than a few bands a byte.
    const uint64_t p = x + static_cast<uint64_t>(int64_t{d});
    bool done = false;
    if (x * p <= exact_cells / 64) {
      taken = align_exactly(tally, search, in, x, p, false, search.least[x], done);
    }
    if (!done) {
      taken = take_cell(tally, search, in, x, d, x);
    }
  } else if (x == count) {
    taken = end_search(tally, search, in, count, end);
  } else {
    return false;
  }
  return true;
}

// The search from `in` (where the stream left the pattern); the stream
// bytes it took into `taken`. need_more when what it needs has not come.
// The search is closed once it took them, unless it stays adrift.
Outcome search_on(Tally &tally, Search &search, const unsigned char *in, size_t count, bool ended,
                  size_t &taken) {
  const uint64_t end = tally.limit - tally.position;
  taken = 0;
  for (;;) {
    const size_t x = search.looked;
    if (x + anchor_bytes > count && !ended) {
      return Outcome::need_more;
    }
    // The pattern as far as this row and the next may look.
    const int64_t reach =
        static_cast<int64_t>(x) + search.middle + int64_t{2} * band + int64_t{settle} + 2;
    const bool room =
        search.adrift || make_want(search, tally, reach > 0 ? static_cast<size_t>(reach) : 0);
    look_at_words(tally, search, in, count, ended, x);
    if (settled(tally, search, in, count, ended, taken)) {
      break;
    }
    search.adrift = search.adrift || lost_track(search, x);
    if (full_search(tally, search, in, x, room, taken)) {
      break;
    }
    if (search.adrift) {
      taken = drop_oldest(tally, search, in, x);
      if (taken > 0) {
        return Outcome::found;  // still adrift, from the bytes after them
      }
      ++search.floor;
    } else {
      next_row(search, end, in[x]);
    }
    ++search.looked;
  }
  search.open = false;
  return Outcome::found;
}

// Counts the bytes of `in` that match the pattern from the tally's position
// on, up to the first that does not; returns how many.
size_t in_step(Tally &tally, const unsigned char *in, size_t count) {
  unsigned char expect[chunk];
  size_t done = 0;
  // A short piece first: where faults are dense, the stream soon parts.
  size_t piece = 64;
  while (done < count && tally.position < tally.limit) {
    const size_t n = smaller(smaller(piece, count - done), tally.limit - tally.position);
    piece = chunk;
    pattern_fill(tally.position, expect, n);
    size_t k = 0;
    uint64_t got = 0;
    uint64_t want = 0;
    for (; k + 8 <= n; k += 8) {
      memcpy(&got, in + done + k, 8);
      memcpy(&want, expect + k, 8);
      if (got != want) {
        break;
      }
    }
    while (k < n && in[done + k] == expect[k]) {
      ++k;
    }
    for (size_t j = 0; j < k; ++j) {
      ++tally.intact_by_value[expect[j]];
    }
    if (k > 0) {
      tally.lf_after_cr += expect[0] == lf && tally.after_line_end ? 1 : 0;
      tally.after_line_end = false;
      tally.after_lf = expect[k - 1] == lf;
    }
    tally.intact += k;
    tally.position += k;
    note_intact(tally, k);
    done += k;
    if (k < n) {
      break;
    }
  }
  return done;
}

// Takes back the last `count` bytes counted intact, which end at `end`.
void take_back(Tally &tally, const unsigned char *end, size_t count) {
  for (size_t k = 1; k <= count; ++k) {
    --tally.intact_by_value[*(end - k)];
  }
  tally.intact -= count;
  tally.position -= count;
  tally.run = tally.run > count ? tally.run - count : 0;
  if (tally.first != no_limit && tally.first + word_run > tally.position) {
    tally.first = no_limit;
  }
}

// The size of the start-up line of portwatch that begins at `at` of the
// stream; 0 when none does, and `partial` when the stream ends in the middle
// of one.
size_t startup_text(const unsigned char *in, size_t count, size_t at, bool &partial) {
  partial = false;
  for (const Text &text : startup_texts) {
    const size_t n = smaller(text.size, count - at);
    if (memcmp(in + at, text.bytes, n) == 0) {
      if (n == text.size) {
        return n;
      }
      partial = true;
    }
  }
  return 0;
}

// Skips a start-up line of portwatch at `at`, maybe begun a byte or two
// earlier in the `run` bytes that matched the pattern by chance; moves
// `at` past it. Outcome::none when there is none, need_more when the rest
// of one is still to come (`at` then where it begins).
Outcome skip_startup_text(Tally &tally, const unsigned char *in, size_t count, bool waitable,
                          size_t run, size_t &at) {
  for (size_t back = 0; back <= run && back <= 2; ++back) {
    bool partial = false;
    const size_t size = startup_text(in, count, at - back, partial);
    if (size > 0 || (partial && waitable)) {
      take_back(tally, in + at, back);
      at -= back;
      at += size;
      return size > 0 ? Outcome::found : Outcome::need_more;
    }
  }
  return Outcome::none;
}

}  // namespace

void start_tally(Tally &tally, Search &search, uint64_t limit) {
  tally = {};
  tally.limit = limit;
  tally.first = no_limit;
  search.open = false;
}

size_t account(Tally &tally, Search &search, const unsigned char *in, size_t count, bool full,
               bool ended) {
  size_t at = 0;
  while (tally.position < tally.limit) {
    if (!search.open) {
      const size_t run = in_step(tally, in + at, count - at);
      at += run;
      if (at == count || tally.position >= tally.limit) {
        break;
      }
      // The caller makes room when something was taken; with nothing taken
      // from a full buffer, it cannot.
      const Outcome outcome =
          skip_startup_text(tally, in, count, !ended && (!full || at > 0), run, at);
      if (outcome == Outcome::need_more) {
        break;
      }
      if (outcome == Outcome::found) {
        continue;
      }
      open_search(search);
    }
    size_t taken = 0;
    const Outcome outcome = search_on(tally, search, in + at, count - at, ended, taken);
    at += taken;
    if (outcome == Outcome::need_more) {
      break;
    }
  }
  return at;
}

void finish_tally(Tally &tally) {
  if (tally.limit != no_limit && tally.position < tally.limit) {
    tally.lost += tally.limit - tally.position;
    tally.position = tally.limit;
  }
  // Noise matches the pattern about one byte in 256: without 8 intact bytes
  // in a row somewhere, or one intact byte in 16 of all that came, whatever
  // matched, matched by chance.
  const uint64_t came = tally.intact + tally.changed + tally.extra;
  tally.none = tally.first == no_limit && 16 * tally.intact < came;
  if (tally.none || came == 0) {
    // Nothing of the pattern arrived; all that came is extra.
    tally.none = true;
    tally.extra += tally.intact + tally.changed;
    tally.intact = 0;
    tally.changed = 0;
    tally.position = tally.limit == no_limit ? 0 : tally.limit;
    tally.lost = tally.position;
  }
}
