// both: what an end says of itself and hears of the far end. Its hello
// (its id, its SIZE, whether its portwatch listens) and its farewell are
// made here; what comes from COMMAND is taken through: portwatch's ready
// line, the far end's hellos (an echo, a loop, SIZEs that differ, the far
// end heard), the bytes before them (COMMAND's words, should it fail), the
// far end's pattern and its farewell after it.
#include <poll.h>
#include <string.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include "run.h"

namespace {

const char watch_ready[] = "success set\n";  // portwatch's line that says it listens
const char hello_head[] = "<portlink ";
constexpr size_t state_at = sizeof hello_head - 1;  // 'l': it listens; 'w': not yet
constexpr size_t id_at = state_at + 2;              // 8 hexadecimal digits
constexpr size_t size_at = id_at + 9;               // 16 of them
static_assert(size_at + 17 == hello_size, "a hello ends with '>' after its SIZE");
const char hex[] = "0123456789abcdef";
// This end's own hellos coming back are an echo once they have come for
// echo_run, none more than echo_gap after the one before (a hello goes
// every 0.2 s). A burst of them is not: the far port echoes for a moment
// each time it is opened, until its program has set it up (a new port's
// modes), and then gives back at once what piled up while it was closed.
constexpr uint64_t echo_run = 2 * us_per_s;
constexpr uint64_t echo_gap = 6 * us_per_s / 10;

void put_hex(unsigned char *at, uint64_t value, size_t digits) {
  for (size_t k = digits; k-- > 0; value >>= 4U) {
    at[k] = static_cast<unsigned char>(hex[value & 0xfU]);
  }
}

int hex_value(unsigned char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

uint64_t get_hex(const unsigned char *at, size_t digits) {
  uint64_t value = 0;
  for (size_t k = 0; k < digits; ++k) {
    value = value << 4U | static_cast<uint64_t>(hex_value(at[k]));
  }
  return value;
}

// Whether `byte` may stand at `k` in a hello.
bool fits(size_t k, unsigned char byte) {
  if (k < state_at) {
    return byte == static_cast<unsigned char>(hello_head[k]);
  }
  if (k == state_at) {
    return byte == 'l' || byte == 'w';
  }
  if (k == id_at - 1 || k == size_at - 1) {
    return byte == ' ';
  }
  return k == hello_size - 1 ? byte == '>' : hex_value(byte) >= 0;
}

// An id for this end: the random bytes the kernel gives each program it
// starts (2.6.29 on; no wait for them, where a read of /dev/urandom on a
// board that has no entropy yet spins in the kernel for seconds), mixed
// with the process id and the time. Folded from 128 bits to 32: the C
// library's guards come from the same bytes, and the far end hears the id.
uint32_t new_id() {
  uint64_t mix = now_us() ^ static_cast<uint64_t>(getpid()) << 20U;
  // The kernel gives their address as a number (0: none, before 2.6.29).
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  const auto *given = reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM));
  for (size_t k = 0; given != nullptr && k < 2; ++k) {
    uint64_t word = 0;
    memcpy(&word, given + k * sizeof word, sizeof word);
    mix = (mix ^ word) * 0x9e3779b97f4a7c15U;
    mix ^= mix >> 29U;
  }
  return static_cast<uint32_t>((mix * 0xbf58476d1ce4e5b9U) >> 32U);
}

// Keeps `count` bytes at `bytes` that came before the far end was heard.
void keep_before(Exchange &exchange, const unsigned char *bytes, size_t count) {
  const size_t room = sizeof exchange.before - exchange.before_used;
  count = count < room ? count : room;
  memcpy(exchange.before + exchange.before_used, bytes, count);
  exchange.before_used += count;
}

// This end's own hello came back, without --loop.
void own_hello_came(Exchange &exchange) {
  const uint64_t now = now_us();
  if (exchange.echo_from == 0 || now - exchange.echo_last > echo_gap) {
    exchange.echo_from = now;
  }
  exchange.echo_last = now;
  if (now - exchange.echo_from >= echo_run) {
    exchange.ending = Ending::echo;
  }
}

// A whole hello came, in `frame`.
void hello_came(Exchange &exchange) {
  const auto id = static_cast<uint32_t>(get_hex(exchange.frame + id_at, 8));
  if (exchange.ending != Ending::none) {
    return;
  }
  if (id == exchange.id && !exchange.loop) {
    own_hello_came(exchange);
    return;
  }
  const uint64_t size = get_hex(exchange.frame + size_at, 16);
  exchange.far_size = size == 0 ? no_limit : size;
  const bool listens = exchange.frame[state_at] == 'l';
  if (id != exchange.id && exchange.loop) {
    exchange.ending = Ending::not_a_loop;
  } else if (!listens) {
    return;  // the far end would not hear the answer yet
  } else if (exchange.far_size != exchange.limit) {
    exchange.ending = Ending::sizes_differ;
    if (!exchange.heard) {
      send_hello(exchange);  // the far end may not have heard it yet: it learns the SIZEs too
    }
  } else if (!exchange.heard) {
    memcpy(exchange.farewell, exchange.frame, hello_size);
    exchange.farewell[state_at] = 'e';
    exchange.heard = true;
    exchange.heard_at = exchange.moved = now_us();
    exchange.greeting_left = hello_size;  // once more, right before the pattern
  }
}

// After the far end's pattern began: `byte` against its farewell, held back
// while it may begin one. Writes at `out` what is the stream's (the bytes
// held back, once they are not a farewell, and `byte`); how many.
size_t farewell_next(Exchange &exchange, unsigned char byte, unsigned char *out) {
  if (byte == exchange.farewell[exchange.bidding]) {
    if (++exchange.bidding == hello_size) {
      exchange.bidding = 0;
      exchange.far_ended = now_us();
    }
    return 0;
  }
  const size_t held = exchange.bidding;
  memcpy(out, exchange.farewell, held);
  exchange.bidding = byte == exchange.farewell[0] ? 1 : 0;
  out[held] = byte;
  return held + 1 - exchange.bidding;
}

// Before the far end's pattern: `byte` through portwatch's ready line, the
// hellos and COMMAND's words; whether it is the pattern's first.
bool head_byte(Exchange &exchange, unsigned char byte) {
  if (!exchange.ready) {
    exchange.matched = match_next(watch_ready, exchange.matched, byte);
    exchange.ready = exchange.matched == sizeof watch_ready - 1;
    exchange.since = exchange.ready ? now_us() : 0;
    exchange.greeting[state_at] = exchange.ready ? 'l' : 'w';
  }
  if (exchange.framed > 0 && fits(exchange.framed, byte)) {
    exchange.frame[exchange.framed++] = byte;
    if (exchange.framed == hello_size) {
      exchange.framed = 0;
      hello_came(exchange);
    }
    return false;
  }
  if (exchange.framed > 0 && !exchange.heard) {
    keep_before(exchange, exchange.frame, exchange.framed);
  }
  exchange.framed = 0;  // a hello cut short: dropped
  if (byte == '<') {
    exchange.frame[exchange.framed++] = byte;
    return false;
  }
  if (!exchange.heard || exchange.ending != Ending::none) {
    keep_before(exchange, &byte, 1);
    return false;
  }
  exchange.begun = true;  // the pattern never begins with a hello's '<'
  return true;
}

}  // namespace

void start_exchange(Exchange &exchange, const CheckRequest &request, int out) {
  exchange = {};
  exchange.out = out;
  exchange.limit = request.size;
  exchange.loop = request.loop;
  exchange.id = new_id();
  memcpy(exchange.greeting, hello_head, state_at);
  exchange.greeting[state_at] = 'w';
  exchange.greeting[id_at - 1] = ' ';
  put_hex(exchange.greeting + id_at, exchange.id, 8);
  exchange.greeting[size_at - 1] = ' ';
  put_hex(exchange.greeting + size_at, request.size == no_limit ? 0 : request.size, 16);
  exchange.greeting[hello_size - 1] = '>';
  exchange.started = exchange.next = now_us();
}

size_t take_head(Exchange &exchange, const unsigned char *in, size_t count, unsigned char *out,
                 bool ended) {
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    if (exchange.begun) {
      kept += farewell_next(exchange, in[k], out + kept);
    } else if (head_byte(exchange, in[k])) {
      out[kept++] = in[k];
    }
  }
  if (ended) {
    memcpy(out + kept, exchange.farewell, exchange.bidding);
    kept += exchange.bidding;
    exchange.bidding = 0;
  }
  return kept;
}

void send_hello(const Exchange &exchange) {
  if (ready_now(exchange.out, POLLOUT)) {
    (void)write(exchange.out, exchange.greeting, hello_size);
  }
}

void bid_farewell(Exchange &exchange, uint64_t left) {
  struct pollfd room = {exchange.out, POLLOUT, 0};
  const struct timespec most = {static_cast<time_t>(left / us_per_s),
                                static_cast<long>(left % us_per_s) * 1000};
  if (ppoll(&room, 1, &most, nullptr) > 0) {
    exchange.greeting[state_at] = 'e';
    (void)write(exchange.out, exchange.greeting, hello_size);
  }
}
