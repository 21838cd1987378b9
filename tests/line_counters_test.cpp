// The report of a port's line counters, from a table of the driver's counts
// before and after a run: the words, the singular for 1, counters that wrap,
// a driver that counts no bytes, and the line on the likely causes of errors
// (none when there are none); and what a driver counts, from the folders
// that sysfs would show for its terminal.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "portlink-ports.h"

namespace {

// A record of counts; the fields not named are 0.
LineCounts counts(int rx, int tx, int frame = 0, int parity = 0, int overrun = 0,
                  int buf_overrun = 0, int brk = 0) {
  LineCounts c = {};
  c.rx = rx;
  c.tx = tx;
  c.frame = frame;
  c.parity = parity;
  c.overrun = overrun;
  c.buf_overrun = buf_overrun;
  c.brk = brk;
  c.cts = 7;  // modem line changes are not reported
  return c;
}

const char *const framing =
    "framing or parity errors usually mean that the two ends disagree "
    "on speed or framing, or the ground is missing";
const char *const overruns = "overruns, that the receiving side did not read in time";
const char *const breaks = "breaks, that the far end held the line low, or was unplugged or reset";

TEST(LineCounters, ReportAndCauses) {
  const struct {
    const char *what;
    LineCounts before, after;
    std::string line, causes;  // causes: empty when none
    Counting counting = Counting::bytes;
    const char *driver = "";
  } cases[] = {
      {"nothing happened", counts(0, 0), counts(0, 0),
       "received 0 bytes, sent 0 bytes; 0 framing, 0 parity, 0 overrun, 0 buffer overrun errors; "
       "0 breaks",
       ""},
      {"one of each", counts(0, 0), counts(1, 1, 1, 1, 1, 1, 1),
       "received 1 byte, sent 1 byte; 1 framing, 1 parity, 1 overrun, 1 buffer overrun errors; "
       "1 break",
       std::string(framing) + "; " + overruns + "; " + breaks},
      {"counts since the start, not since the port was opened", counts(100, 5, 3),
       counts(4196, 5, 3),
       "received 4096 bytes, sent 0 bytes; 0 framing, 0 parity, 0 overrun, 0 buffer overrun "
       "errors; "
       "0 breaks",
       ""},
      {"large counts, and a counter that wrapped", counts(0, -6), counts(INT_MAX, 4, 0, 0, 0, 0, 2),
       "received 2147483647 bytes, sent 10 bytes; 0 framing, 0 parity, 0 overrun, 0 buffer overrun "
       "errors; 2 breaks",
       "breaks usually mean that the far end held the line low, or was unplugged or reset"},
      {"parity errors alone", counts(0, 0), counts(9, 0, 0, 3),
       "received 9 bytes, sent 0 bytes; 0 framing, 3 parity, 0 overrun, 0 buffer overrun errors; "
       "0 breaks",
       framing},
      {"buffer overruns alone", counts(0, 0), counts(2, 0, 0, 0, 0, 4),
       "received 2 bytes, sent 0 bytes; 0 framing, 0 parity, 0 overrun, 4 buffer overrun errors; "
       "0 breaks",
       "overruns usually mean that the receiving side did not read in time"},
      {"a driver that counts no bytes: its zeros are not reported", counts(0, 0), counts(0, 0, 1),
       "its driver (cp210x) counts no bytes; 1 framing, 0 parity, 0 overrun, 0 buffer overrun "
       "errors; 0 breaks",
       framing, Counting::no_bytes, "cp210x"},
      {"a driver not known to count bytes", counts(0, 0), counts(5, 5),
       "its driver (xr_serial) is not known to count bytes; 0 framing, 0 parity, 0 overrun, 0 "
       "buffer overrun errors; 0 breaks",
       "", Counting::unknown, "xr_serial"},
      {"a driver that sysfs does not name", counts(0, 0), counts(0, 0, 0, 0, 0, 0, 1),
       "its driver is not known to count bytes; 0 framing, 0 parity, 0 overrun, 0 buffer overrun "
       "errors; 1 break",
       "breaks usually mean that the far end held the line low, or was unplugged or reset",
       Counting::unknown, ""},
  };
  for (const auto &c : cases) {
    char line[512];
    format_counts(line, sizeof line, "/dev/ttyUSB0", c.before, c.after, c.counting, c.driver);
    EXPECT_EQ(line, "/dev/ttyUSB0: " + c.line) << c.what;
    const bool any = format_causes(line, sizeof line, "/dev/ttyUSB0", c.before, c.after);
    EXPECT_EQ(any, !c.causes.empty()) << c.what;
    EXPECT_EQ(line, c.causes.empty() ? "" : "/dev/ttyUSB0: " + c.causes) << c.what;
  }
}

TEST(LineCounters, WhatTheDriverCounts) {
  // The folder sysfs has for a terminal (/sys/dev/char/MAJOR:MINOR), made
  // here: a serial core UART has the attribute uartclk; device/driver links
  // to the driver's folder, named as the driver.
  const struct {
    const char *what;
    const char *uartclk;  // null: no such attribute
    const char *driver;   // the link's target; null: no link
    Counting counting;
    std::string name;
  } cases[] = {
      {"a UART of the serial core", "", "../../../bus/platform/drivers/serial8250", Counting::bytes,
       ""},
      // Before Linux 3.7 the serial core had no uartclk: the UART is known by
      // its driver, as those kernels link it.
      {"an 8250 of Linux 2.6.27 to 3.6", nullptr, "../../../bus/platform/drivers/serial8250",
       Counting::bytes, "serial8250"},
      {"a PC's 8250 found by PnP, before 3.7", nullptr, "../../../../bus/pnp/drivers/serial",
       Counting::bytes, "serial"},
      {"a PL011 before 3.7", nullptr, "../../../bus/amba/drivers/uart-pl011", Counting::bytes,
       "uart-pl011"},
      {"an Atmel USART before 3.7", nullptr, "../../../bus/platform/drivers/atmel_usart",
       Counting::bytes, "atmel_usart"},
      {"ftdi_sio counts every byte", nullptr, "../../../../bus/usb-serial/drivers/ftdi_sio",
       Counting::bytes, "ftdi_sio"},
      {"cp210x counts errors only", nullptr, "../../../../bus/usb-serial/drivers/cp210x",
       Counting::no_bytes, "cp210x"},
      {"cdc_acm counts errors only", nullptr, "../../../../bus/usb/drivers/cdc_acm",
       Counting::no_bytes, "cdc_acm"},
      {"a driver not in the table", nullptr, "../../../../bus/usb-serial/drivers/xr_serial",
       Counting::unknown, "xr_serial"},
      {"no driver named", nullptr, nullptr, Counting::unknown, ""},
  };
  char root[] = "/tmp/line-counters-test.XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  int row = 0;
  for (const auto &c : cases) {
    const std::string folder = std::string(root) + "/" + std::to_string(row++);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(mkdir((folder + "/device").c_str(), 0755), 0) << folder;
    if (c.uartclk != nullptr) {
      FILE *attribute = fopen((folder + "/uartclk").c_str(), "w");
      ASSERT_NE(attribute, nullptr);
      (void)fclose(attribute);
    }
    if (c.driver != nullptr) {
      ASSERT_EQ(symlink(c.driver, (folder + "/device/driver").c_str()), 0) << folder;
    }
    char name[32] = "left over";
    EXPECT_EQ(driver_counting(folder.c_str(), name, sizeof name), c.counting) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
    (void)unlink((folder + "/uartclk").c_str());
    (void)unlink((folder + "/device/driver").c_str());
    (void)rmdir((folder + "/device").c_str());
    (void)rmdir(folder.c_str());
  }
  char name[32] = "left over";
  EXPECT_EQ(driver_counting((std::string(root) + "/no sysfs").c_str(), name, sizeof name),
            Counting::bytes)
      << "no sysfs: the counts are reported as they are";
  EXPECT_EQ(std::string(name), "") << "no sysfs";
  (void)rmdir(root);
}

}  // namespace
