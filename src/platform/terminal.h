// The terminal an administrator's command writes to.
#pragma once

namespace mw {

// The width in columns of the terminal on `fd`; 0 when `fd` is not a terminal or the
// terminal does not say.
int TerminalColumns(int fd);

}  // namespace mw
