// The verdict in words: the counts, the rate against what 115200 8N1 can
// carry, and the port settings that the faults point to. A setting is named
// when its byte values never arrived intact and most of them show what it
// does, and no other value was lost every time.
#include "portlink-check.h"

namespace {

// 115200 bit/s, 10 bits a byte (start, 8 data, stop).
constexpr uint64_t line_rate = 11520;
constexpr uint64_t us_per_s = 1000000;
constexpr uint64_t drift_least = 256;   // bytes with none of the pattern that are named
constexpr uint64_t late_least = 8;      // bytes lost together at the start that are named
constexpr uint64_t timed_span = 10000;  // microseconds: the least span a rate is given over

uint64_t arrived(const Tally &tally, unsigned value) {
  return tally.intact_by_value[value] + tally.changed_by_value[value];
}

// What became of a byte value: how often it arrived intact, changed, or
// lost alone. With istrip or cs7, of the value with its top bit set too.
struct Fate {
  uint64_t intact, changed, lost;
};

Fate fate(const Tally &tally, unsigned value, bool stripped) {
  Fate f = {0, 0, 0};
  for (unsigned v = value; v < 256; v += top_bit) {
    f.intact += tally.intact_by_value[v];
    f.changed += tally.changed_by_value[v];
    f.lost += tally.lost_alone[v];
    if (!stripped) {
      break;
    }
  }
  return f;
}

// Whether the top bit was cleared on the bytes 0x80-0xff: hardly any of
// them arrived intact (a noise byte may match one by chance: at most 1 in
// 32 of those cleared), and most that changed lost only their top bit
// (0x8d, made CR, may go on to be LF; a long edit may set others against
// bytes they are not).
bool top_bit_cleared(const Tally &tally) {
  uint64_t intact = 0;
  uint64_t changed = 0;
  for (unsigned v = top_bit; v < 256; ++v) {
    intact += tally.intact_by_value[v];
    changed += tally.changed_by_value[v];
  }
  return tally.top_bit_cleared > 0 && 32 * intact <= tally.top_bit_cleared &&
         2 * tally.top_bit_cleared >= changed;
}

// Whether some value that no input setting takes out was lost every time
// it came: then lost values are not a setting's doing.
bool others_lost(const Tally &tally, bool stripped) {
  for (unsigned v = 0; v < 256; ++v) {
    const unsigned low = stripped ? v & (top_bit - 1) : v;
    if (low != cr && low != xon && low != xoff && tally.lost_alone[v] > 0 &&
        arrived(tally, v) == 0) {
      return true;
    }
  }
  return false;
}

// The bit that every byte arrived with set (`set`) or cleared: no byte
// whose pattern value had it the other way arrived intact, and most of the
// bytes changed differ in that bit alone; 8 when there is none. The top bit
// cleared is istrip's line.
unsigned stuck_bit(const Tally &tally, bool &set) {
  const uint64_t changed = tally.changed;
  for (unsigned bit = 0; bit < 8; ++bit) {
    for (unsigned way = 0; way < 2; ++way) {
      const bool high = way == 0;
      const uint64_t moved = high ? tally.bit_set[bit] : tally.bit_cleared[bit];
      uint64_t other_intact = 0;  // intact bytes with the bit the other way
      for (unsigned v = 0; v < 256; ++v) {
        other_intact += ((v >> bit) & 1U) != (high ? 1U : 0U) ? tally.intact_by_value[v] : 0;
      }
      if (moved > 0 && other_intact == 0 && 2 * moved > changed && (high || bit != 7)) {
        set = high;
        return bit;
      }
    }
  }
  return 8;
}

// The line for bytes that came where none of the pattern did: `when` (a
// text, "" for the whole stream), then their `count`.
void add_speeds(Line &line, const char *when, uint64_t count) {
  Line number = {};
  add_number(number, count);
  Line first = {};
  add(first, when);
  add(first, "no byte of the pattern arrived, though ");
  add_line(line, first.text, number.text,
           " other bytes did: the two ends' speeds or framing differ (or this is the wrong "
           "port, or a wire picks up noise); run both ends at 115200 8N1, as portfeed and "
           "portwatch do under portlink-ports --raw");
}

}  // namespace

void add_counts(Line &line, const Tally &tally, uint64_t bytes, uint64_t microseconds,
                const char *which) {
  add(line, "portlink-check: ");
  add(line, which);
  add_number(line, tally.position);
  add(line, " bytes expected, ");
  add_number(line, tally.intact);
  add(line, " arrived intact, ");
  add_number(line, tally.lost);
  add(line, " lost, ");
  add_number(line, tally.changed);
  add(line, " changed, ");
  add_number(line, tally.extra);
  add(line, " extra");
  // A rate only over a span that can be timed: bytes that came in one burst
  // of reads a few microseconds apart say nothing of the line.
  if (microseconds < timed_span) {
    add(line, "\n");
    return;
  }
  const uint64_t rate = bytes * us_per_s / microseconds;
  const uint64_t tenths = rate * 1000 / line_rate;
  add(line, "; ");
  add_number(line, rate);
  add(line, " bytes/s over ");
  add_number(line, microseconds / us_per_s);
  add(line, ".");
  add_number(line, microseconds % us_per_s / 1000, 3);
  add(line, " s, ");
  add_number(line, tenths / 10);
  add(line, ".");
  add_number(line, tenths % 10);
  add(line, " % of 115200 8N1");
  // A UART's clock may run a little fast (an adapter's 115200 is often
  // 3 MHz / 26, 115384 bit/s): within the 2 % a receiver allows, the rate
  // is the line's.
  if (rate > line_rate + line_rate / 50) {
    add(line, ", more than the line can carry (an emulated or buffered link)");
  }
  add(line, "\n");
}

void add_causes(Line &line, const Tally &tally, bool silent, bool far) {
  if (silent) {
    add_line(line, "the line fell silent before the end: what had not come was counted lost");
  }
  if (tally.none) {
    if (tally.extra == 0) {
      add_line(line, "no byte of the pattern arrived");
      return;
    }
    add_speeds(line, "", tally.extra);
    return;
  }
  if (tally.drifted && tally.drift_from > 0 && tally.drift_bytes >= drift_least) {
    Line from = {};
    add(from, "from byte ");
    add_number(from, tally.drift_from);
    add(from, " on, ");
    if (tally.drifted_back) {
      // The pattern's own bytes, from a place it had passed: not noise.
      add_line(line, from.text,
               "the bytes that came were the pattern's from an earlier place, not those due: "
               "the sender started over (or something sent its bytes again)");
    } else {
      add_speeds(line, from.text, tally.drift_bytes);
    }
  }
  // A late start loses the head in one piece (a junk byte may split it, or
  // match a byte of it): not bytes lost here and there before the first 3
  // in a row, as dense drops from the first byte lose them.
  if (tally.head_lost > 0 && tally.head_gap >= late_least &&
      2 * tally.head_gap >= tally.head_lost) {
    Line count = {};
    add_number(count, tally.head_lost);
    // Both ways, each end's pattern begins right after its hello: no late start.
    add_line(line, "the first ", count.text,
             far ? " bytes of the far end's pattern were lost, right after its hello"
                 : " bytes of the pattern were lost: the receiver was started after the sender");
  }
  // A setting's value never arrives intact; whether it was changed or
  // taken out is what most of its bytes show (an edit as cheap may take a
  // few of them otherwise).
  const bool stripped = top_bit_cleared(tally);
  const bool lost_alone = !others_lost(tally, stripped);
  const Fate crs = fate(tally, cr, stripped);
  if (crs.intact == 0 && tally.cr_as_lf > crs.lost) {
    add_line(line,
             "every CR (0x0d) arrived as LF (0x0a): icrnl on the receiving port (stty -icrnl)");
  }
  if (crs.intact == 0 && crs.lost > tally.cr_as_lf && lost_alone) {
    add_line(line, "every CR (0x0d) was lost: igncr on the receiving port (stty -igncr)");
  }
  const uint64_t lfs = tally.intact_by_value[lf];
  if (lfs > 0 && 10 * tally.lf_after_cr >= 9 * lfs) {
    add_line(line,
             "a CR (0x0d) came before every LF (0x0a): onlcr (with opost) on the sending port "
             "(stty -opost)");
  }
  const Fate xons = fate(tally, xon, stripped);
  const Fate xoffs = fate(tally, xoff, stripped);
  if (xons.intact + xoffs.intact == 0 && xons.lost + xoffs.lost > xons.changed + xoffs.changed &&
      lost_alone) {
    add_line(line,
             "every XON (0x11) and XOFF (0x13) was lost: ixon (software flow control) on the "
             "receiving port (stty -ixon)");
  }
  bool set = false;
  const unsigned bit = stuck_bit(tally, set);
  if (bit < 8) {
    Line number = {};
    add_number(number, bit);
    add_line(line, "bit ", number.text,
             set ? " of every byte arrived set: a data line held high (a wire, a level shifter) "
                   "or a framing mismatch (7 data bits with mark parity sets bit 7)"
                 : " of every byte arrived cleared: a data line held low (a wire, a level "
                   "shifter) or a framing mismatch");
  }
  if (stripped) {
    add_line(line,
             "the top bit of every byte 0x80-0xff was cleared: istrip or cs7 on a port "
             "(stty -istrip cs8)");
  }
}

bool clean(const Tally &tally) {
  return !tally.none && tally.lost == 0 && tally.changed == 0 && tally.extra == 0;
}
