// portlink-check: what its files share. The pattern, the tally of a stream
// checked against it, and the functions that one file offers the others,
// each with its contract.
//
// Files: portlink-check.cpp (the command line, make), reading.cpp (the
// reading of verify and both) with hello.cpp and both.cpp (the exchange
// with the far end; run.h lists what the four share), pattern.cpp (the sequence),
// accounting.cpp with
// tally.cpp, band.cpp, exact.cpp and places.cpp (the stream against the
// sequence, byte by byte; search.h lists what they share), verdict.cpp (the
// counts and causes in words), text.cpp (lines written without stdio),
// carry.cpp (the processes of both ways on one port).
#ifndef PORTLINK_CHECK_PORTLINK_CHECK_H
#define PORTLINK_CHECK_PORTLINK_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The byte values the port settings act on.
constexpr unsigned char cr = 0x0d;
constexpr unsigned char lf = 0x0a;
constexpr unsigned char xon = 0x11;
constexpr unsigned char xoff = 0x13;
constexpr unsigned char top_bit = 0x80;

// pattern.cpp
//
// The pattern is one endless byte sequence: word w (bytes 8w to 8w+7, the
// low byte first) is a fixed bijective mix of w, so that any 8 bytes of it
// that start at a multiple of 8 tell where they stand. Positions stop at
// 2^61 bytes (a million years at 115200 bit/s).

// The first position past the end of the pattern.
constexpr uint64_t pattern_end = uint64_t{1} << 61;
// The byte of the pattern at `position`.
unsigned char pattern_byte(uint64_t position);
// The `count` bytes of the pattern from `position` on, into `out`.
void pattern_fill(uint64_t position, unsigned char *out, size_t count);
// Word w of the pattern, its byte 8w in the low 8 bits.
uint64_t pattern_word(uint64_t w);
// Where the 8 bytes at `bytes` stand in the pattern, were they a whole word
// of it, into `position`; false when no word of the pattern is those bytes.
bool pattern_word_at(const unsigned char *bytes, uint64_t &position);

// accounting.cpp
//
// A stream is set against the pattern byte by byte: every expected byte
// arrived intact, was lost or was changed, and every other byte that came
// is extra, but for portwatch's start-up lines, which are not counted.
// Where the stream leaves the pattern, the edit that explains it with the
// fewest lost, changed and extra bytes is taken: an alignment on a band of
// diagonals that follows the stream however dense its faults, and the
// positions the stream's words give back for edits longer than the band.

// Where there is no SIZE: the pattern has no end.
constexpr uint64_t no_limit = pattern_end;
// The diagonals on each side of the band's middle: edits of up to this many
// bytes more lost than extra (or the other way) are aligned byte by byte.
constexpr size_t search_band = 16;
constexpr size_t search_cells = 2 * search_band + 1;
// The rows (stream bytes) one alignment holds before it takes what it has.
constexpr size_t search_rows = 8192;
// The stream bytes after a position found by the words within which a
// cheaper one may still show.
constexpr size_t search_reach = size_t{32} * 1024;
// The most cells of a stretch between two known places that is aligned
// exactly (those on the diagonals its cost allows, for each byte of its
// longer side), and the longest its shorter side may be.
constexpr size_t exact_cells = size_t{1} << 21;
constexpr size_t exact_side = 1448;  // about sqrt(exact_cells)

// What the stream showed so far.
struct Tally {
  uint64_t limit;     // SIZE, the bytes expected; no_limit without one
  uint64_t position;  // the next pattern byte expected
  uint64_t intact, lost, changed, extra;
  uint64_t first;      // where the first 8 intact bytes in a row began; no_limit: none yet
  uint64_t head_lost;  // the bytes lost before the first 3 intact in a row
  uint64_t head_gap;   // the longest run of them lost together
  bool head_known;     // those 3 have come
  bool none;           // finish_tally found that nothing of the pattern arrived
  uint64_t run;        // intact bytes in a row up to the position
  // By the byte value expected: what became of it.
  uint64_t intact_by_value[256];
  uint64_t changed_by_value[256];
  uint64_t lost_alone[256];  // lost in a run of at most two bytes
  uint64_t cr_as_lf;         // a CR (or 0x8d) that arrived as LF
  uint64_t top_bit_cleared;  // a byte 0x80-0xff that arrived with its top bit cleared
  uint64_t bit_set[8];       // a byte that arrived with that one bit set, not so in the pattern
  uint64_t bit_cleared[8];   // with that one bit cleared
  uint64_t lf_after_cr;      // an intact LF right after a CR or LF that was not, or an
                             // extra LF right after an intact one
  bool after_line_end;       // the last byte that came was a CR or LF that was not intact
  bool after_lf;             // the last byte that came was an intact LF
  // Where the stream left the pattern for good: bytes counted extra while
  // nothing on the band followed it (set against what was due in place
  // once the pattern shows again, or at the end), and whether it ended so,
  // from which position, after how many bytes.
  uint64_t adrift_extra;
  bool drifted;
  uint64_t drift_from, drift_bytes;
  bool drifted_back;  // its words named places the pattern had passed (sent again)
};

// The search under way where the stream left the pattern (at the tally's
// position, and at the first byte the caller still holds), kept between
// calls so that the verdict never depends on how the stream was cut.
struct Search {
  bool open;             // the stream has left the pattern
  bool adrift;           // no alignment on the band: only the words are looked at
  size_t rows;           // stream bytes from where it left that the alignment took
  size_t looked;         // stream bytes from there gone through (rows, then adrift)
  size_t words_looked;   // of those, the ones whose words were looked at
  uint64_t floor;        // the least cost any explanation from here on can have
  bool said_again;       // a word named a place the pattern had passed
  int32_t middle;        // the band's middle diagonal (pattern minus stream bytes) in the last row
  uint64_t end;          // the pattern bytes up to the limit, from where it left
  uint64_t least_cells;  // the last row's cells of least cost, a bit each
  // Each row: its middle, the cost of its first cell (before the pattern's
  // start, as if reached by extra bytes) and, a bit a cell from the second
  // on, whether it costs one more (up) or one less (down) than the cell
  // before it; its cheapest cell's cost and diagonal.
  int32_t middles[search_rows + 1];
  uint32_t first[search_rows + 1];
  uint64_t up[search_rows + 1];
  uint64_t down[search_rows + 1];
  uint32_t least[search_rows + 1];
  int32_t least_at[search_rows + 1];
  // Up to each row, how many stream bytes on the cheapest diagonal were the
  // pattern's or it with the top bit cleared.
  uint32_t near[search_rows + 1];
  // The pattern from where the stream left it.
  unsigned char want[3 * search_rows];
  size_t wanted;
  // The cheapest long edit found so far: from row `from` (its cheapest
  // cell), `skip` stream bytes and `gap` pattern bytes, found at row `seen`.
  bool jump;
  size_t from, skip, seen;
  uint64_t gap, jump_cost;
  int64_t jump_diagonal;
  // A stretch aligned exactly: each cell's move, two bits each.
  unsigned char exact_moves[exact_cells / 4];
};

// portwatch's start-up lines ("/dev/ttyS0 open successfully.", "success
// set"), taken out of the stream wherever they come (first, and again after
// every return of its port, even in the middle of a fault): the bytes that
// may begin one, held until what follows tells.
constexpr size_t startup_room = 32;  // more than the longest line
struct Startup {
  unsigned char held[startup_room];
  size_t count;
};
// Passes the `count` bytes at `in` through `startup`, writing those that are
// not part of a start-up line at `out` (which may lie up to startup_room
// bytes before `in`, in the same buffer); returns how many it wrote. With
// `ended`, what it held is let go too.
size_t drop_startup_lines(Startup &startup, const unsigned char *in, size_t count,
                          unsigned char *out, bool ended);

// A tally for a stream of `limit` bytes of the pattern (no_limit: endless),
// and no search under way.
void start_tally(Tally &tally, Search &search, uint64_t limit);
// Sets the `count` bytes at `in` against the pattern from where the tally
// stands, as far as they decide; returns how many were taken (the caller
// comes back with the rest and more). Without `ended`, bytes whose meaning
// depends on what follows are left; with it (nothing more comes), every
// byte is taken. Stops at the tally's limit. portwatch's start-up lines
// must be taken out first (drop_startup_lines).
size_t account(Tally &tally, Search &search, const unsigned char *in, size_t count, bool ended);
// Once nothing more comes: the bytes of a SIZE that never arrived are lost;
// where no 8 bytes in a row of the pattern arrived, and no more than one in
// 16 of all that came was intact (noise matches one in 256), none is counted
// as having arrived, and all that came is extra.
void finish_tally(Tally &tally);

// text.cpp

// A line of text being built; as much as fits.
struct Line {
  char text[2048];
  size_t used;
};
// Adds `text` to `line`.
void add(Line &line, const char *text);
// Adds `value` in decimal digits to `line`, at least `width` of them (zeros
// in front).
void add_number(Line &line, uint64_t value, unsigned width = 1);
// Writes the `count` bytes at `bytes` whole on descriptor `fd`; false (errno
// saying why) when it cannot.
bool write_all(int fd, const void *bytes, size_t count);
// How many bytes of `text` are matched once `byte` follows the `matched`
// (fewer than its length) matched so far; a mismatch starts again.
size_t match_next(const char *text, size_t matched, unsigned char byte);
// Writes `line` whole on descriptor `fd`; false when it cannot.
bool put(int fd, const Line &line);
// Adds "portlink-check: " and up to three texts (null: none) to `line` as
// one line.
void add_line(Line &line, const char *first, const char *second = nullptr,
              const char *third = nullptr);
// Writes "portlink-check: " and up to three texts (null: none) as one line on
// descriptor `fd`.
void say(int fd, const char *first, const char *second = nullptr, const char *third = nullptr);

// verdict.cpp

// Adds to `line` the verdict's line: `which` stream it is (a text, "" for
// the one verify reads), the counts of `tally` in its words (the bytes
// expected being those up to where it stands), then the rate of the `bytes`
// that arrived over `microseconds` (none over none).
void add_counts(Line &line, const Tally &tally, uint64_t bytes, uint64_t microseconds,
                const char *which);
// Adds to `line` a line for each cause the tally shows; first, when
// `silent`, that the line fell silent before the end. With `far` (both),
// a head lost is not a late start.
void add_causes(Line &line, const Tally &tally, bool silent, bool far);
// Whether the tally is a clean run: nothing lost, changed or extra, and
// something arrived.
bool clean(const Tally &tally);

// carry.cpp

// Adds to `line` how the process of wait(2) status `status` ended: "status
// N" or "killed by signal N (NAME)".
void add_status(Line &line, int status);
// The wait(2) status `status` as a shell gives it: the exit status, or 128 +
// the signal that ended the process.
int shell_status(int status);
// Starts `command` (its name looked up in the PATH) in a process group of
// its own, with its standard input on a pipe whose end goes into `to`, and
// its standard output on one whose end goes into `from`; its id, or -1
// (errno set) when it cannot. When it cannot be run, it says why (`where`
// after "not found") and ends with 127 (not found) or 126.
pid_t start_command(char *const command[], int &to, int &from, const char *where);
// both's command on DEVICE: its words (exec takes them writable) and the
// list of them.
struct ShortForm {
  char ports[4096];
  char raw[6], reconnect[12], tts0[7], ttys0[8], then[3], name[15], carry[6];
  char *argv[12];
};

// portlink-ports --raw [--reconnect] --tts0 DEVICE --ttyS0 DEVICE --
// portlink-check carry, into `words`, with `self` (argv[0]): the
// portlink-ports beside this program when `self` names a folder and it is
// there, else the PATH's, and this program as `self` names it when it names
// a folder, else the PATH's. Returns the list.
char *const *short_form(char *device, bool reconnect, char *self, ShortForm &words);
// Runs portfeed, then, once it has set its port up (which empties the port's
// input), portwatch, each with this process's standard streams (portfeed's
// start-up line kept off standard output); the programs beside this one
// when `self`, its argv[0], names a folder, else those the PATH finds. Ends
// the process once either ends, ending the other, with the status of the
// first to end.
[[noreturn]] void carry(const char *self);

#endif
