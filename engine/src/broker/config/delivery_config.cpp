/*
 * Hashes a client identifier onto one entry of the list, testing for an empty list before the
 * modulo.
 */
#include "broker/config/delivery_config.hpp"

#include "crypto/siphash.hpp"

namespace quenlo::broker::config {

const std::string* LoadBalancerConfig::select_backend(std::string_view client_id) const {
    if (backends.empty()) return nullptr;
    return &backends[crypto::hash_str(client_id) % backends.size()];
}

}  // namespace quenlo::broker::config
