#include "control/ctl_server.hpp"

#include <openssl/crypto.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "control/log_target.hpp"
#include "control/pending_lines.hpp"
#include "log/log.hpp"
#include "runtime/retry_pause.hpp"

namespace vantrel::control {
namespace {

// The time a response may take to leave: the client's own limit.
constexpr std::chrono::milliseconds kWriteLimit{3000};

bool same_token(std::string_view got, std::string_view want) {
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

void serve_request(Socket connection, const std::string& line, const std::string& token, const CarryOut& carry_out,
                   std::stop_token stop) {
    // A client that stops reading must not hold a request thread either.
    set_io_timeouts(connection, kWriteLimit);
    CtlResponse response;
    if (auto decoded = decode_request(line); !decoded) {
        response = response::Err{"bad request: " + decoded.error()};
    } else if (!same_token(decoded->token, token)) {
        QLOG_WARN(kControlTarget, "Control request with a wrong token refused");
        response = response::Err{"invalid control token"};
    } else {
        auto answer = carry_out(decoded->request, std::move(stop));
        if (!answer) return;
        response = std::move(*answer);
    }
    (void)write_all(connection, encode_response(response));
}

namespace {

// The request threads and the lines waiting for one of them.
class RequestThreads {
public:
    RequestThreads(std::size_t count, const std::string& token, const CarryOut& carry_out) {
        for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i)
            threads_.emplace_back([this, &token, &carry_out](std::stop_token stop) { run(stop, token, carry_out); });
    }
    // Requests stop (an import gives up), drops what waits and joins.
    ~RequestThreads() {
        for (auto& t : threads_) t.request_stop();
        {
            std::lock_guard lock(mutex_);
            queue_.clear();
        }
        ready_.notify_all();
    }
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    void post(RequestLine line) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(line));
        }
        ready_.notify_one();
    }

private:
    void run(std::stop_token stop, const std::string& token, const CarryOut& carry_out) {
        while (true) {
            RequestLine next;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            serve_request(std::move(next.connection), next.line, token, carry_out, stop);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<RequestLine> queue_;
    std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

int poll_timeout(std::optional<std::chrono::steady_clock::time_point> until) {
    if (!until) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

void serve_control(std::string token, Socket listener, CarryOut carry_out, RequestLimits limits,
                   AcceptConnection accept) {
    RequestThreads requests(limits.request_threads, token, carry_out);
    PendingLines pending(limits.time_limit, limits.line_cap, limits.max_pending);
    quenlo::runtime::RetryPause pause;
    // After a failed accept the listener is left alone until then: it stays
    // readable while the connection waits in the backlog.
    std::optional<std::chrono::steady_clock::time_point> accept_again;
    std::vector<pollfd> fds;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (accept_again && *accept_again <= now) accept_again.reset();
        fds.clear();
        fds.push_back({accept_again ? -1 : listener.fd(), POLLIN, 0});  // a negative descriptor is skipped
        pending.watch(fds);
        auto until = pending.next_deadline();
        if (accept_again && (!until || *accept_again < *until)) until = accept_again;
        if (::poll(fds.data(), fds.size(), poll_timeout(until)) < 0 && errno != EINTR) {
            QLOG_WARN(kControlTarget, "Control channel could not wait for its connections", {{"error", std::strerror(errno)}});
            return;
        }

        for (auto& line : pending.collect(fds, 1)) requests.post(std::move(line));
        if (fds[0].revents == 0) continue;
        auto connection = accept(listener);
        if (connection) {
            pause.reset();
            pending.add(std::move(*connection));
            continue;
        }
        if (listener_gone(connection.error())) {
            QLOG_DEBUG(kControlTarget, "Control channel closed", {{"error", connection.error().message()}});
            return;
        }
        // Out of descriptors or memory: the connection waits in the backlog
        // until the pressure is gone.
        const auto wait = pause.next();
        // strerror, not the error category: nothing here may need a descriptor.
        QLOG_WARN(kControlTarget, "Control channel could not accept a connection, trying again",
                  {{"error", std::strerror(connection.error().value())}, {"retry_in_ms", std::to_string(wait.count())}});
        accept_again = std::chrono::steady_clock::now() + wait;
    }
}

}  // namespace vantrel::control
