/*
 * Each call asks isatty anew; a descriptor that is closed or no terminal gives false.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace vantrel::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vantrel::platform
