#pragma once
// The file picker's listing: one folder at a time, ".." first when the folder
// has a parent, then its folders, then its files (none in folder-only mode),
// each group sorted by the lower-case form of the name.
//
//   auto p = FilePicker::open(EditField::TlsCert, "/etc/ssl/server.pem", false);
//   p.current_dir;   // "/etc/ssl": a start that names a file lists its folder
//   p.entries[0];    // {"..", "/etc", folder}
//
// Listing never fails: an unreadable folder lists only "..", an entry that
// vanishes or cannot be examined while the folder is read is left out, and a
// name that is not UTF-8 is shown with U+FFFD in place of its bad bytes (control
// characters are made visible when drawn).
//
// Thread safety: a plain value.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "file_picker/edit_field.hpp"

namespace vantrel::tui {

struct PickerItem {
    std::string name;  // "..", or the file name as valid UTF-8
    std::filesystem::path path;
    bool is_dir = false;
    bool operator==(const PickerItem&) const = default;
};

struct FilePicker {
    EditField target = EditField::StorageDir;
    bool dir_only = false;
    std::filesystem::path current_dir;
    std::vector<PickerItem> entries;
    std::size_t selected = 0;

    // Lists the folder `start` (trimmed) names, else its parent folder, else the
    // working directory, else ".".
    static FilePicker open(EditField target, std::string_view start, bool dir_only);
    // Lists `current_dir` again from the first entry.
    void refresh();
    // False at the root: the listing then has no "..".
    bool has_parent() const;
    // Moves to `dir` and lists it.
    void enter(std::filesystem::path dir);
};

// A path as text fit for a settings field: bad UTF-8 bytes become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Stable sort by the full Unicode lower-case form of `name`, compared byte by
// byte; names equal after lower-casing keep their order.
void sort_picker_group(std::vector<PickerItem>& group);

}  // namespace vantrel::tui
