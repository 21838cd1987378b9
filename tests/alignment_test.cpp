// The verdict's counts against an exact reference: for thousands of streams
// made from the pattern with faults of every kind (fixed seeds), the fewest
// lost + changed + extra bytes that explain them (a plain edit distance,
// computed in a band that widens until the answer fits in it), set against
// what account() and finish_tally() give, the stream cut into reads at
// random. Each kind is a row; a row that differs says its seed and counts.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "portlink-check.h"
#include "search.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Rng = std::mt19937_64;

Bytes pattern(uint64_t from, size_t count) {
  Bytes out(count);
  pattern_fill(from, out.data(), count);
  return out;
}

// The fewest edits (lost, changed, extra: 1 each) that make `want` of
// `got`: with `sized`, of all of `want`; else of a start of it. `bound` is
// the cost of some alignment (verify's own): every path that costs no more
// stays within that many diagonals of the main one, so a band that wide
// gives the exact answer.
uint64_t fewest_edits(const Bytes &got, const Bytes &want, bool sized, uint64_t bound) {
  const auto n = static_cast<int64_t>(got.size());
  const auto m = static_cast<int64_t>(want.size());
  const int64_t band = static_cast<int64_t>(bound) + 1;
  const int32_t big = INT32_MAX / 2;
  // Row i: stream bytes taken; cell j - i + band + 1: pattern bytes taken j.
  const auto width = static_cast<size_t>(2 * band + 3);
  std::vector<int32_t> last(width, big);
  std::vector<int32_t> row(width, big);
  auto cell = [band](std::vector<int32_t> &r, int64_t i, int64_t j) -> int32_t & {
    return r[static_cast<size_t>(j - i + band + 1)];
  };
  for (int64_t j = 0; j <= std::min(m, band); ++j) {
    cell(last, 0, j) = static_cast<int32_t>(j);
  }
  for (int64_t i = 1; i <= n; ++i) {
    std::fill(row.begin(), row.end(), big);
    for (int64_t j = std::max<int64_t>(0, i - band); j <= std::min(m, i + band); ++j) {
      int32_t c = cell(last, i - 1, j) + 1;  // extra (off the band: big)
      if (j > 0) {
        const bool same = got[static_cast<size_t>(i - 1)] == want[static_cast<size_t>(j - 1)];
        c = std::min({c, cell(last, i - 1, j - 1) + (same ? 0 : 1), cell(row, i, j - 1) + 1});
      }
      cell(row, i, j) = c;
    }
    std::swap(last, row);
  }
  int32_t best = big;
  for (int64_t j = std::max<int64_t>(0, n - band); j <= std::min(m, n + band); ++j) {
    if (!sized || j == m) {
      best = std::min(best, cell(last, n, j));
    }
  }
  return static_cast<uint64_t>(best);
}

struct Verdict {
  uint64_t expected, intact, lost, changed, extra;
};

// What verify counts of `stream`, fed in reads of random sizes.
Verdict account_all(const Bytes &stream, uint64_t limit, Rng &rng) {
  static Tally tally;
  static Search search;
  static unsigned char buffer[128 * 1024];
  start_tally(tally, search, limit);
  size_t held = 0;
  size_t fed = 0;
  bool ended = false;
  for (int rounds = 0; !ended || held > 0; ++rounds) {
    if (rounds > 1000000) {
      ADD_FAILURE() << "account() makes no progress";
      break;
    }
    const auto read = std::min<size_t>(
        {stream.size() - fed, sizeof buffer - held, 1 + static_cast<size_t>(rng() % 5000)});
    memcpy(buffer + held, stream.data() + fed, read);
    held += read;
    fed += read;
    ended = fed == stream.size();
    const size_t taken = account(tally, search, buffer, held, ended);
    memmove(buffer, buffer + taken, held - taken);
    held -= taken;
    if (tally.position >= tally.limit) {
      break;
    }
  }
  finish_tally(tally);
  return {tally.position, tally.intact, tally.lost, tally.changed, tally.extra};
}

// A fault kind: makes a stream of `size` pattern bytes with faults. A kind
// `within` a limit the manual states may cost up to 1 in 50 more edits than
// the fewest.
struct Kind {
  const char *name;
  std::function<Bytes(Rng &, size_t)> make;
  bool within = false;
};

Bytes noise(Rng &rng, size_t n) {
  Bytes out(n);
  std::generate(out.begin(), out.end(), [&rng] { return static_cast<unsigned char>(rng()); });
  return out;
}

size_t pick(Rng &rng, size_t lo, size_t hi) {
  return lo + static_cast<size_t>(rng() % (hi - lo + 1));
}

// One fault of width w at a random place: drop, noise, change or replay.
Bytes one_fault(Rng &rng, const Bytes &p, size_t w) {
  const size_t at = pick(rng, w + 1, p.size() - w - 1);
  Bytes s(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
  switch (rng() % 4) {
    case 0:  // dropped
      s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at + w), p.end());
      break;
    case 1: {  // noise
      const Bytes n = noise(rng, w);
      s.insert(s.end(), n.begin(), n.end());
      s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
      break;
    }
    case 2:  // changed in place
      for (size_t k = 0; k < w; ++k) {
        s.push_back(static_cast<unsigned char>(p[at + k] ^ (1 + rng() % 255)));
      }
      s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at + w), p.end());
      break;
    default:  // said again
      s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at - w),
               p.begin() + static_cast<std::ptrdiff_t>(at));
      s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
      break;
  }
  return s;
}

// Runs of `lo` to `hi` pattern bytes, each followed by a burst `burst` makes
// of the next pattern bytes (it returns what arrives, and how many it
// consumed).
Bytes bursts(Rng &rng, const Bytes &p, size_t lo, size_t hi,
             const std::function<size_t(Rng &, const unsigned char *, size_t, Bytes &)> &burst) {
  Bytes s;
  size_t at = 0;
  while (at < p.size()) {
    const size_t run = std::min(pick(rng, lo, hi), p.size() - at);
    s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
             p.begin() + static_cast<std::ptrdiff_t>(at + run));
    at += run;
    if (at < p.size()) {
      at += burst(rng, p.data() + at, p.size() - at, s);
    }
  }
  return s;
}

Bytes map_bytes(const Bytes &p, const std::function<unsigned char(unsigned char)> &f) {
  Bytes s(p.size());
  std::transform(p.begin(), p.end(), s.begin(), f);
  return s;
}

Bytes settings(const Bytes &p, bool onlcr, bool istrip, bool ixon, bool igncr, bool icrnl) {
  Bytes s;
  for (unsigned char b : p) {
    if (onlcr && b == lf) {
      s.push_back(cr);
    }
    s.push_back(b);
  }
  Bytes out;
  for (unsigned char b : s) {
    b = istrip ? static_cast<unsigned char>(b & 0x7f) : b;
    if ((ixon && (b == xon || b == xoff)) || (igncr && b == cr)) {
      continue;
    }
    out.push_back(icrnl && b == cr ? lf : b);
  }
  return out;
}

const std::vector<Kind> &kinds() {
  static const std::vector<Kind> table = {
      {"one fault of 1-8 bytes",
       [](Rng &r, size_t n) { return one_fault(r, pattern(0, n), pick(r, 1, 8)); }},
      {"one fault of 9-64 bytes",
       [](Rng &r, size_t n) { return one_fault(r, pattern(0, n), pick(r, 9, 64)); }},
      {"one fault of 65-600 bytes",
       [](Rng &r, size_t n) { return one_fault(r, pattern(0, n), pick(r, 65, 600)); }},
      {"a few faults of 1-40 bytes",
       [](Rng &r, size_t n) {
         Bytes s = pattern(0, n);
         for (size_t k = pick(r, 2, 6); k > 0; --k) {
           s = one_fault(r, s, pick(r, 1, 40));
         }
         return s;
       }},
      {"dense faults, one byte in every 3-16",
       [](Rng &r, size_t n) {
         const Bytes p = pattern(0, n);
         const size_t every = pick(r, 3, 16);
         Bytes s;
         for (size_t k = 0; k < p.size(); ++k) {
           const uint64_t what = k % every == every - 1 ? r() % 3 : 3;
           if (what == 0) {
             continue;  // dropped
           }
           if (what == 1) {
             s.push_back(static_cast<unsigned char>(r()));
           }
           s.push_back(what == 2 ? static_cast<unsigned char>(p[k] ^ 0x5a) : p[k]);
         }
         return s;
       }},
      {"runs of 8-16, each followed by 3-5 dropped",
       [](Rng &r, size_t n) {
         return bursts(r, pattern(0, n), 8, 16,
                       [](Rng &g, const unsigned char *, size_t left, Bytes &) {
                         return std::min(left, pick(g, 3, 5));
                       });
       }},
      {"runs of 12-40, each followed by 3-5 dropped",
       [](Rng &r, size_t n) {
         return bursts(r, pattern(0, n), 12, 40,
                       [](Rng &g, const unsigned char *, size_t left, Bytes &) {
                         return std::min(left, pick(g, 3, 5));
                       });
       }},
      {"runs of 8-40, each followed by 1-6 bytes of noise",
       [](Rng &r, size_t n) {
         return bursts(r, pattern(0, n), 8, 40,
                       [](Rng &g, const unsigned char *, size_t, Bytes &s) {
                         const Bytes b = noise(g, pick(g, 1, 6));
                         s.insert(s.end(), b.begin(), b.end());
                         return size_t{0};
                       });
       }},
      {"runs of 8-40, each followed by 1-6 changed",
       [](Rng &r, size_t n) {
         return bursts(r, pattern(0, n), 8, 40,
                       [](Rng &g, const unsigned char *at, size_t left, Bytes &s) {
                         const size_t w = std::min(left, pick(g, 1, 6));
                         for (size_t k = 0; k < w; ++k) {
                           s.push_back(static_cast<unsigned char>(at[k] ^ (1 + g() % 255)));
                         }
                         return w;
                       });
       }},
      {"a 7-bit port, a byte dropped in every 9-16",
       [](Rng &r, size_t n) {
         const Bytes p = settings(pattern(0, n), false, true, false, false, false);
         const size_t every = pick(r, 9, 16);
         Bytes s;
         for (size_t k = 0; k < p.size(); ++k) {
           if (k % every != every - 1) {
             s.push_back(p[k]);
           }
         }
         return s;
       }},
      {"a block said again or two swapped, 9-300 bytes",
       [](Rng &r, size_t n) {
         const Bytes p = pattern(0, n);
         // Not in the last 2w bytes: without SIZE, the fewest edits there may
         // take the bytes in step after a swap for extra (a limit the manual
         // states).
         const size_t w = pick(r, 9, std::min<size_t>(300, (n - 2) / 6));
         const size_t at = pick(r, 2 * w + 1, n - 4 * w - 1);
         Bytes s(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
         if (r() % 2 == 0) {
           s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at - w),
                    p.begin() + static_cast<std::ptrdiff_t>(at));
           s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
         } else {
           s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at + w),
                    p.begin() + static_cast<std::ptrdiff_t>(at + 2 * w));
           s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                    p.begin() + static_cast<std::ptrdiff_t>(at + w));
           s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 2 * w), p.end());
         }
         return s;
       }},
      {"a stuck bit",
       [](Rng &r, size_t n) {
         const auto bit = static_cast<unsigned char>(1U << (r() % 8));
         const bool set = r() % 2 == 0;
         return map_bytes(pattern(0, n), [bit, set](unsigned char b) {
           return static_cast<unsigned char>(set ? b | bit : b & ~bit);
         });
       }},
      {"port settings",
       [](Rng &r, size_t n) {
         const uint64_t which = 1 + r() % 31;
         return settings(pattern(0, n), (which & 1) != 0, (which & 2) != 0, (which & 4) != 0,
                         (which & 8) != 0 && (which & 16) == 0, (which & 16) != 0);
       }},
      {"a late start, behind 0-2 junk bytes",
       [](Rng &r, size_t n) {
         const size_t late = pick(r, 1, n / 2);
         Bytes s = noise(r, pick(r, 0, 2));
         const Bytes p = pattern(0, n);
         s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(late), p.end());
         return s;
       }},
      {"a late start and a fault",
       [](Rng &r, size_t n) {
         const Bytes p = one_fault(r, pattern(0, n), pick(r, 1, 100));
         return Bytes(p.begin() + static_cast<std::ptrdiff_t>(pick(r, 1, 500)), p.end());
       }},
      {"the end garbled or cut",
       [](Rng &r, size_t n) {
         Bytes s = pattern(0, n);
         const size_t w = pick(r, 1, 60);
         if (r() % 2 == 0) {
           s.resize(s.size() - w);
         }
         const size_t g = pick(r, 1, 60);
         for (size_t k = s.size() - g; k < s.size(); ++k) {
           s[k] = static_cast<unsigned char>(s[k] ^ (1 + r() % 255));
         }
         return s;
       }},
      {"runs of 6-16, each followed by 3-5 dropped, and a block said again",
       [](Rng &r, size_t n) {
         const Bytes p = bursts(r, pattern(0, n), 6, 16,
                                [](Rng &g, const unsigned char *, size_t left, Bytes &) {
                                  return std::min(left, pick(g, 3, 5));
                                });
         const size_t w = pick(r, 4, 40);
         const size_t at = pick(r, p.size() / 2, p.size() - w - 1);
         Bytes s(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
         s.insert(s.end(), p.begin() + static_cast<std::ptrdiff_t>(at - w), p.end());
         return s;
       },
       true},
  };
  return table;
}

// Case c of kind k (its own seed), its verdict and the fewest edits.
struct Case {
  size_t n;
  bool sized;
  Verdict v;
  uint64_t got, want;
  bool whole;  // I + L + C = E, and without SIZE I + C + X = the stream
};

Case account_case(size_t k, int c) {
  Rng rng(1000003 * k + static_cast<uint64_t>(c));
  Case out{};
  out.n = pick(rng, 1500, 3000);
  Bytes stream = kinds()[k].make(rng, out.n);
  out.sized = rng() % 3 != 0;
  if (!out.sized) {
    // Without SIZE, bytes in step at the very end are taken as the
    // pattern's even where counting the stretch before them extra would
    // cost fewer edits (a limit the manual states): the stream goes on in
    // step for a while, as a live one does.
    const Bytes more = pattern(out.n, 2000);
    stream.insert(stream.end(), more.begin(), more.end());
  }
  const Verdict &v = out.v = account_all(stream, out.sized ? out.n : no_limit, rng);
  out.got = v.lost + v.changed + v.extra;
  // No alignment costs more than every byte lost and every byte extra.
  const uint64_t most = stream.size() + out.n + 3000;
  out.want = fewest_edits(stream, pattern(0, out.sized ? out.n : out.n + 3000), out.sized,
                          out.got < most ? out.got : most);
  out.whole = v.intact + v.lost + v.changed == v.expected &&
              (out.sized || v.intact + v.changed + v.extra == stream.size());
  return out;
}

TEST(Alignment, EqualsTheFewestEditsOnEveryKindOfFault) {
  // ALIGNMENT_CASES: fewer cases a kind (a slow build).
  const char *asked = getenv("ALIGNMENT_CASES");
  const int cases = asked != nullptr ? static_cast<int>(strtol(asked, nullptr, 10)) : 100;
  int failures = 0;
  std::string summary;
  for (size_t k = 0; k < kinds().size(); ++k) {
    const Kind &kind = kinds()[k];
    // ALIGNMENT_KIND=text: only the kinds whose name holds it, every miss shown.
    const char *only = getenv("ALIGNMENT_KIND");
    if (only != nullptr && strstr(kind.name, only) == nullptr) {
      continue;
    }
    int exact = 0;
    for (int c = 0; c < cases; ++c) {
      const Case one = account_case(k, c);
      const uint64_t got = one.got;
      const uint64_t want = one.want;
      if (got == want && one.whole) {
        ++exact;
      } else if (kind.within && got > want && 50 * got <= 51 * want && one.whole) {
        // A stated limit: a little dearer than the fewest.
      } else if (++failures <= 10 || only != nullptr) {
        ADD_FAILURE() << kind.name << ", case " << c << (one.sized ? " (SIZE " : " (no SIZE, ")
                      << one.n << "): " << one.v.lost << " lost, " << one.v.changed << " changed, "
                      << one.v.extra << " extra (" << got << ") where the fewest are " << want
                      << (one.whole ? "" : "; I + L + C is not E");
      }
    }
    summary += std::string(kind.name) + ": " + std::to_string(exact) + "/" + std::to_string(cases) +
               " exact" + (kind.within ? " (the rest within 1 in 50 more)" : "") + "\n";
  }
  printf("%s", summary.c_str());
  EXPECT_EQ(failures, 0) << summary;
}

// The limits the manual states, where the verdict costs more than the
// fewest edits, each by a case of its kind (as the table above makes them,
// past its first 100): two blocks swapped that the band lost, counted as
// one said twice and the other lost where altering them in place is a few
// edits cheaper; faults of a few dozen bytes each right after another.
TEST(Alignment, CostsAsStatedWhereItIsNotTheFewest) {
  struct Row {
    const char *kind;
    int c;
    uint64_t more;  // edits over the fewest
  };
  const Row rows[] = {
      {"a block said again or two swapped, 9-300 bytes", 111, 2},
      {"a block said again or two swapped, 9-300 bytes", 118, 5},
      {"a few faults of 1-40 bytes", 114, 11},
  };
  for (const Row &row : rows) {
    size_t k = 0;
    while (k < kinds().size() && strcmp(kinds()[k].name, row.kind) != 0) {
      ++k;
    }
    ASSERT_LT(k, kinds().size()) << row.kind;
    const Case one = account_case(k, row.c);
    EXPECT_TRUE(one.whole && one.got == one.want + row.more)
        << row.kind << ", case " << row.c << ": " << one.got << " edits where the fewest are "
        << one.want << ", " << row.more << " more stated";
  }
}

// Where the words alone tell the place, as the manual states: a whole word
// within 4 GiB of where the stream stood, or one farther with the 16 bytes
// after it. A row: the stream in pieces of the pattern (position, bytes),
// SIZE, and the counts.
TEST(Alignment, TakesAPlaceFromItsWordsAsStated) {
  constexpr uint64_t far = uint64_t{5} << 30;
  struct Piece {
    uint64_t from;
    size_t count;
  };
  struct Row {
    const char *what;
    std::vector<Piece> pieces;
    uint64_t size, intact, lost, changed, extra;
  };
  const Row rows[] = {
      {"a word 200000 bytes on and 4 after it, then the end",
       {{0, 100000}, {300000, 12}},
       400000,
       100012,
       299988,
       0,
       0},
      {"a word 5 GiB on and the 16 bytes after it",
       {{0, 100}, {far, 24}},
       far + 1000,
       124,
       far + 876,
       0,
       0},
      {"a word 5 GiB on and 22 bytes after it, then 2 others, 10 before the end",
       {{0, 100}, {far, 30}, {3 * far, 2}},
       far + 40,
       130,
       far - 92,
       2,
       0},
      {"a word 5 GiB on and only 12 bytes after it: noise, changed in place",
       {{0, 100}, {far, 20}},
       far + 1000,
       100,
       far + 880,
       20,
       0},
  };
  uint64_t seed = 48;  // fixed: the same cuts on every run
  Rng rng(seed);
  for (const Row &row : rows) {
    Bytes stream;
    for (const Piece &piece : row.pieces) {
      const Bytes bytes = pattern(piece.from, piece.count);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    const Verdict v = account_all(stream, row.size, rng);
    EXPECT_EQ((std::vector<uint64_t>{v.expected, v.intact, v.lost, v.changed, v.extra}),
              (std::vector<uint64_t>{row.size, row.intact, row.lost, row.changed, row.extra}))
        << row.what;
  }
}

// The band's rows, made a bit a cell, set against the same rows made cell
// by cell: each cell the cheapest of a pair on its diagonal, an extra byte
// from the cell above it, a lost byte from the one before it, within the
// band (which moves a diagonal a row towards the cheapest cell, nearest the
// last one's, the lower of two as near) and between the pattern's start
// and its limit. Every cell of every row, on streams with faults of each
// kind, the limit within reach of the band; and whether the path to the
// cheapest cell is as cheap as any can turn out.
TEST(Alignment, BandRowsAreTheCheapestCellByCell) {
  static Search search;
  static Tally tally;
  constexpr uint32_t none = unreached;
  uint64_t seed = 4848;  // fixed: the same streams on every run
  Rng rng(seed);
  size_t checked = 0;
  for (const Kind &kind : kinds()) {
    for (int c = 0; c < 40; ++c) {
      const size_t n = pick(rng, 1500, 3000);
      const Bytes stream = kind.make(rng, n);
      const uint64_t end = c % 2 == 0 ? n : pick(rng, 100, n);
      start_tally(tally, search, end);
      open_search(search, end);
      std::vector<uint32_t> last(cells);
      int32_t middle = 0;
      int32_t cheapest = 0;
      for (int32_t j = 0; j < cells; ++j) {
        last[static_cast<size_t>(j)] = j >= band && static_cast<uint64_t>(j - band) <= end
                                           ? static_cast<uint32_t>(j - band)
                                           : none;
      }
      const size_t rows = std::min<size_t>(stream.size(), search_rows);
      for (size_t r = 1; r <= rows; ++r) {
        const int64_t reach = static_cast<int64_t>(r) + middle + int64_t{2} * band + 8;
        ASSERT_TRUE(make_want(search, tally, static_cast<size_t>(std::max<int64_t>(reach, 0))));
        next_row(search, stream[r - 1]);
        const int32_t before = middle;
        middle = cheapest - before > band / 4   ? before + 1
                 : before - cheapest > band / 4 ? before - 1
                                                : before;
        auto was = [&](int32_t d) {  // row r - 1's cell on diagonal d
          const int32_t j = d - (before - band);
          return j < 0 || j >= cells ? none : last[static_cast<size_t>(j)];
        };
        std::vector<uint32_t> row(cells, none);
        for (int32_t j = 0; j < cells; ++j) {
          const int32_t d = middle - band + j;
          const int64_t p = static_cast<int64_t>(r) + d;
          if (p < 0 || static_cast<uint64_t>(p) > end) {
            continue;
          }
          uint32_t cost = was(d + 1) < none ? was(d + 1) + 1 : none;
          if (p > 0) {
            const bool same = pattern(static_cast<uint64_t>(p - 1), 1)[0] == stream[r - 1];
            cost = std::min(cost, was(d) < none ? was(d) + (same ? 0 : 1) : none);
            cost = std::min(cost, j > 0 && row[static_cast<size_t>(j - 1)] < none
                                      ? row[static_cast<size_t>(j - 1)] + 1
                                      : none);
          }
          row[static_cast<size_t>(j)] = cost;
        }
        const uint32_t least = *std::min_element(row.begin(), row.end());
        int32_t at = cheapest;
        for (int32_t off = 0; off <= 2 * cells && least < none; ++off) {
          const int32_t below = cheapest - off - (middle - band);
          const int32_t above = cheapest + off - (middle - band);
          if (below >= 0 && below < cells && row[static_cast<size_t>(below)] == least) {
            at = cheapest - off;
            break;
          }
          if (above >= 0 && above < cells && row[static_cast<size_t>(above)] == least) {
            at = cheapest + off;
            break;
          }
        }
        std::vector<uint32_t> made(cells);
        for (int32_t j = 0; j < cells; ++j) {
          made[static_cast<size_t>(j)] = cell_cost(search, r, middle - band + j);
        }
        ASSERT_EQ(made, row) << kind.name << ", stream " << c << " (" << n << " bytes, limit "
                             << end << "): row " << r;
        ASSERT_EQ(search.least_at[r], at) << kind.name << ", stream " << c << ": row " << r;
        ASSERT_EQ(search.least[r], least);
        // No cell cheaper than the way from the cheapest one to it: that
        // path is as cheap as any can turn out.
        bool cheapest_for_good = least < none;
        for (int32_t j = 0; j < cells; ++j) {
          const auto way = static_cast<uint32_t>(std::abs(middle - band + j - at));
          cheapest_for_good = cheapest_for_good && (row[static_cast<size_t>(j)] >= none ||
                                                    row[static_cast<size_t>(j)] >= least + way);
        }
        ASSERT_EQ(least < none && dominates(search, at), cheapest_for_good)
            << kind.name << ", stream " << c << ": row " << r;
        last = row;
        cheapest = at;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, size_t{100000});
}

}  // namespace
