// Entry point of the cedar-folder executable: the daemon and its command-line tool.
#include "cli/run_main.h"

int main(int argc, char** argv) { return cedar::cli::run_main(argc, argv); }
