// Entry point of the cedar-folder executable.
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "Usage: cedar-folder [options] <command> [command options]\n"
    "\n"
    "Keep folders in step across devices through a storage grid.\n"
    "\n"
    "Options:\n"
    "  -V, --version  Display version numbers.\n"
    "  -h, --help     Display this help and exit.\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            std::cout << "Cedar Folder version " CEDAR_VERSION "\n";
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
    }
    std::cout << usage;
    return argc > 1 ? 1 : 0;
}
