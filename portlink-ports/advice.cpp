// Advice on a port before the program runs: which process holds a port that
// is in use, and which of a terminal's modes would alter or echo the bytes
// that cross it.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// The modes that alter the bytes that cross a port, or echo them back to the
// far end, each as the warning names it.
const struct {
  tcflag_t termios::*field;
  tcflag_t bits;
  const char *name;
} altering[] = {
    {&termios::c_lflag, ECHO, "echo"},
    {&termios::c_lflag, ICANON, "line mode"},
    {&termios::c_iflag, ICRNL | INLCR | IGNCR, "CR/NL mapping"},
    {&termios::c_iflag, IXON | IXOFF, "XON/XOFF"},
    {&termios::c_oflag, OPOST, "output processing"},
    {&termios::c_iflag, ISTRIP, "the top bit stripped"},
};

// Where a record of getdents64(2) has its length (two bytes) and its name,
// as the kernel lays it out: inode (8 bytes), offset (8), length, type (1).
const size_t length_at = 16;
const size_t name_at = 19;

// Calls `found(name)` for each entry of the folder `path` whose name is a
// number, until it returns true; true then.
template <typename Found>
bool numbered_entries(const char *path, Found found) {
  const int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alignas(8) char records[1024];
  long length = 0;
  bool done = false;
  while (!done && folder >= 0 &&
         (length = syscall(SYS_getdents64, folder, records, sizeof records)) > 0) {
    for (long at = 0; !done && at < length;) {
      unsigned short size = 0;
      memcpy(&size, records + at + length_at, sizeof size);
      const char *name = records + at + name_at;
      at += size > 0 ? size : length;  // a record is never empty
      done = name[0] >= '0' && name[0] <= '9' && found(name);
    }
  }
  (void)close(folder);
  return done;
}

}  // namespace

void name_holder(char *out, size_t size, const char *device) {
  struct stat port = {};
  if (stat(device, &port) != 0 || !S_ISCHR(port.st_mode)) {
    return;
  }
  char number[24];
  const char *self = decimal(static_cast<unsigned>(getpid()), number);
  (void)numbered_entries("/proc", [&](const char *pid) {
    char path[64];
    if (strcmp(pid, self) == 0 || !join(path, sizeof path, "/proc/", pid, "/fd", nullptr)) {
      return false;
    }
    return numbered_entries(path, [&](const char *fd) {
      char link[96];
      struct stat node = {};
      if (!join(link, sizeof link, path, "/", fd, nullptr) || stat(link, &node) != 0 ||
          !S_ISCHR(node.st_mode) || node.st_rdev != port.st_rdev || node.st_dev != port.st_dev ||
          node.st_ino != port.st_ino) {  // the node itself: pty numbers repeat in a container
        return false;
      }
      char command[24];
      (void)join(link, sizeof link, "/proc/", pid, "/comm", nullptr);
      const ssize_t length = read_file(link, command, sizeof command);
      command[length > 0 ? length - 1 : 0] = '\0';  // without its newline
      append(out, size, " (process ", pid, command[0] != '\0' ? ", " : "", command, ")", nullptr);
      return true;
    });
  });
}

void say_altering_modes(const Port &port) {
  char modes[128] = "";
  for (const auto &mode : altering) {
    if ((port.saved.*mode.field & mode.bits) != 0) {
      append(modes, sizeof modes, modes[0] != '\0' ? ", " : "", mode.name, nullptr);
    }
  }
  if (modes[0] != '\0') {
    say(port.device, ": its modes alter or echo the bytes that cross it (", modes,
        "): give --raw, or set it first with stty -F ", port.device, " raw -echo clocal", nullptr);
  }
}
