#pragma once
// ScramAuthProvider: SCRAM-SHA-256 over MQTT enhanced authentication, method
// "SCRAM-SHA-256", each SCRAM message carried as Authentication Data.
//
//   client                                   provider (state keyed by client id)
//   CONNECT  n,,n=alice,r=<cnonce>     ->    Continue 0x18, "r=<cnonce><snonce>,s=<salt>,i=<n>"
//   AUTH     c=biws,r=<nonce>,p=<proof> ->   Success, "v=<ServerSignature>", user id "alice"
//
// Whether a message is client-first or client-final depends only on whether
// the client identifier has an open exchange, never on its content. An open
// exchange is consumed by the next message of that client whatever it holds,
// and expires 60 s after its server-first; expired states are swept at the
// start of every step. At most `max_states` (1000) exchanges are open at once.
// Channel binding is not supported ("y,," and "p=" are refused; "c" must be
// "biws"). The server nonce is 24 bytes from the operating system's random
// source. Refusals carry 0x87 (0x97 when full, 0x80 without random bytes)
// and a Reason String; a wrong proof and an unknown user read the same.
//
// It only authenticates: every publish and subscribe is allowed, and a plain
// CONNECT without a method is refused with 0x8C.
//
// Thread safety: the credential map is immutable; the exchange map has a
// mutex taken three times per step (sweep, presence, insert/remove) and
// never held across a suspension.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "broker/auth/auth_provider.hpp"
#include "broker/auth_mechanisms/scram/credentials.hpp"
#include "broker/config/auth_config.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::auth_mechanisms::scram {

struct ScramExchangeState {
    std::string username;
    std::string client_first_bare;
    std::string server_first;
    std::string nonce;  // client nonce followed by server nonce
    ScramCredential credential;
    time::MonoTime created_at{};
};

class ScramAuthProvider final : public auth::AuthProvider {
public:
    static constexpr std::size_t kMaxStates = 1000;
    static constexpr std::chrono::seconds kStateLifetime{60};

    using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

    // The default random source is the operating system's.
    explicit ScramAuthProvider(CredentialMap credentials, const time::Clock& clock = time::system_clock(),
                               RandomSource random = {}, std::size_t max_states = kMaxStates);

    // One step of the exchange; no I/O.
    auth::EnhancedAuthResult step(std::string_view method, auth::AuthData data, std::string_view client_id);
    std::size_t open_exchanges() const;

    boost::asio::awaitable<Result<auth::AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                                  const config::SocketAddress& peer) override;
    std::optional<bool> authorize_publish_now(std::string_view client_id, std::optional<std::string_view> user_id,
                                              std::string_view topic) override;
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                     std::optional<std::string_view> user_id,
                                                     std::string_view filter) override;
    bool supports_enhanced_auth() const override { return true; }
    boost::asio::awaitable<Result<auth::EnhancedAuthResult>> authenticate_enhanced(std::string_view method,
                                                                                   auth::AuthData data,
                                                                                   std::string_view client_id) override;
    boost::asio::awaitable<Result<auth::EnhancedAuthResult>> reauthenticate(
        std::string_view method, auth::AuthData data, std::string_view client_id,
        std::optional<std::string_view> user_id) override;

private:
    auth::EnhancedAuthResult client_first(std::string_view method, std::string_view text, std::string_view client_id);
    auth::EnhancedAuthResult client_final(std::string_view method, std::string_view text, std::string_view client_id);
    const ScramCredential* lookup_credential(std::string_view username) const;

    const CredentialMap credentials_;
    const time::Clock& clock_;
    RandomSource random_;
    const std::size_t max_states_;

    mutable std::mutex states_mutex_;
    std::unordered_map<std::string, ScramExchangeState> states_;
};

// Configuration errors: "SCRAM-SHA-256 authentication requires scram_file",
// "Failed to load SCRAM file: {reason}".
Result<std::shared_ptr<ScramAuthProvider>> create_scram_provider(const config::AuthConfig& config);

}  // namespace quenlo::broker::auth_mechanisms::scram
