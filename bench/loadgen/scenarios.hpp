#pragma once
// The scenarios the load generator runs against one broker. Each is bounded in
// time, counts what subscribers receive (never what the broker acknowledges),
// checks at QoS 1 and 2 that every acknowledged message arrived, and reads the
// broker's CPU time and memory from /proc. Each prints one line:
//
//   result scenario=pairs-q1 delivered_per_s=812345 lost=0 broker_cpu_s=4.1 ...
#include <netinet/in.h>

#include <map>
#include <string>

namespace vantrel::bench {

struct Setup {
    sockaddr_in address{};
    // Where the subscribers of a traffic run connect, when not to `address`
    // (port 0): a second broker, bridged to the first.
    sockaddr_in subscriber_address{};
    int broker_pid = 0;
    int threads = 4;
    int version = 4;
    // Measured part of a throughput or latency run.
    double seconds = 5;
    std::size_t payload = 64;
    std::size_t connections = 20000;
    std::size_t retained = 100000;
    // QoS of the "#" subscription that collects them.
    int retained_qos = 0;
    double latency_rate = 5000;

    const sockaddr_in& subscribers() const { return subscriber_address.sin_port ? subscriber_address : address; }
};

using Metrics = std::map<std::string, std::string>;

// Runs the named scenario; false with a text in metrics["error"] when it could
// not run (unknown name, broker not reachable, clients refused).
bool run_scenario(const std::string& name, const Setup& setup, Metrics& metrics);

// The names run_scenario knows.
const char* scenario_names();

}  // namespace vantrel::bench
