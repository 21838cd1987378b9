// both: the exchange with the far end through COMMAND. Each end sends its
// hello, which names it and its SIZE and says whether its portwatch listens
// yet, a few times a second until it hears the far end's that says it
// listens; then its hello once more and its pattern. An end that
// hears its own hello hears an echo (or, with --loop, itself as meant).
// Every wait is bounded: the far end's pattern and room for this end's by
// the silence, COMMAND's end by a stated time, after which its process
// group is ended.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run.h"

namespace {

const char watch_ready[] = "success set\n";  // portwatch's line that says it listens
constexpr uint64_t hello_every = us_per_s / 5;
constexpr uint64_t far_patience = 10 * us_per_s;  // then that nothing came is said
// Once its input is closed, COMMAND is given this long to end (what a pipe
// and a port hold takes about 6 s to leave at 115200 bit/s), then SIGTERM,
// then SIGKILL this long after.
constexpr uint64_t command_grace = 30 * us_per_s;
constexpr uint64_t command_kill = 2 * us_per_s;
const char hello_head[] = "<portlink ";
constexpr size_t state_at = sizeof hello_head - 1;  // 'l': it listens; 'w': not yet
constexpr size_t id_at = state_at + 2;              // 8 hexadecimal digits
constexpr size_t size_at = id_at + 9;               // 16 of them
static_assert(size_at + 17 == hello_size, "a hello ends with '>' after its SIZE");
const char hex[] = "0123456789abcdef";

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

// An id for this end: from the kernel's random bytes where it has them,
// mixed with the process id and the time.
uint32_t new_id() {
  uint32_t id = 0;
  const int fd = open("/dev/urandom", O_RDONLY);
  if (fd >= 0) {
    (void)read(fd, &id, sizeof id);
    (void)close(fd);
  }
  const uint64_t mix = (now_us() ^ static_cast<uint64_t>(getpid()) << 20U) * 0x9e3779b97f4a7c15U;
  return id ^ static_cast<uint32_t>(mix >> 32U);
}

// Keeps `count` bytes at `bytes` that came before the far end was heard.
void keep_before(Exchange &exchange, const unsigned char *bytes, size_t count) {
  const size_t room = sizeof exchange.before - exchange.before_used;
  count = count < room ? count : room;
  memcpy(exchange.before + exchange.before_used, bytes, count);
  exchange.before_used += count;
}

// A whole hello came, in `frame`.
void hello_came(Exchange &exchange) {
  const auto id = static_cast<uint32_t>(get_hex(exchange.frame + id_at, 8));
  const uint64_t size = get_hex(exchange.frame + size_at, 16);
  exchange.far_size = size == 0 ? no_limit : size;
  if (exchange.ending != Ending::none) {
    return;
  }
  const bool listens = exchange.frame[state_at] == 'l';
  if ((id == exchange.id) != exchange.loop) {
    exchange.ending = exchange.loop ? Ending::not_a_loop : Ending::echo;
  } else if (!listens) {
    return;  // the far end would not hear the answer yet
  } else if (exchange.far_size != exchange.limit) {
    exchange.ending = Ending::sizes_differ;
    if (!exchange.heard && ready_now(exchange.out, POLLOUT)) {
      // The far end may not have heard this one yet: it learns the SIZEs too.
      (void)write(exchange.out, exchange.greeting, hello_size);
    }
  } else if (!exchange.heard) {
    exchange.heard = true;
    exchange.heard_at = exchange.moved = now_us();
    exchange.greeting_left = hello_size;  // once more, right before the pattern
  }
}

// Waits for COMMAND to end, at most `grace` microseconds (less once SIGINT
// or SIGTERM comes), then ends its process group: SIGTERM, and SIGKILL
// command_kill later. Its wait status, and whether it was ended so.
int wait_command(Waits &waits, uint64_t grace, bool &ended) {
  sigset_t woken;
  (void)sigemptyset(&woken);
  (void)sigaddset(&woken, SIGCHLD);
  (void)sigaddset(&woken, SIGINT);
  (void)sigaddset(&woken, SIGTERM);
  uint64_t until = now_us() + (waits.asked ? 0 : grace);
  int status = 0;
  int sent = 0;
  while (waitpid(waits.child, &status, WNOHANG) != waits.child) {
    const uint64_t now = now_us();
    if (now >= until) {
      sent = sent == 0 ? SIGTERM : SIGKILL;
      ended = true;
      (void)kill(-waits.group, sent);
      until = now + command_kill;
      if (sent == SIGKILL) {
        while (waitpid(waits.child, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      continue;
    }
    const struct timespec left = {static_cast<time_t>((until - now) / us_per_s),
                                  static_cast<long>((until - now) % us_per_s) * 1000};
    const int signal = sigtimedwait(&woken, nullptr, &left);
    if ((signal == SIGINT || signal == SIGTERM) && sent == 0) {
      waits.asked = true;
      until = now;
    }
  }
  waits.child = -1;
  return status;
}

// Before the far end is heard: a hello when its time has come, and that
// nothing came from the far end once it is overdue; how long until the
// next of those is due (none: ~0).
uint64_t greet(Exchange &exchange, uint64_t now) {
  if (exchange.heard || exchange.out < 0) {
    return ~uint64_t{0};
  }
  if (now >= exchange.next) {
    if (ready_now(exchange.out, POLLOUT)) {  // a full pipe: the next one will do
      (void)write(exchange.out, exchange.greeting, hello_size);
    }
    exchange.next = now + hello_every;
  }
  const uint64_t until = exchange.next - now;
  const uint64_t tell = (exchange.ready ? exchange.since : exchange.started) + far_patience;
  if (!exchange.told && now >= tell) {
    exchange.told = true;
    say(2, "nothing has come from the far end yet: start the same command there, and see that ",
        "its TX is wired to this end's RX and its RX to this end's TX");
  }
  return exchange.told || until < tell - now ? until : tell - now;
}

// The line of the exchange's ending, if any, into `line`; whether it
// stands alone, with no verdict (nothing was set against the pattern).
bool add_ending(const Exchange &exchange, Line &line) {
  switch (exchange.ending) {
    case Ending::echo:
      add_line(line,
               "this end hears its own bytes: the far port echoes (a getty, a new port's "
               "echo, RS-485) or TX is looped to RX; for a loop made on purpose, give --loop");
      return true;
    case Ending::not_a_loop:
      add_line(line, "--loop, but another end answers: TX is not looped to RX");
      return true;
    case Ending::sizes_differ: {
      Line sizes = {};
      add(sizes, "the far end was given ");
      if (exchange.far_size == no_limit) {
        add(sizes, "no SIZE");
      } else {
        add(sizes, "SIZE ");
        add_number(sizes, exchange.far_size);
      }
      add(sizes, ", this end ");
      if (exchange.limit == no_limit) {
        add(sizes, "none");
      } else {
        add_number(sizes, exchange.limit);
      }
      add_line(line, sizes.text, ": give both ends the same SIZE");
      return true;
    }
    case Ending::no_pattern:
      add_line(line, "the far end's hellos came, but not its pattern: it does not hear this end; ",
               "see that this end's TX is wired to its RX");
      break;
    case Ending::stuck:
      add_line(line, "this end's pattern could not leave the port: the far end stopped reading, ",
               "or flow control holds it");
      break;
    case Ending::none:
      break;
  }
  return false;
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

size_t take_head(Exchange &exchange, unsigned char *at, size_t count) {
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    const unsigned char byte = at[k];
    if (exchange.begun) {
      at[kept++] = byte;
      continue;
    }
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
      continue;
    }
    if (exchange.framed > 0 && !exchange.heard) {
      keep_before(exchange, exchange.frame, exchange.framed);
    }
    exchange.framed = 0;  // a hello cut short: dropped
    if (byte == '<') {
      exchange.frame[exchange.framed++] = byte;
    } else if (!exchange.heard || exchange.ending != Ending::none) {
      keep_before(exchange, &byte, 1);
    } else {
      exchange.begun = true;  // the pattern never begins with a hello's '<'
      at[kept++] = byte;
    }
  }
  return kept;
}

bool sending(const Exchange *exchange) {
  return exchange != nullptr && exchange->out >= 0 && exchange->heard &&
         exchange->ending == Ending::none &&
         (exchange->greeting_left > 0 || exchange->sent < exchange->limit);
}

void send_more(Exchange &exchange) {
  unsigned char block[4096];
  size_t n = exchange.greeting_left;
  if (n > 0) {
    memcpy(block, exchange.greeting + hello_size - n, n);
  } else {
    const uint64_t left = exchange.limit - exchange.sent;
    n = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
    pattern_fill(exchange.sent, block, n);
  }
  const ssize_t written = write(exchange.out, block, n);
  if (written > 0) {
    exchange.moved = now_us();
    if (exchange.greeting_left > 0) {
      exchange.greeting_left -= static_cast<size_t>(written);
    } else {
      exchange.sent += static_cast<uint64_t>(written);
    }
  } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
    (void)close(exchange.out);
    exchange.out = -1;
  }
}

uint64_t exchange_due(Exchange &exchange, uint64_t now, uint64_t silence) {
  uint64_t wait = greet(exchange, now);
  const uint64_t most = silence * us_per_s;
  const bool waiting_pattern = exchange.heard && !exchange.begun;
  const bool waiting_room = sending(&exchange);
  if (silence > 0 && (waiting_pattern || waiting_room)) {
    const uint64_t since = waiting_room ? exchange.moved : exchange.heard_at;
    if (now - since >= most) {
      exchange.ending = waiting_room ? Ending::stuck : Ending::no_pattern;
      return 0;
    }
    wait = since + most - now < wait ? since + most - now : wait;
  }
  return wait;
}

bool end_exchange(Exchange &exchange, Waits &waits, bool cut, bool silent, Line &line) {
  const bool by_itself = waits.child < 0;
  // SIZEs that differ: the hellos already written still go out. Output cut
  // short: COMMAND is likely ending by itself (its portwatch ended).
  const bool early = (exchange.ending != Ending::none && exchange.ending != Ending::sizes_differ) ||
                     waits.asked || silent;
  if (exchange.out >= 0) {
    (void)close(exchange.out);
    exchange.out = -1;
  }
  bool ended = false;  // by this process's signal
  const uint64_t grace = early ? 0 : cut ? command_kill : command_grace;
  const int status = by_itself ? waits.status : wait_command(waits, grace, ended);
  if (waits.group > 0) {
    (void)kill(-waits.group, SIGKILL);  // what COMMAND left on the port
  }
  const bool failed = cut || (!ended && (by_itself || status != 0));
  if (failed && !exchange.heard) {
    // It failed before the far end was heard: its own words, no verdict.
    (void)write_all(2, exchange.before, exchange.before_used);
    Line how = {};
    add_status(how, status);
    say(2, "the command ended before the far end was heard: ", how.text);
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    exit(code != 0 ? code : 1);
  }
  Line ending = {};
  if (add_ending(exchange, ending)) {
    (void)write_all(1, ending.text,
                    ending.used);  // no verdict: nothing was set against the pattern
    exit(1);
  }
  add(line, ending.text);
  if (failed && ended) {
    add_line(line, "this end's command closed its output before the run was over");
  } else if (failed) {
    Line how = {};
    add_status(how, status);
    add_line(line, "this end's command ended before the run was over: ", how.text);
  }
  return failed || exchange.ending != Ending::none;
}

void both(const CheckRequest &request, char *self) {
  ShortForm words = {};
  char *const *command = request.device != nullptr
                             ? short_form(request.device, request.reconnect, self, words)
                             : request.command;
  int to = -1;
  int from = -1;
  Line where = {};  // where a program not found was looked for
  if (strchr(command[0], '/') == nullptr) {
    add(where, " in PATH");
    if (request.device != nullptr && strchr(self, '/') != nullptr) {
      add(where, " nor beside this program");
    }
    add(where, "; the programs built here are in build/PRESET/ until they are installed");
  }
  const pid_t pid = start_command(command, to, from, where.text);
  if (pid < 0 || dup2(from, 0) != 0) {
    say(2, "cannot start the command: ", strerror(errno));
    exit(2);
  }
  (void)close(from);
  Exchange exchange = {};
  start_exchange(exchange, request, to);
  verify(request, &exchange, pid);
}
