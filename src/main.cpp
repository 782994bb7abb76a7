/*
 * Passes the command line to main_entry and returns its exit status.
 */
#include "cli/program.hpp"

int main(int argc, char** argv) { return vantrel::cli::main_entry(argc, argv); }
