// A stream set against the pattern. While they are in step, bytes are
// compared eight at a time (tally.cpp). Where they part, a search explains
// the stream by the edit that costs the fewest lost, changed and extra bytes
// (1 each): the band follows the stream (band.cpp), the words it brings tell
// where it stands once it leaves the band (places.cpp), and the stretch
// between two such places is aligned exactly where it fits (exact.cpp).
//
// A stretch is decided only once the stream is in step again and no other
// path can be cheaper, at a long edit's place, or at the end of the stream.
// Every decision is made on the bytes alone, never on where a read of them
// ended: what a decision needs that has not come yet is waited for, and the
// search is kept between reads.
#include <string.h>

#include "search.h"

namespace {

// At the end of the stream (`count` bytes from where it left the pattern):
// the cheapest explanation of them all, what is still due of a SIZE lost.
// Returns the stream bytes taken.
size_t end_search(Tally &tally, Search &search, const unsigned char *in, size_t count,
                  uint64_t end) {
  if (search.adrift && !search.jump) {
    // Nothing of the pattern since the stream left it here: a speed or
    // framing that changed part of the way, noise from a wire.
    tally.drifted = true;
    tally.drift_from = tally.position;
    tally.drift_bytes = count + tally.adrift_extra;
    tally.drifted_back = search.said_again;
  }
  // A long edit to a place the stream then kept to the end (a late start
  // with little after it): taken, so that what came counts as arrived
  // there, in a row, rather than byte by byte wherever it matches as
  // cheaply.
  if (search.jump && kept_to_the_end(tally, search, in, count)) {
    return take_jump(tally, search, in);
  }
  // All of it aligned exactly where it fits: with SIZE against what is
  // still due, without one against as much as came and a little more; no
  // path dearer than the band's own explanation needs looking at.
  const bool sized = tally.limit != no_limit;
  uint64_t band_cost = no_limit;
  const int32_t d = search.adrift ? 0 : last_cell(tally, search, band_cost);
  bool done = false;
  const size_t at = align_exactly(tally, search, in, count, sized ? end : 2 * count + settle,
                                  !sized, band_cost, done);
  if (done) {
    return at;
  }
  if (search.jump && (search.adrift || jump_total(tally, search, in, count) <= band_cost)) {
    return take_jump(tally, search, in);
  }
  if (!search.adrift) {
    return take_cell(tally, search, in, count, d, count);
  }
  // Adrift: set against what was due, as many as there are of both.
  const uint64_t gap = tally.limit == no_limit ? 0 : end;
  const size_t pairs = smaller(count, gap);
  count_pairs(tally, in, pairs);
  if (count > pairs) {
    count_extra(tally, count - pairs, in[pairs], in[count - 1]);
  }
  count_lost_ahead(tally, gap - pairs);
  pair_in_place(tally, gap - pairs);
  return count;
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
  tally.adrift_extra += taken;
  search.looked -= taken;
  search.words_looked -= taken;
  search.rows = 0;
  search.least[0] = 0;
  search.least_at[0] = 0;
  search.floor = search.looked;
  return taken;
}

// Whether the search, in step on diagonal d at row x, closes there: the
// band having followed the stream all the way, its path to d is the
// cheapest of those on the band where no other can turn out cheaper, or
// where the search has gone on long; all paths are looked at where that
// costs no more than a few bands a byte, or where the stream or the pattern
// ends in step (once). After long, where paths that left d may still turn
// out cheaper, only what they all have in common is taken, the rest
// searched again. The stream bytes taken into `taken`.
bool close_in_step(Tally &tally, Search &search, const unsigned char *in, size_t count, bool ended,
                   int32_t d, size_t &taken) {
  const size_t x = search.looked;
  const uint64_t end = tally.limit - tally.position;
  const bool dominant = dominates(search, d);
  if (!dominant && x < exact_side) {
    return false;
  }
  const uint64_t p = x + static_cast<uint64_t>(int64_t{d});
  const size_t rest = smaller(settle, count - x);
  const bool last = (ended && rest == count - x) || p + smaller(rest, end - p) == end;
  bool done = false;
  if (x * p <= exact_cells / 64 || last) {
    taken = align_exactly(tally, search, in, x, p, false, search.least[x], done);
  }
  size_t r = 0;
  int32_t at = 0;
  if (!done && !dominant && converged(search, in, d, r, at)) {
    taken = take_cell(tally, search, in, r, at, r);
  } else if (!done) {
    taken = take_cell(tally, search, in, x, d, x);
  }
  tally.adrift_extra = 0;
  return true;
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
  } else if (!search.adrift && x < count &&
             in_step_again(search, in, count, ended && tally.limit == no_limit, d)) {
    return close_in_step(tally, search, in, count, ended, d, taken);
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
      next_row(search, in[x]);
    }
    ++search.looked;
  }
  search.open = false;
  return Outcome::found;
}

}  // namespace

size_t account(Tally &tally, Search &search, const unsigned char *in, size_t count, bool ended) {
  size_t at = 0;
  while (tally.position < tally.limit) {
    if (!search.open) {
      at += in_step(tally, in + at, count - at);
      if (at == count || tally.position >= tally.limit) {
        break;
      }
      open_search(search, tally.limit - tally.position);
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
