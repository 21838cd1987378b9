// both: the exchange with the far end through COMMAND. Each end sends its
// hello (hello.cpp) a few times a second until it hears the far end's that
// says it listens; then its hello once more and its pattern, and, when it
// is asked to stop, its farewell. Every wait is bounded: the far end's
// pattern and room for this end's by the silence, COMMAND's end by a
// stated time, after which its process group is ended.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run.h"

namespace {

constexpr uint64_t hello_every = us_per_s / 5;
constexpr uint64_t far_patience = 10 * us_per_s;  // then that nothing came is said
// Once its input is closed, COMMAND is given this long to end (what a pipe
// and a port hold takes about 6 s to leave at 115200 bit/s), then SIGTERM,
// then SIGKILL this long after.
constexpr uint64_t command_grace = 30 * us_per_s;
constexpr uint64_t command_kill = 2 * us_per_s;

uint64_t smaller_of(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Waits for COMMAND to end, at most `grace` microseconds (no more once
// SIGINT or SIGTERM comes), then ends its process group: SIGTERM, and SIGKILL
// command_kill later. Its wait status, and whether it was ended so.
int wait_command(Waits &waits, uint64_t grace, bool &ended) {
  sigset_t woken;
  (void)sigemptyset(&woken);
  (void)sigaddset(&woken, SIGCHLD);
  (void)sigaddset(&woken, SIGINT);
  (void)sigaddset(&woken, SIGTERM);
  uint64_t until = now_us() + grace;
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
    send_hello(exchange);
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

// COMMAND failed (wait status `status`) before the far end was heard: its
// own words, how it ended, and its status (1 for 0); no verdict.
[[noreturn]] void failed_alone(const Exchange &exchange, int status) {
  (void)write_all(2, exchange.before, exchange.before_used);
  Line how = {};
  add_status(how, status);
  say(2, "the command ended before the far end was heard: ", how.text);
  const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  exit(code != 0 ? code : 1);
}

}  // namespace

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

uint64_t exchange_due(Exchange &exchange, uint64_t now, uint64_t silence, uint64_t last,
                      bool far_done) {
  uint64_t wait = greet(exchange, now);
  if (silence == 0) {
    return wait;
  }
  const uint64_t most = silence * us_per_s;
  if (exchange.heard && !exchange.begun) {
    if (now - exchange.heard_at >= most) {
      exchange.ending = Ending::no_pattern;
      return 0;
    }
    wait = smaller_of(wait, exchange.heard_at + most - now);
  }
  if (sending(&exchange)) {
    // Only where the far end's pattern is all in, or its bytes came well
    // after this end's stopped leaving: where they stopped together, the
    // link is gone, which the silence tells.
    const bool coming = far_done || (last != 0 && last >= exchange.moved + most / 2);
    if (now - exchange.moved >= most && coming) {
      exchange.ending = Ending::stuck;
      return 0;
    }
    if (now - exchange.moved < most) {
      wait = smaller_of(wait, exchange.moved + most - now);
    }
  }
  return wait;
}

bool end_exchange(Exchange &exchange, Waits &waits, bool cut, bool silent, Line &line) {
  const bool by_itself = waits.child < 0;
  // SIZEs that differ: the hellos already written still go out. Output cut
  // short: COMMAND is likely ending by itself (its portwatch ended).
  const bool early =
      (exchange.ending != Ending::none && exchange.ending != Ending::sizes_differ) || silent;
  // Asked to stop: the far end is told, within the second that is left.
  const uint64_t now = now_us();
  const uint64_t left = waits.asked && waits.until > now ? waits.until - now : 0;
  if (waits.asked && exchange.heard && exchange.out >= 0) {
    bid_farewell(exchange, left);
  }
  if (exchange.out >= 0) {
    (void)close(exchange.out);
    exchange.out = -1;
  }
  bool ended = false;  // by this process's signal
  const uint64_t grace = waits.asked ? left : early ? 0 : cut ? command_kill : command_grace;
  const int status = by_itself ? waits.status : wait_command(waits, grace, ended);
  if (waits.group > 0) {
    (void)kill(-waits.group, SIGKILL);  // what COMMAND left on the port
  }
  const bool failed = cut || (!ended && (by_itself || status != 0));
  if (failed && !exchange.heard) {
    failed_alone(exchange, status);
  }
  Line ending = {};
  if (add_ending(exchange, ending)) {
    // No verdict: nothing was set against the pattern.
    (void)write_all(1, ending.text, ending.used);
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
