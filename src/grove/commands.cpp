/*
 * Turns a command line into one action on a node directory: creating it, serving it until told to
 * stop, or moving one file through a node that is already running. run_main checks the command
 * name and the argument count, then passes argc and argv on unchanged, so a command reads its own
 * arguments from argv[3]. Commands report failure by throwing: a UsageError prints the message
 * with the usage text, another exception only its message, and both end in status 1. Serving and
 * the client operations each drive an io_context of their own on the calling thread.
 */
#include "grove/commands.h"

#include "async/lifecycle.h"
#include "async/task_group.h"
#include "fs/files.h"
#include "grid/grove_client.h"
#include "grid/grove_config.h"
#include "grid/node_access.h"
#include "grove/grove_node.h"
#include "grove/network_access.h"
#include "grove/network_commands.h"
#include "log/unhandled.h"
#include "net/http_server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <system_error>
#include <unistd.h>
#include <iostream>
#include <string_view>

namespace cedar::grove {
namespace {

// Printed for --help, for a bare call and after a UsageError. A new command or option has to be
// added here by hand as well as in the code that parses it.
constexpr std::string_view usage =
    "Usage: cedar-grove <command> NODE_DIR [options]\n"
    "\n"
    "A grove node serving the node web API on 127.0.0.1, and to other machines if asked.\n"
    "\n"
    "Commands:\n"
    "  create NODE_DIR [--port N] [--listen HOST:PORT] [--shares-happy K] [--servers S]"
    " [--backend local|rados] [--ceph-conf FILE] [--pool NAME] [--ceph-user NAME]\n"
    "                    Create a node directory (defaults: port 0 picks a free port,\n"
    "                    one simulated storage server, shares.happy 1, the local store).\n"
    "                    --listen adds a listener for other machines: TLS on any address\n"
    "                    but 127.0.0.1 and ::1, and the access token asked of every\n"
    "                    request there. With --backend rados the node stores only\n"
    "                    ciphertext in the pool NAME of the Ceph cluster that FILE\n"
    "                    describes (its keyring included), as client.NAME of --ceph-user\n"
    "                    (default admin).\n"
    "  run NODE_DIR [--test-controls] [--ignore-stdin] [--no-extensions]\n"
    "                    Serve the node until standard input closes or a signal arrives,\n"
    "                    writing its URL to NODE_DIR/node.url once listening. With\n"
    "                    --ignore-stdin only SIGTERM and SIGINT stop it (as a service).\n"
    "                    --no-extensions serves only the plain requests (no batches, no\n"
    "                    directory generations, no long polls), as a node without them\n"
    "                    would.\n"
    "  set-listen NODE_DIR HOST:PORT|none\n"
    "                    Change (or remove) the listener for other machines; the node\n"
    "                    uses it from its next start.\n"
    "  new-token NODE_DIR  Replace the access token (taken at the node's next start).\n"
    "  address NODE_DIR [--host ADDRESS]\n"
    "                    Print the line another device needs to reach the node: its\n"
    "                    https URL, certificate fingerprint and access token. Keep it secret.\n"
    "  connect NODE_DIR ADDRESS\n"
    "                    Make a node directory on this machine that points at the node of\n"
    "                    ADDRESS (the line of cedar-grove address), after checking that\n"
    "                    the node answers there.\n"
    "  put NODE_DIR FILE   Upload FILE as an immutable file through the running node's\n"
    "                    web API and print its capability (a diagnostic).\n"
    "  get NODE_DIR CAP FILE\n"
    "                    Download the file CAP into FILE through the node's web API.\n";

// How long the node may take to finish its work once asked to stop.
constexpr double shutdown_grace_seconds = 10;

// The same rule as for the numbers in grove.cfg, which these options end up in.
std::uint32_t number_option(std::string_view name, const char* value, std::uint32_t max) {
    // A missing value is parsed as empty text, so the null pointer never reaches the parser.
    auto n = grid::parse_grove_number(value ? value : "", max);
    if (!n) {
        throw UsageError(fmt::format("{} needs a number from 0 to {}", name, max));
    }
    return static_cast<std::uint32_t>(*n);
}

// Fills a default config from the options, checks the combinations that no single option can
// judge, and only then touches the disk, so a usage error leaves no directory behind.
int create(const std::filesystem::path& node_dir, int argc, char** argv) {
    grid::GroveConfig config;
    // argv[0] to argv[2] are the program, the command and NODE_DIR.
    for (int i = 3; i < argc; ++i) {
        std::string_view option = argv[i];
        // Null when the option is the last argument; a branch must deal with that before it uses
        // the value as text.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--port") {
            // The bound of 65535 is what makes the narrowing to 16 bits lossless.
            config.port = static_cast<std::uint16_t>(number_option(option, value, 65535));
        } else if (option == "--listen") {
            try {
                config.listen = parse_listen_address(value ? value : "").text();
            } catch (const std::invalid_argument& error) {
                // Rethrown as a UsageError so that run_main shows the usage text along with the
                // reason.
                throw UsageError(error.what());
            }
        } else if (option == "--shares-happy") {
            config.shares_happy = number_option(option, value, grid::max_shares);
        } else if (option == "--servers") {
            config.servers = number_option(option, value, grid::max_servers);
        } else if (option == "--backend") {
            if (value && std::string_view(value) == "rados") {
                config.backend = grid::StorageBackend::rados;
            } else if (!value || std::string_view(value) != "local") {
                throw UsageError("--backend needs local or rados");
            }
        } else if (option == "--ceph-conf" || option == "--pool" || option == "--ceph-user") {
            if (!value || std::string_view(value).empty()) {
                throw UsageError(fmt::format("{} needs a value", option));
            }
            if (option == "--ceph-conf") {
                // Resolved against the directory in which create runs, since the node may later be
                // started from another one: "ceph.conf" given in /srv/a is stored as
                // /srv/a/ceph.conf.
                config.ceph_conf = std::filesystem::absolute(value).string();
            } else {
                (option == "--pool" ? config.pool : config.ceph_user) = value;
            }
        } else {
            throw UsageError(fmt::format("unknown option {}", option));
        }
        // Every option here takes exactly one value, so the loop steps over it: with --port at
        // index 3 and its number at 4, the next option is read at 5. An option without a value
        // would need to skip this step.
        ++i;
    }
    // number_option accepts zero for every option, so the lower bound is enforced here. It also
    // guarantees that shares_total below is at least 1, even with --servers 0.
    if (config.shares_happy < 1) {
        throw UsageError("--shares-happy must be at least 1");
    }
    // Checked after the loop because options may come in any order: --pool may stand before
    // --backend.
    if (config.backend == grid::StorageBackend::rados && (config.ceph_conf.empty() || config.pool.empty())) {
        throw UsageError("--backend rados needs --ceph-conf and --pool");
    }
    if (config.backend == grid::StorageBackend::local &&
        (!config.ceph_conf.empty() || !config.pool.empty() || !config.ceph_user.empty())) {
        throw UsageError("--ceph-conf, --pool and --ceph-user go with --backend rados");
    }
    // One share for each server, but never fewer than shares_happy asks for: 5 servers with happy
    // 1 give 5 shares, 1 server with happy 3 gives 3.
    config.shares_total = std::max(config.servers, config.shares_happy);
    config.shares_needed = 1;
    create_node_directory(node_dir, config);
    std::cout << "Node created in " << node_dir.string() << "\n";
    return 0;
}

// Parses its flags, reads the settings, opens the listeners, publishes their URLs and then blocks
// in the lifecycle until shutdown. The flags take no values, so the loop advances by one argument
// at a time.
int run(const std::filesystem::path& node_dir, int argc, char** argv) {
    auto controls = TestControls::off;
    auto extensions = Extensions::on;
    bool watch_stdin = true;
    for (int i = 3; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--test-controls") {
            controls = TestControls::on;
        } else if (std::string_view(argv[i]) == "--ignore-stdin") {
            watch_stdin = false;
        } else if (std::string_view(argv[i]) == "--no-extensions") {
            extensions = Extensions::off;
        } else {
            throw UsageError(fmt::format("unknown option {}", argv[i]));
        }
    }
    check_runnable(node_dir);
    auto config = grid::read_grove_config(node_dir);
    std::optional<NetworkListener> network_listener_settings;
    std::string token;
    // The listener's settings and the token are read before any socket is opened, so a failure
    // here ends the start before the node serves a request. Without a listen address neither is
    // needed, and the optional stays empty.
    if (!config.listen.empty()) {
        network_listener_settings = network_listener(node_dir, config.listen);
        token = read_access_token(node_dir);
    }
    // Declared in the order things are used, so that they are destroyed in reverse: the
    // loop last, after every object its coroutines point into. A clean shutdown leaves no
    // coroutine behind for the loop's destructor.
    asio::io_context io;
    GroveNode node(io.get_executor(), node_dir, config, controls, extensions);
    net::HttpServer server(io.get_executor(), node.handler());
    // With port 0 the system picks the port, so the URL is built from the port that was bound, not
    // from the configured one.
    auto bound = server.listen(net::Endpoint::tcp("127.0.0.1", config.port));
    auto url = fmt::format("http://127.0.0.1:{}/", bound.port);
    // Written before node.url, which says that the node is up.
    std::filesystem::remove(node_dir / grid::address_url_file_name);
    // Declared after the node because its handler comes from the node, and so destroyed before it.
    // It stays empty when only this machine is served.
    std::optional<net::HttpServer> network;
    std::string address_url;
    if (network_listener_settings) {
        auto& settings = *network_listener_settings;
        // The same node answers on both listeners; only this one wraps the handler in the token
        // check. The token is moved away here and must not be used further down.
        network.emplace(io.get_executor(), require_access_token(node.handler(), std::move(token)), network_limits(),
                        settings.tls);
        auto listening = settings.address;
        // The bound port replaces the configured one before the URL is composed: port 0 in the
        // settings becomes, say, 40123 in the published address.
        listening.port = network->listen(net::Endpoint::tcp(listening.host, listening.port)).port;
        address_url = fmt::format("{}://{}/", settings.url_scheme(), listening.text());
        fs::write_file_atomically(node_dir / grid::address_url_file_name, address_url + "\n",
                                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                      std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
    // Comes last, when all listeners are bound and the other URL file is settled, so whoever waits
    // for node.url can connect at once.
    fs::write_file_atomically(node_dir / "node.url", url + "\n",
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);

    // The callbacks below hold references to the servers and the node. Declaring the lifecycle
    // after them means it is destroyed first, and no callback outlives what it refers to.
    async::Lifecycle lifecycle(io);
    lifecycle.add_before_shutdown([&server]() { return server.stop(); });
    if (network) {
        lifecycle.add_before_shutdown([&network]() { return network->stop(); });
    }
    lifecycle.add_before_shutdown([&node]() { return node.stop(); });
    lifecycle.watch_signals();
    // A service is often started with its standard input already at end of file, which would stop
    // the node right away; --ignore-stdin leaves only the signals.
    if (watch_stdin) {
        lifecycle.watch_stdin();
    }
    std::cout << "cedar-grove serving " << node_dir.string() << " at " << url << std::endl;
    if (network) {
        std::cout << "cedar-grove serving other machines at " << address_url
                  << " (access token required; cedar-grove address shows it)" << std::endl;
    }
    // Blocks here while the node serves, and returns once shutdown has completed or has used up
    // the grace period.
    if (lifecycle.run(shutdown_grace_seconds) == async::ShutdownOutcome::overran) {
        // The objects above still have coroutines running in them; destroying them would
        // pull them away from under those coroutines. What was running has been reported.
        std::cout.flush();
        std::cerr.flush();
        // _Exit runs no destructors and flushes no streams, which is why both streams are flushed
        // by hand first. Returning or calling exit instead would start the destruction that has to
        // be avoided here.
        std::_Exit(1);
    }
    return 0;
}

// Runs one client operation against the running node of NODE_DIR.
int run_client(const std::filesystem::path& node_dir,
               std::function<asio::awaitable<void>(grid::GroveClient&)> operation) {
    // The coroutine made by a capturing lambda reads its captures from the lambda object, not from
    // its own frame. That object lives in the parameter `operation`, which lasts until this
    // function returns, after io.run() has finished; the coroutine must not run beyond that.
    asio::io_context io;
    grid::GroveClient client(io.get_executor(), grid::read_node_access(node_dir));
    // The operation's failure is rethrown below from its result, which is where it goes.
    async::TaskGroup tasks(io.get_executor(), [](std::exception_ptr) {}, "client operation");
    auto task = tasks.spawn(operation(client));
    // Returns when the loop has no work left, so the task has its result by the next line.
    io.run();
    // Rethrows what the operation threw, so callers go on, and 0 is returned, only after success.
    task.result().get();
    return 0;
}

// Uploads the file as a stream from its path and prints the resulting capability as the only
// output, which lets a script capture it.
int put(const std::filesystem::path& node_dir, int argc, char** argv) {
    if (argc != 4) {
        throw UsageError("put needs NODE_DIR FILE");
    }
    std::filesystem::path file = argv[3];
    return run_client(node_dir, [file](grid::GroveClient& client) -> asio::awaitable<void> {
        grid::ImmutableData data = net::FileBody{file};
        auto capability = co_await client.create_immutable(std::move(data));
        std::cout << capability.danger_real_capability_string() << std::endl;
    });
}

// Writes the download straight into the target file as chunks arrive, without holding the whole
// content in memory.
int get(const std::filesystem::path& node_dir, int argc, char** argv) {
    if (argc != 5) {
        throw UsageError("get needs NODE_DIR CAP FILE");
    }
    // Parsed before the file is opened: if the text is refused with an exception, an existing file
    // of that name has not yet been truncated.
    auto capability = grid::Capability::from_string(argv[3]);
    auto file = fs::open_file(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Only the descriptor's number is captured. `file` keeps ownership and stays open until
    // run_client has returned, by which time no chunk can arrive any more.
    run_client(node_dir, [fd = file.get(), capability](grid::GroveClient& client) -> asio::awaitable<void> {
        grid::WritableFile sink = [fd](std::string_view chunk) {
            // write may take less than it was given, so the rest is offered again: if 1000 bytes
            // of a 4096-byte chunk are written, 3096 remain for the next round.
            while (!chunk.empty()) {
                auto n = ::write(fd, chunk.data(), chunk.size());
                if (n < 0) {
                    // Thrown inside the sink, this leaves through the client's streaming call and
                    // reaches run_main by way of run_client.
                    throw std::system_error(errno, std::generic_category(), "write");
                }
                chunk.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        co_await client.stream_capability(capability, sink);
    });
    // Reached only after a complete download, since run_client throws otherwise.
    file.close(argv[4]);
    return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
    // Asking for help succeeds with status 0; calling the program with no command prints the same
    // text but returns 1. Testing argc first keeps argv[1] from being read when it is absent.
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        std::cout << usage;
        return argc < 2 ? 1 : 0;
    }
    // libsodium has to be initialised before its functions are used, so this precedes every
    // command. A result of 1 means it was already initialised, and only a negative one is a
    // failure.
    if (sodium_init() < 0) {
        std::cerr << "cedar-grove: cannot initialise libsodium\n";
        return 1;
    }
    log::log_unhandled_failures(std::cerr);
    std::string_view command = argv[1];
    try {
        static constexpr std::string_view commands[] = {"create",    "run",     "put",    "get",
                                                         "set-listen", "new-token", "address", "connect"};
        // The name is checked together with the argument count, so argv[2] below exists whichever
        // command runs.
        if (argc < 3 || std::find(std::begin(commands), std::end(commands), command) == std::end(commands)) {
            throw UsageError("expected a command and NODE_DIR");
        }
        std::filesystem::path node_dir = argv[2];
        if (command == "set-listen") {
            return set_listen(node_dir, argc, argv);
        }
        if (command == "new-token") {
            return new_token(node_dir, argc, argv);
        }
        if (command == "address") {
            return address(node_dir, argc, argv);
        }
        if (command == "connect") {
            return connect(node_dir, argc, argv);
        }
        if (command == "put") {
            return put(node_dir, argc, argv);
        }
        if (command == "get") {
            return get(node_dir, argc, argv);
        }
        // Only create and run can get here, because the list above admits no other name. A command
        // added to that list without a branch of its own would end up in run.
        return command == "create" ? create(node_dir, argc, argv) : run(node_dir, argc, argv);
    } catch (const UsageError& error) {
        std::cout << "Error: " << error.what() << "\n\n" << usage;
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "cedar-grove: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace cedar::grove
