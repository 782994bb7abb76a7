/*
 * Makes a directory, opens it and tries an exclusive flock on the descriptor, which then becomes
 * the hold. When the lock is taken elsewhere, the same descriptor gives the device and inode to
 * look for in /proc/locks, so that the refusal can name the process. That lookup serves the
 * message alone: if any step of it fails, the directory is still refused, with less detail. The
 * descriptor has one owner at a time and passes on by move.
 */
#include "broker/storage/storage_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "broker/storage/file_ops.hpp"
#include "broker/storage/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

// A run of spaces and tabs counts as one separator, which the double spaces in /proc/locks need.
// The words are views into the line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        // The last word has no separator after it; the minimum turns npos into the length of the
        // line.
        const auto end = std::min(line.find_first_of(" \t"), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return words;
}

// Succeeds only when the whole text is a number: from_chars stops at the first foreign character,
// so "12x" stores 12 in out and still returns false. Empty text fails as well.
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// "fe:00:10953073": major and minor in hex, the inode in decimal.
bool same_file(std::string_view id, unsigned major, unsigned minor, std::uint64_t inode) {
    const auto first = id.find(':');
    // Without a first colon this search starts at the end and finds nothing, so the one test below
    // covers either colon missing.
    const auto second = id.find(':', first == std::string_view::npos ? id.size() : first + 1);
    if (second == std::string_view::npos) return false;
    unsigned maj = 0, min = 0;
    std::uint64_t ino = 0;
    // Values are compared, not text: "fe:00:10953073" matches major 254, minor 0 and inode
    // 10953073, and "08" equals 8.
    return parse_number(id.substr(0, first), maj, 16) && parse_number(id.substr(first + 1, second - first - 1), min, 16) &&
           parse_number(id.substr(second + 1), ino) && maj == major && min == minor && ino == inode;
}

// "process 4242 (vantrel)", or "process 4242" without its name; empty when
// the holder cannot be found.
std::string describe_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    const auto locks = read_whole_file("/proc/locks");
    if (!locks || !*locks) return {};
    const auto pid = flock_holder(**locks, ::major(st.st_dev), ::minor(st.st_dev), st.st_ino);
    if (!pid) return {};
    std::string text = "process " + std::to_string(*pid);
    // The process may end between the two reads; its number then stands without a name.
    if (const auto comm = read_whole_file("/proc/" + std::to_string(*pid) + "/comm"); comm && *comm) {
        // The kernel ends comm with a newline, which would otherwise break the message in two.
        std::string name = **comm;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (!name.empty()) text += " (" + name + ")";
    }
    return text;
}

}  // namespace

std::optional<std::int64_t> flock_holder(std::string_view proc_locks, unsigned major, unsigned minor,
                                         std::uint64_t inode) {
    while (!proc_locks.empty()) {
        const auto end = std::min(proc_locks.find('\n'), proc_locks.size());
        // Words are judged by position: a waiter's "->" is words[1] and pushes FLOCK to words[2],
        // so the test below drops it.
        const auto words = words_of(proc_locks.substr(0, end));
        // Steps over the newline too; the minimum keeps a last line without one from cutting past
        // the end.
        proc_locks.remove_prefix(std::min(end + 1, proc_locks.size()));
        // "1:" "FLOCK" "ADVISORY" "WRITE" pid id start end
        if (words.size() < 6 || words[1] != "FLOCK" || !same_file(words[5], major, minor, inode)) continue;
        std::int64_t pid = 0;
        if (parse_number(words[4], pid) && pid > 0) return pid;
    }
    return std::nullopt;
}

std::string storage_in_use_message(const std::filesystem::path& dir, std::string_view holder) {
    std::string text = "Storage directory " + dir.string() + " is in use by another broker";
    if (!holder.empty()) text += " (" + std::string(holder) + ")";
    text +=
        ": one storage directory serves one broker at a time. Stop that broker, or give this one a directory of "
        "its own: storage_dir in the settings (storage_config.base_dir in an engine configuration)";
    return text;
}

// Success does not prove a lock: where the system cannot lock the directory, the result is an
// empty hold, and holds() tells the two apart.
Result<StorageHold> StorageHold::take(const std::filesystem::path& dir) {
    if (auto ec = create_private_dirs(dir))
        return fail(MqttError::configuration("Failed to create storage dir: " + error_text(ec)));
    // The lock lasts as long as any descriptor of this open directory, so close-on-exec keeps a
    // program started from here from prolonging it.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(MqttError::configuration("Failed to open storage dir " + dir.string() + ": " +
                                             error_text(last_system_error())));
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return StorageHold(fd);

    // Taken at once, because the calls that follow may overwrite errno.
    const auto ec = last_system_error();
    if (ec == std::errc::operation_would_block) {
        // Must come before the close, since the lookup calls fstat on this descriptor.
        std::string holder = describe_holder(fd);
        ::close(fd);
        return fail(MqttError::configuration(storage_in_use_message(dir, holder)));
    }
    ::close(fd);
    QLOG_WARN(kStorageHoldTarget, "Storage directory " + dir.string() + " cannot be locked (" + error_text(ec) +
                                      "): nothing keeps another broker from using it at the same time");
    return StorageHold();
}

StorageHold::~StorageHold() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing; otherwise both objects would close
// the same number.
StorageHold::StorageHold(StorageHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StorageHold& StorageHold::operator=(StorageHold&& other) noexcept {
    if (this != &other) {
        // The hold owned so far is let go first, so assigning an empty StorageHold releases the
        // directory.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace quenlo::broker::storage
