/*
 * Pins the exact output of help_text() and version_line() against literals kept here. The version
 * number is written out in both expectations, so a version change has to update the golden text
 * and the version line together with version().
 */
#include "cli/help_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::cli {
namespace {

// The help text is part of the program's published interface: scripts and the host
// application read it, so it is held byte for byte.
constexpr std::string_view kHelpGolden =
    R"(Vantrel (vantrel) v0.7.12 — быстрый standalone MQTT 5.0 / 3.1.1 брокер с TUI (by Tolvane)

Использование:
  vantrel [ОПЦИИ] [CONFIG_PATH]
  vantrel ctl [--socket <PATH>] [--json] <КОМАНДА... | ->

Опции:
  --config <PATH>      Путь к JSON-конфигу (по умолчанию ./broker.json)
  --tui                Запустить TUI (подключиться к демону или управлять им)
  --attach             Подключить TUI только к уже запущенному фоновому демону
  --socket <PATH>      Путь к сокету управления демоном
  --headless           Запустить фоновый демон без TUI (с сокетом управления)
  --managed            Управляемый режим для запуска из tolvane
  ctl <CMD... | ->     Выполнить консольную команду в работающем демоне (- = читать из stdin)
  --json               Вывод ответа ctl в формате JSON
  --init [PATH]        Создать стартовый конфиг (по умолчанию ./broker.json) и выйти
  --check [PATH]       Проверить конфиг и выйти
  --lang <CODE|FILE>   Язык (ru, en, zh, es, de, fr) или путь к JSON-файлу
  --export-lang <PATH> Выгрузить шаблон языкового пакета в JSON и выйти
  -h, --help           Показать справку
  -V, --version     Показать версию
)";

// The comparison covers the full length, so a changed space or a missing final line feed fails
// too. The raw string opens right after its parenthesis, which keeps a blank line from leading the
// text, and closes on a line of its own, which supplies the last line feed.
TEST(HelpText, MatchesTheGoldenTextByteForByte) { EXPECT_EQ(help_text(), kHelpGolden); }

TEST(HelpText, VersionLineNamesTheSameVersionAsTheHelp) {
    EXPECT_EQ(version_line(), "Vantrel (vantrel) 0.7.12 (by Tolvane)\n");
}

}  // namespace
}  // namespace vantrel::cli
