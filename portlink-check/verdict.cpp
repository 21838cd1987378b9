// The verdict in words: the counts, the rate against what 115200 8N1 can
// carry, and the port settings that the faults point to. A cause is named
// only when the pattern shows it for its own byte values and no others.
#include "portlink-check.h"

namespace {

// 115200 bit/s, 10 bits a byte (start, 8 data, stop).
constexpr uint64_t line_rate = 11520;
constexpr uint64_t us_per_s = 1000000;

constexpr unsigned char cr = 0x0d;
constexpr unsigned char lf = 0x0a;
constexpr unsigned char xon = 0x11;
constexpr unsigned char xoff = 0x13;
constexpr unsigned top_bit = 0x80;

uint64_t arrived(const Tally &tally, unsigned value) {
  return tally.intact_by_value[value] + tally.changed_by_value[value];
}

// The values that a port's input settings take out of the stream.
constexpr unsigned char taken_out[] = {cr, xon, xoff};

bool one_of(unsigned value, const unsigned char *values, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    if (values[k] == value) {
      return true;
    }
  }
  return false;
}

// Whether every occurrence of the values in `values` (of `count`) was lost
// alone and at least one was, while no value that no setting takes out was
// lost every time.
bool lost_every(const Tally &tally, const unsigned char *values, unsigned count) {
  uint64_t lost = 0;
  for (unsigned v = 0; v < 256; ++v) {
    if (one_of(v, values, count)) {
      if (arrived(tally, v) > 0) {
        return false;
      }
      lost += tally.lost_alone[v];
    } else if (!one_of(v, taken_out, sizeof taken_out) && tally.lost_alone[v] > 0 &&
               arrived(tally, v) == 0) {
      return false;
    }
  }
  return lost > 0;
}

// Whether the top bit was cleared on every byte 0x80-0xff that arrived (all
// but 2 %, which the alignment may count otherwise), and on no other byte.
bool top_bit_cleared(const Tally &tally) {
  uint64_t high = 0;
  uint64_t low_changed = 0;
  for (unsigned v = 0; v < 256; ++v) {
    if (v >= top_bit) {
      high += arrived(tally, v);
    } else {
      low_changed += tally.changed_by_value[v];
    }
  }
  return tally.top_bit_cleared > 0 && 50 * tally.top_bit_cleared >= 49 * high &&
         50 * low_changed <= tally.top_bit_cleared;
}

}  // namespace

void print_counts(int fd, const Tally &tally, uint64_t bytes, uint64_t microseconds) {
  const uint64_t us = microseconds > 0 ? microseconds : 1;
  const uint64_t rate = bytes * us_per_s / us;
  const uint64_t tenths = rate * 1000 / line_rate;
  Line line = {};
  add(line, "portlink-check: ");
  add_number(line, tally.position);
  add(line, " bytes expected, ");
  add_number(line, tally.intact);
  add(line, " arrived intact, ");
  add_number(line, tally.lost);
  add(line, " lost, ");
  add_number(line, tally.changed);
  add(line, " changed, ");
  add_number(line, tally.extra);
  add(line, " extra; ");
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
  if (rate > line_rate) {
    add(line, ", more than the line can carry (an emulated or buffered link)");
  }
  add(line, "\n");
  (void)put(fd, line);
}

void print_causes(const Tally &tally) {
  if (tally.first == no_limit) {
    say(1, "no byte of the pattern arrived");
    return;
  }
  if (tally.first > 0) {
    Line count = {};
    add_number(count, tally.first);
    say(1, "the first ", count.text,
        " bytes of the pattern were lost: the receiver was started after the sender");
  }
  if (tally.cr_as_lf > 0 && tally.intact_by_value[cr] == 0 &&
      tally.cr_as_lf == tally.changed_by_value[cr]) {
    say(1, "every CR (0x0d) arrived as LF (0x0a): icrnl on the receiving port (stty -icrnl)");
  }
  const unsigned char crs[] = {cr};
  if (lost_every(tally, crs, 1)) {
    say(1, "every CR (0x0d) was lost: igncr on the receiving port (stty -igncr)");
  }
  if (tally.cr_before_lf > 0 && tally.cr_before_lf == arrived(tally, lf)) {
    say(1,
        "a CR (0x0d) came before every LF (0x0a): onlcr (with opost) on the sending port "
        "(stty -opost)");
  }
  const unsigned char flow[] = {xon, xoff};
  if (lost_every(tally, flow, 2)) {
    say(1,
        "every XON (0x11) and XOFF (0x13) was lost: ixon (software flow control) on the "
        "receiving port (stty -ixon)");
  }
  if (top_bit_cleared(tally)) {
    say(1,
        "the top bit of every byte 0x80-0xff was cleared: istrip or cs7 on a port "
        "(stty -istrip cs8)");
  }
}

bool clean(const Tally &tally) {
  return tally.first != no_limit && tally.lost == 0 && tally.changed == 0 && tally.extra == 0;
}
