#pragma once
// The two looks the watcher takes at its file: the change test, which costs
// one metadata read, and the load, which reads and parses the whole file.
// Both run their file work on the blocking pool.
//
//   if (auto changed = co_await check_file_changed(path, *last_modified); changed && *changed)
//       auto config = co_await load_config_file(path);
//
// A file is taken up once per later modification time: the change test moves
// the recorded time forward only, so a file put back with an older time stays
// unseen until its time passes the recorded one, and a load that failed is
// not tried again before the next modification. The first successful look
// only records the time.
//
// Failures, as the engine's error (the text after "IO error: " or
// "Configuration error: "):
//   metadata unreadable   Io "Failed to read config file metadata: <OS text>"
//   file unreadable       Io "Failed to read config file: <OS text>" (also
//                         "stream did not contain valid UTF-8")
//   parse error           Configuration "Invalid TOML config: <reader text>" for
//                         a name whose extension is exactly "toml" (lower case),
//                         Configuration "Invalid JSON config: <reader text>" for
//                         any other name
// A blocking job that dies gives "background task failed" as the OS text.

#include "broker/config/broker_config.hpp"
#include "broker/hot_reload/rw_locked.hpp"
#include "error/mqtt_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace quenlo::broker::hot_reload {

using FileTime = std::filesystem::file_time_type;
// Empty until the file has been looked at successfully.
using LastModified = RwLocked<std::optional<FileTime>>;

// The file's modification time (symbolic links followed).
boost::asio::awaitable<Result<FileTime>> read_modification_time(const std::filesystem::path& config_path);

// True when the file carries a later modification time than `last_modified`,
// which then holds it. Both arguments are borrowed: await in the expression.
boost::asio::awaitable<Result<bool>> check_file_changed(const std::filesystem::path& config_path,
                                                        LastModified& last_modified);

// The whole file as one engine configuration, not yet validated.
boost::asio::awaitable<Result<config::BrokerConfig>> load_config_file(const std::filesystem::path& config_path);

}  // namespace quenlo::broker::hot_reload
