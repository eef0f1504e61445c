// `cedar-folder set-config`: list the experimental features, or switch one through the
// running daemon.
#include "cli/daemon_link.h"
#include "cli/subcommands.h"
#include "config/global_config.h"

namespace cedar::cli {

namespace {

struct SetConfigOptions : SubcommandOptions {
    std::optional<std::string> enable;
    std::optional<std::string> disable;
    bool features = false;

    void post_options() override {
        enable = raw().get("enable");
        disable = raw().get("disable");
        features = raw().has("features");
    }
};

enum class Switch { enable, disable };

// The daemon owns the feature table while it runs, so switching always goes through its API;
// its 4xx answers ("Feature 'invites' already enabled") are printed and are not failures.
asio::awaitable<void> switch_feature(SetConfigOptions& options, Switch to, const std::string& feature) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    try {
        if (to == Switch::enable) {
            co_await client.enable_feature(feature);
        } else {
            co_await client.disable_feature(feature);
        }
    } catch (const CedarFolderApiError& error) {
        if (error.code < 400 || error.code > 499) {
            throw;
        }
        options.err() << "Error: " << error.reason.value_or(error.what()) << "\n";
    }
}

asio::awaitable<void> run_set_config(SetConfigOptions& options) {
    if (options.features) {
        options.out() << config::describe_experimental_features() << "\n";
    } else if (options.enable) {
        co_await switch_feature(options, Switch::enable, *options.enable);
    } else if (options.disable) {
        co_await switch_feature(options, Switch::disable, *options.disable);
    } else {
        options.out() << options.parent().subcommand_usage_text(*options.parent().subcommand());
    }
}

}  // namespace

SubcommandSpec set_config_subcommand() {
    return {
        "set-config",
        "Change configuration options.",
        "",
        "Change configuration options",
        {
            {"enable", 0, "FEATURE", "Enable experimental feature", std::nullopt},
            {"disable", 0, "FEATURE", "Disable experimental feature", std::nullopt},
            {"features", 0, "", "List available experimental features", std::nullopt},
        },
        std::nullopt,
        makes<SetConfigOptions>(),
        runs(&run_set_config),
    };
}

}  // namespace cedar::cli
