// A stretch between two places where the stream is known to stand, aligned
// exactly: every cell of the edit distance on the diagonals its cost allows,
// where it holds at most exact_cells cells.
#include "search.h"

bool fits(uint64_t s, uint64_t g) {
  return s < exact_cells && g < exact_cells && (s + 1) * (g + 1) <= exact_cells;
}

namespace {

void put_move(Search &search, size_t cell, Move move) {
  const unsigned shift = 2 * (cell & 3);
  unsigned char &slot = search.exact_moves[cell / 4];
  slot = static_cast<unsigned char>((unsigned{slot} & ~(3U << shift)) | (unsigned{move} << shift));
}

Move get_move(const Search &search, size_t cell) {
  return static_cast<Move>((unsigned{search.exact_moves[cell / 4]} >> (2 * (cell & 3))) & 3U);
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
  uint32_t costs[exact_side + 1] = {};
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
  uint32_t costs[exact_side + 1] = {};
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

}  // namespace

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
