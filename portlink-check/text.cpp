// The texts portlink-check prints: built in a fixed line buffer (no stdio,
// which would double the program's size) and written whole with write(2).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "portlink-check.h"

// Copies until the text ends or only one byte is left for the terminator, so a long text is cut
// short and the line always stays NUL-terminated.
void add(Line &line, const char *text) {
  for (; *text != '\0' && line.used + 1 < sizeof line.text; ++text) {
    line.text[line.used++] = *text;
  }
  line.text[line.used] = '\0';
}

void add_number(Line &line, uint64_t value, unsigned width) {
  char digits[24];
  char *digit = digits + sizeof digits - 1;
  *digit = '\0';
  // Writes digits backward from the buffer's end; the loop runs once for zero and pads with '0'
  // until `width` digits exist, so 7 with width 3 gives "007".
  do {
    *--digit = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || digits + sizeof digits - 1 - digit < static_cast<long>(width));
  add(line, digit);
}

bool write_all(int fd, const void *bytes, size_t count) {
  const auto *at = static_cast<const unsigned char *>(bytes);
  // A short write moves on past what was written; EINTR retries; any other error, or a write of
  // nothing, returns false.
  while (count > 0) {
    const ssize_t n = write(fd, at, count);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Advances a match of `text` by one byte; on a mismatch it restarts at 1 when the byte begins
// `text`, else 0 (e.g. "ab" with 1 matched and 'a' gives 1).
size_t match_next(const char *text, size_t matched, unsigned char byte) {
  if (byte == static_cast<unsigned char>(text[matched])) {
    return matched + 1;
  }
  return byte == static_cast<unsigned char>(text[0]) ? 1 : 0;
}

bool put(int fd, const Line &line) { return write_all(fd, line.text, line.used); }

void add_line(Line &line, const char *first, const char *second, const char *third) {
  add(line, "portlink-check: ");
  const char *const texts[] = {first, second, third};
  for (const char *text : texts) {
    if (text != nullptr) {
      add(line, text);
    }
  }
  add(line, "\n");
}

// A failed write is ignored here.
void say(int fd, const char *first, const char *second, const char *third) {
  Line line = {};
  add_line(line, first, second, third);
  (void)put(fd, line);
}
