/*
 * Applies keys and button actions to the open file picker held in app.picker. handle_picker_key
 * maps each key to a selection step, a folder change, a choice or a cancel, and the functions
 * above it make the change. Both ways of choosing copy the target and path out, close the picker,
 * and only then call apply_picked_path.
 */
#include "tui/file_picker_keys.hpp"

#include "tui/tabs/settings_tab.hpp"

namespace vantrel::tui {

void choose_picker_entry(TuiApp& app, std::size_t index) {
    if (!app.picker || index >= app.picker->entries.size()) return;
    FilePicker& p = *app.picker;
    if (p.entries[index].is_dir) {
        p.enter(p.entries[index].path);
        return;
    }
    // p refers into app.picker, so the target and path must be copied out before reset() destroys
    // it.
    const EditField target = p.target;
    std::string path = path_text(p.entries[index].path);
    app.picker.reset();
    apply_picked_path(app, target, std::move(path));
}

void choose_picker_folder(TuiApp& app) {
    if (!app.picker) return;
    const EditField target = app.picker->target;
    std::string path = path_text(app.picker->current_dir);
    app.picker.reset();
    apply_picked_path(app, target, std::move(path));
}

void cancel_picker(TuiApp& app) {
    app.picker.reset();
    app.status = app.lang.status_edit_cancelled;
}

void move_picker_selection(TuiApp& app, bool down) {
    if (!app.picker) return;
    FilePicker& p = *app.picker;
    // Adding 1 to selected, not subtracting 1 from size(), keeps an empty list from wrapping below
    // zero. With 3 entries the selection stops at 2.
    if (down && p.selected + 1 < p.entries.size()) ++p.selected;
    if (!down && p.selected > 0) --p.selected;
}

void handle_picker_key(const KeyEvent& k, TuiApp& app) {
    if (!app.picker) return;
    const bool ch = k.code == KeyCode::Char;
    FilePicker& p = *app.picker;
    if (k.code == KeyCode::Up || (ch && k.ch == U'k')) {
        move_picker_selection(app, false);
    } else if (k.code == KeyCode::Down || (ch && k.ch == U'j')) {
        move_picker_selection(app, true);
    } else if (k.code == KeyCode::Enter && p.selected < p.entries.size()) {
        choose_picker_entry(app, p.selected);
    } else if (k.code == KeyCode::Enter || (ch && k.ch == U' ')) {
        // Enter gets here only when the selection is past the entries, as in an empty list; Space
        // gets here at any selection.
        if (p.dir_only) choose_picker_folder(app);
    } else if (k.code == KeyCode::Backspace) {
        if (p.has_parent()) p.enter(p.current_dir.parent_path());
    } else if (k.code == KeyCode::Esc) {
        cancel_picker(app);
    }
}

}  // namespace vantrel::tui
