// A stream set against the pattern. While they are in step, bytes are
// compared eight at a time. Where they part, the stream is explained by the
// edit that costs the fewest lost, changed and extra bytes (1 each) before
// they are in step again: an alignment byte by byte within 48 bytes of where
// they parted (the edit distance, on a band around the diagonal); past that,
// the positions that the stream's own words give back (a drop of any length,
// noise or bytes said twice up to 32 KiB). A point is in step when its first
// 2 bytes and a quarter of the 64 from there match: noise matches about one
// byte in 256, a port that clears the top bit of every byte still about
// half; the first two keep a byte too many and one too few a little later
// from passing for a point in step between them.
#include <string.h>

#include "portlink-check.h"

namespace {

constexpr size_t window = 64;                   // bytes that judge whether a point is in step
constexpr size_t lead = 2;                      // of which the first must all match
constexpr size_t far_scan = size_t{32} * 1024;  // how far the stream is searched for a position
constexpr size_t walk_back = 64;                // how far a position found is followed back
constexpr size_t chunk = 4096;                  // pattern bytes made at a time while in step

constexpr unsigned char cr = 0x0d;
constexpr unsigned char lf = 0x0a;
constexpr unsigned char top_bit = 0x80;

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

// What is known of a point of the stream against a point of the pattern.
enum class Judgement { in_step, not_in_step, undecided };
// What a search for the edit came to.
enum class Outcome { found, none, need_more };

// The bytes at hand, from the tally's point of view.
struct Stream {
  const unsigned char *in;
  size_t count;
  bool waitable;  // more of the stream may come and may be waited for
  bool ended;     // nothing more comes
};

size_t smaller(size_t a, uint64_t b) { return b < a ? static_cast<size_t>(b) : a; }

// Whether stream byte x is in step with pattern byte q.
Judgement judge(const Tally &tally, const Stream &stream, size_t x, uint64_t q) {
  if (q >= tally.limit) {  // the edit ends the pattern: nothing more to match
    return q == tally.limit && x <= stream.count ? Judgement::in_step : Judgement::not_in_step;
  }
  if (x >= stream.count) {
    return stream.waitable ? Judgement::undecided : Judgement::not_in_step;
  }
  const size_t span = smaller(smaller(window, stream.count - x), tally.limit - q);
  if (span < window && span == stream.count - x && stream.waitable) {
    return Judgement::undecided;  // more of the stream would judge it
  }
  size_t score = 0;
  for (size_t k = 0; k < span; ++k) {
    const bool same = stream.in[x + k] == pattern_byte(q + k);
    if (!same && k < lead) {
      return Judgement::not_in_step;
    }
    score += same ? 1U : 0U;
  }
  return 4 * score >= span ? Judgement::in_step : Judgement::not_in_step;
}

// The alignment where the stream left the pattern: cell (x, y) is the
// cheapest way to explain x stream bytes by y pattern bytes, and the last
// move of that way. Column j holds y = x + j - band.
enum Move : unsigned char { unreached, both, extra_byte, lost_byte };
constexpr size_t band = 48;
constexpr size_t columns = 2 * band + 1;
constexpr size_t rows = 2 * band + 2;       // a stream with every other byte changed still fits
constexpr unsigned char beyond = band + 2;  // a cost past the band

struct Alignment {
  unsigned char cost[rows][columns];
  Move move[rows][columns];
  unsigned char want[rows + band];  // the pattern from the tally's position
};

// The cheapest point in step found so far.
struct Best {
  bool found;
  unsigned cost;
  size_t x, y;
};

// Fills cell (x, y), column j, of the alignment for the stream bytes at
// `in`; returns its cost. Where a match and a gap cost the same, the gap is
// taken, so that gaps come last before the point in step (of "\r\r\n" for
// "\r\n", the CR right before the LF is the extra one); a change is kept
// over a gap.
unsigned fill_cell(Alignment &a, const unsigned char *in, size_t x, size_t y, size_t j) {
  unsigned least = x == 0 && y == 0 ? 0 : beyond;
  Move move = unreached;
  bool matched = false;
  if (x > 0 && y > 0) {
    matched = in[x - 1] == a.want[y - 1];
    least = a.cost[x - 1][j] + (matched ? 0U : 1U);
    move = both;
  }
  const unsigned extra = x > 0 && j + 1 < columns ? a.cost[x - 1][j + 1] + 1U : beyond;
  if (extra < least || (matched && extra == least)) {
    least = extra;
    move = extra_byte;
  }
  const unsigned lost = j > 0 ? a.cost[x][j - 1] + 1U : beyond;
  if (lost < least || (matched && lost == least)) {
    least = lost;
    move = lost_byte;
  }
  least = least < beyond ? least : beyond;
  a.cost[x][j] = static_cast<unsigned char>(least);
  a.move[x][j] = move;
  return least;
}

// Fills row x of the alignment, up to pattern byte `due`; returns the least
// cost in it.
unsigned fill_row(Alignment &a, const unsigned char *in, size_t x, size_t due) {
  unsigned least = beyond;
  for (size_t j = 0; j < columns; ++j) {
    a.cost[x][j] = beyond;
    a.move[x][j] = unreached;
    if (x + j >= band && x + j - band <= due) {
      const unsigned cell = fill_cell(a, in, x, x + j - band, j);
      least = cell < least ? cell : least;
    }
  }
  return least;
}

// Keeps the point (x, y) at `cost` when it beats `best`: cheaper, or as
// cheap and further on in the stream (at the same place, with no SIZE the
// point that leaves the bytes extra, with one the point that takes them for
// changed ones).
void consider(Best &best, const Tally &tally, size_t x, size_t y, unsigned cost) {
  const bool later = tally.limit == no_limit ? y < best.y : y > best.y;
  if (!best.found || cost < best.cost || x > best.x || (x == best.x && later)) {
    best = {true, cost, x, y};
  }
}

// Follows the moves back from (x, y) to the start, into `path` (last move
// first); returns how many.
size_t trace(const Alignment &a, size_t x, size_t y, Move *path) {
  size_t steps = 0;
  while (x > 0 || y > 0) {
    const Move m = a.move[x][y + band - x];
    path[steps++] = m;
    x -= m == lost_byte ? 0 : 1;
    y -= m == extra_byte ? 0 : 1;
  }
  return steps;
}

// Counts the pattern byte `want` that arrived as `got` at position `at`.
void count_arrived(Tally &tally, unsigned char want, unsigned char got, uint64_t at) {
  if (tally.first == no_limit) {
    tally.first = at;
  }
  if (got == want) {
    ++tally.intact;
    ++tally.intact_by_value[want];
    return;
  }
  ++tally.changed;
  ++tally.changed_by_value[want];
  tally.cr_as_lf += want == cr && got == lf ? 1 : 0;
  tally.top_bit_cleared += want >= top_bit && got == (want & (top_bit - 1)) ? 1 : 0;
}

// Counts the `count` pattern bytes at `want` as lost, by value when they
// were lost alone (at most two together).
void count_lost(Tally &tally, const unsigned char *want, uint64_t count) {
  tally.lost += count;
  for (uint64_t k = 0; count <= 2 && k < count; ++k) {
    ++tally.lost_alone[want[k]];
  }
}

// Counts the moves of the path from the start of the alignment to (x, y),
// for the stream bytes at `in`.
void count_path(Tally &tally, const Alignment &a, const unsigned char *in, size_t x, size_t y) {
  Move path[2 * rows + band];
  const size_t total = trace(a, x, y, path);
  const uint64_t p = tally.position;
  size_t i = 0;  // stream byte
  size_t k = 0;  // pattern byte
  size_t lost_from = 0;
  for (size_t step = total; step-- > 0;) {
    const Move m = path[step];
    if (m == lost_byte) {
      if (step + 1 == total || path[step + 1] != lost_byte) {
        lost_from = k;
      }
      if (step == 0 || path[step - 1] != lost_byte) {
        count_lost(tally, a.want + lost_from, k + 1 - lost_from);
      }
      ++k;
    } else if (m == both) {
      count_arrived(tally, a.want[k], in[i], p + k);
      ++i;
      ++k;
    } else {
      ++tally.extra;
      const bool lone = (step == 0 || path[step - 1] != extra_byte) &&
                        (step + 1 == total || path[step + 1] != extra_byte);
      tally.cr_before_lf +=
          lone && in[i] == cr && p + k < tally.limit && pattern_byte(p + k) == lf ? 1U : 0U;
      ++i;
    }
  }
  tally.position = p + k;
}

// Whether point (x, y) of the alignment is in step; at the end of the
// stream, every point is (what is still due did not arrive).
Judgement judge_point(const Tally &tally, const Stream &stream, size_t at, size_t x, size_t y) {
  if (stream.ended && at + x == stream.count && tally.position + y < tally.limit) {
    return Judgement::in_step;
  }
  return judge(tally, stream, at + x, tally.position + y);
}

// The alignment from stream byte `at`, where the stream has just left the
// pattern, to the cheapest point in step within the band; counts its path
// when found, and the stream bytes it took into `taken`.
Outcome near_edit(Tally &tally, const Stream &stream, size_t at, Alignment &a, size_t &taken) {
  const size_t due = smaller(sizeof a.want, tally.limit - tally.position);
  pattern_fill(tally.position, a.want, due);
  const size_t have = stream.count - at;
  Best best = {false, 0, 0, 0};
  size_t x = 0;
  for (; x < rows && x <= have; ++x) {
    const unsigned least = fill_row(a, stream.in + at, x, due);
    bool undecided = false;
    for (size_t j = 0; j < columns; ++j) {
      const unsigned cost = a.cost[x][j];
      if (cost == 0 || cost >= beyond || (best.found && cost > best.cost)) {
        continue;  // where they parted, beyond the band, or dearer
      }
      const size_t y = x + j - band;
      const Judgement judgement = judge_point(tally, stream, at, x, y);
      undecided = undecided || judgement == Judgement::undecided;
      if (judgement == Judgement::in_step) {
        consider(best, tally, x, y, cost);
      }
    }
    if (undecided && stream.waitable) {
      return Outcome::need_more;
    }
    // No later row is cheaper; one as cheap is looked at only while the
    // best point ends the pattern, where a later one takes more of the
    // stream for it (an extra byte before the last, not the last changed).
    const bool at_end = tally.position + best.y >= tally.limit;
    if ((best.found && (least > best.cost || (least == best.cost && !at_end))) || least > band) {
      break;
    }
  }
  if (stream.waitable && x == have + 1 && x < rows) {
    return Outcome::need_more;  // the stream ran out before the search was done
  }
  if (!best.found) {
    return Outcome::none;
  }
  count_path(tally, a, stream.in + at, best.x, best.y);
  taken = best.x;
  return Outcome::found;
}

// A long edit: `skip` bytes of the stream and `gap` of the pattern, the
// smaller number of them changed, the rest extra or lost.
struct Edit {
  size_t skip;
  uint64_t gap;
};

uint64_t edit_cost(const Edit &edit) { return edit.skip > edit.gap ? edit.skip : edit.gap; }

// Where the two words at `at` stand in the pattern, into `word`, when they
// are two words of it in a row: noise is taken for that about once in 2^64.
bool two_words(const unsigned char *at, uint64_t &word) {
  uint64_t next = 0;
  return pattern_word_at(at, word) && pattern_word_at(at + 8, next) && next == word + 8;
}

// The point in step that two words at `x` give, followed back from there
// as far as the bytes match, as an edit from `at`.
Edit follow_back(const Tally &tally, const Stream &stream, size_t at, size_t x, uint64_t word) {
  Edit edit = {x - at, word - tally.position};
  if (edit.gap >= tally.limit - tally.position) {
    edit.gap = tally.limit - tally.position;  // past the end: the rest is lost
    return edit;
  }
  for (size_t back = 0;
       back < walk_back && edit.skip > 0 && edit.gap > 0 &&
       stream.in[at + edit.skip - 1] == pattern_byte(tally.position + edit.gap - 1);
       ++back) {
    --edit.skip;
    --edit.gap;
  }
  return edit;
}

// A longer edit: each pair of words the stream holds from `at` on that are
// two words of the pattern in a row, not yet past, gives a point in step;
// the cheapest wins.
Outcome far_edit(const Tally &tally, const Stream &stream, size_t at, Edit &best) {
  bool found = false;
  bool undecided = false;
  for (size_t x = at; x + 16 <= stream.count; ++x) {
    if (x - at >= far_scan || (found && x - at >= edit_cost(best))) {
      return found ? Outcome::found : Outcome::none;
    }
    uint64_t word = 0;
    if (!two_words(stream.in + x, word) || word < tally.position) {
      continue;
    }
    const Edit edit = follow_back(tally, stream, at, x, word);
    const Judgement judgement = judge(tally, stream, at + edit.skip, tally.position + edit.gap);
    undecided = undecided || judgement == Judgement::undecided;
    if (judgement == Judgement::in_step && (!found || edit_cost(edit) < edit_cost(best))) {
      best = edit;
      found = true;
    }
  }
  // The stream ran out before the search was done: more may show a cheaper
  // point, unless the one found already reaches the end of the pattern.
  const bool complete =
      found && tally.position + best.gap + (stream.count - at - best.skip) >= tally.limit;
  if (stream.waitable && (undecided || !complete)) {
    return Outcome::need_more;
  }
  return found ? Outcome::found : Outcome::none;
}

// Counts the long edit `edit` at the stream bytes `in`.
void apply(Tally &tally, const unsigned char *in, const Edit &edit) {
  const uint64_t p = tally.position;
  const size_t pairs = smaller(edit.skip, edit.gap);
  for (size_t k = 0; k < pairs; ++k) {
    count_arrived(tally, pattern_byte(p + k), in[k], p + k);
  }
  tally.extra += edit.skip - pairs;
  if (edit.gap > pairs) {
    const unsigned char first_lost[2] = {pattern_byte(p + pairs), pattern_byte(p + pairs + 1)};
    count_lost(tally, first_lost, edit.gap - pairs);
  }
  tally.position = p + edit.gap;
}

// Nothing in step in all that is at hand: at the end, the rest stands for
// what was still due; else all but the last bytes (looked at again with what
// follows) are extra, as far as the search went.
Edit no_edit(const Tally &tally, const Stream &stream, size_t at) {
  const size_t rest = stream.count - at;
  if (stream.ended) {
    return {rest, tally.limit == no_limit ? 0 : tally.limit - tally.position};
  }
  const size_t tail = window + 16;
  return {rest > tail ? smaller(rest - tail, far_scan - tail) : 1, 0};
}

// Counts the bytes of `in` that match the pattern from the tally's position
// on, up to the first that does not; returns how many.
size_t in_step(Tally &tally, const unsigned char *in, size_t count) {
  unsigned char expect[chunk];
  size_t done = 0;
  while (done < count && tally.position < tally.limit) {
    const size_t n = smaller(smaller(chunk, count - done), tally.limit - tally.position);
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
    if (k > 0 && tally.first == no_limit) {
      tally.first = tally.position;
    }
    tally.intact += k;
    tally.position += k;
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
  if (tally.first >= tally.position) {
    tally.first = no_limit;
  }
}

// The size of the start-up line of portwatch that begins at `at` of the
// stream; 0 when none does, and `partial` when the stream ends in the middle
// of one.
size_t startup_text(const Stream &stream, size_t at, bool &partial) {
  partial = false;
  for (const Text &text : startup_texts) {
    const size_t n = smaller(text.size, stream.count - at);
    if (memcmp(stream.in + at, text.bytes, n) == 0) {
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
Outcome skip_startup_text(Tally &tally, const Stream &stream, size_t run, size_t &at) {
  for (size_t back = 0; back <= run && back <= 2; ++back) {
    bool partial = false;
    const size_t size = startup_text(stream, at - back, partial);
    if (size > 0 || (partial && stream.waitable)) {
      take_back(tally, stream.in + at, back);
      at -= back;
      tally.skipped += size;
      at += size;
      return size > 0 ? Outcome::found : Outcome::need_more;
    }
  }
  return Outcome::none;
}

// Explains the stream from `at`, where it has just left the pattern; moves
// `at` past what was explained. need_more when that takes more stream.
Outcome explain(Tally &tally, const Stream &stream, Alignment &alignment, size_t &at) {
  size_t taken = 0;
  Outcome outcome = near_edit(tally, stream, at, alignment, taken);
  if (outcome == Outcome::found) {
    at += taken;
    return outcome;
  }
  Edit edit = {0, 0};
  if (outcome == Outcome::none) {
    outcome = far_edit(tally, stream, at, edit);
  }
  if (outcome == Outcome::need_more) {
    return outcome;
  }
  if (outcome == Outcome::none) {
    edit = no_edit(tally, stream, at);
  }
  apply(tally, stream.in + at, edit);
  at += edit.skip;
  return Outcome::found;
}

}  // namespace

void start_tally(Tally &tally, uint64_t limit) {
  tally = {};
  tally.limit = limit;
  tally.first = no_limit;
}

size_t account(Tally &tally, const unsigned char *in, size_t count, bool full, bool ended) {
  static_assert(sizeof(Alignment) < size_t{24} * 1024, "the alignment stays small");
  // Left unset: each search fills the rows and the pattern it reads first,
  // so clearing 20 KiB on every read of the stream would be work for nothing.
  Alignment alignment;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  size_t at = 0;
  while (at < count && tally.position < tally.limit) {
    const size_t run = in_step(tally, in + at, count - at);
    at += run;
    if (at == count || tally.position >= tally.limit) {
      break;
    }
    // The caller makes room when something was taken; with nothing taken
    // from a full buffer, it cannot.
    const Stream stream = {in, count, !ended && (!full || at > 0), ended};
    Outcome outcome = skip_startup_text(tally, stream, run, at);
    if (outcome == Outcome::none) {
      outcome = explain(tally, stream, alignment, at);
    }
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
}
