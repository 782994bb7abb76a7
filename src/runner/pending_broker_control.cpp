// Until the broker thread is part of the build: every start is refused with a
// clear text, so the daemon serves its control channel with the broker stopped.
#include "runner/broker_control.hpp"

namespace vantrel::runner {
namespace {

class PendingBrokerControl final : public BrokerControl {
public:
    std::expected<void, std::string> start(quenlo::broker::config::BrokerConfig) override {
        return std::unexpected(std::string("Запуск брокера пока недоступен в этой сборке"));
    }
    bool running() override { return false; }
    void request_stop() override {}
    void stop_and_wait() override {}
    std::shared_ptr<const quenlo::broker::stats::BrokerStats> stats() const override { return nullptr; }
};

}  // namespace

std::unique_ptr<BrokerControl> make_broker_control(quenlo::runtime::Runtime&, std::shared_ptr<LogRing>,
                                                   std::shared_ptr<LastError>) {
    return std::make_unique<PendingBrokerControl>();
}

}  // namespace vantrel::runner
