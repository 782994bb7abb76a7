/*
 * Builds the command line's help and version texts as complete strings and leaves the printing to
 * the caller. Both functions take the number from version(), so a release changes it in one place,
 * and neither keeps any state.
 */
#include "cli/help_text.hpp"

#include "version/version.hpp"

#include <fmt/format.h>

namespace vantrel::cli {

// Adjacent literals join into one format string whose single {} takes the version: "0.7.12" makes
// the first line start "Vantrel (vantrel) v0.7.12". A literal brace added to this text has to be
// doubled, or fmt reads it as a placeholder. The option columns are aligned by hand with spaces.
std::string help_text() {
    // The short "-c" and "--ctl" spellings are accepted but left out on purpose; the
    // last line's narrower spacing is part of the published text.
    return fmt::format(
        "Vantrel (vantrel) v{} — быстрый standalone MQTT 5.0 / 3.1.1 брокер с TUI (by Tolvane)\n"
        "\n"
        "Использование:\n"
        "  vantrel [ОПЦИИ] [CONFIG_PATH]\n"
        "  vantrel ctl [--socket <PATH>] [--json] <КОМАНДА... | ->\n"
        "\n"
        "Опции:\n"
        "  --config <PATH>      Путь к JSON-конфигу (по умолчанию ./broker.json)\n"
        "  --tui                Запустить TUI (подключиться к демону или управлять им)\n"
        "  --attach             Подключить TUI только к уже запущенному фоновому демону\n"
        "  --socket <PATH>      Путь к сокету управления демоном\n"
        "  --headless           Запустить фоновый демон без TUI (с сокетом управления)\n"
        "  --managed            Управляемый режим для запуска из tolvane\n"
        "  ctl <CMD... | ->     Выполнить консольную команду в работающем демоне (- = читать из stdin)\n"
        "  --json               Вывод ответа ctl в формате JSON\n"
        "  --init [PATH]        Создать стартовый конфиг (по умолчанию ./broker.json) и выйти\n"
        "  --check [PATH]       Проверить конфиг и выйти\n"
        "  --lang <CODE|FILE>   Язык (ru, en, zh, es, de, fr) или путь к JSON-файлу\n"
        "  --export-lang <PATH> Выгрузить шаблон языкового пакета в JSON и выйти\n"
        "  -h, --help           Показать справку\n"
        "  -V, --version     Показать версию\n",
        version());
}

// Unlike the help's first line, this one puts no "v" before the number.
std::string version_line() { return fmt::format("Vantrel (vantrel) {} (by Tolvane)\n", version()); }

}  // namespace vantrel::cli
