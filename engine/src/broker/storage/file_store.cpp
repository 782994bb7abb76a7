/*
 * Keeps sessions, retained messages and in-flight messages as JSON records, one file each, in
 * separate folders of the layout. A session may also have a log of subscription changes beside it:
 * append_session_changes adds lines, read_session applies them on top of the record, and
 * write_session stores the whole state and drops the log. Client identifiers become file names as
 * they are, so the public operations check them before touching the disk, while topics are first
 * turned into a file stem. The methods take no lock here; they share the write counter and the
 * write-failure record.
 */
#include "broker/storage/file_store.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "broker/storage/file_names.hpp"
#include "broker/config/json_text.hpp"
#include "broker/config/utf8.hpp"
#include "broker/storage/log_target.hpp"
#include "broker/storage/record_files.hpp"
#include "broker/storage/record_reader.hpp"
#include "broker/storage/record_writer.hpp"
#include "broker/storage/session_presence.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

namespace {

std::string shown(std::string_view id) {
    std::string out = "\"";
    for (char c : id) {
        // A raw NUL could cut the message short wherever it is handled as a C string, so it is
        // spelled out.
        if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

// The identifier is used unchanged as one path component. A "/" would lead into another folder,
// and a NUL would end the path early, so that "a\0b" opened "a". An empty name or "." would make a
// client's in-flight folder the folder of all clients, and ".." the one above it.
Result<void> check_client_id(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos)
        return fail(MqttError::io("Refusing client identifier as a storage file name: " + shown(id)));
    return {};
}

// Times in the result are set from `now` and the file, not taken from the record. With a file
// modified at 12:00 and read at 12:10, last_seen is 12:00. A modification time of 12:20, ahead of
// the clock, is cut to 12:10, and an unreadable one counts as 12:10 as well. A session still
// marked as connected returns before last_seen is set.
Result<std::optional<ClientSession>> read_session_file(const Path& path, SystemTime now) {
    auto session = read_json_file<ClientSession>(path);
    // A failed read and a missing file both go back unchanged, so the code below can rely on a
    // session being there.
    if (!session || !*session) return session;
    (*session)->created_at = now;
    // Written while its client was connected: it stays so for the caller,
    // which counts its expiry from the restart (session_presence.hpp).
    if (is_still_connected(**session)) return session;
    // Written at or after the disconnect, so its modification time starts
    // the expiry period again after a restart.
    auto modified = modified_time(path);
    (*session)->last_seen = modified ? std::min(*modified, now) : now;
    return session;
}

FileStore::FileStore(StorageLayout layout, NowFn now, std::size_t max_queued, QueueBytes bytes)
    : layout_(std::move(layout)), now_(std::move(now)), max_queued_(max_queued), max_queued_bytes_(bytes) {}

// ---- sessions

Path FileStore::session_path(std::string_view client_id) const {
    // Does no check of its own: callers run check_client_id first.
    return layout_.sessions_dir / (std::string(client_id) + ".json");
}

Path FileStore::session_log_path(std::string_view client_id) const {
    // The extension differs from that of the records, so listing "json" files does not return
    // logs.
    return layout_.sessions_dir / (std::string(client_id) + ".changes");
}

namespace {

// The session's subscription log applied to it, line by line. A line cut
// short by a crash was never acknowledged: it is passed over, and so is a
// damaged one (with a WARN, as it may have been).
void apply_session_log(const Path& log, ClientSession& session) {
    auto text = read_whole_file(log);
    if (!text) {
        QLOG_WARN(kFileBackendTarget, "Failed to read the subscription log " + log.string() + ": " + error_text(text.error()));
        return;
    }
    // No log means that nothing changed since the session file was written.
    if (!*text) return;
    std::string_view rest = **text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Without a newline `end` is npos, and substr then takes all that is left. For "A\nB\nC"
        // the lines are "A", "B" and "C", and only "C" is not whole.
        const std::string_view line = rest.substr(0, end);
        const bool whole = end != std::string_view::npos;
        rest = whole ? rest.substr(end + 1) : std::string_view();
        if (line.empty()) continue;
        auto changes = decode_subscription_changes(line);
        if (changes) {
            // Lines are applied in the order they were appended. A last line that lacks nothing
            // but its newline still decodes and is applied too.
            session.apply(*changes);
        } else if (whole) {
            QLOG_WARN(kFileBackendTarget,
                      "Skipping a damaged line of " + log.string() + ": " + changes.error());
        }
    }
}

}  // namespace

Result<std::optional<ClientSession>> FileStore::read_session(std::string_view client_id) const {
    if (auto ok = check_client_id(client_id); !ok) return fail(ok.error());
    auto session = read_session_file(session_path(client_id), now_());
    // The log holds changes, not a full session, so it is read only when the session file gave
    // something to apply it to.
    if (session && *session) apply_session_log(session_log_path(client_id), **session);
    return session;
}

// `session` must already include the changes in its log, because the log is deleted once the file
// is written. An append for the same client must not run between those two steps, as its line
// would go with the log. The counter goes up before the write, so failed attempts count as well.
Result<void> FileStore::write_session(const ClientSession& session) const {
    if (auto ok = check_client_id(session.client_id); !ok) return ok;
    // A failed session write is the flush's to report, once per session.
    session_writes_.fetch_add(1, std::memory_order_relaxed);
    // The record is replaced before the log is removed. The other way round, a crash in between
    // would lose the changes that stood only in the log. If the write fails, the log stays.
    if (auto written = write_json_atomic(session_path(session.client_id), session); !written) return written;
    // The file holds every change now. Were the removal lost in a crash, the
    // log would only set again what the file holds.
    if (auto ec = unlink_file(session_log_path(session.client_id)); ec && ec != std::errc::no_such_file_or_directory)
        QLOG_WARN(kFileBackendTarget, "Failed to remove the subscription log of " + session.client_id + ": " +
                                          error_text(ec));
    return {};
}

Result<void> FileStore::append_session_changes(std::string_view client_id, const SubscriptionChanges& changes) const {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    auto line = encode_record(changes);
    if (!line) return fail(MqttError::configuration("Failed to serialize data: " + line.error()));
    // The newline ends the record and is what lets the reader tell a finished line from one that
    // was cut short.
    line->push_back('\n');
    const Path path = session_log_path(client_id);
    // The steps sit in a lambda so that their outcomes, good or bad, pass through the single note
    // call at the end.
    auto append = [&]() -> Result<void> {
        // O_APPEND puts the bytes at the current end of the file, and read access is needed for
        // the look at the last byte. O_CREAT makes the file but no folder, so the sessions folder
        // must exist already.
        Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.ok()) return io_failure("Failed to open the subscription log: ", last_system_error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return io_failure("Failed to open the subscription log: ", last_system_error());
        // After a line that a crash cut short, the next one starts a line of its own.
        char last = '\n';
        // An empty file, or a last byte that cannot be read, counts as properly ended. If the file
        // ends in a torn "{\"a", the new line X is written as "\nX\n", so the torn part spoils
        // only its own line.
        if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
        if (last != '\n') line->insert(line->begin(), '\n');
        if (auto ec = write_all(fd.get(), *line)) return io_failure("Failed to write the subscription log: ", ec);
        // Success is returned only after the sync, so a change reported as stored is on disk.
        if (::fsync(fd.get()) != 0) return io_failure("Failed to sync the subscription log: ", last_system_error());
        if (auto ec = fd.close()) return io_failure("Failed to write the subscription log: ", ec);
        // A size of 0 means the file may have just been created, and then its name in the folder
        // must be made durable too. Later appends change only the content, so they skip this step.
        if (st.st_size == 0) {
            if (auto ec = sync_dir(layout_.sessions_dir)) return io_failure("Failed to sync directory: ", ec);
        }
        return {};
    };
    return write_failures_.note(path, append());
}

Result<void> FileStore::write_session_reported(const ClientSession& session) const {
    // Checked here as well as in write_session, so that a refused identifier is never turned into
    // a path for the failure record.
    if (auto ok = check_client_id(session.client_id); !ok) return ok;
    return write_failures_.note(session_path(session.client_id), write_session(session));
}

Result<void> FileStore::delete_session_file(std::string_view client_id) const {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    // The log goes first. If it were left behind by a crash after the session file was gone, its
    // old changes would be applied to a later session of the same client. When its removal fails,
    // the session file is kept and the error returned.
    if (auto ec = unlink_file(session_log_path(client_id)); ec && ec != std::errc::no_such_file_or_directory)
        return fail(MqttError::io("Failed to remove session file: " + error_text(ec)));
    Path path = session_path(client_id);
    if (!path_exists(path)) return {};
    if (auto ec = remove_file(path))
        return fail(MqttError::io("Failed to remove session file: " + error_text(ec)));
    QLOG_DEBUG(kFileBackendTarget, "Removed session for client: " + std::string(client_id));
    return {};
}

// ---- retained messages

Path FileStore::retained_path(std::string_view topic) const {
    // The stem is either the topic in escaped form or, for some topics, a digest;
    // get_retained_messages has to handle both.
    return layout_.retained_dir / (retained_file_stem(topic) + ".json");
}

Result<void> FileStore::store_retained(std::string_view topic, const RetainedMessage& message) const {
    QLOG_DEBUG(kFileBackendTarget, "Storing retained message for topic: " + std::string(topic));
    const Path path = retained_path(topic);
    return write_failures_.note(path, write_json_atomic(path, message));
}

Result<void> FileStore::remove_retained(std::string_view topic) const {
    Path path = retained_path(topic);
    // Removing a topic that has no file is a success. A file that vanishes after this test is one
    // too, since remove_file accepts a missing file.
    if (!path_exists(path)) return {};
    if (auto ec = remove_file(path))
        return fail(MqttError::io("Failed to remove retained message file: " + error_text(ec)));
    QLOG_DEBUG(kFileBackendTarget, "Removed retained message for topic: " + std::string(topic));
    return {};
}

// Returns nothing, because the caller goes on in either case. When the move fails, the file keeps
// its name and is met again by the next listing.
void set_aside_unreadable(const Path& path, const MqttError& error) {
    QLOG_WARN(kFileBackendTarget, "Setting aside unreadable storage file: " + error.text());
    if (auto ec = quarantine_file(path))
        QLOG_WARN(kFileBackendTarget,
                  "Failed to set aside unreadable storage file " + path.string() + ": " + error_text(ec));
}

// Walks all retained files and returns those whose topic matches `filter`, in listing order. A
// single bad file is set aside or skipped and does not fail the call; only a folder that cannot be
// listed does.
Result<std::vector<RetainedPair>> FileStore::get_retained_messages(std::string_view filter) const {
    auto files = list_files(layout_.retained_dir, "json");
    if (!files) return fail(files.error());
    std::vector<RetainedPair> out;
    for (const Path& path : *files) {
        std::string stem = path.stem().string();
        // Topics are UTF-8 text, so a name that is not cannot stand for one.
        if (stem.empty() || !config::is_valid_utf8(stem)) continue;
        // An escaped name is the topic; a digest name is checked against the
        // topic its record holds.
        const bool digest = is_digest_stem(stem);
        std::string topic = digest ? std::string() : decode_file_name(stem);
        // With an escaped name the filter is tested before the file is opened, so records that do
        // not match cost no read. A digest does not reveal its topic, so that test has to wait
        // until the record is loaded.
        if (!digest && !codec::topic_matches_filter(topic, filter)) continue;
        auto record = read_json_file<RetainedMessage>(path);
        if (!record) {
            // The memory backend's snapshot files may lie here too; they are no records.
            if (is_snapshot_file(path)) continue;
            set_aside_unreadable(path, record.error());
            continue;
        }
        // The file was listed but was gone when it was read, for instance because its topic was
        // cleared meanwhile.
        if (!*record) continue;
        RetainedMessage message = std::move(**record);
        if (digest) {
            // The digest is computed again from the topic in the record. Equal stems show that the
            // record belongs under this name.
            if (retained_file_stem(message.topic) != stem) {
                QLOG_WARN(kFileBackendTarget, "Skipping retained message file " + path.string() +
                                                  ": its name is not the digest of its topic");
                continue;
            }
            topic = message.topic;
            if (!codec::topic_matches_filter(topic, filter)) continue;
        }
        message.restore_expiry();
        if (message.is_expired(now_())) continue;  // its file is left for the clean-up
        // The file's name is the topic; a record's own member may disagree
        // (a file copied or renamed by hand) and is not trusted.
        message.topic = topic;
        // The topic was copied into the message just before, so it can be moved into the pair
        // here; moving it earlier would have left the message without it.
        out.emplace_back(std::move(topic), std::move(message));
    }
    return out;
}

// ---- in-flight messages

Path FileStore::inflight_path(std::string_view client_id, std::uint16_t packet_id,
                              InflightDirection direction) const {
    // Packet 7 of client "c1" is stored as "c1/inbound_7.json" or "c1/outbound_7.json". The
    // direction is part of the name because both sides of a connection number their packets
    // independently and may use the same number at once.
    std::string name = direction == InflightDirection::Inbound ? "inbound_" : "outbound_";
    name += std::to_string(packet_id) + ".json";
    return layout_.inflight_dir / std::string(client_id) / name;
}

Result<void> FileStore::store_inflight(const InflightMessage& message) const {
    if (auto ok = check_client_id(message.client_id); !ok) return ok;
    const Path path = inflight_path(message.client_id, message.packet_id, message.direction);
    return write_failures_.note(path, write_json_atomic(path, message));
}

// Returns the messages in listing order, which says nothing about packet numbers or age. Expired
// ones are deleted on the way.
Result<std::vector<InflightMessage>> FileStore::get_inflight(std::string_view client_id) const {
    if (auto ok = check_client_id(client_id); !ok) return fail(ok.error());
    Path dir = layout_.inflight_dir / std::string(client_id);
    std::vector<InflightMessage> out;
    // list_files reports a missing folder as an error, while here it simply means that the client
    // has no messages in flight.
    if (!path_exists(dir)) return out;
    auto files = list_files(dir, "json");
    if (!files) return fail(files.error());
    for (const Path& path : *files) {
        auto record = read_json_file<InflightMessage>(path);
        // Unlike with retained messages, one unreadable record fails the whole call, and the file
        // stays where it is.
        if (!record) return fail(record.error());
        if (!*record) continue;
        if ((*record)->is_expired(now_())) {
            // An expired message is left out even when its file cannot be deleted; that failure is
            // just logged.
            if (auto ec = remove_file(path))
                QLOG_WARN(kFileBackendTarget, "failed to remove expired inflight file: " + error_text(ec));
            continue;
        }
        out.push_back(std::move(**record));
    }
    return out;
}

Result<void> FileStore::remove_inflight(std::string_view client_id, std::uint16_t packet_id,
                                        InflightDirection direction) const {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    Path path = inflight_path(client_id, packet_id, direction);
    if (path_exists(path)) {
        if (auto ec = remove_file(path))
            return fail(MqttError::io("failed to remove inflight file: " + error_text(ec)));
    }
    Path dir = path.parent_path();
    // dir_is_empty also answers true for a folder it cannot open, hence the existence test before
    // it. This step runs even if the message file was already gone, so an empty folder left from
    // earlier is cleared too.
    if (path_exists(dir) && dir_is_empty(dir)) (void)remove_empty_dir(dir);  // a store may have refilled it
    return {};
}

Result<void> FileStore::remove_all_inflight(std::string_view client_id) const {
    if (auto ok = check_client_id(client_id); !ok) return ok;
    Path dir = layout_.inflight_dir / std::string(client_id);
    if (!path_exists(dir)) return {};
    std::error_code ec;
    // The overload with an error code reports failure without throwing. Some files may already be
    // deleted when it fails, and calling again continues with what is left.
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(MqttError::io("failed to remove inflight dir: " + error_text(ec)));
    return {};
}

}  // namespace quenlo::broker::storage
