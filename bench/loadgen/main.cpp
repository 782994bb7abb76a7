// vantrel_loadgen: drives one running MQTT broker (or two bridged ones, the
// subscribers on the second) through one or more scenarios and prints a result
// line for each.
//
//   vantrel_loadgen --port 18830 --pid 4242 --scenario pairs-q1 --seconds 5
//   vantrel_loadgen --port 18830 --sub-port 18831 --pid 4242 --scenario pairs-q0
#include "scenarios.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Goes to stderr, so that stdout carries nothing but result lines.
void usage() {
    std::fprintf(stderr,
                 "usage: vantrel_loadgen --port N [--sub-port N] [--host 127.0.0.1] [--pid BROKER_PID] [--threads 4]\n"
                 "         [--mqtt 4|5] [--seconds 5] [--payload 64] [--connections 20000]\n"
                 "         [--retained 100000] [--retained-qos 0] [--rate 5000] --scenario NAME[,NAME...]\n"
                 "scenarios: %s\n",
                 vantrel::bench::scenario_names());
}

// The generator holds one descriptor per connection.
void raise_descriptor_limit() {
    // A process may raise its soft limit up to the hard one without privileges. If that fails the
    // run goes on with the old limit, and opening too many sockets then shows up as failed
    // connections.
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

// Exit status: 2 for bad arguments, 1 when at least one scenario failed, 0 otherwise.
int main(int argc, char** argv) {
    using namespace vantrel::bench;
    Setup setup;
    std::string host = "127.0.0.1";
    int port = 0;
    int sub_port = 0;  // 0: the subscribers use --port too
    std::string scenarios;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options come in pairs, so a last argument without a value ends in the usage text,
        // whatever its name.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* v = argv[++i];
        if (arg == "--host") host = v;
        else if (arg == "--port") port = std::atoi(v);
        else if (arg == "--sub-port") sub_port = std::atoi(v);
        else if (arg == "--pid") setup.broker_pid = std::atoi(v);
        else if (arg == "--threads") setup.threads = std::max(1, std::atoi(v));
        else if (arg == "--mqtt") setup.version = std::atoi(v) == 5 ? 5 : 4;
        else if (arg == "--seconds") setup.seconds = std::atof(v);
        else if (arg == "--payload") setup.payload = static_cast<std::size_t>(std::atoll(v));
        else if (arg == "--connections") setup.connections = static_cast<std::size_t>(std::atoll(v));
        else if (arg == "--retained") setup.retained = static_cast<std::size_t>(std::atoll(v));
        else if (arg == "--retained-qos") setup.retained_qos = std::atoi(v);
        else if (arg == "--rate") setup.latency_rate = std::atof(v);
        else if (arg == "--scenario") scenarios = v;
        else {
            usage();
            return 2;
        }
    }
    // atoi yields 0 for text that is not a number, so a mistyped port is caught here along with a
    // missing one.
    if (port <= 0 || scenarios.empty()) {
        usage();
        return 2;
    }
    raise_descriptor_limit();
    setup.address.sin_family = AF_INET;
    setup.address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Takes dotted IPv4 addresses only; a host name such as "localhost" is rejected.
    if (::inet_pton(AF_INET, host.c_str(), &setup.address.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
        return 2;
    }
    if (sub_port > 0) {
        // Copies the host too: both brokers are reached at the same address and differ only in
        // port.
        setup.subscriber_address = setup.address;
        setup.subscriber_address.sin_port = htons(static_cast<std::uint16_t>(sub_port));
    }

    int failed = 0;
    std::size_t start = 0;
    // "a,b" has size 3: the first pass takes "a" and sets start to 2, the second finds no comma,
    // takes "b" and sets start to 4, which ends the loop.
    while (start <= scenarios.size()) {
        std::size_t end = scenarios.find(',', start);
        if (end == std::string::npos) end = scenarios.size();
        const std::string name = scenarios.substr(start, end - start);
        // Moves on before the empty-name test; otherwise a doubled or trailing comma would loop
        // forever.
        start = end + 1;
        if (name.empty()) continue;
        Metrics m;
        const bool ok = run_scenario(name, setup, m);
        // A failed scenario still prints its line with the metrics it gathered, and the scenarios
        // after it still run.
        std::string line = "result";
        for (const auto& [k, v] : m) line += " " + k + "=" + v;
        std::printf("%s\n", line.c_str());
        // Piped output is block-buffered; the flush shows each result as soon as its scenario
        // ends.
        std::fflush(stdout);
        if (!ok) ++failed;
    }
    return failed == 0 ? 0 : 1;
}
