#include "lang/pack_file.hpp"

namespace vantrel::lang {

std::expected<LangPack, std::string> parse_lang_pack(std::string_view) {
    return std::unexpected(std::string("pack files cannot be read yet"));
}

}  // namespace vantrel::lang
