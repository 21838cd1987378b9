// The report of what a serial driver counted on the line while the program
// ran (TIOCGICOUNT: bytes received and sent, framing, parity and overrun
// errors, breaks), and what usually causes the errors it shows. Not every
// driver that answers counts bytes: sysfs names the driver, and the bytes
// are reported only where it is known to count them.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// The counts of the report, in its order: the text before the number, the
// count, and the words after it for one and for any other number.
const struct {
  const char *before;
  int LineCounts::*count;
  const char *one;
  const char *other;
} counted[] = {
    {"received ", &LineCounts::rx, " byte", " bytes"},
    {", sent ", &LineCounts::tx, " byte", " bytes"},
    {"; ", &LineCounts::frame, " framing", " framing"},
    {", ", &LineCounts::parity, " parity", " parity"},
    {", ", &LineCounts::overrun, " overrun", " overrun"},
    {", ", &LineCounts::buf_overrun, " buffer overrun errors", " buffer overrun errors"},
    {"; ", &LineCounts::brk, " break", " breaks"},
};

// What the drivers that answer TIOCGICOUNT count, by the name sysfs gives
// them, as their sources in the kernel show (6.1). The UARTs of the serial
// core count every byte: since Linux 3.7 they are known by its attribute
// uartclk; on the kernels before (2.6.27 to 3.6, as on many older boards) by
// the names of their platform, AMBA, PnP and PCI drivers. Others that
// answer, and are not here, are not known to count bytes.
const struct {
  const char *name;
  Counting counting;
} drivers[] = {
    {"serial8250", Counting::bytes},          // tty/serial/8250: legacy and platform ports
    {"serial", Counting::bytes},              // 8250_pnp.c, 8250_pci.c: a PC's ports
    {"dw-apb-uart", Counting::bytes},         // 8250_dw.c
    {"of_serial", Counting::bytes},           // of_serial.c: device-tree 8250s
    {"uart-pl011", Counting::bytes},          // amba-pl011.c
    {"uart-pl010", Counting::bytes},          // amba-pl010.c
    {"atmel_usart", Counting::bytes},         // atmel_serial.c
    {"imx-uart", Counting::bytes},            // imx.c
    {"omap_uart", Counting::bytes},           // omap-serial.c
    {"samsung-uart", Counting::bytes},        // samsung.c
    {"mxs-auart", Counting::bytes},           // mxs-auart.c
    {"msm_serial", Counting::bytes},          // msm_serial.c
    {"sh-sci", Counting::bytes},              // sh-sci.c
    {"ftdi_sio", Counting::bytes},            // usb/serial/ftdi_sio.c
    {"mos7840", Counting::bytes},             // usb/serial/mos7840.c
    {"edgeport_ti_1", Counting::bytes},       // usb/serial/io_ti.c
    {"edgeport_ti_2", Counting::bytes},       //
    {"ti_usb_3410_5052_1", Counting::bytes},  // usb/serial/ti_usb_3410_5052.c
    {"ti_usb_3410_5052_2", Counting::bytes},  //
    {"cp210x", Counting::no_bytes},           // usb/serial/cp210x.c: errors, with INPCK only
    {"cdc_acm", Counting::no_bytes},          // usb/class/cdc-acm.c: errors the modem reports
    {"ark3116", Counting::no_bytes},          // usb/serial/ark3116.c
    {"mct_u232", Counting::no_bytes},         // usb/serial/mct_u232.c
    {"mxuport", Counting::no_bytes},          // usb/serial/mxuport.c
    {"quatech-serial", Counting::no_bytes},   // usb/serial/quatech2.c
    {"ssu100", Counting::no_bytes},           // usb/serial/ssu100.c
};

// The errors, each with what usually causes it; a kind may have two counts.
const struct {
  int LineCounts::*count;
  int LineCounts::*also;
  const char *kind;
  const char *cause;
} causes[] = {
    {&LineCounts::frame, &LineCounts::parity, "framing or parity errors",
     "the two ends disagree on speed or framing, or the ground is missing"},
    {&LineCounts::overrun, &LineCounts::buf_overrun, "overruns",
     "the receiving side did not read in time"},
    {&LineCounts::brk, &LineCounts::brk, "breaks",
     "the far end held the line low, or was unplugged or reset"},
};

// How many the driver counted from `before` to `after` (the counters wrap).
unsigned long since(const LineCounts &before, const LineCounts &after, int LineCounts::*count) {
  return static_cast<unsigned>(after.*count) - static_cast<unsigned>(before.*count);
}

// Whether the node `node` is a pseudo-terminal (Unix 98 or BSD, either side,
// or the multiplexer): a pty keeps no counters and has no line to report on.
bool pseudo_terminal(const struct stat &node) {
  const unsigned kind = major(node.st_rdev);
  return (kind >= 128 && kind <= 143) || kind == 2 || kind == 3 ||
         (kind == 5 && minor(node.st_rdev) == 2);
}

}  // namespace

Counting driver_counting(const char *folder, char *name, size_t size) {
  name[0] = '\0';
  char path[96];
  struct stat attribute = {};
  (void)join(path, sizeof path, folder, "/uartclk", nullptr);  // an attribute of the serial core
  if (stat(folder, &attribute) != 0 || stat(path, &attribute) == 0) {
    return Counting::bytes;  // no sysfs to tell (a bare board), or a UART
  }
  char target[256];
  (void)join(path, sizeof path, folder, "/device/driver", nullptr);
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0) {
    return Counting::unknown;
  }
  target[length] = '\0';
  const char *last = target + length;  // the driver's folder, by its name
  while (last > target && last[-1] != '/') {
    --last;
  }
  (void)join(name, size, last, nullptr);
  for (const auto &driver : drivers) {
    if (strcmp(name, driver.name) == 0) {
      return driver.counting;
    }
  }
  return Counting::unknown;
}

void count_before(Port &port) {
  port.counted = ioctl(port.fd, TIOCGICOUNT, &port.before) == 0;
  port.counting = Counting::bytes;
  port.driver[0] = '\0';
  if (port.counted) {
    char folder[64];
    char number[24];
    char minor_number[24];
    (void)join(folder, sizeof folder, "/sys/dev/char/", decimal(major(port.opened.st_rdev), number),
               ":", decimal(minor(port.opened.st_rdev), minor_number), nullptr);
    port.counting = driver_counting(folder, port.driver, sizeof port.driver);
  }
}

void format_counts(char *out, size_t size, const char *device, const LineCounts &before,
                   const LineCounts &after, Counting counting, const char *driver) {
  (void)join(out, size, device, ": ", nullptr);
  const bool bytes = counting == Counting::bytes;
  if (!bytes) {
    const bool named = driver[0] != '\0';
    append(out, size, "its driver", named ? " (" : "", driver, named ? ")" : "",
           counting == Counting::no_bytes ? " counts no bytes" : " is not known to count bytes",
           nullptr);
  }
  for (const auto &field : counted) {
    if (!bytes && (field.count == &LineCounts::rx || field.count == &LineCounts::tx)) {
      continue;
    }
    char number[24];
    const unsigned long n = since(before, after, field.count);
    append(out, size, field.before, decimal(n, number), n == 1 ? field.one : field.other, nullptr);
  }
}

bool format_causes(char *out, size_t size, const char *device, const LineCounts &before,
                   const LineCounts &after) {
  out[0] = '\0';
  for (const auto &error : causes) {
    if (since(before, after, error.count) == 0 && since(before, after, error.also) == 0) {
      continue;
    }
    if (out[0] == '\0') {
      (void)join(out, size, device, ": ", error.kind, " usually mean that ", error.cause, nullptr);
    } else {
      append(out, size, "; ", error.kind, ", that ", error.cause, nullptr);
    }
  }
  return out[0] != '\0';
}

void report_counts(const Port &port) {
  LineCounts after = {};
  if (!port.counted) {
    if (!pseudo_terminal(port.opened)) {
      say(port.device, ": its driver keeps no line counters", nullptr);
    }
    return;
  }
  if (ioctl(port.fd, TIOCGICOUNT, &after) != 0) {
    if (errno == EIO) {
      say(port.device, ": hung up: its line counters are gone", nullptr);
    } else {
      say(port.device, ": cannot read its line counters after the run: ", strerror(errno), nullptr);
    }
    return;
  }
  char line[512];
  format_counts(line, sizeof line, port.device, port.before, after, port.counting, port.driver);
  say(line, nullptr);
  if (format_causes(line, sizeof line, port.device, port.before, after)) {
    say(line, nullptr);
  }
}
