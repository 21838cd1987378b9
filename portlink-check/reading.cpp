// The reading of verify and both: standard input read as it comes and set
// against the pattern, the waits bounded and open to SIGINT and SIGTERM
// only while waiting, the counts so far with --every, the silence rule, and
// the verdict.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "run.h"

namespace {

constexpr size_t verify_buffer = size_t{128} * 1024;
constexpr long ns_per_us = 1000;
constexpr size_t pipe_atom = 4096;  // a write a pipe with room takes whole (PIPE_BUF)
// both without SIZE: a far end silent this long at the end, that did not
// say it was stopping, is said to have gone (its bytes come every
// millisecond while it runs).
constexpr uint64_t far_quiet = 3 * us_per_s;

struct timespec span(uint64_t us) {
  struct timespec t = {};
  t.tv_sec = static_cast<time_t>(us / us_per_s);
  t.tv_nsec = static_cast<long>(us % us_per_s) * ns_per_us;
  return t;
}

// A signal that asks to end (or tells that COMMAND ended) only wakes the
// wait it comes in.
void wake(int /*signal*/) {}

// Waits for the descriptors of `ready` (`count` of them) to be ready for
// their events, at most `us` microseconds (or, with `forever`, as long as it
// takes) and never past the second after a signal; returns ppoll's count
// (0: the time is up, or COMMAND ended), -1 when a signal asked to end.
int wait_for(Waits &waits, struct pollfd *ready, nfds_t count, uint64_t us, bool forever) {
  if (waits.asked) {
    const uint64_t now = now_us();
    const uint64_t left = waits.until > now ? waits.until - now : 0;
    forever = false;
    us = us < left ? us : left;
  }
  const struct timespec timeout = span(us);
  const int n = ppoll(ready, count, forever ? nullptr : &timeout, &waits.open);
  if (n < 0 && errno == EINTR) {
    if (waits.child > 0 && waitpid(waits.child, &waits.status, WNOHANG) == waits.child) {
      waits.child = -1;  // COMMAND ended: the reading ends, not for a signal
      return 0;
    }
    if (!waits.asked) {
      waits.asked = true;
      waits.until = now_us() + us_per_s;
    }
    return -1;
  }
  return n;
}

// Writes `line` whole on `fd`, in pieces a pipe with room takes whole, each
// once there is room (unless `patient` is false: then not at all when there
// is none at first); false (errno saying why) when it cannot, when a signal
// asks to end before it is written (EINTR) or when the second after one is
// up (ETIMEDOUT).
bool write_waiting(Waits &waits, int fd, const Line &line, bool patient) {
  size_t done = 0;
  while (done < line.used) {
    struct pollfd room = {fd, POLLOUT, 0};
    const int ready = wait_for(waits, &room, 1, 0, patient || done > 0);
    if (ready < 0) {
      if (done == 0) {
        errno = EINTR;
        return false;
      }
      continue;  // a line begun is finished, within the second
    }
    if (ready == 0) {
      if (waits.child < 0 && !waits.asked && (patient || done > 0)) {
        continue;  // COMMAND's end woke it
      }
      errno = ETIMEDOUT;
      return false;
    }
    const size_t piece = line.used - done < pipe_atom ? line.used - done : pipe_atom;
    const ssize_t n = write(fd, line.text + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether the buffer has no room for another read: each is read past the
// end of what is held, by room for what the start-up lines held back, and
// filtered down to it.
bool buffer_full(const Reading &reading) {
  return reading.held + 2 * startup_room + hello_size >= verify_buffer;
}

// Takes the `n` bytes just read into the buffer at `in` (through
// take_head() with `exchange`, which may write more than it read, up to
// hello_size bytes before `in`), noting when they came.
void took(Reading &reading, unsigned char *in, size_t n, Exchange *exchange) {
  unsigned char *at = reading.buffer + reading.held + startup_room;
  if (exchange != nullptr) {
    n = take_head(*exchange, in, n, at, false);
  }
  n = drop_startup_lines(reading.startup, at, n, reading.buffer + reading.held, false);
  reading.held += n;
  if (n == 0) {
    return;  // hellos, portwatch's start-up lines: the far end's time starts with its pattern
  }
  reading.last = now_us();
  if (reading.first == 0) {
    reading.first = reading.last;
  } else {
    reading.later += static_cast<uint64_t>(n);
  }
}

// Reads what standard input has, into the free part of the buffer, waiting
// at most `us` microseconds (or, with `forever`, as long as it takes); a
// signal or the end of input ends the reading. With `exchange` (both), this
// end's bytes go out meanwhile, as COMMAND takes them, and the bytes read go
// through take_head().
void read_more(Reading &reading, Waits &waits, uint64_t us, bool forever, Exchange *exchange) {
  struct pollfd ready_fds[2] = {{0, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (sending(exchange)) {
    ready_fds[1].fd = exchange->out;
  }
  if (buffer_full(reading)) {
    if (ready_fds[1].fd < 0) {
      return;  // the buffer is full: what it holds is taken first
    }
    ready_fds[0].fd = -1;
  }
  const int ready = waits.asked ? -1 : wait_for(waits, ready_fds, 2, us, forever);
  if (exchange != nullptr && ready > 0 && ready_fds[1].revents != 0) {
    send_more(*exchange);
  }
  if (ready > 0 && ready_fds[0].revents == 0) {
    return;
  }
  if (ready < 0) {
    // Asked to end: what is already there still counts.
    reading.ended = true;
    if (!ready_now(0, POLLIN)) {
      return;
    }
  } else if (ready == 0) {
    return;  // the time is up: for the counts so far, or a silence
  }
  // Room for what take_head() and drop_startup_lines() held back before it.
  const size_t lead = startup_room + (exchange != nullptr ? hello_size : 0);
  unsigned char *in = reading.buffer + reading.held + lead;
  const ssize_t n = read(0, in, verify_buffer - reading.held - lead - startup_room);
  if (n > 0) {
    took(reading, in, static_cast<size_t>(n), exchange);
    return;
  }
  if (n < 0 && errno == EINTR) {
    return;
  }
  if (n < 0) {
    say(2, "standard input: ", strerror(errno));
    reading.failed = true;
  }
  reading.ended = true;
}

// The counts so far, with the rate of the reads after the first over the
// time from it to the last; said to be the far end's with `exchange`.
void add_so_far(Line &line, const Tally &tally, const Reading &reading, const Exchange *exchange) {
  add_counts(line, tally, reading.later, reading.first == 0 ? 0 : reading.last - reading.first,
             exchange != nullptr ? "from the far end: " : "");
}

// Whether the reading goes on: verify until its SIZE has come; both, also
// until this end's pattern has gone out, while COMMAND runs and nothing
// ended the exchange.
bool going_on(const Reading &reading, const Tally &tally, const Waits &waits,
              const Exchange *exchange) {
  if (exchange != nullptr && (exchange->ending != Ending::none || waits.child < 0 ||
                              (exchange->far_ended != 0 && exchange->limit != no_limit))) {
    return false;  // with SIZE, the far end's farewell: the rest is not coming
  }
  return !reading.ended &&
         (tally.position < tally.limit ||
          (exchange != nullptr && exchange->out >= 0 && exchange->sent < exchange->limit));
}

// Lets SIGINT and SIGTERM (and with `child`, SIGCHLD) in only while `waits`
// waits.
void catch_ending(Waits &waits, pid_t child) {
  sigset_t ending;
  (void)sigemptyset(&ending);
  (void)sigaddset(&ending, SIGINT);
  (void)sigaddset(&ending, SIGTERM);
  (void)sigaddset(&ending, SIGCHLD);
  (void)sigprocmask(SIG_BLOCK, &ending, &waits.open);
  (void)sigdelset(&waits.open, SIGINT);
  (void)sigdelset(&waits.open, SIGTERM);
  struct sigaction action = {};
  action.sa_handler = wake;
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
  waits.child = waits.group = child;
  if (child > 0) {
    (void)sigdelset(&waits.open, SIGCHLD);
    action.sa_flags = SA_NOCLDSTOP;
    (void)sigaction(SIGCHLD, &action, nullptr);
  }
}

// Writes the verdict of `tally` (read as `reading` shows) and `after` (what
// went wrong at this end, if anything: `wrong`) and ends the process with
// its status; 1 when it cannot be written, saying why.
[[noreturn]] void give_verdict(Waits &waits, Tally &tally, const Reading &reading,
                               const Exchange *exchange, const Line &after, bool wrong) {
  finish_tally(tally);
  Line verdict = {};
  add_so_far(verdict, tally, reading, exchange);
  add_causes(verdict, tally, reading.silent, exchange != nullptr);
  add(verdict, after.text);
  if (reading.errors_gone) {
    add_line(verdict, "standard error: ", strerror(EPIPE),
             " (its reader has gone: the counts so far were not all written)");
  }
  if (!write_waiting(waits, 1, verdict, true)) {
    const int error = errno;
    Line why = {};
    add_line(why, "standard output: ",
             error == EINTR || error == ETIMEDOUT
                 ? "no room for the verdict (its reader does not read), and a signal asked to end"
                 : strerror(error));
    (void)write_waiting(waits, 2, why, false);
    exit(1);
  }
  exit(clean(tally) && !wrong && !reading.failed && !reading.errors_gone ? 0 : 1);
}

// --every: the counts so far on standard error when they are due at
// `next_counts` (then due again `every` seconds on), not written when it has
// no room (the reading goes on) and no more once its reader has gone (said
// with the verdict); how long until they are due.
uint64_t counts_due(Waits &waits, uint64_t &next_counts, uint64_t now, uint64_t every,
                    const Tally &tally, Reading &reading, const Exchange *exchange) {
  if (now >= next_counts) {
    Line line = {};
    add_so_far(line, tally, reading, exchange);
    if (!reading.errors_gone && !write_waiting(waits, 2, line, false) && errno == EPIPE) {
      reading.errors_gone = true;
    }
    next_counts = now + every * us_per_s;
  }
  return next_counts - now;
}

// Whether the `count` bytes at `held` end with the last word of a pattern
// of `limit` bytes: its last byte came (no other place of the pattern has
// those 8 bytes).
bool ends_the_pattern(const unsigned char *held, size_t count, uint64_t limit) {
  constexpr size_t word = 8;
  if (count < word || limit < word) {
    return false;
  }
  unsigned char last[word];
  pattern_fill(limit - word, last, word);
  return memcmp(held + count - word, last, word) == 0;
}

// Sets what the buffer holds against the pattern; how many bytes were
// taken. With SIZE, where no more bytes wait to be read and as many as are
// still due are held, or the pattern's last ones came after a fault the
// search has not yet placed (a long drop near the end), the tail is decided
// on what came: a fault in the last bytes waits for nothing that is not
// coming.
size_t take_what_came(Tally &tally, Search &search, Reading &reading, Exchange *exchange) {
  if (reading.ended) {
    // Nothing more comes: what may have begun a farewell or a start-up line
    // is the stream's.
    unsigned char *at = reading.buffer + reading.held + startup_room;
    const size_t n = exchange != nullptr ? take_head(*exchange, at, 0, at, true) : 0;
    reading.held += drop_startup_lines(reading.startup, at, n, reading.buffer + reading.held, true);
  }
  size_t taken = account(tally, search, reading.buffer, reading.held, reading.ended);
  const size_t left = reading.held - taken;
  if (tally.limit != no_limit && tally.position < tally.limit && !reading.ended &&
      (left >= tally.limit - tally.position ||
       ends_the_pattern(reading.buffer + taken, left, tally.limit)) &&
      !ready_now(0, POLLIN)) {
    taken += account(tally, search, reading.buffer + taken, reading.held - taken, true);
  }
  return taken;
}

// both: how the far end's stream ended, into `line`: its farewell came
// before its SIZE (it was stopped), or nothing came from it for the last
// far_quiet seconds or more (without SIZE; with SIZE, the silence that
// ended the run) and it did not say it was stopping; whether the latter.
bool far_end_said(const Reading &reading, const Exchange &exchange, const Tally &tally,
                  Line &line) {
  if (exchange.far_ended != 0) {
    if (tally.position < tally.limit && tally.limit != no_limit) {
      add_line(line, "the far end was stopped (SIGINT or SIGTERM there) before the end of its ",
               "pattern");
    }
    return false;
  }
  const uint64_t now = now_us();
  const uint64_t from = reading.first != 0 ? reading.last : exchange.heard_at;
  const bool gone = exchange.limit == no_limit ? now - from >= far_quiet : reading.silent;
  if (from == 0 || !gone) {
    return false;
  }
  Line seconds = {};
  add_number(seconds, (now - from) / us_per_s);
  add_line(line, "nothing has come from the far end for the last ", seconds.text,
           " s, and it did not say it was stopping: it ended, or the link broke");
  return true;
}

// both, once the reading is over: what came is taken whole, COMMAND is
// ended (end_exchange()); what went wrong at this end, into `line`, and
// whether anything did.
bool end_both(Exchange &exchange, Waits &waits, Tally &tally, Search &search, Reading &reading,
              Line &line) {
  // The far end's stream ended (COMMAND's output closed) before the run was over.
  const bool cut = reading.ended && !reading.silent && !waits.asked && !reading.failed;
  if (!reading.ended) {
    // Ended by the exchange or by COMMAND.
    reading.ended = true;
    (void)take_what_came(tally, search, reading, &exchange);
  }
  const bool quiet = far_end_said(reading, exchange, tally, line);
  return end_exchange(exchange, waits, cut, reading.silent, line) || quiet;
}

}  // namespace

uint64_t now_us() {
  struct timespec t = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * us_per_s + static_cast<uint64_t>(t.tv_nsec / ns_per_us);
}

bool ready_now(int fd, short events) {
  struct pollfd ready = {fd, events, 0};
  const struct timespec none = {0, 0};
  return ppoll(&ready, 1, &none, nullptr) > 0 && (ready.revents & events) != 0;
}

void verify(const CheckRequest &request, Exchange *exchange, pid_t command) {
  Waits waits = {};
  catch_ending(waits, command);
  unsigned char buffer[verify_buffer];
  Reading reading = {buffer, 0, 0, 0, 0, false, false, false, false, {}};
  // A reader that has gone is told by the write that fails (EPIPE), said
  // and given status 1, not by SIGPIPE.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &ignore, nullptr);
  Tally tally = {};
  // Left unset: each search fills what it reads before reading it.
  Search search;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  start_tally(tally, search, request.size);
  // With SIZE, a silence ends the run once the pattern has begun.
  const uint64_t every = request.every;
  const uint64_t silence = request.silence;
  const bool timed = request.size != no_limit && silence > 0;
  uint64_t next_counts = now_us() + every * us_per_s;
  while (going_on(reading, tally, waits, exchange)) {
    const uint64_t now = now_us();
    // The silence counts from the last byte that came, once anything but
    // portwatch's start-up lines has (a search holds what it has not
    // decided yet: a late start, a fault at the end).
    const bool begun = tally.position > 0 || tally.extra > 0 || search.open;
    const uint64_t quiet_until = reading.last + silence * us_per_s;
    if (timed && begun && now >= quiet_until && tally.position < tally.limit) {
      reading.ended = true;
      reading.silent = true;
    } else {
      uint64_t wait = exchange != nullptr ? exchange_due(*exchange, now, silence, reading.last,
                                                         tally.position >= tally.limit)
                                          : ~uint64_t{0};
      if (every > 0) {
        const uint64_t due = counts_due(waits, next_counts, now, every, tally, reading, exchange);
        wait = due < wait ? due : wait;
      }
      if (timed && begun && quiet_until - now < wait) {
        wait = quiet_until - now;
      }
      read_more(reading, waits, wait, wait == ~uint64_t{0}, exchange);
    }
    const size_t taken = take_what_came(tally, search, reading, exchange);
    memmove(buffer, buffer + taken, reading.held - taken);
    reading.held -= taken;
  }
  Line after = {};
  const bool wrong =
      exchange != nullptr && end_both(*exchange, waits, tally, search, reading, after);
  give_verdict(waits, tally, reading, exchange, after, wrong);
}
