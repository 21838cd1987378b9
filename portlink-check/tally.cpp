// Counting: every expected byte intact, lost or changed, every other byte
// extra, as the tally's position moves on; the bytes in step compared eight
// at a time; portwatch's start-up lines, which are not counted.
#include <string.h>

#include "search.h"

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

namespace {

// Whether the `count` bytes at `bytes` begin a start-up line (`whole`: are
// one).
bool startup_line(const unsigned char *bytes, size_t count, bool whole) {
  bool found = false;
  for (const Text &text : startup_texts) {
    const bool fits_in = whole ? count == text.size : count <= text.size;
    found = found || (fits_in && memcmp(bytes, text.bytes, count) == 0);
  }
  return found;
}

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

// How many of the `count` bytes at `in` come before the first '/' or LF;
// eight at a time, where a byte equal to one of them leaves a zero byte
// behind the xor.
size_t to_slash_or_lf(const unsigned char *in, size_t count) {
  constexpr uint64_t ones = 0x0101010101010101U;
  constexpr uint64_t highs = ones * top_bit;
  size_t run = 0;
  for (; run + 8 <= count; run += 8) {
    uint64_t bytes = 0;
    memcpy(&bytes, in + run, 8);
    const uint64_t slash = bytes ^ (ones * '/');
    const uint64_t newline = bytes ^ (ones * '\n');
    if (((((slash - ones) & ~slash) | ((newline - ones) & ~newline)) & highs) != 0) {
      break;
    }
  }
  while (run < count && in[run] != '/' && in[run] != '\n') {
    ++run;
  }
  return run;
}

// How many of the `count` bytes at `in` come before the first that may
// begin a start-up line (its first two bytes those of one, or the last).
size_t plain_run(const unsigned char *in, size_t count) {
  size_t run = 0;
  for (;;) {
    run += to_slash_or_lf(in + run, count - run);
    if (run + 1 >= count) {
      return run;
    }
    bool begins = false;
    for (const Text &text : startup_texts) {
      begins = begins || (in[run] == static_cast<unsigned char>(text.bytes[0]) &&
                          in[run + 1] == static_cast<unsigned char>(text.bytes[1]));
    }
    if (begins) {
      return run;
    }
    ++run;
  }
}

}  // namespace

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

void count_lost(Tally &tally, const unsigned char *want, uint64_t count) {
  if (!tally.head_known && count > tally.head_gap) {
    tally.head_gap = count;
  }
  tally.lost += count;
  tally.position += count;
  tally.run = 0;
  tally.after_lf = false;
  for (uint64_t k = 0; count <= 2 && k < count; ++k) {
    ++tally.lost_alone[want[k]];
  }
}

void count_extra(Tally &tally, uint64_t count, unsigned char first, unsigned char last) {
  if (count > 0) {
    tally.lf_after_cr += first == lf && tally.after_lf ? 1 : 0;
    tally.after_lf = false;
    tally.extra += count;
    tally.run = 0;
    tally.after_line_end = line_end(last);
  }
}

void count_lost_ahead(Tally &tally, uint64_t count) {
  const unsigned char first[2] = {pattern_byte(tally.position), pattern_byte(tally.position + 1)};
  count_lost(tally, first, count);
}

void count_pairs(Tally &tally, const unsigned char *in, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    count_arrived(tally, pattern_byte(tally.position), in[k]);
  }
}

size_t in_step(Tally &tally, const unsigned char *in, size_t count) {
  const size_t n = smaller(count, tally.limit - tally.position);
  uint64_t p = tally.position;
  size_t k = 0;
  // A word at a time where a whole one is in step (the stream's bytes read
  // low byte first, as the pattern's are laid out), else a byte at a time
  // to the end of the word or the first byte that differs.
  while (k < n) {
    const uint64_t word = pattern_word(p >> 3);
    if ((p & 7) == 0 && k + 8 <= n && low_first(in + k) == word) {
      for (unsigned b = 0; b < 8; ++b) {
        ++tally.intact_by_value[(word >> (8 * b)) & 0xffU];
      }
      k += 8;
      p += 8;
      continue;
    }
    unsigned b = p & 7;
    for (; b < 8 && k < n && in[k] == ((word >> (8 * b)) & 0xffU); ++b, ++k, ++p) {
      ++tally.intact_by_value[in[k]];
    }
    if (b < 8) {
      break;  // parted, or at the end of what came
    }
  }
  if (k > 0) {
    tally.lf_after_cr += in[0] == lf && tally.after_line_end ? 1 : 0;
    tally.after_line_end = false;
    tally.after_lf = in[k - 1] == lf;
  }
  tally.intact += k;
  tally.position += k;
  note_intact(tally, k);
  return k;
}

void start_tally(Tally &tally, Search &search, uint64_t limit) {
  tally = {};
  tally.limit = limit;
  tally.first = no_limit;
  search.open = false;
}

void pair_in_place(Tally &tally, uint64_t lost) {
  const uint64_t pairs = lost < tally.adrift_extra ? lost : tally.adrift_extra;
  tally.lost -= pairs;
  tally.extra -= pairs;
  tally.changed += pairs;
  tally.adrift_extra = 0;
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

size_t drop_startup_lines(Startup &startup, const unsigned char *in, size_t count,
                          unsigned char *out, bool ended) {
  size_t written = 0;
  for (size_t k = 0; k < count;) {
    if (startup.count == 0) {
      // Bytes that begin no line, passed on as a run.
      const size_t run = plain_run(in + k, count - k);
      memmove(out + written, in + k, run);
      written += run;
      k += run;
      if (k == count) {
        break;
      }
    }
    startup.held[startup.count++] = in[k++];
    if (startup_line(startup.held, startup.count, true)) {
      startup.count = 0;
      continue;
    }
    // What no longer begins a line goes on, a byte at a time, until the
    // rest does (or nothing is left).
    while (startup.count > 0 && !startup_line(startup.held, startup.count, false)) {
      out[written++] = startup.held[0];
      memmove(startup.held, startup.held + 1, --startup.count);
    }
  }
  if (ended) {
    memmove(out + written, startup.held, startup.count);
    written += startup.count;
    startup.count = 0;
  }
  return written;
}
