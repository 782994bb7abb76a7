#include "cli/steps.hpp"

#include "cli/unavailable.hpp"

namespace vantrel::cli {

error::AppResult<void> ctl_step(const CommandLine&, const Host&) {
    return std::unexpected(error::AppError(std::string(kCtlUnavailable)));
}

}  // namespace vantrel::cli
