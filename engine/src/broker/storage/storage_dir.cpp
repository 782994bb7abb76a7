/*
 * Opens a storage directory in a fixed order: the version file is looked at first, the
 * sub-directories are created and narrowed next, and the layout is returned last. Because the
 * version check precedes any creation, a directory with a foreign version is refused before
 * anything in it changes. A missing version file takes the other branch, which creates the base
 * directory and writes the version. Failures return at once with a text that tells the step,
 * except a failed chmod, which is only logged.
 */
#include "broker/storage/storage_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "broker/storage/file_ops.hpp"
#include "broker/storage/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

// The result is a view into the argument, so it is valid only as long as those bytes are. Inner
// whitespace stays, and input of whitespace alone gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

// The mode counts only when the open creates the file; an existing one keeps its permissions. Once
// the file is open, every path reaches the close, and the first error is the one returned.
std::error_code write_plain(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec;
    while (!bytes.empty()) {
        // A write may take fewer bytes than it was given, so the loop goes on with the rest.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = {errno, std::system_category()};
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that came late; an error from the loop is kept instead,
    // being the earlier cause.
    if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
    return ec;
}

}  // namespace

StorageLayout StorageLayout::under(const std::filesystem::path& base_dir) {
    return {base_dir, base_dir / "retained", base_dir / "sessions", base_dir / "queues", base_dir / "inflight"};
}

// Between single quotes a shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again. Empty text gives a pair of
// quotes, still one shell word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string version_mismatch_message(std::string_view found, const std::filesystem::path& base_dir) {
    const std::string dir = base_dir.string();
    std::string out;
    out += "Storage version mismatch: found version " + std::string(found) + ", expected version " +
           std::string(STORAGE_VERSION) + ".\n";
    out += "\n";
    out += "The storage format has changed and is incompatible.\n";
    out += "\n";
    out += "To resolve this issue:\n";
    // The suffix is added before quoting, so /data/store gives the single word
    // '/data/store.backup'.
    out += "1. Backup your data: cp -a " + shell_quote(dir) + " " + shell_quote(dir + ".backup") + "\n";
    out += "2. Remove the storage directory: rm -rf " + shell_quote(dir) + "\n";
    out += "3. Restart the broker (it will create a new storage with version " + std::string(STORAGE_VERSION) +
           ")\n";
    out += "\n";
    out += "Note: Without backup, all retained messages and session data will be lost.";
    return out;
}

Result<StorageLayout> open_storage_dir(const std::filesystem::path& base_dir) {
    StorageLayout layout = StorageLayout::under(base_dir);
    const auto version_path = base_dir / kVersionFileName;

    if (path_exists(version_path)) {
        // The answer has two layers: an error when the read failed, and an empty optional when
        // there is no file.
        auto content = read_whole_file(version_path);
        if (!content)
            return fail(MqttError::configuration("Failed to read storage version: " + error_text(content.error())));
        if (!*content)  // removed between the test and the read
            return fail(MqttError::configuration("Failed to read storage version: " +
                                                 error_text(std::make_error_code(std::errc::no_such_file_or_directory))));
        // The view points into content, which outlives it in this block. The comparison is of
        // text, not numbers: "1\n" passes after trimming, while "01" and "1.0" are refused.
        std::string_view found = trim(**content);
        if (found != STORAGE_VERSION)
            return fail(MqttError::configuration(version_mismatch_message(found, base_dir)));
        QLOG_DEBUG(kFileBackendTarget, "Storage version verified: " + std::string(STORAGE_VERSION));
    } else {
        if (auto ec = create_private_dirs(base_dir))
            return fail(MqttError::configuration("Failed to create storage dir: " + error_text(ec)));
        // Written before the sub-directories exist: if one of those fails, the next call finds a
        // matching version and creates the ones still missing.
        if (auto wec = write_plain(version_path, STORAGE_VERSION))
            return fail(MqttError::configuration("Failed to write storage version: " + error_text(wec)));
        QLOG_INFO(kFileBackendTarget, "Created new storage with version " + std::string(STORAGE_VERSION));
    }

    for (const auto* dir : {&layout.retained_dir, &layout.sessions_dir, &layout.queues_dir, &layout.inflight_dir}) {
        if (auto ec = create_private_dirs(*dir))
            return fail(MqttError::configuration("Failed to create dir " + dir->string() + ": " + error_text(ec)));
        // A folder made by an earlier version may still be open to everyone.
        if (::chmod(dir->c_str(), kPrivateDirMode) != 0)
            QLOG_WARN(kFileBackendTarget, "Failed to restrict storage folder " + dir->string() +
                                              " to its owner: " + error_text({errno, std::system_category()}));
    }
    QLOG_INFO(kFileBackendTarget, "Initialized file storage backend at: " + base_dir.string());
    return layout;
}

}  // namespace quenlo::broker::storage
