/*
 * Accounts travel between the settings list and a text file in both directions. Export builds the
 * whole text in memory and writes it once at the end. Import runs in stages: read the file, parse
 * and judge every entry, hash the plain passwords in parallel, then merge by name. Only the merge
 * touches the caller's list, so an error in an earlier stage leaves it as it was. Entries keep
 * file order throughout, which decides both where new accounts land and where a hashing failure
 * cuts the import off.
 */
#include "config/users_file.hpp"

#include <optional>
#include <unordered_map>

#include "broker/auth/providers/password_hash.hpp"
#include "broker/auth/text_file.hpp"
#include "broker/config/utf8.hpp"
#include "config/accounts.hpp"
#include "config/atomic_file.hpp"
#include "config/text.hpp"
#include "config/user_name.hpp"
#include "config/users.hpp"
#include "config/users_json.hpp"
#include "files/bounded_file.hpp"
#include "json/kinds.hpp"

namespace vantrel::config {
namespace {

// Both flags false is a real answer (deny), so an unknown word is reported through an empty
// optional instead.
struct Rights {
    bool can_read;
    bool can_write;
};

// Each of the four words is one import_rights maps back to the same pair of flags.
std::string_view export_word(const BrokerUser& u) {
    if (u.can_read) return u.can_write ? "rw" : "r";
    return u.can_write ? "w" : "deny";
}

std::optional<Rights> import_rights(std::string_view word) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "r" || lower == "read") return Rights{true, false};
    if (lower == "w" || lower == "write") return Rights{false, true};
    if (lower == "deny" || lower == "none" || lower == "-") return Rights{false, false};
    // An empty word arises from "name:pw:" and means the same as leaving the third field out.
    if (lower.empty() || lower == "rw" || lower == "readwrite") return Rights{true, true};
    return std::nullopt;
}

// An entry read from the file and judged, ready to be merged.
struct Entry {
    BrokerUser user;
    // Hashing jobs hold a view of this string, so it must stay in place until set_passwords
    // returns.
    std::string plain;  // a password still to hash, or empty
};

// Merges by name, keeping the existing account's `enabled` flag: an import
// refreshes passwords and rights, it does not switch accounts back on. An
// account replaces the first one of its name in its place (as upsert_user
// does) or is appended. Names are looked up in one index, so a large import
// into a large list takes time linear in the accounts, not in their pairs.
class Merger {
public:
    // The list must not be changed by anyone else while the merger lives, or the stored positions
    // go stale.
    explicit Merger(std::vector<BrokerUser>& users) : users_(users) {
        index_.reserve(users.size());
        // try_emplace ignores a name already indexed, so with duplicates in the list the first
        // position wins.
        for (std::size_t i = 0; i < users.size(); ++i) index_.try_emplace(users[i].username, i);
    }

    void merge(BrokerUser user) {
        // users_.size() is the slot push_back fills next, so a new name is indexed correctly
        // before it is stored. A name repeated within one import finds that slot the second time
        // and replaces the earlier entry.
        const auto [at, added] = index_.try_emplace(user.username, users_.size());
        if (added) {
            users_.push_back(std::move(user));
            return;
        }
        BrokerUser& existing = users_[at->second];
        // Must come before the move below, which overwrites the held flag.
        user.enabled = existing.enabled;
        existing = std::move(user);
    }

private:
    std::vector<BrokerUser>& users_;
    // Positions rather than pointers, since push_back may move the accounts. The keys are copies,
    // so replacing an account does not disturb them.
    std::unordered_map<std::string, std::size_t> index_;
};

std::expected<std::vector<Entry>, std::string> read_json_entries(std::string_view text, const std::string& shown,
                                                                 std::string_view bridge_client_id,
                                                                 std::vector<std::string>& skipped) {
    namespace kind = quenlo::json::kind;
    // The text is parsed as a whole, so one element of the wrong type refuses the file, unlike a
    // rule broken by a well-formed account, which only skips that element.
    auto accounts = quenlo::json::read_whole_text(text, kind::list(kind::record(user_spec())));
    if (!accounts) return std::unexpected("Ошибка JSON в " + shown + ": " + accounts.error().to_string());
    std::vector<Entry> entries;
    std::size_t index = 0;
    for (auto& user : *accounts) {
        // Counted before any skip, so messages give the element's place in the file, starting at
        // 1.
        ++index;
        const std::string where = "элемент " + std::to_string(index) + ": ";
        user.username = std::string(trim(user.username));
        if (auto problem = account_problem(user, bridge_client_id)) {
            skipped.push_back(where + *problem);
            continue;
        }
        Entry entry{std::move(user), {}};
        // A stored hash wins, and a password beside it is not hashed. Blanks alone queue nothing.
        if (entry.user.password_hash.empty() && !trim(entry.user.password).empty()) entry.plain = entry.user.password;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<std::vector<Entry>, std::string> read_line_entries(std::string_view text, const std::string& shown,
                                                                 std::string_view bridge_client_id,
                                                                 std::vector<std::string>& skipped) {
    std::vector<Entry> entries;
    std::size_t line_no = 0;
    for (const std::string_view raw : quenlo::broker::auth::split_lines(text)) {
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++line_no;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t first = line.find(':');
        // For "dev:pw:r" first is 3 and second is 6, so the password is the 2 characters from 4.
        // For "dev:pw" second is npos, and substr cuts the oversized length down to the rest of
        // the line.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        const std::string_view name = trim(line.substr(0, first));
        const std::string_view password =
            first == std::string_view::npos ? std::string_view{} : trim(line.substr(first + 1, second - first - 1));
        // Everything after the second ':' is one word, so "rw:extra" is unknown rather than read
        // as rw.
        const std::string_view word =
            second == std::string_view::npos ? std::string_view("rw") : trim(line.substr(second + 1));
        // Comes before the rights are judged, so an incomplete line cannot refuse the file,
        // whatever its third field says.
        if (name.empty() || password.empty()) continue;

        const auto rights = import_rights(word);
        if (!rights)
            return std::unexpected("Ошибка в " + shown + ", строка " + std::to_string(line_no) +
                                   ": неизвестные права '" + printable(word) +
                                   "' (допустимо: r, read, w, write, rw, readwrite, deny, none, -)");
        const std::string where = "строка " + std::to_string(line_no) + ": ";
        // Judged after the rights: a line with both a bad name and an unknown word refuses the
        // whole file instead of being skipped.
        if (auto problem = user_name_problem(name, bridge_client_id)) {
            skipped.push_back(where + *problem);
            continue;
        }
        Entry entry;
        entry.user.username = std::string(name);
        entry.user.can_read = rights->can_read;
        entry.user.can_write = rights->can_write;
        // The prefix alone decides. A damaged hash is reported and skipped, not hashed again as if
        // it were somebody's password.
        if (password.size() >= 7 && password.starts_with("$argon2")) {
            if (auto problem = stored_hash_problem(password)) {
                skipped.push_back(where + "Пользователь '" + entry.user.username + "': " + *problem);
                continue;
            }
            entry.user.password_hash = std::string(password);
        } else {
            entry.plain = std::string(password);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::expected<UsersFileOutcome, std::string> export_users(const std::filesystem::path& path,
                                                          const std::vector<BrokerUser>& users) {
    UsersFileOutcome outcome;
    std::string text = std::string(kUsersFileHeader) + "\n";
    for (const auto& user : users) {
        // Accounts without a name, like those without any password further down, are left out with
        // no message and no count.
        if (trim(user.username).empty()) continue;
        // Works on a copy, so trimming the name leaves the caller's account alone.
        BrokerUser shown = user;
        shown.username = std::string(trim(user.username));
        // No bridge identifier here: exporting takes nothing away from anybody.
        if (auto problem = account_problem(shown, "")) {
            outcome.skipped.push_back(*problem);
            continue;
        }
        std::string hash(trim(user.password_hash));
        if (hash.empty()) {
            const std::string_view plain = trim(user.password);
            if (plain.empty()) continue;
            auto hashed = quenlo::broker::auth::providers::hash_password(plain);
            // Returns before anything is written, so a hashing failure leaves an existing file at
            // the path untouched.
            if (!hashed) return std::unexpected(hashed.error().to_string());
            hash = std::move(*hashed);
        }
        text += shown.username + ":" + hash + ":" + std::string(export_word(user)) + "\n";
        ++outcome.count;
    }
    if (auto ok = write_file_atomically(path, text); !ok)
        return std::unexpected("Не удалось записать " + path.string() + ": " + ok.error());
    return outcome;
}

std::expected<std::string, std::string> read_users_file(const std::filesystem::path& path) {
    const auto failed = [&](const std::string& why) { return "Не удалось прочитать " + path.string() + ": " + why; };
    auto text = quenlo::files::read_regular_file(path, kMaxUsersFileBytes);
    if (!text) return std::unexpected(failed(text.error()));
    if (!quenlo::broker::config::is_valid_utf8(*text)) return std::unexpected(failed("stream did not contain valid UTF-8"));
    return std::move(*text);
}

std::expected<PreparedImport, std::string> prepare_import(std::string_view text, const std::filesystem::path& path,
                                                          std::string_view bridge_client_id, std::stop_token stop) {
    const std::string shown = path.string();
    PreparedImport prepared;
    // Only '[' selects JSON; a lone object goes to the line reader.
    const bool json = trim(text).starts_with('[');
    auto entries = json ? read_json_entries(text, shown, bridge_client_id, prepared.skipped)
                        : read_line_entries(text, shown, bridge_client_id, prepared.skipped);
    // Stops before hashing, so a refused file costs no Argon2 work.
    if (!entries) return std::unexpected(entries.error());

    std::vector<PasswordJob> jobs;
    // Runs parallel to `jobs`: job j belongs to entry job_entry[j], as entries that already have a
    // hash get no job.
    std::vector<std::size_t> job_entry;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        Entry& entry = (*entries)[i];
        if (entry.plain.empty()) continue;
        // The job points into `entries`, which must not grow or shrink until set_passwords has
        // returned.
        jobs.push_back({&entry.user, entry.plain});
        job_entry.push_back(i);
    }
    const auto errors = set_passwords(jobs, stop);
    // Checked ahead of the single errors, so a stop fails the whole import instead of looking like
    // one account's hashing failure and letting a partial list through.
    if (stop.stop_requested()) return std::unexpected(std::string(kPasswordsStopped));

    // The accounts before the first one that could not be hashed.
    std::size_t usable = entries->size();
    // Takes the first failure in file order, whichever thread met it first. With a stored hash at
    // entry 0 and passwords at 1 and 2, job_entry is {1, 2}; an error in job 1 makes usable 2, and
    // entries 0 and 1 are kept.
    for (std::size_t j = 0; j < errors.size(); ++j) {
        if (errors[j]) {
            usable = job_entry[j];
            prepared.failure = *errors[j];
            break;
        }
    }
    for (std::size_t i = 0; i < usable; ++i) prepared.accounts.push_back(std::move((*entries)[i].user));
    return prepared;
}

std::expected<UsersFileOutcome, std::string> merge_import(PreparedImport prepared, std::vector<BrokerUser>& users) {
    UsersFileOutcome outcome;
    outcome.skipped = std::move(prepared.skipped);
    Merger merger(users);
    for (auto& user : prepared.accounts) {
        merger.merge(std::move(user));
        // Counts entries merged, so a name given twice counts twice though it leaves one account.
        ++outcome.count;
    }
    // Reported only after the loop, so the accounts before the failure are already in `users`. The
    // skipped messages are dropped in this case.
    if (prepared.failure) return std::unexpected(std::move(*prepared.failure));
    return outcome;
}

std::expected<UsersFileOutcome, std::string> import_users_text(std::string_view text, const std::filesystem::path& path,
                                                               std::vector<BrokerUser>& users,
                                                               std::string_view bridge_client_id) {
    // Passes no stop token, so the hashing here cannot be interrupted.
    auto prepared = prepare_import(text, path, bridge_client_id);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return merge_import(std::move(*prepared), users);
}

std::expected<UsersFileOutcome, std::string> import_users(const std::filesystem::path& path,
                                                          std::vector<BrokerUser>& users,
                                                          std::string_view bridge_client_id) {
    auto text = read_users_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return import_users_text(*text, path, users, bridge_client_id);
}

}  // namespace vantrel::config
