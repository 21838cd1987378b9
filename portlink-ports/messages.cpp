// The texts portlink-ports prints: joined into fixed buffers (no dynamic
// memory, no stdio) and written whole with write(2), each message one line on
// standard error that starts with "portlink-ports: "; and the short texts it
// reads, from the kernel's files.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// Adds the texts of `texts`, up to a null one, after the first `used` bytes
// of `out` of `size` bytes; false (and as much as fits) when they do not fit.
bool add(char *out, size_t size, size_t used, va_list *texts) {
  for (;;) {
    // The caller started the list; the analyzer, looking at this function
    // alone, cannot see that.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const char *part = va_arg(*texts, const char *);
    if (part == nullptr) {
      out[used] = '\0';
      return true;
    }
    for (; *part != '\0'; ++part) {
      if (used + 1 >= size) {
        out[used] = '\0';
        return false;
      }
      out[used++] = *part;
    }
  }
}

}  // namespace

bool join(char *out, size_t size, ...) {
  va_list texts;
  va_start(texts, size);
  const bool fits = add(out, size, 0, &texts);
  va_end(texts);
  return fits;
}

ssize_t read_file(const char *path, char *out, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t length = fd >= 0 ? read(fd, out, size - 1) : -1;
  (void)close(fd);
  out[length > 0 ? length : 0] = '\0';
  return length;
}

void append(char *out, size_t size, ...) {
  va_list texts;
  va_start(texts, size);
  (void)add(out, size, strlen(out), &texts);
  va_end(texts);
}

const char *decimal(unsigned long value, char (&out)[24]) {
  char *digit = out + sizeof out - 1;
  *digit = '\0';
  do {
    *--digit = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return digit;
}

bool put(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void say(const char *first, ...) {
  char line[1024];
  (void)join(line, sizeof line - 1, "portlink-ports: ", first, nullptr);
  va_list texts;
  va_start(texts, first);
  (void)add(line, sizeof line - 1, strlen(line), &texts);
  va_end(texts);
  append(line, sizeof line, "\n", nullptr);
  (void)put(STDERR_FILENO, line);
}
