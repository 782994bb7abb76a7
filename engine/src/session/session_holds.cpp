/*
 * Keeps a line of claims for each client identifier, in the order they came, with the holder at
 * the front. claim() joins the end and asks those ahead to let go; try_claim() gets in only where
 * there is no line. release() marks a claim ended and triggers whichever is then at the front. An
 * identifier leaves the map with its last entry, so being in the map means held or claimed.
 */
#include "session/session_holds.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quenlo::session {

SessionHolds::Claim SessionHolds::claim(std::string client_id, LetGo let_go) {
    std::vector<LetGo> asked;
    Claim claim;
    {
        std::lock_guard lock(mutex_);
        auto& line = ids_[client_id];
        for (Entry& earlier : line) {
            if (!earlier.released && earlier.let_go) asked.push_back(std::exchange(earlier.let_go, nullptr));
        }
        claim.id = next_id_++;
        if (!line.empty()) claim.granted.signal_.emplace();
        line.push_back(Entry{claim.id, claim.granted.signal_, std::move(let_go), false});
    }
    claim.client_id = std::move(client_id);
    // Runs without the lock, since a callback that calls release() would otherwise block on the
    // mutex its own thread holds.
    for (LetGo& ask : asked) ask();
    return claim;
}

std::optional<SessionHolds::Claim> SessionHolds::try_claim(std::string client_id) {
    std::lock_guard lock(mutex_);
    auto [it, made] = ids_.try_emplace(client_id);
    if (!made) return std::nullopt;
    Claim claim;
    claim.id = next_id_++;
    it->second.push_back(Entry{claim.id, std::nullopt, nullptr, false});
    claim.client_id = std::move(client_id);
    return claim;
}

void SessionHolds::release(Claim& claim) {
    if (!claim) return;
    LetGo dropped;  // whatever it holds goes after the lock
    {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(claim.client_id);
        if (it != ids_.end()) {
            auto& line = it->second;
            auto entry = std::find_if(line.begin(), line.end(), [&](const Entry& e) { return e.id == claim.id; });
            if (entry != line.end()) {
                entry->released = true;
                dropped = std::move(entry->let_go);
            }
            // Only ended claims at the front go. Of claims 1, 2 and 3, ending 2 first leaves it in
            // line and 3 waiting; ending 1 then removes both and triggers 3.
            line.erase(line.begin(), std::find_if(line.begin(), line.end(), [](const Entry& e) { return !e.released; }));
            if (line.empty()) {
                ids_.erase(it);
            } else {
                if (line.front().granted) line.front().granted->trigger();
            }
        }
    }
    claim.id = 0;
}

std::size_t SessionHolds::size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
}

}  // namespace quenlo::session
