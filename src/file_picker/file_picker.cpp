/*
 * Turns a start text into a folder and that folder into a sorted list of entries. Opening settles
 * current_dir once, then refresh rebuilds the entries from it; entering another folder takes the
 * same route. Failures of the file system arrive as error codes and shorten the listing or select
 * a fallback.
 */
#include "file_picker/file_picker.hpp"

#include <algorithm>
#include <system_error>

#include "broker/auth/text_file.hpp"
#include "config/text.hpp"
#include "console_cmd/words.hpp"

namespace vantrel::tui {
namespace {

namespace fs = std::filesystem;

// The simple lower-case mapping of every character, plus the one unconditional
// mapping that is longer: U+0130 (capital I with dot) becomes "i" and U+0307.
std::string full_lower(std::string_view name) {
    static constexpr std::string_view kDottedCapitalI = "\u0130";
    std::string expanded;
    for (std::size_t pos = 0;;) {
        const auto hit = name.find(kDottedCapitalI, pos);
        expanded.append(name.substr(pos, hit - pos));
        if (hit == std::string_view::npos) break;
        expanded += "i\u0307";
        pos = hit + kDottedCapitalI.size();
    }
    return console_cmd::lower(expanded);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

fs::path working_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec || cwd.empty() ? fs::path(".") : cwd;
}

// An absolute, normal form without a trailing separator, so that ".." always
// names the real parent; a relative start is taken from the working directory.
fs::path normal_dir(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p;
    abs = abs.lexically_normal();
    // "/etc/ssl/" normalises with an empty file name, and its parent_path would be "/etc/ssl"
    // rather than "/etc", so the separator is dropped here. "/" has no relative part and stays.
    if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
    return abs;
}

}  // namespace

std::string path_text(const fs::path& path) { return quenlo::broker::auth::utf8_lossy(path.native()); }

void sort_picker_group(std::vector<PickerItem>& group) {
    std::vector<std::pair<std::string, PickerItem>> keyed;
    keyed.reserve(group.size());
    // The key is computed once per item. std::move is only a cast here; the item is moved inside
    // emplace_back, after full_lower has read its name.
    for (auto& item : group) keyed.emplace_back(full_lower(item.name), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    group.clear();
    for (auto& k : keyed) group.push_back(std::move(k.second));
}

FilePicker FilePicker::open(EditField target, std::string_view start, bool dir_only) {
    FilePicker p;
    p.target = target;
    p.dir_only = dir_only;
    const fs::path wanted(std::string(config::trim(start)));
    if (!wanted.empty() && is_folder(wanted)) {
        p.current_dir = normal_dir(wanted);
    } else if (!wanted.empty() && !wanted.parent_path().empty() && is_folder(wanted.parent_path())) {
        p.current_dir = normal_dir(wanted.parent_path());
    } else {
        p.current_dir = working_dir();
    }
    p.refresh();
    return p;
}

bool FilePicker::has_parent() const {
    // The parent of "/" is "/" itself, so the comparison is what stops at the root.
    return current_dir.has_parent_path() && current_dir.parent_path() != current_dir;
}

void FilePicker::enter(fs::path dir) {
    current_dir = std::move(dir);
    refresh();
}

void FilePicker::refresh() {
    entries.clear();
    selected = 0;
    if (has_parent()) entries.push_back({"..", current_dir.parent_path(), true});
    std::vector<PickerItem> folders;
    std::vector<PickerItem> files;
    std::error_code ec;
    // An error from opening or advancing ends the loop, and the entries read before it are kept.
    for (fs::directory_iterator it(current_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code lost;
        (void)fs::symlink_status(p, lost);
        if (lost) continue;  // gone since the folder was read
        PickerItem item{quenlo::broker::auth::utf8_lossy(p.filename().native()), p, is_folder(p)};
        if (item.is_dir) {
            folders.push_back(std::move(item));
        } else if (!dir_only) {
            files.push_back(std::move(item));
        }
    }
    sort_picker_group(folders);
    sort_picker_group(files);
    std::move(folders.begin(), folders.end(), std::back_inserter(entries));
    std::move(files.begin(), files.end(), std::back_inserter(entries));
}

}  // namespace vantrel::tui
