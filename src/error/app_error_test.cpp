/*
 * Compares the two text forms of an application error, built from plain text, an MQTT error or a
 * system error code. The debug form quotes and escapes the message, while the display form leaves
 * its characters as they are.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel::error {
namespace {

TEST(AppError, DebugFormOfEachKind) {
    struct Case {
        AppError error;
        // Written as raw literals, so each backslash is expected in the output: a line feed must
        // appear as a backslash and n.
        std::string expected;
    };
    const Case cases[] = {
        {AppError("Неизвестный аргумент: --local"), R"("Неизвестный аргумент: --local")"},
        {AppError(""), R"("")"},
        {AppError("path \"C:\\x\"\nnext\ttab"), R"("path \"C:\\x\"\nnext\ttab")"},
        {AppError(std::string("bell\x07") + "\r"), R"("bell\x07\r")"},
        {AppError(quenlo::MqttError::configuration("max_clients must be greater than 0")),
         R"(Configuration("max_clients must be greater than 0"))"},
        {AppError(quenlo::MqttError::io("Address already in use")), R"(Io("Address already in use"))"},
        {AppError(std::error_code(ENOENT, std::system_category())),
         R"(Os { code: 2, message: "No such file or directory" })"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.debug_form(), c.expected);
}

TEST(AppError, DisplayIsThePlainText) {
    EXPECT_EQ(AppError("a \"b\"").display(), "a \"b\"");
    EXPECT_EQ(AppError(quenlo::MqttError::configuration("x")).display(), "Configuration error: x");
}

}  // namespace
}  // namespace vantrel::error
