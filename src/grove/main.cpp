// Entry point of the cedar-grove executable: a single-machine grove node.
#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "Usage: cedar-grove <command> NODE_DIR [options]\n"
    "\n"
    "A single-machine grove node serving the node web API on 127.0.0.1.\n"
    "\n"
    "Commands:\n"
    "  create NODE_DIR   Create a node directory.\n"
    "  run NODE_DIR      Serve the node until standard input closes.\n";

}  // namespace

int main(int argc, char** argv) {
    std::cout << usage;
    return argc > 1 && std::string_view(argv[1]) != "--help" ? 1 : 0;
}
