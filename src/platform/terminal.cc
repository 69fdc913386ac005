/*
 * Asks the kernel for a terminal's width, treating a failed query as unknown.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace mw {

int TerminalColumns(int fd) {
  if (::isatty(fd) != 1) return 0;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace mw
