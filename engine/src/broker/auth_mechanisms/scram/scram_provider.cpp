/*
 * Runs the server side of a SCRAM-SHA-256 login, which takes two client messages, and keeps one
 * open exchange per client id between them. Login and re-authentication both go through step(),
 * which drops expired exchanges, checks method and data, and treats the message as client-final if
 * an exchange is open for that client, else as client-first. The first handler stores what the
 * second needs to check the proof. The map of exchanges is shared by all calls and guarded by a
 * mutex.
 */
#include "broker/auth_mechanisms/scram/scram_provider.hpp"

#include <array>

#include <fmt/format.h>

#include "broker/auth/text_file.hpp"
#include "broker/auth_mechanisms/scram/log_target.hpp"
#include "broker/auth_mechanisms/scram/scram_messages.hpp"
#include "broker/auth_mechanisms/step_results.hpp"
#include "crypto/digest.hpp"
#include "encoding/base64.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth_mechanisms::scram {
namespace {

constexpr std::string_view kMethod = "SCRAM-SHA-256";
// A multiple of three, so the 24 bytes become 32 base64 characters without padding.
constexpr std::size_t kServerNonceBytes = 24;
// base64 of "n,,": the only channel-binding header accepted.
constexpr std::string_view kNoChannelBinding = "biws";

using codec::ReasonCode;

// The default code covers failed logins; internal errors and the exchange limit pass their own.
auth::EnhancedAuthResult refused(std::string_view method, std::string reason,
                                 ReasonCode code = ReasonCode::NotAuthorized) {
    return step_refused(method, code, std::move(reason));
}

}  // namespace

// An empty random source is replaced by the crypto library's, so random_ can be called without a
// check.
ScramAuthProvider::ScramAuthProvider(CredentialMap credentials, const time::Clock& clock, RandomSource random,
                                     std::size_t max_states)
    : credentials_(std::move(credentials)),
      clock_(clock),
      random_(random ? std::move(random) : RandomSource(crypto::random_bytes)),
      max_states_(max_states) {}

// Includes exchanges that have expired but have not yet been removed by a call to step().
std::size_t ScramAuthProvider::open_exchanges() const {
    std::lock_guard lock(states_mutex_);
    return states_.size();
}

// Returns null for an unknown user. The pointer refers into credentials_, so it holds only while
// that map is unchanged.
const ScramCredential* ScramAuthProvider::lookup_credential(std::string_view username) const {
    auto it = credentials_.find(username);
    return it == credentials_.end() ? nullptr : &it->second;
}

auth::EnhancedAuthResult ScramAuthProvider::step(std::string_view method, auth::AuthData data,
                                                 std::string_view client_id) {
    {
        const time::MonoTime now = clock_.mono();
        std::lock_guard lock(states_mutex_);
        // There is no timer: expired exchanges go only when some client calls step(), even one
        // that is then refused. An age of exactly kStateLifetime counts as expired. A client-final
        // that comes too late finds no open exchange, is read as client-first and fails for its
        // missing username.
        std::erase_if(states_, [&](const auto& entry) { return now - entry.second.created_at >= kStateLifetime; });
    }
    if (method != kMethod) {
        QLOG_DEBUG(kTarget, "SCRAM auth provider received non-SCRAM method", {{"method", std::string(method)}});
        return step_refused(method, ReasonCode::BadAuthenticationMethod);
    }
    // Only absent data stops here. Data that is present but empty goes on and is refused for its
    // first missing attribute.
    if (!data) {
        QLOG_WARN(kTarget, "SCRAM authentication failed: no data provided");
        return refused(method, "No authentication data provided");
    }
    const std::string text =
        auth::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    bool open = false;
    {
        std::lock_guard lock(states_mutex_);
        // The lock is released before the handler runs, because each handler takes it again. The
        // answer may be outdated by then, so client_first inserts only if the id is still free and
        // client_final checks that the exchange is still there.
        open = states_.contains(std::string(client_id));
    }
    return open ? client_final(method, text, client_id) : client_first(method, text, client_id);
}

// The exchange is stored as the last step that can fail, so a refusal here leaves nothing of its
// own behind and the client can start over.
auth::EnhancedAuthResult ScramAuthProvider::client_first(std::string_view method, std::string_view text,
                                                         std::string_view client_id) {
    std::string_view bare = text;
    // The header is cut off because the authentication message uses the bare text. The "y" and
    // "p=" forms concern channel binding, which is not offered here.
    if (text.starts_with("n,,")) bare.remove_prefix(3);
    else if (text.starts_with("y,,") || text.starts_with("p=")) return refused(method, "Channel binding not supported");

    const auto attributes = parse_scram_attributes(bare);
    const auto user = attributes.find("n");
    if (user == attributes.end()) return refused(method, "Missing username in client-first message");
    const auto client_nonce = attributes.find("r");
    if (client_nonce == attributes.end()) return refused(method, "Missing nonce in client-first message");

    const ScramCredential* credential = lookup_credential(user->second);
    if (!credential) {
        QLOG_WARN(kTarget, "SCRAM authentication failed: invalid credentials");
        return refused(method, "Authentication failed");
    }

    std::array<std::uint8_t, kServerNonceBytes> random{};
    // Without fresh random bytes the nonce would not be unique to this exchange, so the attempt
    // ends before anything is stored.
    if (auto ok = random_(random); !ok) {
        QLOG_WARN(kTarget, "failed to generate random nonce", {{"error", ok.error()}});
        return refused(method, "Internal error", ReasonCode::UnspecifiedError);
    }
    // The client's part comes first, followed by the server's: "abc" becomes "abc" plus 32
    // characters. Client-final must repeat the whole string.
    std::string nonce = client_nonce->second + encoding::base64_encode(random);
    // Formatted once, then both stored and sent, since both sides must use the same bytes in the
    // authentication message.
    std::string server_first =
        fmt::format("r={},s={},i={}", nonce, encoding::base64_encode(credential->salt), credential->iterations);

    // server_first is copied because it is still to be returned, while the nonce is no longer
    // needed and is moved. The credential is copied into the exchange, so the final step needs no
    // second lookup.
    ScramExchangeState state{user->second, std::string(bare), server_first, std::move(nonce), *credential,
                             clock_.mono()};
    {
        std::lock_guard lock(states_mutex_);
        // Tested under the same lock as the insertion; otherwise several calls could pass the test
        // together and exceed the limit.
        if (states_.size() >= max_states_) {
            QLOG_WARN(kTarget, "SCRAM authentication rejected: too many concurrent authentications",
                      {{"max_states", std::to_string(max_states_)}});
            return refused(method, "Too many concurrent authentications", ReasonCode::QuotaExceeded);
        }
        // try_emplace leaves an existing entry untouched. If two client-first messages for one id
        // both got past step(), the first to insert keeps its exchange and the other is refused.
        if (!states_.try_emplace(std::string(client_id), std::move(state)).second) {
            QLOG_WARN(kTarget, "SCRAM authentication rejected: concurrent authentication in progress",
                      {{"client_id", std::string(client_id)}});
            return refused(method, "Authentication already in progress for this client");
        }
    }
    QLOG_DEBUG(kTarget, "SCRAM client-first processed, sending server-first", {{"username", user->second}});
    return step_continue(method, std::move(server_first));
}

// Takes the exchange out before checking anything, so each exchange allows one attempt. After any
// refusal here the client must begin again with client-first.
auth::EnhancedAuthResult ScramAuthProvider::client_final(std::string_view method, std::string_view text,
                                                         std::string_view client_id) {
    ScramExchangeState state;
    {
        std::lock_guard lock(states_mutex_);
        // Extracting under the lock gives this call sole ownership of the entry. The checks below
        // can then run unlocked, and two final messages arriving together cannot both use it.
        auto node = states_.extract(std::string(client_id));
        // Reached when another call removed the exchange after step() had seen it.
        if (node.empty()) return refused(method, "SCRAM state not found");
        state = std::move(node.mapped());
    }

    const auto attributes = parse_scram_attributes(text);
    const auto binding = attributes.find("c");
    if (binding == attributes.end()) return refused(method, "Missing channel binding in client-final");
    if (binding->second != kNoChannelBinding) return refused(method, "Invalid channel binding");
    const auto nonce = attributes.find("r");
    if (nonce == attributes.end()) return refused(method, "Missing nonce in client-final");
    // Compares the client's and the server's parts together, which ties this message to the
    // server-first sent for this exchange.
    if (nonce->second != state.nonce) return refused(method, "Nonce mismatch");
    const auto proof_text = attributes.find("p");
    if (proof_text == attributes.end()) return refused(method, "Missing proof in client-final");
    const auto proof = encoding::base64_decode(proof_text->second);
    if (!proof) return refused(method, "Invalid proof encoding");

    // Rebuilt from the two values checked above, in the order c then r; the client must have
    // signed exactly this text.
    const std::string without_proof = fmt::format("c={},r={}", binding->second, nonce->second);
    const std::string auth_message = fmt::format("{},{},{}", state.client_first_bare, state.server_first, without_proof);
    if (!proof_matches(state.credential.stored_key, auth_message, *proof)) {
        QLOG_WARN(kTarget, "SCRAM authentication failed: invalid credentials");
        return refused(method, "Authentication failed");
    }
    QLOG_DEBUG(kTarget, "SCRAM authentication successful", {{"username", state.username}});
    // Signing the same authentication message with the server key lets the client verify the
    // server in turn.
    return step_succeeded(method, state.username, server_final_message(state.credential.server_key, auth_message));
}

// A plain connect is refused whatever it carries, as this provider works only through the enhanced
// exchange.
boost::asio::awaitable<Result<auth::AuthResult>> ScramAuthProvider::authenticate(const codec::ConnectPacket&,
                                                                                  const config::SocketAddress&) {
    co_return auth::AuthResult::refused(ReasonCode::BadAuthenticationMethod);
}

// Answers yes for any arguments, as does the subscribe check below: this class establishes
// identity and sets no topic rules.
std::optional<bool> ScramAuthProvider::authorize_publish_now(std::string_view, std::optional<std::string_view>,
                                                             std::string_view) {
    return true;
}

boost::asio::awaitable<bool> ScramAuthProvider::authorize_subscribe(std::string_view, std::optional<std::string_view>,
                                                                    std::string_view) {
    co_return true;
}

// Runs to the end without suspending. Refusals come back as ordinary results, not as errors of the
// outer Result.
boost::asio::awaitable<Result<auth::EnhancedAuthResult>> ScramAuthProvider::authenticate_enhanced(
    std::string_view method, auth::AuthData data, std::string_view client_id) {
    co_return step(method, data, client_id);
}

// Shares the exchange map with the first login, so a client id has at most one exchange open
// across both.
boost::asio::awaitable<Result<auth::EnhancedAuthResult>> ScramAuthProvider::reauthenticate(
    std::string_view method, auth::AuthData data, std::string_view client_id, std::optional<std::string_view>) {
    co_return step(method, data, client_id);
}

// A missing setting or an unreadable file is an error. A file without valid records still yields a
// provider, which then refuses every user.
Result<std::shared_ptr<ScramAuthProvider>> create_scram_provider(const config::AuthConfig& config) {
    if (!config.scram_file)
        return fail(MqttError::configuration("SCRAM-SHA-256 authentication requires scram_file"));
    auto credentials = load_scram_credentials(*config.scram_file);
    if (!credentials)
        return fail(MqttError::configuration(fmt::format("Failed to load SCRAM file: {}", credentials.error())));
    QLOG_INFO("quenlo::broker::server", "SCRAM-SHA-256 authentication enabled");
    return std::make_shared<ScramAuthProvider>(std::move(*credentials));
}

}  // namespace quenlo::broker::auth_mechanisms::scram
