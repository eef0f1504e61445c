// Entry point of the cedar-grove executable: a single-machine grove node.
#include "grove/commands.h"

int main(int argc, char** argv) { return cedar::grove::run_main(argc, argv); }
