/*
 * Creates and checks Argon2 password hashes, and converts them to and from their PHC text form.
 * hash_password draws a salt, runs compute and formats the result; verify_password parses a stored
 * string, repeats compute with the settings found in it and compares the two outputs. Both go
 * through the same compute, so they differ only in where the settings come from. parse_argon2_phc
 * sorts its failures into kinds, and verify_password uses the kind to decide whether to log.
 * Nothing is shared between calls apart from constants.
 */
#include "broker/auth/providers/password_hash.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "broker/auth/providers/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth::providers {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Used for new hashes only. A stored hash carries its own costs, so changing these leaves older
// hashes verifiable. They must stay within the kMax limits, or verify_password would refuse the
// hashes made here.
constexpr std::uint32_t kNewMemoryKib = 19456;
constexpr std::uint32_t kNewIterations = 2;
constexpr std::uint32_t kNewParallelism = 1;
constexpr std::size_t kNewSaltLen = 16;
constexpr std::size_t kNewHashLen = 32;

// Inverse of kAlphabet: returns 0 to 63, or -1 for a character outside it. The padding character
// '=' also gives -1, which is how padded input gets rejected.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The choice between these two helpers decides about logging: verify_password reports Malformed
// and stays silent on Unusable.
HashParseError malformed(std::string text) { return {HashParseError::Kind::Malformed, std::move(text)}; }
HashParseError unusable(std::string text) { return {HashParseError::Kind::Unusable, std::move(text)}; }

// Accepts 1 to 32 lower-case letters, digits and hyphens. So "Argon2id" fails here as malformed,
// while "scrypt" passes and is only later found to be an unsupported algorithm.
bool valid_ident(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// The entire text must be a number that fits 32 bits: "", "-1", "+1", "12x" and "4294967296" all
// give nullopt. The end check catches trailing characters, which from_chars alone would leave
// unread without an error.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty fields and returns at least one element, even for empty input, so callers may read
// element 0 unchecked. The views point into the memory behind s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, at - pos));
        pos = at + 1;
    }
}

argon2_type to_argon2_type(Argon2Algorithm a) {
    switch (a) {
        case Argon2Algorithm::Argon2d: return Argon2_d;
        case Argon2Algorithm::Argon2i: return Argon2_i;
        case Argon2Algorithm::Argon2id: return Argon2_id;
    }
    // Reached only if the enum holds a value outside its named ones.
    return Argon2_id;
}

std::string_view algorithm_name(Argon2Algorithm a) {
    switch (a) {
        case Argon2Algorithm::Argon2d: return "argon2d";
        case Argon2Algorithm::Argon2i: return "argon2i";
        case Argon2Algorithm::Argon2id: return "argon2id";
    }
    return "argon2id";
}

// One raw Argon2 computation into `out` (whose size is the output length);
// returns libargon2's status.
int compute(const Argon2Hash& settings, std::string_view password, std::vector<std::uint8_t>& out) {
    // libargon2 takes a mutable password pointer (it can wipe it on request);
    // hand it a private copy that we wipe ourselves.
    std::vector<std::uint8_t> pwd(password.begin(), password.end());
    // settings is const while the context wants a mutable salt pointer, hence the copy.
    std::vector<std::uint8_t> salt = settings.salt;
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = settings.iterations;
    ctx.m_cost = settings.memory_kib;
    ctx.lanes = settings.parallelism;
    // The result does not depend on the thread count; staying on the calling
    // (blocking-pool) thread keeps one login to one thread.
    ctx.threads = 1;
    // The version changes the resulting bytes, so a hash made under version 16 does not match when
    // computed as 19.
    ctx.version = settings.version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, to_argon2_type(settings.algorithm));
    // Runs on success and failure alike, because rc is kept until afterwards. OPENSSL_cleanse is
    // used since a plain memset on a buffer about to be freed may be optimised away.
    if (!pwd.empty()) OPENSSL_cleanse(pwd.data(), pwd.size());
    return rc;
}

}  // namespace

// Three bytes become four characters; a tail of one byte becomes two characters and a tail of two
// becomes three, with no padding.
std::string phc_b64_encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Exact output length, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters and 32 bytes
    // give (128 + 2) / 3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // Eight bits are spread over two characters, so the low four bits of the second one are zero.
    // phc_b64_decode insists on that.
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are available. For "AB" the
// values 0 and 1 make twelve bits: one zero byte goes out and the bits 0001 are left over, so the
// text is rejected as non-canonical. Empty text decodes to an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> phc_b64_decode(std::string_view text) {
    // A single character beyond a group of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64 length"));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) return std::unexpected(std::string("invalid base64 character"));
        // Old bits may shift out at the top of acc. That is harmless, since at most the lowest
        // twelve bits are still waiting to be read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Only the canonical encoding is accepted: left-over bits must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("non-canonical base64"));
    return out;
}

// Checks the syntax of the whole string before judging its content. An unsupported algorithm with
// broken base64 is therefore Malformed, not Unusable, and gets logged.
std::expected<Argon2Hash, HashParseError> parse_argon2_phc(std::string_view phc) {
    if (phc.empty()) return std::unexpected(malformed("password hash string is empty"));
    if (phc.front() != '$') return std::unexpected(malformed("password hash string does not start with '$'"));
    std::vector<std::string_view> fields = split(phc.substr(1), '$');
    // The longest form has five fields: identifier, version, parameters, salt and hash.
    if (fields.size() > 5) return std::unexpected(malformed("too many fields in password hash string"));

    std::size_t at = 0;
    const std::string_view ident = fields[at++];
    if (!valid_ident(ident)) return std::unexpected(malformed("invalid algorithm identifier"));

    std::optional<std::uint32_t> version;
    // Version and parameters are both optional and recognised by their '='. This cannot swallow a
    // salt, because '=' is not in the base64 alphabet.
    if (at < fields.size() && fields[at].starts_with("v=")) {
        version = parse_decimal(fields[at].substr(2));
        if (!version) return std::unexpected(malformed("invalid version field"));
        ++at;
    }

    std::optional<std::uint32_t> m, t, p;
    // These two flags postpone the verdict, so that the remaining pairs and the base64 fields are
    // still checked for syntax errors, which take precedence.
    bool unknown_param = false;
    bool bad_value = false;
    if (at < fields.size() && fields[at].find('=') != std::string_view::npos) {
        std::vector<std::string_view> seen;
        for (std::string_view pair : split(fields[at], ',')) {
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) return std::unexpected(malformed("parameter without '='"));
            const std::string_view name = pair.substr(0, eq);
            const std::string_view value = pair.substr(eq + 1);
            if (!valid_ident(name)) return std::unexpected(malformed("invalid parameter name"));
            for (std::string_view s : seen)
                if (s == name) return std::unexpected(malformed("duplicate parameter"));
            seen.push_back(name);
            // Stays null for a name other than m, t or p. Such a parameter makes the string
            // unusable rather than being ignored.
            std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
            if (slot == nullptr) {
                unknown_param = true;
                continue;
            }
            *slot = parse_decimal(value);
            if (!*slot) bad_value = true;
        }
        ++at;
    }

    // Exactly two fields must remain. With neither version nor parameters, at is 1 here and the
    // string must have three fields in total.
    if (at + 2 != fields.size()) return std::unexpected(malformed("password hash string needs a salt and a hash"));
    auto salt = phc_b64_decode(fields[at]);
    if (!salt) return std::unexpected(malformed("salt: " + salt.error()));
    auto hash = phc_b64_decode(fields[at + 1]);
    if (!hash) return std::unexpected(malformed("hash: " + hash.error()));

    Argon2Hash out;
    if (ident == "argon2id") {
        out.algorithm = Argon2Algorithm::Argon2id;
    } else if (ident == "argon2i") {
        out.algorithm = Argon2Algorithm::Argon2i;
    } else if (ident == "argon2d") {
        out.algorithm = Argon2Algorithm::Argon2d;
    } else {
        return std::unexpected(unusable("unsupported algorithm"));
    }
    // The library constants are hexadecimal: ARGON2_VERSION_13 is 0x13, written as 19 in the
    // string, and ARGON2_VERSION_10 is 0x10, written as 16.
    out.version = version.value_or(ARGON2_VERSION_13);
    if (out.version != ARGON2_VERSION_10 && out.version != ARGON2_VERSION_13)
        return std::unexpected(unusable("unsupported version"));
    // Has to come before the lines below, which dereference m, t and p.
    if (unknown_param || bad_value || !m || !t || !p) return std::unexpected(unusable("unusable parameters"));
    // Runs before the minimum checks, so t=0 with p=17 counts as Costly. It also caps p at 16,
    // which keeps 8 * *p in the next check from overflowing.
    if (*m > kMaxMemoryKib || *p > kMaxParallelism || *t > kMaxIterations)
        return std::unexpected(HashParseError{HashParseError::Kind::Costly,
                                              fmt::format("parameters m={},t={},p={} exceed the accepted limits "
                                                          "(m<={}, t<={}, p<={})",
                                                          *m, *t, *p, kMaxMemoryKib, kMaxIterations,
                                                          kMaxParallelism)});
    // Argon2 needs at least 8 KiB per lane: with p=2 the minimum is m=16, so m=15 is refused.
    if (*p < ARGON2_MIN_LANES || *t < ARGON2_MIN_TIME || *m < 8 * *p)
        return std::unexpected(unusable("unusable parameters"));
    if (salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN)
        return std::unexpected(unusable("salt or hash too short"));
    out.memory_kib = *m;
    out.iterations = *t;
    out.parallelism = *p;
    out.salt = std::move(*salt);
    out.hash = std::move(*hash);
    return out;
}

// Counterpart of parse_argon2_phc. It writes the version every time, so a string parsed without
// "v=" comes back with "v=19".
std::string format_argon2_phc(const Argon2Hash& h) {
    return fmt::format("${}$v={}$m={},t={},p={}${}${}", algorithm_name(h.algorithm), h.version, h.memory_kib,
                       h.iterations, h.parallelism, phc_b64_encode(h.salt), phc_b64_encode(h.hash));
}

Result<std::string> hash_password(std::string_view password) {
    Argon2Hash h;
    h.algorithm = Argon2Algorithm::Argon2id;
    h.version = ARGON2_VERSION_13;
    h.memory_kib = kNewMemoryKib;
    h.iterations = kNewIterations;
    h.parallelism = kNewParallelism;
    h.salt.resize(kNewSaltLen);

    // getrandom may be interrupted by a signal or deliver fewer bytes than asked for, so the loop
    // continues at the first unfilled byte until the salt is complete.
    std::size_t filled = 0;
    while (filled < h.salt.size()) {
        const ssize_t n = getrandom(h.salt.data() + filled, h.salt.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            QLOG_ERROR(kTarget, fmt::format("Failed to generate random salt: {}",
                                            std::error_code(errno, std::generic_category()).message()));
            return fail(MqttError(ErrorKind::AuthenticationFailed));
        }
        filled += static_cast<std::size_t>(n);
    }

    // Must be sized before the call, as compute takes the output length from the vector.
    h.hash.resize(kNewHashLen);
    const int rc = compute(h, password, h.hash);
    if (rc != ARGON2_OK) {
        QLOG_ERROR(kTarget, fmt::format("Failed to hash password: {}", argon2_error_message(rc)));
        return fail(MqttError(ErrorKind::AuthenticationFailed));
    }
    return format_argon2_phc(h);
}

// A wrong password, an unreadable string and a failed computation all answer false; the caller
// cannot tell them apart.
bool verify_password(std::string_view password, std::string_view phc) {
    auto parsed = parse_argon2_phc(phc);
    if (!parsed) {
        if (parsed.error().kind != HashParseError::Kind::Unusable)
            QLOG_ERROR(kTarget, fmt::format("Failed to parse password hash: {}", parsed.error().text));
        return false;
    }
    // Takes the length of the stored hash, so the comparison covers equally long buffers. The
    // parser demands a minimum hash length, which rules out an empty hash that would match
    // everything.
    std::vector<std::uint8_t> computed(parsed->hash.size());
    if (compute(*parsed, password, computed) != ARGON2_OK) return false;
    // Kept in a variable so that the computed hash can be wiped before returning.
    const bool equal = CRYPTO_memcmp(computed.data(), parsed->hash.data(), computed.size()) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());
    return equal;
}

}  // namespace quenlo::broker::auth::providers
