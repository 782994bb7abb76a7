#pragma once
// One record, one file: the generic writer and reader of the file backend.
// Both block; the backend runs them on the blocking pool.
//
//   write_json_atomic(dir / "c1.json", session)   pretty JSON, atomic replace
//   read_json_file<ClientSession>(path)           the record, nullopt when the
//                                                 file does not exist, or an error
//
// Errors: "Failed to serialize data: {}" (Configuration) and the atomic
// write's Io texts; "Failed to read {path}: {}" (Io) and
// "Failed to deserialize {path}: {}" (Configuration).

#include <optional>
#include <string>

#include "broker/storage/file_ops.hpp"
#include "broker/storage/record_reader.hpp"
#include "broker/storage/record_writer.hpp"

namespace quenlo::broker::storage {

template <typename T>
Result<void> write_json_atomic(const Path& path, const T& record) {
    auto text = encode_record(record);
    if (!text) return fail(MqttError::configuration("Failed to serialize data: " + text.error()));
    return write_bytes_atomic(path, *text);
}

template <typename T>
Result<std::optional<T>> read_json_file(const Path& path) {
    auto content = read_whole_file(path);
    if (!content) return fail(MqttError::io("Failed to read " + path.string() + ": " + error_text(content.error())));
    if (!*content) return std::optional<T>{};
    auto record = RecordCodec<T>::decode(**content);
    if (!record)
        return fail(MqttError::configuration("Failed to deserialize " + path.string() + ": " + record.error()));
    return std::optional<T>(std::move(*record));
}

// A session file: the record, with last_seen taken from the file's
// modification time so that its expiry runs on from the last write.
Result<std::optional<ClientSession>> read_session_file(const Path& path, SystemTime now);

}  // namespace quenlo::broker::storage
