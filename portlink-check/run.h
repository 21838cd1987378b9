// portlink-check: what the reading of verify and both shares between
// reading.cpp (the reading loop, its waits, signals and verdict), hello.cpp
// (what an end says of itself and hears of the far end), both.cpp (the
// exchange's timers, sending and end through COMMAND) and portlink-check.cpp
// (the command line), each with its contract.
#ifndef PORTLINK_CHECK_RUN_H
#define PORTLINK_CHECK_RUN_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "portlink-check.h"

constexpr uint64_t us_per_s = 1000000;

struct CheckRequest {
  uint64_t size;     // no_limit: none given
  unsigned every;    // seconds; 0: no counts while reading
  unsigned silence;  // seconds; 0: no end for a silence
  bool loop;         // both: this end's own bytes are expected back
  bool reconnect;    // both with DEVICE: portlink-ports follows the adapter
  char *device;      // both: DEVICE; null: COMMAND given
  char **command;    // both: COMMAND and its arguments
};

// The reading's waits: SIGINT and SIGTERM are let in only while it waits
// (for input or for room to write), and once one came, no wait lasts past a
// second more. both: SIGCHLD too, which tells that COMMAND ended.
struct Waits {
  sigset_t open;   // the signal mask while waiting
  bool asked;      // a signal asked to end
  uint64_t until;  // then, when waiting stops
  pid_t child;     // both: COMMAND, while it runs; 0: none, -1: it ended
  pid_t group;     // both: COMMAND's process group
  int status;      // its wait status once it ended
};

// both: an end's hello, which tells it apart from this end's own bytes
// coming back, and its SIZE: "<portlink S ID SIZE>", S 'l' once its
// portwatch listens (only then may the far end send), else 'w'; ID 8 and
// SIZE 16 hexadecimal digits (SIZE 0: none). Printable, with no line end, so
// that an echo hands it back unchanged; the pattern never begins with '<'.
// With S 'e', after its pattern: the end was asked to stop (SIGINT or
// SIGTERM), its farewell.
constexpr size_t hello_size = 38;

// Why an exchange ended before its time.
enum class Ending {
  none,
  echo,          // this end's own hello came back
  not_a_loop,    // --loop, and another end's hello came
  sizes_differ,  // the far end's hello gave another SIZE
  no_pattern,    // its hellos came, its pattern did not
  stuck,         // this end's bytes could not leave
};

// both: this end's pattern going out on COMMAND's standard input, and how
// far the far end has come.
struct Exchange {
  int out;                          // COMMAND's standard input; -1: none (verify), or closed
  uint64_t sent;                    // bytes of the pattern written there
  uint64_t limit;                   // SIZE; no_limit: none
  uint32_t id;                      // this end's, in its hellos
  bool loop;                        // its own hellos and pattern are expected back
  unsigned char frame[hello_size];  // a hello coming in, so far
  size_t framed;
  unsigned char greeting[hello_size];  // this end's hello
  size_t greeting_left;                // of it, still to go before the pattern
  size_t matched;                      // bytes of portwatch's ready line matched so far
  bool ready;                          // portwatch listens
  bool heard;                          // the far end's hello came: it listens
  bool begun;                          // its pattern began
  bool told;                           // that nothing came from it has been said
  uint64_t started;                    // when the exchange began
  uint64_t since;                      // when portwatch became ready
  uint64_t next;                       // when the next hello goes
  uint64_t heard_at;                   // when the far end was heard
  uint64_t moved;                      // when a byte of this end's pattern last went out
  uint64_t far_size;                   // the SIZE in the far end's hello
  uint64_t echo_from;                  // when this end's own hellos began to come back; 0: not
  uint64_t echo_last;                  // when the last of them came
  unsigned char farewell[hello_size];  // the far end's, once it was heard
  size_t bidding;                      // bytes of it held back, matched so far
  uint64_t far_ended;                  // when it came; 0: not yet
  Ending ending;                       // why the exchange ended before its time
  char before[512];                    // what came before the far end was heard, hellos aside:
  size_t before_used;                  // COMMAND's own words, when it fails
};

// What has been read, and when.
struct Reading {
  unsigned char *buffer;
  size_t held;       // bytes in the buffer, not yet taken
  uint64_t first;    // when the first read returned; 0: none yet
  uint64_t later;    // bytes of the reads after the first
  uint64_t last;     // when the last read returned
  bool ended;        // nothing more is read
  bool failed;       // standard input failed
  bool silent;       // it ended for a silence
  bool errors_gone;  // --every: standard error's reader has gone
  Startup startup;   // portwatch's start-up lines, taken out as they come
};

// reading.cpp

// The monotonic clock in microseconds.
uint64_t now_us();
// Whether the descriptor `fd` is ready for `events` now.
bool ready_now(int fd, short events);
// verify, and both with `exchange` (COMMAND `command` carrying it): reads
// standard input to the end the request sets, writes the verdict and ends
// the process with its status.
[[noreturn]] void verify(const CheckRequest &request, Exchange *exchange, pid_t command);

// hello.cpp

// Writes this end's hello to COMMAND where its pipe has room for it now (a
// full pipe: a later hello will do).
void send_hello(const Exchange &exchange);

// Starts `exchange` for `request`, sending on `out`.
void start_exchange(Exchange &exchange, const CheckRequest &request, int out);
// Takes the `count` bytes just read at `in` through the exchange: hellos and
// what comes before the far end was heard are taken out (the latter kept as
// COMMAND's words), and the far end's farewell after its pattern. Writes the
// far end's stream at `out`, which may lie up to hello_size bytes before
// `in` (what may begin a farewell is held back until what follows tells;
// with `ended`, it is let go); returns how many bytes it wrote.
size_t take_head(Exchange &exchange, const unsigned char *in, size_t count, unsigned char *out,
                 bool ended);
// Asked to stop: this end's farewell goes after its pattern, once there is
// room within `left` microseconds, so that the far end knows.
void bid_farewell(Exchange &exchange, uint64_t left);

// both.cpp

// Whether bytes of this end (its hello, then its pattern) are to be written
// as soon as there is room.
bool sending(const Exchange *exchange);
// Writes what of them COMMAND's standard input takes now, once there is
// room; once it is gone (COMMAND ended), nothing more.
void send_more(Exchange &exchange);
// The exchange's timers at `now` (`silence` s the longest wait for the far
// end's pattern once it was heard, and for room for this end's where the
// far end's pattern is all in (`far_done`) or its bytes, the last at `last`,
// came well after this end's stopped leaving): hellos, the "nothing has
// come" line, and its ending set when one runs out; how long until the next
// is due (none: ~0).
uint64_t exchange_due(Exchange &exchange, uint64_t now, uint64_t silence, uint64_t last,
                      bool far_done);
// Once the reading is over: lets COMMAND's input go and waits for COMMAND
// to end (within a stated time; not at all when `waits` was asked to end,
// COMMAND's output was `cut`, the line fell `silent` or the exchange ended
// early), then ends what is left of its process group. Writes what went
// wrong at this end into `line` (COMMAND ended before its time, the
// exchange's ending); ends the process with COMMAND's status when COMMAND
// failed before the far end was heard, after its words. Returns whether
// this end went wrong.
bool end_exchange(Exchange &exchange, Waits &waits, bool cut, bool silent, Line &line);
// both: starts COMMAND (or portlink-ports on DEVICE; `self` is argv[0]) and
// verifies what comes from it while this end's pattern goes out. Says why
// and ends the process (status 2, or 127 when the program is not found)
// when it cannot start it.
[[noreturn]] void both(const CheckRequest &request, char *self);

#endif
