#pragma once
// The load generator's I/O: worker threads, each with its own epoll set and the
// connections it owns, so that a connection is only ever touched by one thread and
// needs no lock. A connection speaks MQTT on its own (CONNECT, SUBSCRIBE, the
// acknowledgements of QoS 1 and 2 deliveries); what it sends and what it makes of
// the messages it receives is its Role's business.
//
// Senders are pumped, not called back per message: a worker asks each ready,
// writable sender's role to append packets until its output holds 64 KiB, writes
// them in one call, and goes on until the socket would block (edge-triggered
// EPOLLOUT then says when to go on). Paced senders name the time of their next
// message and the worker sleeps until then with a nanosecond time-out.
//
//   Worker w;  w.start();
//   w.post([&] { w.open(address, options, &role); });
//   ...
//   w.stop();                    // joins the thread and closes what is left
//
// A sender with ConnOptions::one_per_write is pumped one message per write
// instead, and its role stamps each message right before its write.
#include "wire.hpp"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::bench {

std::uint64_t now_ns();

class Conn;

// What one connection does. Every call runs on the connection's worker thread.
class Role {
public:
    virtual ~Role() = default;
    // CONNACK accepted and every subscription granted.
    virtual void on_ready(Conn&) {}
    virtual void on_publish(Conn&, const wire::Publish&) {}
    // PUBACK, PUBREC or PUBCOMP for one of this connection's publications, with
    // its reason code (0 when the packet carries none, as in 3.1.1).
    virtual void on_ack(Conn&, wire::Kind, std::uint16_t, std::uint8_t) {}
    // Refused, broken or closed by the broker.
    virtual void on_failed(Conn&, const char*) {}
    // Appends what is due now to conn.out; false when nothing more is due now.
    virtual bool fill(Conn&, std::uint64_t) { return false; }
    // When a paced sender has something due next (UINT64_MAX: when an ack comes).
    virtual std::uint64_t next_due_ns() const { return UINT64_MAX; }
    // Senders that write one message at a time (ConnOptions::one_per_write):
    // called with the time of the write, just before it, to stamp what fill
    // appended.
    virtual void on_write(Conn&, std::uint64_t) {}
};

struct ConnOptions {
    std::string client_id;
    int version = 4;
    bool clean = true;
    std::uint16_t keep_alive = 0;
    std::vector<std::pair<std::string, int>> subscriptions;
    bool sender = false;
    // Each message in a write of its own, stamped at the moment of that write:
    // the latency pair, whose figures must not include the generator's batching.
    bool one_per_write = false;
};

class Worker;

class Conn {
public:
    Conn(Worker& worker, ConnOptions options, Role* role) : worker_(worker), options_(std::move(options)), role_(role) {}

    const ConnOptions& options() const { return options_; }
    bool ready() const { return ready_; }
    bool closed() const { return fd_ < 0; }
    // Bytes waiting to be written; roles append packets here.
    std::vector<std::uint8_t> out;
    std::size_t pending_out() const { return out.size() - out_sent_; }
    // How many QoS 1 and 2 messages the broker takes unacknowledged at once.
    std::uint16_t receive_maximum() const { return receive_maximum_; }
    // When SUBSCRIBE went out (0 before).
    std::uint64_t subscribed_at_ns() const { return subscribed_at_; }

private:
    friend class Worker;
    Worker& worker_;
    ConnOptions options_;
    Role* role_;
    int fd_ = -1;
    bool tcp_up_ = false;
    bool writable_ = false;
    bool ready_ = false;
    std::size_t subacks_left_ = 0;
    std::vector<std::uint8_t> in_;
    std::size_t in_len_ = 0;
    std::size_t out_sent_ = 0;
    std::uint64_t subscribed_at_ = 0;
    std::uint16_t receive_maximum_ = 65535;
};

class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    // Runs fn on the worker thread.
    void post(std::function<void()> fn);
    // Stops the thread after the tasks posted so far; closes every connection.
    void stop();

    // Worker thread only: opens a connection and starts its handshake.
    Conn* open(const sockaddr_in& address, ConnOptions options, Role* role);
    // Worker thread only: drops every connection with a reset (no TIME_WAIT left behind).
    void abort_all();

    // Connections refused, broken or closed by the broker.
    std::atomic<std::uint64_t> failures{0};

private:
    void loop();
    void run_posted();
    void on_writable(Conn& c);
    void on_readable(Conn& c);
    void handle_frame(Conn& c, const wire::Frame& f);
    bool flush(Conn& c);
    void pump(Conn& c, std::uint64_t now);
    void pump_one_by_one(Conn& c, std::uint64_t now);
    void fail(Conn& c, const char* why);
    void close_conn(Conn& c, bool reset);

    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<Conn*> senders_;
    std::vector<Conn*> unread_;
};

}  // namespace vantrel::bench
