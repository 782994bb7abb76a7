/*
 * Passes the words collected after "ctl" to the control client, with standard input and the host's
 * output stream, and wraps its error as an AppError.
 */
#include "cli/steps.hpp"

#include <iostream>

#include "cli/paths.hpp"
#include "control/ctl_client.hpp"

namespace vantrel::cli {

error::AppResult<void> ctl_step(const CommandLine& cl, const Host& host) {
    auto done = control::run_ctl(token_file_path(cl, host.temp_dir), cl.json, cl.ctl_words, std::cin, host.out);
    if (!done) return std::unexpected(error::AppError(std::move(done.error())));
    return {};
}

}  // namespace vantrel::cli
