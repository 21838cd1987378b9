// The search that verify runs where the stream leaves the pattern, shared by
// the files that make it up (each function's contract here): tally.cpp (the
// counts), band.cpp (the alignment that follows the stream), exact.cpp (a
// stretch aligned exactly), places.cpp (where the stream stands again, from
// its words) and accounting.cpp (how they come together: account()).
#ifndef PORTLINK_CHECK_SEARCH_H
#define PORTLINK_CHECK_SEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "portlink-check.h"

// Bytes in step on a cell of least cost that close a search, at least 1:
// the fewest edits do not depend on how many (a search closes only where no
// other path can be cheaper, or takes only what all such paths share); 4 is
// the quickest.
constexpr size_t settle = 4;
constexpr size_t jump_settle = 64;  // exact bytes on a long edit's diagonal that take it
// Rows over which an alignment is judged to follow the stream, so that its
// words need no looking at yet (none is missed: they are looked at once it
// does not): how many sets the pace, and no count but where a long edit
// comes among faults denser than the band can settle (the manual's limit).
constexpr size_t health_rows = 32;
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

// What a step of the search came to.
enum class Outcome { found, need_more };
// A cell's last move: a stream byte against a pattern byte (intact or
// changed), a stream byte alone (extra), a pattern byte alone (lost).
enum Move : unsigned char { start, both, extra_byte, lost_byte };

inline size_t smaller(size_t a, uint64_t b) { return b < a ? static_cast<size_t>(b) : a; }
inline uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The 8 bytes at `bytes` as a word, the first in the low 8 bits (as the
// pattern's words are laid out, whatever the processor's byte order).
inline uint64_t low_first(const unsigned char *bytes) {
  return uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 |
         uint64_t{bytes[3]} << 24 | uint64_t{bytes[4]} << 32 | uint64_t{bytes[5]} << 40 |
         uint64_t{bytes[6]} << 48 | uint64_t{bytes[7]} << 56;
}

constexpr uint64_t band_cells = (uint64_t{1} << cells) - 1;  // a bit a cell of the band

// The ones in `bits` (no instruction for it is assumed).
inline uint32_t ones_in(uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555U;
  bits = (bits & 0x3333333333333333U) + ((bits >> 2) & 0x3333333333333333U);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0fU;
  return static_cast<uint32_t>((bits * 0x0101010101010101U) >> 56);
}

// The cells of a band whose pattern byte (`want` from its first cell on,
// 40 bytes read) is `byte`, a bit each; eight at a time, where a byte equal
// to it leaves a zero byte behind the xor, told exactly (no carry from one
// byte into the next), the eight found gathered into a byte by one
// multiplication.
inline uint64_t band_matches(const unsigned char *want, unsigned char byte) {
  constexpr uint64_t ones = 0x0101010101010101U;
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fU;
  constexpr uint64_t gather = 0x0102040810204080U;  // bit 8k to bit 56 + k
  uint64_t found = 0;
  for (int32_t j = 0; j < cells; j += 8) {
    const uint64_t x = low_first(want + j) ^ (ones * byte);
    const uint64_t zero = ~(((x & low7) + low7) | x | low7);  // 0x80 in each zero byte
    found |= ((zero >> 7) * gather >> 56) << j;
  }
  return found & band_cells;
}

// Whether stream byte `got` is pattern byte `want`, or it with its top bit
// cleared.
inline bool near(unsigned char got, unsigned char want) {
  return got == want || got == (want & (top_bit - 1));
}

// Whether pattern byte `w`, against stream byte `byte`, is one that a
// port's input settings take out: XON, XOFF, or a CR not turned into LF.
inline bool taken_out(unsigned char w, unsigned char byte) {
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
  // Where a match and an extra byte cost the same, the extra byte is taken,
  // so that extra bytes come last before the point in step (of "\r\r\n" for
  // "\r\n", the CR right before the LF is the extra one); a change is kept
  // over a gap, but an XON, an XOFF or a CR not turned into LF is taken for
  // lost, as a port's input settings take them out.
  const uint32_t take_extra = extra + changed <= both_cost ? 1U : 0U;
  uint32_t cost = take_extra != 0 ? extra : both_cost;
  const uint32_t kept = taken_out(w, byte) ? 0U : 1U;
  const uint32_t keep = changed & (take_extra | kept);
  // A match is kept over a lost byte that costs the same, so that what
  // arrived stays together (a late start's first bytes where they stand,
  // not matched by chance here and there in the lost head).
  const uint32_t take_lost = lost + keep + (changed ^ 1U) <= cost ? 1U : 0U;
  cost = take_lost != 0 ? lost : cost;
  move = static_cast<unsigned char>(take_lost != 0 ? static_cast<unsigned>(lost_byte)
                                                   : static_cast<unsigned>(both) + take_extra);
  return cost < unreached ? cost : unreached;
}

// tally.cpp: counting, as the tally's position moves on, and portwatch's start-up lines

// The pattern byte `want` arrived as `got`.
void count_arrived(Tally &tally, unsigned char want, unsigned char got);

// `count` pattern bytes lost, the first two of them `want` (by value when
// they were lost alone, at most two together).
void count_lost(Tally &tally, const unsigned char *want, uint64_t count);

// `count` extra bytes from `first` on, their last `last`. An LF right after
// an intact one is one that onlcr made of it, once icrnl made its CR an LF.
void count_extra(Tally &tally, uint64_t count, unsigned char first, unsigned char last);

// `count` pattern bytes lost from the tally's position on.
void count_lost_ahead(Tally &tally, uint64_t count);

// The `count` stream bytes at `in` against the pattern from the tally's
// position on, byte by byte.
void count_pairs(Tally &tally, const unsigned char *in, size_t count);

// Counts the bytes of `in` that match the pattern from the tally's position
// on, up to the first that does not; returns how many.
size_t in_step(Tally &tally, const unsigned char *in, size_t count);

// The bytes counted extra while the stream was adrift, set against the
// `lost` just counted where the pattern showed again (or the stream ended),
// as many of both as there are: changed in place, not lost and extra.
void pair_in_place(Tally &tally, uint64_t lost);

// band.cpp: the alignment on a band of diagonals that follows the stream

// The search's pattern: want[k] is pattern byte (where it started) + k.
// Made as far as `need`, within the room and the limit; false when the room
// is too small.
bool make_want(Search &search, const Tally &tally, size_t need);

// Opens the search at the tally's position; `end`: the pattern bytes up to
// the limit.
void open_search(Search &search, uint64_t end);

// The next row, for stream byte `byte`.
void next_row(Search &search, unsigned char byte);

// The cost of cell (r, d) of the rows made: unreached off the row's band,
// before the pattern's start or after its limit.
uint32_t cell_cost(const Search &search, size_t r, int32_t d);

// Counts the path to cell (r, d) over the stream bytes at `in`, up to
// stream byte `stop` at most; returns the stream bytes taken.
size_t take_cell(Tally &tally, const Search &search, const unsigned char *in, size_t r, int32_t d,
                 size_t stop);

// Where the paths into the last row that may still be part of the cheapest
// explanation (d's, a cell of least cost, and every cell cheaper than the
// way from d to it) all pass through one cell: the last such, row r and
// diagonal at. Every explanation as cheap as any can be has the path to it
// in common; false when that is only the search's start.
bool converged(const Search &search, const unsigned char *in, int32_t d, size_t &r, int32_t &at);

// A cell of the last row's least cost from which the next `settle` stream
// bytes match the pattern (or all that are left, at the end of the pattern
// or, `open_end`, of a stream that has ended with no SIZE due: with one, a
// stream that ends short is left to end_search, which counts what is due);
// its diagonal into `d`.
bool in_step_again(const Search &search, const unsigned char *in, size_t count, bool open_end,
                   int32_t &d);

// Whether the path to the last row's cell on diagonal d is as cheap as any
// other can be from here: every cell of the row, and the long edit found,
// costs at least as much as reaching its diagonal from d would (a lost run
// or an extra run). A cell cheaper than that (the stream may still go back
// to its diagonal, as after two swapped blocks) keeps the search open.
bool dominates(const Search &search, int32_t d);

// At the end of the stream: the cell that ends the cheapest explanation,
// what is still due of a SIZE counted as lost; that explanation's cost
// into `least` (no_limit: no cell reached).
int32_t last_cell(const Tally &tally, const Search &search, uint64_t &least);

// Whether nothing on the band followed the stream over the last rows up to
// row x (noise, a wrong speed, bytes of the pattern in pieces too short to
// follow): fewer than one in 16 of the bytes on the cheapest diagonal were
// the pattern's, or the pattern's with the top bit cleared. Noise matches 1
// in 128 so; a 7-bit port or a stuck bit keeps half of them, which falls
// under 1 in 16 over 64 bytes about once in 10^14. Then only the words are
// looked at.
bool lost_track(const Search &search, size_t x);

// exact.cpp: a stretch between two known places, aligned on every diagonal

// Whether a stretch of `s` stream bytes and `g` pattern bytes can be aligned
// exactly.
bool fits(uint64_t s, uint64_t g);

// The `s` stream bytes at `in` against the `pattern_bytes` pattern bytes
// from the tally's position, every cell of the edit distance made on the
// diagonals that a path costing no more than `bound` may use (make_cell's
// choices), the cheapest path traced back and counted; with `free_end` it
// may end at any pattern byte (no SIZE: what was not reached is not due).
// Returns the stream bytes taken; false in `done`, and nothing counted,
// where the stretch has more cells than exact_cells.
size_t align_exactly(Tally &tally, Search &search, const unsigned char *in, size_t s,
                     uint64_t pattern_bytes, bool free_end, uint64_t bound, bool &done);

// places.cpp: where the stream stands, from the words it brings; the long edits to there

// Counts the long edit found, from its row's cheapest cell: of the `gap`
// pattern bytes and `skip` stream bytes that follow, as many lost or extra
// as one has more than the other. The rest is left to be set against each
// other from there (the cost of the edit counted them on the diagonal of
// the position found; an alignment may find them cheaper). Returns the
// stream bytes taken.
size_t take_jump(Tally &tally, Search &search, const unsigned char *in);

// Looks at the words from where they were last looked at up to stream
// byte x, while the alignment does not follow the stream (its cheapest path
// changed more than 3 bytes in 4 of the last rows, or it has just begun),
// so that no word is missed.
void look_at_words(const Tally &tally, Search &search, const unsigned char *in, size_t count,
                   bool ended, size_t x);

// Whether every stream byte from the long edit's place on is the pattern's
// on its diagonal.
bool kept_to_the_end(const Tally &tally, const Search &search, const unsigned char *in,
                     size_t count);

// What the long edit found costs as an explanation of all `count` stream
// bytes: to its place, the rest set against the pattern on its diagonal
// from there, what is left of a SIZE lost.
uint64_t jump_total(const Tally &tally, const Search &search, const unsigned char *in,
                    size_t count);

// Whether the stream at the search's row is still on or near the long
// edit's diagonal: of its next `jump_settle` bytes (at the end of the
// pattern, the last ones before it), at least 3 in 8 match the pattern on
// one of the band's diagonals around it (faults as dense as one in every 3
// bytes keep that; noise matches about 1 in 8 so). A stream that left it
// (two blocks swapped, a block said again) is explained from further on.
bool on_jump(const Tally &tally, const Search &search, const unsigned char *in, size_t count);

#endif
