/*
 * Runs the interface on one thread: each pass polls the daemon and moves the cat when they are
 * due, redraws if something changed, then sleeps until input or the next due step and hands the
 * event on. Events go through a chain of handlers in which the first match wins, so open dialogs
 * and editors shield the tabs behind them. Handlers change the shared app state and the link and
 * return whether to redraw; to end the interface they only set `app.quit`, which the loop reads at
 * the start of its next pass. Clicks are resolved against the areas in `app.hit_areas`, so they
 * depend on the last drawn frame.
 */
#include "tui/event_loop.hpp"

#include <algorithm>
#include <chrono>

#include "term/term_names.hpp"
#include "term/text.hpp"
#include "tui/file_picker_keys.hpp"
#include "tui/render/donate_dialog.hpp"
#include "tui/render/frame.hpp"
#include "tui/tabs/console_editor.hpp"
#include "tui/tabs/help_tab.hpp"
#include "tui/tabs/settings_tab.hpp"
#include "tui/tabs/users_tab_keys.hpp"

namespace vantrel::tui {
namespace {

// Accepts both Latin and Russian letters for yes and no. Any other key leaves the question open,
// so a stray key neither stops the daemon nor dismisses the dialog.
void confirm_key(const KeyEvent& k, TuiApp& app, DaemonLink& link) {
    const bool confirm = k.code == KeyCode::Enter || is_char(k, U'y') || is_char(k, U'Y') || is_char(k, U'д') ||
                         is_char(k, U'Д');
    const bool cancel = k.code == KeyCode::Esc || is_char(k, U'n') || is_char(k, U'N') || is_char(k, U'q') ||
                        is_char(k, U'н') || is_char(k, U'Н');
    if (confirm) {
        // True means the link was already detached and nothing was sent, so the confirmation ends
        // the interface instead. After a request has gone out, even a failed one, the dialog
        // closes and the interface stays to show the status.
        if (remote_shutdown(app, link)) {
            app.quit = true;
        } else {
            app.kill_confirm = false;
        }
    } else if (cancel) {
        app.kill_confirm = false;
    }
}

void donate_key(const KeyEvent& k, TuiApp& app) {
    if (k.code == KeyCode::Enter || k.code == KeyCode::Esc || is_char(k, U'q')) {
        app.donate_open = false;
    } else if (is_char(k, U'c')) {
        copy_donation_address(app);
    }
}

// Handles the tabs other than the Console. The shared letters are tested before the tabs' own
// handlers, so Settings and Users do not get to see q, s or K.
void other_tab_key(const KeyEvent& k, TuiApp& app, DaemonLink& link) {
    if (k.code == KeyCode::Esc || is_char(k, U'q')) {
        app.quit = true;
    } else if (is_char(k, U's')) {
        remote_save(app, link);
    } else if (is_char(k, U'K') || is_char(k, U'Л')) {
        // Stopping needs a confirmation, starting does not. Only the capital letter counts, as the
        // small k scrolls the Info tab.
        if (link.connected) {
            app.kill_confirm = true;
        } else {
            spawn_daemon(app, link);
        }
    } else if (app.tab == kTabSettings) {
        handle_settings_key(k, app, link);
    } else if (app.tab == kTabInfo) {
        if (is_char(k, U'j') || k.code == KeyCode::Down) {
            // The guard stops the unsigned counter from wrapping: one step past the maximum would
            // jump back to the top.
            if (app.info_scroll != UINT64_MAX) ++app.info_scroll;
        } else if (is_char(k, U'k') || k.code == KeyCode::Up) {
            if (app.info_scroll > 0) --app.info_scroll;
        }
    } else if (app.tab == kTabUsers) {
        handle_users_key(k, app, link);
    } else if (app.tab == kTabHelp) {
        scroll_help(k, app);
    }
}

// The open line editor takes every key: typing, Backspace, Enter commits, Esc cancels.
void edit_key(const KeyEvent& k, TuiApp& app, DaemonLink& link) {
    // Needs an open editor; `key_event` checks `app.edit` before coming here.
    if (k.code == KeyCode::Backspace) {
        pop_char(app.edit->text);
    } else if (k.code == KeyCode::Char && !(k.mods & kCtrl)) {
        // Only Ctrl is kept out of the text; a character with Alt is typed like a plain one.
        append_char(app.edit->text, k.ch);
    } else if (k.code == KeyCode::Enter) {
        // The edit is moved out and the editor closed before it is applied, so whatever
        // `apply_edit` does to `app.edit` is not wiped afterwards.
        EditState e = std::move(*app.edit);
        app.edit.reset();
        apply_edit(app, link, e.field, e.index, std::move(e.text));
    } else if (k.code == KeyCode::Esc) {
        app.edit.reset();
        app.status = app.lang.status_edit_cancelled;
    }
}

bool key_event(const KeyEvent& k, TuiApp& app, DaemonLink& link) {
    // Tested before the dialogs, so that Ctrl+C gets out of each of them.
    if (is_char(k, U'c') && (k.mods & kCtrl)) {
        app.quit = true;
    } else if (app.kill_confirm) {
        confirm_key(k, app, link);
    } else if (app.donate_open) {
        donate_key(k, app);
    } else if (app.picker) {
        handle_picker_key(k, app);
    } else if (app.edit) {
        edit_key(k, app, link);
    } else if (k.code == KeyCode::F && k.fn >= 1 && k.fn <= 6) {
        // F1 to F6 become tabs 0 to 5. They work on the Console too, where Tab and the digits
        // belong to the prompt.
        app.tab = static_cast<std::uint8_t>(k.fn - 1);
    } else if (app.tab != kTabConsole && k.code == KeyCode::Tab) {
        // Wraps round: from tab 5 the sum is 6, and 6 % 6 gives tab 0.
        app.tab = static_cast<std::uint8_t>((app.tab + 1) % kTabCount);
    } else if (app.tab != kTabConsole && k.code == KeyCode::Char && !(k.mods & (kCtrl | kAlt)) && k.ch >= U'1' &&
               k.ch < U'1' + kTabCount) {
        app.tab = static_cast<std::uint8_t>(k.ch - U'1');
    } else if (app.tab == kTabConsole) {
        // Esc is tested first, so the prompt does not receive it. The prompt's handler can also
        // end the interface by returning true.
        if (k.code == KeyCode::Esc || handle_console_key(k, app, link)) app.quit = true;
    } else {
        other_tab_key(k, app, link);
    }
    // Redraws after ignored keys as well, which saves the handlers from reporting what they
    // changed.
    return true;
}

bool wheel(bool down, TuiApp& app) {
    if (app.picker) {
        move_picker_selection(app, down);
        return true;
    }
    switch (app.tab) {
        case kTabInfo:
            if (down && app.info_scroll != UINT64_MAX) ++app.info_scroll;
            if (!down && app.info_scroll > 0) --app.info_scroll;
            return true;
        case kTabConsole:
            // Moves three lines a notch, at most to the number of log lines. Going up, the
            // comparison comes before the subtraction because the position is unsigned: from 2 it
            // goes to 0 and does not wrap.
            app.console_scroll = down ? std::min(app.console_scroll + 3, app.console_log.size())
                                      : (app.console_scroll > 3 ? app.console_scroll - 3 : 0);
            return true;
        case kTabUsers:
            // Written as row + 1 < size rather than row < size - 1, which would wrap to a huge
            // number for an empty list.
            if (down && app.users_row + 1 < app.settings.users.size()) ++app.users_row;
            if (!down && app.users_row > 0) --app.users_row;
            return true;
        case kTabSettings:
            // An empty result means there is no further item that way, and the selection stays.
            if (auto r = down ? next_settings_item(app.settings_row) : prev_settings_item(app.settings_row)) {
                select_settings_row(app, *r);
            }
            return true;
        case kTabAbout: return false;
        case kTabHelp: scroll_help_by_line(down, app); return true;
        default: return true;
    }
}

void click(const MouseEvent& m, TuiApp& app, DaemonLink& link) {
    // Searched from the back: where areas overlap, the one added last wins.
    const auto hit = std::find_if(app.hit_areas.rbegin(), app.hit_areas.rend(),
                                  [&](const HitArea& a) { return a.rect.contains(m.column, m.row); });
    // A click on nothing returns before the editor is touched, so it stays open with its text.
    if (hit == app.hit_areas.rend()) return;
    const HitArea area = *hit;
    // A click on an area drops an open edit without applying it. This comes before the action, so
    // an editor that the action opens survives.
    app.edit.reset();
    switch (area.kind) {
        case HitKind::Tab: app.tab = area.tab; break;
        case HitKind::SettingsRow:
            // Selection first: `activate_setting` is given no row and works on the selected one.
            select_settings_row(app, area.value);
            activate_setting(app, link);
            break;
        case HitKind::UserRow: app.users_row = area.value; break;
        case HitKind::PickerEntry: choose_picker_entry(app, area.value); break;
        case HitKind::PickerSelectDir: choose_picker_folder(app); break;
        case HitKind::PickerCancel: cancel_picker(app); break;
        case HitKind::Exit: app.quit = true; break;
        case HitKind::StartDaemon: spawn_daemon(app, link); break;
        case HitKind::KillDaemon: app.kill_confirm = true; break;
        case HitKind::KillConfirmYes:
            if (remote_shutdown(app, link)) {
                app.quit = true;
            } else {
                app.kill_confirm = false;
            }
            break;
        case HitKind::KillConfirmNo: app.kill_confirm = false; break;
        case HitKind::DonateBadge:
            app.cat.badge_until.reset();
            app.donate_open = true;
            break;
        case HitKind::DonateCopy: copy_donation_address(app); break;
        case HitKind::DonateClose: app.donate_open = false; break;
        default: break;  // the kinds of the tabs and dialogs still to come
    }
}

bool mouse_event(const MouseEvent& m, TuiApp& app, DaemonLink& link, Rect screen) {
    // Where the cat is cannot be told without the screen's size.
    if (!app.kill_confirm && !app.donate_open && !app.picker && !screen.empty()) {
        // The cat may take the event for itself. Otherwise plain movement ends here and redraws
        // only if the cat asks for it, which spares a frame for each pointer step.
        const auto cat = app.cat.on_mouse(m, screen.width, screen.height, CatPet::Clock::now());
        if (cat.consumed) return true;
        if (m.kind == MouseKind::Move) return cat.redraw;
    }
    switch (m.kind) {
        case MouseKind::WheelDown: return wheel(true, app);
        case MouseKind::WheelUp: return wheel(false, app);
        case MouseKind::Press:
            if (m.button == MouseButton::Left) click(m, app, link);
            return true;
        default: return true;
    }
}

bool paste_event(const PasteEvent& p, TuiApp& app) {
    std::string text = p.text;
    // Both inputs hold a single line, so line breaks are removed and the pieces joined without a
    // space: "a\r\nb" becomes "ab".
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    // An open editor comes before the Console prompt. With neither, the text is dropped.
    if (app.edit) {
        app.edit->text += text;
    } else if (app.tab == kTabConsole) {
        app.console_input += text;
    }
    return true;
}

}  // namespace

bool dispatch_event(const Event& event, TuiApp& app, DaemonLink& link, Rect screen) {
    if (const auto* k = std::get_if<KeyEvent>(&event)) return key_event(*k, app, link);
    if (const auto* m = std::get_if<MouseEvent>(&event)) return mouse_event(*m, app, link, screen);
    if (const auto* p = std::get_if<PasteEvent>(&event)) return paste_event(*p, app);
    if (std::holds_alternative<ResizeEvent>(event)) return true;
    return false;  // focus
}

// Returns an empty success once `app.quit` is set, or the error of the first failed draw or input
// wait.
std::expected<void, std::string> run_event_loop(Terminal& terminal, TuiApp& app, DaemonLink& link) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // Two seconds in the past, so the first pass polls at once and the first frame already shows
    // the daemon's state.
    auto last_poll = Clock::now() - std::chrono::seconds(2);
    auto last_tick = Clock::now();
    bool redraw = true;
    // Asked anew each time, because the cat can turn lively or calm between two passes.
    const auto tick_interval = [&] { return app.cat.lively() ? milliseconds(250) : milliseconds(1000); };
    const auto draw = [&] {
        return terminal.draw([&](Buffer& b) { draw_frame(b, b.area(), app, link.connected, link.broker_running); });
    };
    while (!app.quit) {
        // With no daemon attached nothing the poll brings changes the screen.
        if (Clock::now() - last_poll >= std::chrono::seconds(1)) {
            // Kept from before the poll: if the poll detaches the link, one more redraw is needed
            // to show that.
            const bool was_connected = link.connected;
            poll_daemon_state(app, link);
            reap_daemon(link);
            // Taken after the poll, which can block, so a slow daemon still gets a full second
            // before the next request.
            last_poll = Clock::now();
            redraw = redraw || was_connected || link.connected;
        }
        if (const auto now = Clock::now(); now - last_tick >= tick_interval()) {
            if (const auto size = terminal.size(); size && size->width >= 16 && size->height >= 8) {
                app.cat.tick(now, size->width, size->height);
            }
            // Moved on even when the screen is too small for the cat. Otherwise the tick would
            // stay overdue, the wait would be zero and the loop would spin.
            last_tick = now;
            redraw = redraw || !app.cat.away;
        }
        if (redraw) {
            if (auto drawn = draw(); !drawn) return drawn;
        }
        // Asleep until input comes or the next poll or animation step is due;
        // with no daemon to poll or reap and the cat away, none is.
        auto due = link.connected || link.child ? last_poll + std::chrono::seconds(1) : Clock::time_point::max();
        if (!app.cat.away) due = std::min(due, last_tick + tick_interval());
        // Rounded up, since 0.4 ms rounded down to 0 would spin until the step is due. The clamp
        // turns an overdue step into 0 and the endless `max()` into one minute, after which the
        // loop just goes round again.
        const auto wait = std::clamp(std::chrono::ceil<milliseconds>(due - Clock::now()), milliseconds(0),
                                     milliseconds(60'000));
        auto event = terminal.poll_event(wait);
        if (!event) return std::unexpected(event.error());
        // The wait ran out without input. Redraw is cleared, so the next pass draws only if its
        // poll or tick asks for it.
        if (!*event) {
            redraw = false;
            continue;
        }
        // The size is read for each event because it can change. If that fails, the empty
        // rectangle leaves the cat out.
        redraw = dispatch_event(**event, app, link, terminal.size().value_or(Rect{}));
    }
    return {};
}

}  // namespace vantrel::tui
