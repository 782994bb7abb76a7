/*
 * Turns TOML text into a BrokerConfig in two steps, parsing to a tree and reading that tree
 * through the JSON reader's field table; the second function rewraps the first one's failure.
 */
#include "broker/config/toml_reader/broker_config.hpp"

#include "broker/config/json_reader/broker_config.hpp"
#include "toml/document.hpp"

namespace quenlo::broker::config::toml_reader {

toml::ReadResult<BrokerConfig> read_broker_config_toml(std::string_view text) {
    auto attach = [text](toml::ReadError e) {
        e.document = std::string(text);
        return std::unexpected(std::move(e));
    };
    auto root = toml::parse(text);
    // Grammar failures have no key path, so only message and span are filled before the text is
    // added.
    if (!root) return attach(toml::ReadError{std::move(root.error().message), root.error().span, {}, {}});
    auto config = json_reader::broker_config_spec().read(*root);
    if (!config) return attach(std::move(config.error()));
    return std::move(*config);
}

Result<BrokerConfig> broker_config_from_toml_text(std::string_view text) {
    auto config = read_broker_config_toml(text);
    if (!config) return fail(MqttError::configuration("Invalid TOML config: " + config.error().to_string()));
    return std::move(*config);
}

}  // namespace quenlo::broker::config::toml_reader
