#include "scenarios.hpp"

#include "broker_probe.hpp"
#include "roles.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace vantrel::bench {

namespace {

using namespace std::chrono_literals;

std::string fmt(double v, int decimals = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The worker threads of one scenario; connections go to them in turn.
class Fleet {
public:
    explicit Fleet(const Setup& setup) : setup_(setup) {
        for (int i = 0; i < setup.threads; ++i) {
            workers_.push_back(std::make_unique<Worker>());
            workers_.back()->start();
        }
    }
    ~Fleet() { stop(); }

    void open(ConnOptions options, Role* role) { open_at(setup_.address, std::move(options), role); }
    void open_at(const sockaddr_in& address, ConnOptions options, Role* role) {
        Worker& w = *workers_[next_++ % workers_.size()];
        options.version = setup_.version;
        w.post([&w, addr = address, options = std::move(options), role]() mutable {
            w.open(addr, std::move(options), role);
        });
    }
    // Wakes every worker so that a change of the go flag is seen at once.
    void nudge() {
        for (auto& w : workers_) w->post([] {});
    }
    void abort_all() {
        for (auto& w : workers_) w->post([w = w.get()] { w->abort_all(); });
    }
    void stop() {
        for (auto& w : workers_) w->stop();
    }
    std::uint64_t failures() const {
        std::uint64_t n = 0;
        for (const auto& w : workers_) n += w->failures.load();
        return n;
    }

private:
    const Setup& setup_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t next_ = 0;
};

// Polls cond until it holds or the time is up.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each scenario run has client ids and topics of its own, so that what a previous
// run left in flight can neither reach nor be taken for this run's messages.
int g_run = 0;

std::string client_id(const char* tag, std::size_t i) {
    return "lg" + std::to_string(::getpid()) + "-" + std::to_string(g_run) + "-" + tag + std::to_string(i);
}

std::string topic(const std::string& rest) { return "bench/" + std::to_string(g_run) + "/" + rest; }

enum class Shape { FanIn, FanOut, Pairs };

struct Traffic {
    Shape shape;
    int publishers;
    int subscribers;
    int qos;
    // Paced runs: the whole rate, shared by the publishers; 0 for as fast as possible.
    double rate = 0;
    bool latency = false;
};

// Does subscriber s receive what publisher p sends?
bool routes(Shape shape, int p, int s) {
    switch (shape) {
        case Shape::FanIn:
        case Shape::FanOut:
            return true;
        case Shape::Pairs:
            return p == s;
    }
    return false;
}

// How long after the last client has gone the broker's memory is read again.
constexpr auto kSettle = 5s;

bool run_traffic(const Traffic& t, const Setup& setup, Metrics& m) {
    std::atomic<bool> go{false};
    std::atomic<bool> recording{false};
    const bool tracked = t.qos > 0;
    std::vector<std::unique_ptr<Publisher>> pubs;
    std::vector<std::unique_ptr<Subscriber>> subs;
    BrokerProbe probe(setup.broker_pid);
    const std::uint64_t rss_start = probe.rss_bytes();
    // The latency pair's ends get a thread each (the subscriber, opened
    // first, the first), which sleeps until the next message is due or the
    // broker's answer arrives: a worker shared with other connections would
    // count its turns as the broker's latency. Not one thread for both: on
    // one thread the pair read lower than a client whose two ends wait on
    // two threads (bench/README.md), and such a figure flatters whichever
    // broker wakes the thread that has just written to it.
    Setup own = setup;
    if (t.latency) own.threads = 2;
    Fleet fleet(own);

    for (int s = 0; s < t.subscribers; ++s) {
        std::string filter = t.shape == Shape::FanIn    ? topic("in/+")
                             : t.shape == Shape::FanOut ? topic("out")
                                                        : topic("pair/" + std::to_string(s));
        subs.push_back(std::make_unique<Subscriber>(tracked, t.latency ? &recording : nullptr));
        ConnOptions o;
        o.client_id = client_id("s", s);
        o.subscriptions = {{filter, t.qos}};
        fleet.open_at(setup.subscribers(), std::move(o), subs.back().get());
    }
    if (!wait_until([&] { return std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->ready.load(); }); }, 20s)) {
        m["error"] = "subscribers not ready";
        return false;
    }
    for (int p = 0; p < t.publishers; ++p) {
        PublisherSpec spec;
        spec.index = static_cast<std::uint32_t>(p);
        spec.topic = t.shape == Shape::FanIn    ? topic("in/" + std::to_string(p))
                     : t.shape == Shape::FanOut ? topic("out")
                                                : topic("pair/" + std::to_string(p));
        spec.qos = t.qos;
        spec.payload = setup.payload;
        spec.track = tracked;
        spec.rate = t.rate > 0 ? t.rate / t.publishers : 0;
        spec.window = t.rate > 0 ? 10000 : 100;
        spec.stamp_at_write = t.latency;
        pubs.push_back(std::make_unique<Publisher>(spec, go));
        ConnOptions o;
        o.client_id = client_id("p", p);
        o.sender = true;
        o.one_per_write = t.latency;
        fleet.open(std::move(o), pubs.back().get());
    }
    if (!wait_until([&] { return std::all_of(pubs.begin(), pubs.end(), [](auto& p) { return p->ready.load(); }); }, 20s)) {
        m["error"] = "publishers not ready";
        return false;
    }

    auto delivered = [&] {
        std::uint64_t n = 0;
        for (auto& s : subs) n += s->delivered.load(std::memory_order_relaxed);
        return n;
    };
    auto sent = [&] {
        std::uint64_t n = 0;
        for (auto& p : pubs) n += p->sent.load(std::memory_order_relaxed);
        return n;
    };
    go.store(true);
    fleet.nudge();
    std::this_thread::sleep_for(500ms);  // warm-up: buffers and windows fill
    const std::uint64_t d0 = delivered(), s0 = sent();
    const double cpu0 = probe.cpu_seconds(), own0 = own_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    recording.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
    recording.store(false);
    const std::uint64_t d1 = delivered(), s1 = sent();
    const double cpu1 = probe.cpu_seconds(), own1 = own_cpu_seconds();
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    go.store(false);
    fleet.nudge();

    // Drain: what the broker acknowledged has to reach every subscriber it routes to.
    std::uint64_t expected = 0;
    if (tracked) {
        auto owed = [&] {
            std::uint64_t n = 0;
            for (int p = 0; p < t.publishers; ++p) {
                int fan = 0;
                for (int s = 0; s < t.subscribers; ++s) fan += routes(t.shape, p, s) ? 1 : 0;
                n += pubs[p]->acked.load() * fan;
            }
            return n;
        };
        // Unacknowledged messages in flight still get their acks during the drain.
        std::uint64_t last = delivered();
        auto last_change = std::chrono::steady_clock::now();
        const auto deadline = last_change + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            const std::uint64_t now = delivered();
            if (now != last) {
                last = now;
                last_change = std::chrono::steady_clock::now();
            }
            if (now >= owed() && std::chrono::steady_clock::now() - last_change > 200ms) break;
            if (std::chrono::steady_clock::now() - last_change > 3s) break;
        }
        expected = owed();
    }
    const std::uint64_t fails = fleet.failures();
    fleet.stop();
    // What the broker keeps once the load and its clients are gone.
    std::this_thread::sleep_for(kSettle);
    const std::uint64_t rss_end = probe.rss_bytes();

    std::uint64_t lost = 0;
    if (tracked) {
        for (int p = 0; p < t.publishers; ++p) {
            const std::uint64_t n = pubs[p]->sent.load();
            for (std::uint64_t seq = 0; seq < n; ++seq) {
                if (!pubs[p]->was_acked(seq)) continue;
                for (int s = 0; s < t.subscribers; ++s) {
                    if (routes(t.shape, p, s) && !subs[s]->got(static_cast<std::uint32_t>(p), seq)) ++lost;
                }
            }
        }
    }
    std::uint64_t dups = 0, refused = 0;
    for (auto& s : subs) dups += s->duplicates.load();
    for (auto& p : pubs) refused += p->refused.load();

    m["window_s"] = fmt(window, 2);
    m["delivered_per_s"] = fmt(static_cast<double>(d1 - d0) / window);
    m["sent_per_s"] = fmt(static_cast<double>(s1 - s0) / window);
    m["broker_cpu_s"] = fmt(cpu1 - cpu0, 2);
    m["broker_cpu_pct"] = fmt(100 * (cpu1 - cpu0) / window);
    m["broker_cpu_us_per_msg"] = fmt(d1 > d0 ? 1e6 * (cpu1 - cpu0) / static_cast<double>(d1 - d0) : 0, 2);
    m["rss_start_kb"] = std::to_string(rss_start / 1024);
    m["rss_peak_kb"] = std::to_string(probe.peak_rss_bytes() / 1024);
    m["rss_end_kb"] = std::to_string(rss_end / 1024);
    m["gen_cpu_pct"] = fmt(100 * (own1 - own0) / window);
    m["conn_failures"] = std::to_string(fails);
    if (tracked) {
        m["acked_deliveries"] = std::to_string(expected);
        m["lost"] = std::to_string(lost);
        m["duplicates"] = std::to_string(dups);
        m["refused"] = std::to_string(refused);
    }
    if (t.latency) {
        std::vector<std::uint64_t> all;
        for (auto& s : subs) all.insert(all.end(), s->latencies_ns().begin(), s->latencies_ns().end());
        std::sort(all.begin(), all.end());
        auto pct = [&](double q) {
            if (all.empty()) return 0.0;
            const auto i = std::min(all.size() - 1, static_cast<std::size_t>(std::ceil(q * all.size())) - (q > 0 ? 1 : 0));
            return static_cast<double>(all[i]) / 1000.0;
        };
        m["samples"] = std::to_string(all.size());
        m["p50_us"] = fmt(pct(0.50), 1);
        m["p99_us"] = fmt(pct(0.99), 1);
        m["p999_us"] = fmt(pct(0.999), 1);
        m["max_us"] = fmt(all.empty() ? 0 : static_cast<double>(all.back()) / 1000.0, 1);
    }
    return true;
}

bool run_connections(const Setup& setup, Metrics& m) {
    std::atomic<std::uint64_t> ready{0}, failed{0};
    Idle idle(ready, failed);
    Fleet fleet(setup);
    BrokerProbe probe(setup.broker_pid);
    const std::uint64_t rss0 = probe.rss_bytes();
    const double cpu0 = probe.cpu_seconds();
    const std::size_t n = setup.connections;
    // Handshakes in progress at once: a burst of SYNs larger than the broker's
    // accept backlog only measures retransmission timers.
    constexpr std::size_t kInProgress = 256;
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + 120s;
    // A refused connection is opened again, as a device would retry: the
    // broker admits at most 10 000 connections a second, and a load
    // generator faster than that would otherwise only count refusals.
    std::size_t opened = 0;
    while (ready.load() < n && std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t done = ready.load() + failed.load();
        while (opened - failed.load() < n && opened - done < kInProgress) {
            ConnOptions o;
            o.client_id = client_id("c", opened);
            o.keep_alive = 60;
            fleet.open(std::move(o), &idle);
            ++opened;
        }
        std::this_thread::sleep_for(100us);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(1s);  // let the broker settle before reading its memory
    const std::uint64_t rss1 = probe.rss_bytes();
    const double cpu1 = probe.cpu_seconds();
    fleet.abort_all();
    fleet.stop();
    // What the broker gives back once they are gone.
    std::this_thread::sleep_for(2s);
    const std::uint64_t rss2 = probe.rss_bytes();

    m["connections"] = std::to_string(n);
    m["connected"] = std::to_string(ready.load());
    m["refused_or_failed"] = std::to_string(failed.load());
    m["connect_s"] = fmt(took, 2);
    m["connects_per_s"] = fmt(static_cast<double>(ready.load()) / took);
    m["rss_before_kb"] = std::to_string(rss0 / 1024);
    m["rss_connected_kb"] = std::to_string(rss1 / 1024);
    m["rss_after_close_kb"] = std::to_string(rss2 / 1024);
    m["rss_per_conn_b"] = fmt(ready.load() > 0 ? static_cast<double>(rss1 - std::min(rss0, rss1)) / ready.load() : 0);
    m["broker_cpu_s"] = fmt(cpu1 - cpu0, 2);
    return ready.load() == n;
}

bool run_retained(const Setup& setup, Metrics& m) {
    std::atomic<bool> go{true};
    BrokerProbe probe(setup.broker_pid);
    PublisherSpec spec;
    spec.topic = topic("retained");
    spec.topic_per_message = true;
    spec.qos = 1;
    spec.retain = true;
    spec.payload = setup.payload;
    spec.window = 1000;
    spec.limit = setup.retained;
    Publisher pub(spec, go);
    Subscriber sub(false);
    Fleet fleet(setup);  // after the roles: its workers stop before they go
    ConnOptions po;
    po.client_id = client_id("rp", 0);
    po.sender = true;
    const std::uint64_t rss0 = probe.rss_bytes();
    const auto p0 = std::chrono::steady_clock::now();
    fleet.open(std::move(po), &pub);
    fleet.nudge();
    if (!wait_until([&] { return pub.acked.load() >= setup.retained || pub.failed.load(); }, 300s)) {
        m["error"] = "retained messages not all acknowledged";
        return false;
    }
    const double publish_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    // What the retained set costs: the broker's growth once every message is
    // acknowledged (the publisher's own connection is a few KiB of it).
    const std::uint64_t rss1 = probe.rss_bytes();

    ConnOptions so;
    so.client_id = client_id("rs", 0);
    so.subscriptions = {{"#", setup.retained_qos}};
    const double cpu0 = probe.cpu_seconds();
    const std::uint64_t t0 = now_ns();
    fleet.open(std::move(so), &sub);
    std::uint64_t last = 0;
    auto last_change = std::chrono::steady_clock::now();
    while (sub.retained.load() < setup.retained) {
        std::this_thread::sleep_for(5ms);
        const std::uint64_t now = sub.retained.load();
        if (now != last) {
            last = now;
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change > 5s) {
            break;
        }
    }
    const std::uint64_t got = sub.retained.load();
    const double took = static_cast<double>(sub.last_ns.load() - t0) / 1e9;
    const double cpu1 = probe.cpu_seconds();
    fleet.stop();
    m["retained"] = std::to_string(setup.retained);
    m["subscription_qos"] = std::to_string(setup.retained_qos);
    m["received"] = std::to_string(got);
    m["publish_s"] = fmt(publish_s, 2);
    m["receive_all_s"] = got >= setup.retained ? fmt(took, 3) : "incomplete";
    m["broker_cpu_s"] = fmt(cpu1 - cpu0, 2);
    m["rss_kb"] = std::to_string(probe.rss_bytes() / 1024);
    m["rss_retained_growth_kb"] = std::to_string((rss1 - std::min(rss0, rss1)) / 1024);
    m["rss_per_retained_b"] = fmt(static_cast<double>(rss1 - std::min(rss0, rss1)) / static_cast<double>(setup.retained));
    return true;
}

// The same run again and again against one broker: its memory after each run
// (read kSettle after the clients have gone) must not grow from run to run.
bool run_repeated(const Traffic& t, int runs, const Setup& setup, Metrics& m) {
    BrokerProbe probe(setup.broker_pid);
    const std::uint64_t rss_start = probe.rss_bytes();
    std::uint64_t lost = 0, first_end = 0, last_end = 0;
    double cpu_us = 0;
    std::string ends;
    for (int run = 0; run < runs; ++run) {
        if (run > 0) ++g_run;  // topics and client ids of its own
        Metrics one;
        if (!run_traffic(t, setup, one)) {
            m["error"] = "run " + std::to_string(run + 1) + ": " + one["error"];
            return false;
        }
        lost += std::stoull(one["lost"]);
        cpu_us += std::stod(one["broker_cpu_us_per_msg"]);
        last_end = std::stoull(one["rss_end_kb"]);
        if (run == 0) first_end = last_end;
        ends += (run ? "," : "") + one["rss_end_kb"];
        m["delivered_per_s_run" + std::to_string(run + 1)] = one["delivered_per_s"];
    }
    m["runs"] = std::to_string(runs);
    m["lost"] = std::to_string(lost);
    m["broker_cpu_us_per_msg"] = fmt(cpu_us / runs, 2);
    m["rss_start_kb"] = std::to_string(rss_start / 1024);
    m["rss_peak_kb"] = std::to_string(probe.peak_rss_bytes() / 1024);
    m["rss_end_kb_each_run"] = ends;
    m["rss_growth_kb"] = std::to_string(static_cast<long long>(last_end) - static_cast<long long>(first_end));
    return true;
}

}  // namespace

const char* scenario_names() { return "fanin-q0 fanin-q1 fanout-q0 pairs-q0 pairs-q1 pairs-q2 latency-q1 pairs-q1-x5 connections retained"; }

bool run_scenario(const std::string& name, const Setup& setup, Metrics& m) {
    ++g_run;
    m["scenario"] = name;
    if (name == "fanin-q0") return run_traffic({Shape::FanIn, 16, 1, 0}, setup, m);
    if (name == "fanin-q1") return run_traffic({Shape::FanIn, 16, 1, 1}, setup, m);
    if (name == "fanout-q0") return run_traffic({Shape::FanOut, 1, 64, 0}, setup, m);
    if (name == "pairs-q0") return run_traffic({Shape::Pairs, 64, 64, 0}, setup, m);
    if (name == "pairs-q1") return run_traffic({Shape::Pairs, 64, 64, 1}, setup, m);
    if (name == "pairs-q2") return run_traffic({Shape::Pairs, 64, 64, 2}, setup, m);
    if (name == "latency-q1") return run_traffic({Shape::Pairs, 1, 1, 1, setup.latency_rate, true}, setup, m);
    if (name == "pairs-q1-x5") return run_repeated({Shape::Pairs, 64, 64, 1}, 5, setup, m);
    if (name == "connections") return run_connections(setup, m);
    if (name == "retained") return run_retained(setup, m);
    m["error"] = "unknown scenario";
    return false;
}

}  // namespace vantrel::bench
