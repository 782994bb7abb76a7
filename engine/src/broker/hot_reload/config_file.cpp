/*
 * Tells whether the file has a newer modification time than the one recorded, and separately reads
 * and parses the file into a configuration. The coroutines run their file access on the blocking
 * pool and resume with the result, so the calling executor is not blocked by the disk. A job that
 * died and a refused file operation both become an Io error, while the parsers' own errors pass
 * through as they are.
 */
#include "broker/hot_reload/config_file.hpp"

#include "broker/auth/text_file.hpp"
#include "broker/config/json_reader/broker_config.hpp"
#include "broker/config/toml_reader/broker_config.hpp"
#include "files/bounded_file.hpp"
#include "runtime/blocking_pool.hpp"

#include <expected>
#include <system_error>

namespace quenlo::broker::hot_reload {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kMetadataFailed = "Failed to read config file metadata: ";
constexpr std::string_view kReadFailed = "Failed to read config file: ";

MqttError io_failure(std::string_view what, std::string_view reason) {
    return MqttError::io(std::string(what) + std::string(reason));
}

}  // namespace

asio::awaitable<Result<FileTime>> read_modification_time(const std::filesystem::path& config_path) {
    // The error_code overload returns a failure as a value instead of throwing inside the pool.
    // The path is captured by reference, so the caller's path must live until the await ends.
    auto job = [&config_path]() -> std::expected<FileTime, std::error_code> {
        std::error_code ec;
        const FileTime modified = std::filesystem::last_write_time(config_path, ec);
        if (ec) return std::unexpected(ec);
        return modified;
    };
    auto looked = co_await runtime::run_blocking(std::move(job));
    // The outer result says whether the job ran to its end, the inner one whether the system call
    // succeeded.
    if (!looked) co_return fail(io_failure(kMetadataFailed, looked.error().text()));
    if (!*looked) co_return fail(io_failure(kMetadataFailed, looked->error().message()));
    co_return **looked;
}

asio::awaitable<Result<bool>> check_file_changed(const std::filesystem::path& config_path,
                                                 LastModified& last_modified) {
    auto modified = co_await read_modification_time(config_path);
    if (!modified) co_return fail(modified.error());
    // Locked only after the file look, so a slow disk does not hold up other users of the record,
    // and a failed look returns before touching it.
    auto guard = co_await last_modified.lock.write();
    std::optional<FileTime>& seen = last_modified.value;
    // The first look only records: the file as it was when the watch began
    // is the configuration the broker already runs.
    const bool changed = seen.has_value() && *seen < *modified;
    if (!seen || changed) seen = *modified;
    co_return changed;
}

asio::awaitable<Result<config::BrokerConfig>> load_config_file(const std::filesystem::path& config_path) {
    auto job = [&config_path] { return auth::read_utf8_file(config_path, files::kMaxConfigFileBytes); };
    auto read = co_await runtime::run_blocking(std::move(job));
    if (!read) co_return fail(io_failure(kReadFailed, read.error().text()));
    if (!read->ok) co_return fail(io_failure(kReadFailed, read->error));
    // Exactly "toml": "settings.TOML" is read as JSON.
    if (config_path.extension().native() == ".toml") {
        co_return config::toml_reader::broker_config_from_toml_text(read->text);
    }
    co_return config::json_reader::broker_config_from_json_text(read->text);
}

}  // namespace quenlo::broker::hot_reload
