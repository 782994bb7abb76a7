#include "term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "term/renderer.hpp"

namespace vantrel::term {
namespace {

// What the signal handlers need, set before they are installed.
struct SavedTerminal {
    termios original{};
    termios raw{};
    volatile sig_atomic_t active = 0;
    int wake_read = -1;
    int wake_write = -1;
};
SavedTerminal g_saved;

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction g_old_actions[std::size(kStopSignals)];
struct sigaction g_old_winch;
struct sigaction g_old_tstp;
struct sigaction g_old_cont;

// How long a lone ESC waits for the rest of a sequence.
constexpr std::chrono::milliseconds kEscWait{30};
// How long a paste may pause before it ends without its end marker: terminals
// send a paste at once, so a pause this long means the marker is not coming
// (and Ctrl+C and the other keys must get through again).
constexpr std::chrono::milliseconds kPasteWait{300};

std::string sys_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void on_stop_signal(int sig) {
    if (g_saved.active) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved.original);
        (void)!::write(STDOUT_FILENO, kLeaveSequence.data(), kLeaveSequence.size());
        g_saved.active = 0;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Bytes on the wake pipe: what the main thread has to do.
constexpr char kWakeResize = 'w';
constexpr char kWakeContinued = 'c';

void wake_main(char what) {
    const int saved_errno = errno;
    if (g_saved.wake_write >= 0) (void)!::write(g_saved.wake_write, &what, 1);
    errno = saved_errno;
}

void on_winch(int) { wake_main(kWakeResize); }

void on_stop_request(int);

void install_stop_request_handler() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_request;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &sa, nullptr);
}

// Ctrl+Z from a shell or kill -TSTP: the terminal goes back as it was found,
// then the process stops. Once continued the handler is put back; raw mode and
// the screen come back in the main thread, woken through the wake pipe.
void on_stop_request(int) {
    const int saved_errno = errno;
    if (g_saved.active) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved.original);
        (void)!::write(STDOUT_FILENO, kLeaveSequence.data(), kLeaveSequence.size());
    }
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    ::raise(SIGTSTP);  // stops here until SIGCONT
    install_stop_request_handler();
    // The kernel does not stop an orphaned process group; then no SIGCONT comes
    // and the terminal must come back all the same.
    wake_main(kWakeContinued);
    errno = saved_errno;
}

void on_continue(int) { wake_main(kWakeContinued); }

void install_handlers() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &g_old_actions[i]);
    struct sigaction wa{};
    wa.sa_handler = on_winch;
    sigemptyset(&wa.sa_mask);
    wa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &wa, &g_old_winch);
    struct sigaction ca{};
    ca.sa_handler = on_continue;
    sigemptyset(&ca.sa_mask);
    ca.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &ca, &g_old_cont);
    ::sigaction(SIGTSTP, nullptr, &g_old_tstp);
    install_stop_request_handler();
}

void remove_handlers() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
    ::sigaction(SIGWINCH, &g_old_winch, nullptr);
    ::sigaction(SIGTSTP, &g_old_tstp, nullptr);
    ::sigaction(SIGCONT, &g_old_cont, nullptr);
}

}  // namespace

std::expected<std::unique_ptr<Terminal>, std::string> Terminal::open() {
    if (g_saved.active) return std::unexpected(std::string("the terminal is already in use"));
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) return std::unexpected(sys_error("tcgetattr"));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(sys_error("pipe"));
    g_saved.original = t;
    g_saved.wake_read = wake[0];
    g_saved.wake_write = wake[1];

    std::unique_ptr<Terminal> term(new Terminal());
    install_handlers();
    termios raw = t;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_saved.raw = raw;
    g_saved.active = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        auto err = sys_error("tcsetattr");
        term->restore();
        return std::unexpected(std::move(err));
    }
    if (!write_all(STDOUT_FILENO, kEnterSequence)) {
        auto err = sys_error("write");
        term->restore();
        return std::unexpected(std::move(err));
    }
    return term;
}

Terminal::~Terminal() { restore(); }

std::expected<void, std::string> Terminal::restore() {
    if (restored_) return {};
    restored_ = true;
    std::expected<void, std::string> result;
    if (g_saved.active) {
        g_saved.active = 0;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved.original) != 0) result = std::unexpected(sys_error("tcsetattr"));
        if (!write_all(STDOUT_FILENO, kLeaveSequence) && result) result = std::unexpected(sys_error("write"));
    }
    remove_handlers();
    ::close(g_saved.wake_read);
    ::close(g_saved.wake_write);
    g_saved.wake_read = g_saved.wake_write = -1;
    return result;
}

std::expected<void, std::string> Terminal::resume() {
    if (!g_saved.active) return {};
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved.raw) != 0) return std::unexpected(sys_error("tcsetattr"));
    if (!write_all(STDOUT_FILENO, kEnterSequence)) return std::unexpected(sys_error("write"));
    last_ = Buffer{};  // the screen was cleared: the next frame goes out whole
    return {};
}

std::expected<Rect, std::string> Terminal::size() const {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::unexpected(sys_error("ioctl(TIOCGWINSZ)"));
    return Rect{0, 0, ws.ws_col, ws.ws_row};
}

std::expected<std::optional<Event>, std::string> Terminal::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    if (auto e = decoder_.next()) return e;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto now = Clock::now();
        // Unfinished input waits for its rest only so long after the last byte:
        // a lone ESC for kEscWait, a paste without its end marker for kPasteWait.
        const bool pending = decoder_.pending();
        const auto pause = decoder_.in_paste() ? kPasteWait : kEscWait;
        const auto until = pending ? std::min(deadline, last_input_ + pause) : deadline;
        // Rounded up: a wait rounded down would end just short of its end and
        // spin on zero-length polls through the last fraction of a millisecond.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (wait.count() < 0) wait = std::chrono::milliseconds{0};
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_saved.wake_read, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error("poll"));
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            bool continued = false;
            for (ssize_t r; (r = ::read(g_saved.wake_read, drain, sizeof drain)) > 0;)
                continued = continued || std::memchr(drain, kWakeContinued, static_cast<std::size_t>(r)) != nullptr;
            if (continued) {
                if (auto back = resume(); !back) return std::unexpected(back.error());
            }
            return std::optional<Event>(ResizeEvent{});
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(sys_error("read"));
            }
            if (r == 0) return std::unexpected(std::string("read: the terminal closed"));
            last_input_ = Clock::now();
            decoder_.feed({buf, static_cast<std::size_t>(r)});
            if (auto e = decoder_.next()) return e;
            continue;
        }
        const auto after = Clock::now();
        if (pending && after >= last_input_ + pause) {
            decoder_.flush();
            if (auto e = decoder_.next()) return e;
        }
        if (after >= deadline) return std::optional<Event>{};
    }
}

std::expected<void, std::string> Terminal::draw(const std::function<void(Buffer&)>& paint) {
    auto area = size();
    if (!area) return std::unexpected(area.error());
    Buffer next(*area);
    paint(next);
    const std::string out = render_diff(last_, next);
    if (!out.empty() && !write_all(STDOUT_FILENO, out)) return std::unexpected(sys_error("write"));
    last_ = std::move(next);
    return {};
}

}  // namespace vantrel::term
