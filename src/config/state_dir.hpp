#pragma once
// The state directory: where the application keeps what must outlive a logout
// and a reboot, which the runtime directory (a tmpfs under XDG_RUNTIME_DIR)
// does not. Today that is the broker's storage when the settings name no
// storage directory ("<state>/storage").
//
//   $XDG_STATE_HOME/vantrel        when XDG_STATE_HOME is an absolute path
//   <home>/.local/state/vantrel    otherwise; <home> is $HOME when absolute,
//                                  else the user database's entry
//   <runtime directory>/state      when no home can be found at all
//
// It holds queued and retained payloads, so it is created like the runtime
// directory: private, mode 0700 (runtime_dir.hpp, ensure_private_dir).

#include <filesystem>
#include <optional>

namespace vantrel::config {

std::filesystem::path default_state_dir(const std::filesystem::path& runtime_dir);

// The rule itself, for tests: the variables' values (null when unset) and the
// home the user database gives (null when none). None when there is no home.
std::optional<std::filesystem::path> state_dir_from(const char* xdg_state_home, const char* home,
                                                    const char* passwd_home);

}  // namespace vantrel::config
