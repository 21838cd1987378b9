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

// Where cell (i, j) of a stretch (i stream bytes, j pattern bytes taken)
// keeps its move: `banded`, a line of `width` cells for each stream byte,
// one for each of the diagonals `on`; else a line of all of the shorter
// side's cells for each byte of the longer (stream bytes `by_rows`, else
// pattern bytes).
struct Layout {
  bool banded, by_rows;
  size_t width;
  Diagonals on;
};

size_t cell_at(const Layout &layout, size_t i, size_t j) {
  if (layout.banded) {
    return i * layout.width +
           static_cast<size_t>(static_cast<int64_t>(j) - static_cast<int64_t>(i) - layout.on.lo);
  }
  return layout.by_rows ? i * layout.width + j : j * layout.width + i;
}

// The layout of a stretch of `s` stream and `g` pattern bytes on the
// diagonals `on`: banded where the band is narrower than the shorter side;
// false when it has more than exact_cells cells, or a line more than
// exact_side + 1.
bool lay_out(size_t s, size_t g, Diagonals on, Layout &layout) {
  layout.by_rows = g <= s;
  layout.on = on;
  const size_t longer = layout.by_rows ? s : g;
  const size_t shorter = layout.by_rows ? g : s;
  const auto band_width = static_cast<uint64_t>(on.hi - on.lo + 1);
  layout.banded = band_width < shorter + 1;
  layout.width = layout.banded ? static_cast<size_t>(band_width) : shorter + 1;
  const size_t lines = layout.banded ? s : longer;
  return layout.width <= exact_side + 1 && lines < exact_cells &&
         (uint64_t{lines} + 1) * layout.width <= exact_cells;
}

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
                   const Layout &layout, Ends &ends) {
  const Diagonals on = layout.on;
  uint32_t costs[exact_side + 1] = {};
  unsigned char want[exact_side];
  pattern_fill(position, want, g);
  for (size_t j = 0; j <= g; ++j) {
    const bool inside = static_cast<int64_t>(j) >= on.lo && static_cast<int64_t>(j) <= on.hi;
    costs[j] = inside ? static_cast<uint32_t>(j) : unreached;
    put_move(search, cell_at(layout, 0, j), j == 0 ? start : lost_byte);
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
      put_move(search, cell_at(layout, i, 0), extra_byte);
    }
    for (size_t j = first > 0 ? first : 1; j <= last; ++j) {
      const uint32_t above = costs[j];
      unsigned char move = start;
      costs[j] = make_cell(diagonal, above, costs[j - 1], want[j - 1], in[i - 1], move);
      diagonal = above;
      put_move(search, cell_at(layout, i, j), static_cast<Move>(move));
    }
  }
  for (size_t j = g + 1; j-- > 0;) {
    end_in_row(ends, costs[j], j, true);
  }
}

// The same where the stream side (`s` bytes at `in`) is the shorter: a
// column over i kept.
void cells_by_columns(Search &search, const unsigned char *in, size_t s, size_t g,
                      uint64_t position, const Layout &layout, Ends &ends) {
  const Diagonals on = layout.on;
  uint32_t costs[exact_side + 1] = {};
  for (size_t i = 0; i <= s; ++i) {
    const int64_t e = -static_cast<int64_t>(i);
    costs[i] = e >= on.lo && e <= on.hi ? static_cast<uint32_t>(i) : unreached;
    put_move(search, cell_at(layout, i, 0), i == 0 ? start : extra_byte);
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
      put_move(search, cell_at(layout, 0, j), lost_byte);
    }
    const unsigned char w = pattern_byte(position + j - 1);
    for (size_t i = first > 0 ? first : 1; i <= last; ++i) {
      const uint32_t left = costs[i];
      unsigned char move = start;
      costs[i] = make_cell(diagonal, costs[i - 1], left, w, in[i - 1], move);
      diagonal = left;
      put_move(search, cell_at(layout, i, j), static_cast<Move>(move));
    }
    end_in_row(ends, costs[s], j, false);
  }
}

// The pattern bytes of a stretch from `start` on, a piece at a time: the
// rows of a band go on a byte a row, each over at most exact_side + 1.
struct Piece {
  uint64_t start;
  size_t size;  // the stretch's pattern bytes
  size_t first, made;
  unsigned char bytes[4 * exact_side];
};

unsigned char piece_byte(Piece &piece, size_t k) {
  if (k < piece.first || k >= piece.first + piece.made) {
    piece.first = k > exact_side ? k - exact_side : 0;
    piece.made = smaller(sizeof piece.bytes, piece.size - piece.first);
    pattern_fill(piece.start + piece.first, piece.bytes, piece.made);
  }
  return piece.bytes[k - piece.first];
}

// Whether pattern byte j is one of a stretch of `g`.
bool within(int64_t j, size_t g) { return j >= 0 && j <= static_cast<int64_t>(g); }

// The first row of a band (no stream byte taken): pattern bytes lost.
void first_band_row(Search &search, size_t g, const Layout &layout, uint32_t *costs) {
  for (size_t k = 0; k < layout.width; ++k) {
    const int64_t j = layout.on.lo + static_cast<int64_t>(k);
    costs[k] = within(j, g) ? static_cast<uint32_t>(j) : unreached;
    if (within(j, g)) {
      put_move(search, cell_at(layout, 0, static_cast<size_t>(j)), j == 0 ? start : lost_byte);
    }
  }
  costs[layout.width] = unreached;
}

// Makes the cells on the diagonals `on` of a stretch, a row of the band for
// each stream byte, kept in `costs` by diagonal (what is left of a cell's
// diagonal in the last row, what is above it the next one). Its ends into
// `ends`.
void cells_by_diagonals(Search &search, const unsigned char *in, size_t s, size_t g,
                        uint64_t position, const Layout &layout, Ends &ends) {
  const int64_t lo = layout.on.lo;
  uint32_t costs[exact_side + 2] = {};
  Piece piece = {};
  piece.start = position;
  piece.size = g;
  first_band_row(search, g, layout, costs);
  for (size_t i = 1; i <= s; ++i) {
    uint32_t left = unreached;
    for (size_t k = 0; k < layout.width; ++k) {
      const int64_t j = static_cast<int64_t>(i) + lo + static_cast<int64_t>(k);
      unsigned char move = extra_byte;
      if (!within(j, g)) {
        left = unreached;
      } else if (j == 0) {
        left = costs[k + 1] < unreached ? costs[k + 1] + 1 : unreached;
      } else {
        const unsigned char w = piece_byte(piece, static_cast<size_t>(j) - 1);
        left = make_cell(costs[k], costs[k + 1], left, w, in[i - 1], move);
      }
      costs[k] = left;
      if (within(j, g)) {
        put_move(search, cell_at(layout, i, static_cast<size_t>(j)), static_cast<Move>(move));
      }
    }
  }
  for (size_t k = layout.width; k-- > 0;) {
    const int64_t j = static_cast<int64_t>(s) + lo + static_cast<int64_t>(k);
    if (within(j, g)) {
      end_in_row(ends, costs[k], static_cast<size_t>(j), true);
    }
  }
}

// Counts `n` moves `move` over the stream bytes from `at` on; returns the
// stream bytes they took.
size_t count_run(Tally &tally, const unsigned char *in, size_t at, Move move, uint64_t n) {
  if (move == both) {
    count_pairs(tally, in + at, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  if (move == lost_byte) {
    count_lost_ahead(tally, n);
    return 0;
  }
  count_extra(tally, n, in[at], in[at + n - 1]);
  return static_cast<size_t>(n);
}

}  // namespace

size_t align_exactly(Tally &tally, Search &search, const unsigned char *in, size_t s,
                     uint64_t pattern_bytes, bool free_end, uint64_t bound, bool &done) {
  const Diagonals on =
      diagonals(static_cast<int64_t>(pattern_bytes) - static_cast<int64_t>(s), bound, free_end);
  Layout layout = {};
  done = pattern_bytes < exact_cells && lay_out(s, static_cast<size_t>(pattern_bytes), on, layout);
  if (!done) {
    return 0;
  }
  const auto g = static_cast<size_t>(pattern_bytes);
  Ends ends = {~0U, 0};
  if (layout.banded) {
    cells_by_diagonals(search, in, s, g, tally.position, layout, ends);
  } else if (layout.by_rows) {
    cells_by_rows(search, in, s, g, tally.position, layout, ends);
  } else {
    cells_by_columns(search, in, s, g, tally.position, layout, ends);
  }
  // The path back from the end, each cell on it given the move that leaves
  // it forward in place of the one that came into it (read first).
  size_t i = s;
  size_t j = free_end ? ends.row_j : g;
  Move forward = start;  // the end's: none
  while (i > 0 || j > 0) {
    const size_t cell = cell_at(layout, i, j);
    const Move back = get_move(search, cell);
    put_move(search, cell, forward);
    forward = back;
    i -= back == lost_byte ? 0 : 1;
    j -= back == extra_byte ? 0 : 1;
  }
  put_move(search, cell_at(layout, 0, 0), forward);
  // Then along it from the start, a run of moves at a time.
  size_t at = 0;
  Move run = start;
  uint64_t n = 0;
  for (;;) {
    const Move m = get_move(search, cell_at(layout, i, j));
    if (m != run && n > 0) {
      at += count_run(tally, in, at, run, n);
      n = 0;
    }
    if (m == start) {
      break;
    }
    run = m;
    ++n;
    i += m == lost_byte ? 0 : 1;
    j += m == extra_byte ? 0 : 1;
  }
  return at;
}
