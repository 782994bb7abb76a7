/*
 * Gives the four step functions bodies that ignore both arguments and return an AppError built
 * from "pending", so a caller gets the error branch from each of them.
 */
#include "cli/steps.hpp"

namespace vantrel::cli {

error::AppResult<void> init_step(const CommandLine&, const Host&) { return std::unexpected(error::AppError("pending")); }
error::AppResult<void> check_step(const CommandLine&, const Host&) { return std::unexpected(error::AppError("pending")); }
error::AppResult<void> interactive_step(const CommandLine&, const Host&) { return std::unexpected(error::AppError("pending")); }
error::AppResult<void> headless_step(const CommandLine&, const Host&) { return std::unexpected(error::AppError("pending")); }

}  // namespace vantrel::cli
