// tandrel: the daemon's entry. Installs the log sink, parses the command line and runs one of
// `start`, `doctor` and `init`; the command's outcome becomes the exit code.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "commands.hpp"
#include "config.hpp"
#include "log.hpp"
#include "runtime.hpp"

namespace {

using namespace tandrel;

constexpr int kExitStartFailed = 1;
constexpr int kExitDoctorFailed = 2;  // also every command-line error
constexpr int kExitInitFailed = 3;

// How long the end of `start` waits for blocking jobs (a pseudo-terminal run) still going.
constexpr std::chrono::seconds kBlockingJobGrace{3};

struct Cli {
    std::unique_ptr<CLI::App> app;
    CLI::App* start = nullptr;
    CLI::App* doctor = nullptr;
    CLI::App* init = nullptr;
    CLI::App* help = nullptr;
    std::optional<std::string> start_config;
    std::optional<std::string> doctor_config;
    bool force = false;
    std::optional<std::string> help_topic;
};

std::string usage_line(const CLI::App& app) { return "Usage: " + app.get_name() + " [OPTIONS] SUBCOMMAND"; }

std::string error_text(const CLI::App& app, const std::string& message) {
    return "error: " + message + "\n\n" + usage_line(app) + "\n\nFor more information, try '--help'.\n";
}

void add_config_option(CLI::App& command, std::optional<std::string>& value, const std::string& help) {
    command.add_option("--config", value, help)
        ->type_name("CONFIG")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(
            [](const std::string& text) { return text.empty() ? std::string("a value is required") : std::string(); });
}

std::unique_ptr<Cli> build_cli() {
    auto cli = std::make_unique<Cli>();
    cli->app = std::make_unique<CLI::App>("Velmora Tandrel daemon", "tandrel");
    auto& app = *cli->app;
    app.set_version_flag("-V,--version", "tandrel 0.0.2", "Print version");
    app.set_help_flag("-h,--help", "Print help");
    app.require_subcommand(1);
    app.failure_message(
        [](const CLI::App* failed, const CLI::Error& error) { return error_text(*failed, error.what()); });

    cli->start = app.add_subcommand("start", "启动守护进程");
    add_config_option(*cli->start, cli->start_config, "配置文件路径（默认 ~/.velmora/tandrel.toml）");

    cli->doctor = app.add_subcommand("doctor", "只校验配置 + 输出健康清单（不真启动）");
    add_config_option(*cli->doctor, cli->doctor_config, "");

    cli->init =
        app.add_subcommand("init", "生成示例 config 到 ~/.velmora/tandrel.toml（已存在则拒绝覆盖，--force 强制）");
    cli->init->add_flag("--force", cli->force)->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    cli->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    cli->help->add_option("command", cli->help_topic, "the subcommand whose help to print")->type_name("COMMAND");
    return cli;
}

bool is_subcommand(const CLI::App& app, const std::string& name) {
    for (const auto* command : app.get_subcommands({})) {
        if (command->get_name() == name) return true;
    }
    return false;
}

// The `--config` value exactly as given, else the default path.
std::filesystem::path config_path(const std::optional<std::string>& configured) {
    if (configured) return std::filesystem::path(*configured);
    return default_config_path();
}

int print_help(Cli& cli) {
    if (!cli.help_topic) {
        // Not app->help(): once `help` has been parsed, that hands off to the `help` subcommand's own page.
        const auto& top = *cli.app;
        std::cout << top.get_formatter()->make_help(&top, top.get_name(), CLI::AppFormatMode::Normal) << std::flush;
        return 0;
    }
    try {
        std::cout << cli.app->get_subcommand(*cli.help_topic)->help(cli.app->get_name()) << std::flush;
        return 0;
    } catch (const CLI::OptionNotFound&) {
        std::cerr << error_text(*cli.app, "unrecognized subcommand '" + *cli.help_topic + "'") << std::flush;
        return kExitDoctorFailed;
    }
}

int run_start(const std::filesystem::path& path) {
    auto config = load_config(path);
    if (!config) {
        log::error(log::kMain, "start failed", {log::text("error", config.error().text)});
        return kExitStartFailed;
    }
    auto runtime = Runtime::build();
    if (!runtime) {
        log::error(log::kMain, "start failed", {log::text("error", runtime.error().text)});
        return kExitStartFailed;
    }
    auto outcome =
        (*runtime)->block_on(runtime_run(std::move(*config), (*runtime)->blocking_pool(), (*runtime)->workers()));
    const bool clean = (*runtime)->shutdown(kBlockingJobGrace);
    int code = 0;
    if (!outcome) {
        log::error(log::kMain, "start failed", {log::text("error", outcome.error().text)});
        code = kExitStartFailed;
    }
    if (!clean) {
        // A blocking job still holds the runtime: end now rather than tear it down under the job.
        (void)runtime->release();
        std::fflush(stdout);
        std::_Exit(code);
    }
    return code;
}

int run_command(Cli& cli) {
    if (cli.help->parsed()) return print_help(cli);
    if (cli.start->parsed()) return run_start(config_path(cli.start_config));
    if (cli.doctor->parsed()) {
        if (auto checked = doctor(config_path(cli.doctor_config)); !checked) {
            log::error(log::kMain, "doctor failed", {log::text("error", checked.error().text)});
            return kExitDoctorFailed;
        }
        return 0;
    }
    if (auto written = init(cli.force); !written) {
        log::error(log::kMain, "init failed", {log::text("error", written.error().text)});
        return kExitInitFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A log whose reader has gone (a closed pipe) makes a write fail with EPIPE rather than end the
    // program; children are started with default signal handling all the same.
    std::signal(SIGPIPE, SIG_IGN);
    log::install_sink_from_environment();
    auto cli = build_cli();
    if (argc <= 1) {
        std::cerr << cli->app->help() << std::flush;
        return kExitDoctorFailed;
    }
    if (const std::string first = argv[1]; !first.starts_with("-") && !is_subcommand(*cli->app, first)) {
        std::cerr << error_text(*cli->app, "unrecognized subcommand '" + first + "'") << std::flush;
        return kExitDoctorFailed;
    }
    try {
        cli->app->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = cli->app->exit(error);
        return code == 0 ? 0 : kExitDoctorFailed;
    }
    try {
        return run_command(*cli);
    } catch (const std::exception& fault) {
        // Nothing below is meant to throw; should it, the command still fails in order.
        if (cli->start->parsed()) {
            log::error(log::kMain, "start failed", {log::text("error", fault.what())});
            return kExitStartFailed;
        }
        if (cli->init->parsed()) {
            log::error(log::kMain, "init failed", {log::text("error", fault.what())});
            return kExitInitFailed;
        }
        log::error(log::kMain, "doctor failed", {log::text("error", fault.what())});
        return kExitDoctorFailed;
    }
}
