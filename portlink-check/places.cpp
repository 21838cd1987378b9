// Where the stream stands again once it has left the band: the positions
// its words give back, and the long edit to such a place, taken once
// nothing on the band could be cheaper and the stream stays near it.
#include <string.h>

#include "search.h"

namespace {

// The pattern bytes on_jump() looks at: its stream bytes and the band on
// each side.
constexpr size_t near_room = jump_settle + 2 * search_band;

size_t jump(Tally &tally, Search &search, const unsigned char *in) {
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

}  // namespace

size_t take_jump(Tally &tally, Search &search, const unsigned char *in) {
  const uint64_t lost = tally.lost;
  const size_t taken = jump(tally, search, in);
  pair_in_place(tally, tally.lost - lost);
  return taken;
}

namespace {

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
    search.said_again = true;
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
  bool further = false;
  if (search.jump) {
    const uint64_t first_place =
        search.from + static_cast<uint64_t>(int64_t{search.least_at[search.from]}) + search.gap;
    further = x > search.from + search.skip && g >= first_place && fits(x, g);
  }
  if (!search.jump || cost < search.jump_cost || further) {
    search.jump = true;
    search.from = from;
    search.skip = skip;
    search.gap = gap;
    search.seen = x;
    search.jump_cost = cost;
    search.jump_diagonal = diagonal;
  }
}

}  // namespace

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

bool kept_to_the_end(const Tally &tally, const Search &search, const unsigned char *in,
                     size_t count) {
  const int64_t p = static_cast<int64_t>(search.seen) + search.jump_diagonal;
  const uint64_t end = tally.limit - tally.position;
  if (p < 0 || static_cast<uint64_t>(p) + (count - search.seen) > end) {
    return false;
  }
  return differing(in + search.seen, count - search.seen,
                   tally.position + static_cast<uint64_t>(p)) == 0;
}

uint64_t jump_total(const Tally &tally, const Search &search, const unsigned char *in,
                    size_t count) {
  const int64_t p = static_cast<int64_t>(search.seen) + search.jump_diagonal;
  const uint64_t end = tally.limit - tally.position;
  if (p < 0 || static_cast<uint64_t>(p) > end) {
    return no_limit;
  }
  const auto g = static_cast<uint64_t>(p);
  const size_t n = smaller(count - search.seen, end - g);
  const uint64_t rest = tally.limit == no_limit ? 0 : end - g - n;
  return search.jump_cost + differing(in + search.seen, n, tally.position + g) +
         (count - search.seen - n) + rest;
}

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
      static_cast<int64_t>(smaller(near_room, end - static_cast<uint64_t>(first))) + first;
  unsigned char want[near_room + 8] = {};  // whole words read past the last
  pattern_fill(tally.position + static_cast<uint64_t>(first), want,
               static_cast<size_t>(stop - first));
  size_t matches = 0;
  for (size_t k = 0; k < n; ++k) {
    // The band's cells around pattern byte from + band + k, those there are.
    const int64_t low = from + static_cast<int64_t>(k);
    const int64_t before = first - low;  // cells before the first pattern byte made
    const uint64_t found = before > 0 ? band_matches(want, in[at + k]) << before
                                      : band_matches(want + (low - first), in[at + k]);
    const int64_t after = stop - low;  // cells up to the last one made
    const uint64_t made = after >= cells ? band_cells : after > 0 ? (uint64_t{1} << after) - 1 : 0;
    matches += ones_in(found & made);
  }
  return 8 * matches >= 3 * n && n > 0;
}
