#include "platform/temp_dir.hpp"

#include <cstdlib>

namespace vantrel::platform {

std::filesystem::path temp_dir_from(const char* tmpdir_value) {
    // A relative TMPDIR would make the runtime directory depend on the working directory
    // of whoever starts the program; the token file must be found by every client.
    if (tmpdir_value != nullptr && tmpdir_value[0] == '/') return std::filesystem::path(tmpdir_value);
    return std::filesystem::path("/tmp");
}

std::filesystem::path temp_dir() { return temp_dir_from(std::getenv("TMPDIR")); }

}  // namespace vantrel::platform
