#pragma once
// Whether the program's standard streams are attached to a terminal: it decides between
// the interactive interface and the headless run, and whether log lines are coloured.

namespace vantrel::platform {

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace vantrel::platform
