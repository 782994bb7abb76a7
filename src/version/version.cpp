/*
 * Turns VANTREL_VERSION, a macro no header here defines, into the version text.
 */
#include "version/version.hpp"

namespace vantrel {
std::string_view version() { return VANTREL_VERSION; }
}
