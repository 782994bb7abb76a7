/*
 * Ties six JSON keys to the members of BrokerUser in one table that its callers share.
 */
#include "config/users_json.hpp"

namespace vantrel::config {

const quenlo::json::RecordSpec<BrokerUser>& user_spec() {
    namespace qj = quenlo::json;
    namespace kind = qj::kind;
    using qj::field;
    using U = BrokerUser;
    // Built on the first call, once even if threads race, and kept until the program ends, so the
    // returned reference stays valid.
    static const qj::RecordSpec<U> spec(
        "BrokerUser", {
                          field("username", &U::username, kind::string, qj::keep_initial),
                          field("password", &U::password, kind::string, qj::keep_initial),
                          field("password_hash", &U::password_hash, kind::string, qj::keep_initial),
                          field("enabled", &U::enabled, kind::boolean, qj::keep_initial),
                          field("can_read", &U::can_read, kind::boolean, qj::keep_initial),
                          field("can_write", &U::can_write, kind::boolean, qj::keep_initial),
                      });
    return spec;
}

}  // namespace vantrel::config
