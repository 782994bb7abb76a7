#include "runner/foreground_run.hpp"

namespace vantrel::runner {

error::AppResult<void> run_foreground(quenlo::broker::config::BrokerConfig, bool) {
    return std::unexpected(error::AppError("Запуск брокера пока недоступен в этой сборке"));
}

}  // namespace vantrel::runner
