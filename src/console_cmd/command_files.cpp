#include "console_cmd/command_files.hpp"

#include "config/users_file.hpp"
#include "console_cmd/words.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::console_cmd {

CommandFiles read_command_files(std::string_view line) {
    const std::vector<std::string> words = split_words(line);
    CommandFiles files;
    if (words.size() > 1 && words[0] == "lang") files.lang_pack = lang::load_lang_pack(words[1]);
    if (words.size() > 2 && words[0] == "user" && words[1] == "import")
        files.users_text = config::read_users_file(words[2]);
    return files;
}

}  // namespace vantrel::console_cmd
