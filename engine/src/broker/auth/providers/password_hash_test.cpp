/*
 * Checks password hashing without outside tools: fixed strings from another encoder must verify,
 * new hashes must have the expected shape, and faulty or too costly strings must be refused. The
 * refusal test calls parse_argon2_phc for the error kind, then verify_password on the same string
 * for the answer, the log output and the time taken. Further tests cover the exact upper limits
 * and the base64 helpers. Hashes with real costs are computed here, so these tests take noticeable
 * time and memory.
 */
#include "broker/auth/providers/password_hash.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "broker/auth/providers/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth::providers {
namespace {

// Strings made by the argon2 command-line tool (libargon2's reference encoder).
struct Vector {
    const char* name;
    const char* password;
    const char* phc;
};
// The first row is also used by index in ParseKeepsTheStoredSettings, so keep it in place. The
// last row is the argon2d row with "v=19" removed and the same hash, which proves that the default
// version gives identical bytes.
const Vector kForeign[] = {
    {"argon2i v16 two lanes 24-byte hash", "hunter2",
     "$argon2i$v=16$m=4096,t=3,p=2$c2FsdHNhbHQxMjM0$ECWduEPrzp9RBjQWObRNUVk4U3CHDb0p"},
    {"argon2d v19", "hunter2",
     "$argon2d$v=19$m=8192,t=1,p=1$c2FsdHNhbHQxMjM0$IyfnPJNIqzcovOuP2QHgFybvAlJ8p+WVi4F8TMvaBZs"},
    {"argon2id with our own costs", "correct horse",
     "$argon2id$v=19$m=19456,t=2,p=1$YW5vdGhlciBzYWx0IQ$4NyDb4X3qf0VEXXFrNlnMtLIjyQ1PpCCdRULnKVVm6o"},
    {"argon2id v16 four lanes", "hunter2",
     "$argon2id$v=16$m=64,t=1,p=4$c2FsdHNhbHQxMjM0$mIy5wlryVaSt3L32q89ASJDfmbPeU1PL5fzO/nOsvRw"},
    {"non-ASCII password, 16-byte hash", "p\xC3\xA4ssw\xC3\xB6rd",
     "$argon2id$v=19$m=1024,t=2,p=1$c2FsdCB3aXRoIHNwYWNl$Ud/8s1w+HViv1f7awh0UUA"},
    // Without "v=" the string means version 19.
    {"no version field means 19", "hunter2",
     "$argon2d$m=8192,t=1,p=1$c2FsdHNhbHQxMjM0$IyfnPJNIqzcovOuP2QHgFybvAlJ8p+WVi4F8TMvaBZs"},
};

// Each string is tried with its own password, a wrong one and an empty one, so a verifier that
// accepts everything fails here too.
TEST(PasswordHash, VerifiesForeignStringsWithTheirOwnSettings) {
    for (const auto& v : kForeign) {
        EXPECT_TRUE(verify_password(v.password, v.phc)) << v.name;
        EXPECT_FALSE(verify_password("hunter3", v.phc)) << v.name;
        EXPECT_FALSE(verify_password("", v.phc)) << v.name;
    }
}

TEST(PasswordHash, MissingVersionIsNineteenNotSixteen) {
    // The v16 vector with its "v=16" removed must no longer verify.
    EXPECT_FALSE(verify_password(
        "hunter2", "$argon2id$m=64,t=1,p=4$c2FsdHNhbHQxMjM0$mIy5wlryVaSt3L32q89ASJDfmbPeU1PL5fzO/nOsvRw"));
}

TEST(PasswordHash, NewHashesHaveTheFixedShapeAndFreshSalts) {
    auto a = hash_password("s3cret");
    // The same password a second time: only the salt can make the two strings differ.
    auto b = hash_password("s3cret");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const std::string& h : {*a, *b}) {
        const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
        ASSERT_TRUE(h.starts_with(prefix)) << h;
        const std::string rest = h.substr(prefix.size());
        const auto dollar = rest.find('$');
        // 16 salt bytes are 128 bits, which need 22 characters of six bits; the 32 hash bytes
        // below are 256 bits and need 43.
        EXPECT_EQ(dollar, 22u) << h;
        EXPECT_EQ(rest.size() - dollar - 1, 43u) << h;
        EXPECT_TRUE(verify_password("s3cret", h));
    }
    // The passwords differ only in the case of one letter.
    EXPECT_FALSE(verify_password("S3cret", *a));
}

TEST(PasswordHash, ParseKeepsTheStoredSettings) {
    // This row differs from the defaults of Argon2Hash in algorithm, version and costs, so a field
    // that the parser forgot to fill would be noticed.
    auto h = parse_argon2_phc(kForeign[0].phc);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->algorithm, Argon2Algorithm::Argon2i);
    EXPECT_EQ(h->version, 16u);
    EXPECT_EQ(h->memory_kib, 4096u);
    EXPECT_EQ(h->iterations, 3u);
    EXPECT_EQ(h->parallelism, 2u);
    EXPECT_EQ(std::string(h->salt.begin(), h->salt.end()), "saltsalt1234");
    EXPECT_EQ(h->hash.size(), 24u);
    // Formatting the parsed value must restore the original text character for character.
    EXPECT_EQ(format_argon2_phc(*h), kForeign[0].phc);
}

// Runs each bad string through the parser and the verifier. Malformed and Costly strings must
// leave exactly one error in the log, Unusable ones none.
TEST(PasswordHash, UnreadableStringsAreRefusedAndOnlyTheBrokenOnesReported) {
    using K = HashParseError::Kind;
    const std::string salt = "c2FsdHNhbHQxMjM0";
    const std::string hash = "IyfnPJNIqzcovOuP2QHgFybvAlJ8p+WVi4F8TMvaBZs";
    struct Case {
        const char* name;
        std::string phc;
        K kind;
    };
    // Several rows sit right at a boundary: m=15 with two lanes is one below the required 16,
    // 1048577 is one above 1024 * 1024, and 17 lanes and 11 passes each exceed their limit by one.
    // "c2FsdA" decodes to four bytes, half the minimum salt length. "AB" leaves non-zero bits
    // behind its only byte.
    const Case cases[] = {
        {"empty", "", K::Malformed},
        {"no leading dollar", "argon2id$v=19$m=8,t=1,p=1$" + salt + "$" + hash, K::Malformed},
        {"salt only", "$argon2id$v=19$m=8192,t=1,p=1$" + salt, K::Malformed},
        {"extra field", "$argon2id$v=19$m=8192,t=1,p=1$" + salt + "$" + hash + "$x", K::Malformed},
        {"bad base64 in hash", "$argon2id$v=19$m=8192,t=1,p=1$" + salt + "$" + "!!!!", K::Malformed},
        {"non-canonical base64", "$argon2id$v=19$m=8192,t=1,p=1$" + salt + "$" + "AB", K::Malformed},
        {"version not a number", "$argon2id$v=x$m=8192,t=1,p=1$" + salt + "$" + hash, K::Malformed},
        {"duplicate parameter", "$argon2id$v=19$m=8192,m=8192,t=1,p=1$" + salt + "$" + hash, K::Malformed},
        {"upper-case identifier", "$Argon2id$v=19$m=8192,t=1,p=1$" + salt + "$" + hash, K::Malformed},
        {"other algorithm", "$scrypt$v=19$m=8192,t=1,p=1$" + salt + "$" + hash, K::Unusable},
        {"argon2 version 17", "$argon2id$v=17$m=8192,t=1,p=1$" + salt + "$" + hash, K::Unusable},
        {"missing lanes", "$argon2id$v=19$m=8192,t=1$" + salt + "$" + hash, K::Unusable},
        {"no parameters", "$argon2id$v=19$" + salt + "$" + hash, K::Unusable},
        {"unknown parameter", "$argon2id$v=19$m=8192,t=1,p=1,keyid=AAAA$" + salt + "$" + hash, K::Unusable},
        {"zero passes", "$argon2id$v=19$m=8192,t=0,p=1$" + salt + "$" + hash, K::Unusable},
        {"memory below 8 x lanes", "$argon2id$v=19$m=15,t=1,p=2$" + salt + "$" + hash, K::Unusable},
        {"salt shorter than 8 bytes", "$argon2id$v=19$m=8192,t=1,p=1$c2FsdA$" + hash, K::Unusable},
        {"4 GiB of memory", "$argon2id$v=19$m=4194304,t=1,p=1$" + salt + "$" + hash, K::Costly},
        {"one step over 1 GiB", "$argon2id$v=19$m=1048577,t=1,p=1$" + salt + "$" + hash, K::Costly},
        {"17 lanes", "$argon2id$v=19$m=8192,t=1,p=17$" + salt + "$" + hash, K::Costly},
        {"11 passes", "$argon2id$v=19$m=8192,t=11,p=1$" + salt + "$" + hash, K::Costly},
    };
    for (const auto& c : cases) {
        auto parsed = parse_argon2_phc(c.phc);
        // An assertion rather than an expectation, because reading error() from a successful
        // result is undefined behaviour.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.name << ": " << parsed.error().text;

        // Begins after the direct parser call, so the events counted below come from
        // verify_password alone.
        log::Capture cap;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(verify_password("hunter2", c.phc)) << c.name;
        // Refused before any computation, however large the stored costs.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << c.name;
        const auto events = cap.events();
        if (c.kind == K::Unusable) {
            EXPECT_TRUE(events.empty()) << c.name;
        } else {
            // Must stop the test on failure, since events[0] is read next.
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].level, log::Level::Error);
            EXPECT_EQ(events[0].target, kTarget);
            EXPECT_TRUE(events[0].message.starts_with("Failed to parse password hash: ")) << events[0].message;
            // The log line may explain the problem but must not reveal the stored hash.
            EXPECT_FALSE(cap.any_contains(hash)) << c.name;
        }
    }
}

// The limits are inclusive: 1048576 is exactly 1024 * 1024 KiB. The string is only parsed, because
// verifying it would really allocate 1 GiB and make ten passes over it.
TEST(PasswordHash, UpperLimitsThemselvesAreAccepted) {
    auto h = parse_argon2_phc("$argon2id$v=19$m=1048576,t=10,p=16$c2FsdHNhbHQxMjM0$AAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(h) << h.error().text;
}

// Lengths 0 to 7 cover the empty input and tails of zero, one and two bytes, each both with and
// without full groups before it.
TEST(PasswordHash, Base64RoundTripsEveryTailLength) {
    for (std::size_t n = 0; n < 8; ++n) {
        std::vector<std::uint8_t> bytes;
        // Starts with high values and wraps past 255: the fourth byte is 240 + 21 = 261, stored as
        // 5. Bytes with the top bit set would expose sign errors in the shifts.
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
        const std::string text = phc_b64_encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = phc_b64_decode(text);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes) << n;
    }
    EXPECT_FALSE(phc_b64_decode("A"));     // no length leaves one character over
    EXPECT_FALSE(phc_b64_decode("AAA="));  // padding is not part of the format
}

}  // namespace
}  // namespace quenlo::broker::auth::providers
