#pragma once
// The clickable rectangles of the last frame. Every frame empties the list and
// records its areas in drawing order; a click is tested from the last area to the
// first, so an area drawn later (an overlay) wins over one beneath it.

#include <cstdint>

#include "term/geometry.hpp"
#include "term/term_names.hpp"

namespace vantrel::tui {

enum class HitKind : std::uint8_t {
    Tab = 0,
    SettingsRow = 1,
    UserRow = 2,
    PickerEntry = 3,
    PickerSelectDir = 4,
    PickerCancel = 5,
    DonateBadge = 6,
    DonateCopy = 7,
    DonateClose = 8,
    Exit = 9,
    StartDaemon = 10,
    KillDaemon = 11,
    KillConfirmYes = 15,
    KillConfirmNo = 16,
};

struct HitArea {
    HitKind kind = HitKind::Tab;
    std::uint8_t tab = 0;     // HitKind::Tab
    std::uint64_t value = 0;  // SettingsRow, UserRow, PickerEntry
    Rect rect;
    bool operator==(const HitArea&) const = default;
};

// `rect` clamped to the 16-bit screen: width at most 65535 - x, height at most 65535 - y.
inline Rect clamp_hit_rect(Rect r) {
    if (r.width > 65535 - r.x) r.width = static_cast<std::uint16_t>(65535 - r.x);
    if (r.height > 65535 - r.y) r.height = static_cast<std::uint16_t>(65535 - r.y);
    return r;
}

}  // namespace vantrel::tui
