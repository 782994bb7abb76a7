#pragma once
// The program entry: reads the command line, picks one step (dispatch.hpp) and runs it.
// Success ends the process with exit code 0; a failure prints "Error: " and the error's
// debug form on standard error and ends it with 1.
//
//   vantrel --check broker.json      ->  "Конфиг валиден: broker.json", exit 0
//   vantrel --local                  ->  Error: "Неизвестный аргумент: --local", exit 1

#include "error/app_error.hpp"

#include <filesystem>
#include <ostream>
#include <span>
#include <string>

namespace vantrel::cli {

// What the entry learns from the process it runs in; tests give their own.
struct Host {
    std::ostream& out;                // standard output: help, version, success lines
    bool consoles = false;            // standard input and output are both terminals
    std::filesystem::path temp_dir;   // the system temporary directory
    std::filesystem::path runtime_dir;  // where a start writes the derived password and ACL files
    std::filesystem::path state_dir;    // where the broker's storage goes unless the settings name a place
};

error::AppResult<void> run_main(std::span<const std::string> args, const Host& host);

// Prints a failure on `err` and turns the result into the exit code.
int exit_code(const error::AppResult<void>& result, std::ostream& err);

// main(): the real process's arguments, streams and terminals.
int main_entry(int argc, char** argv);

}  // namespace vantrel::cli
