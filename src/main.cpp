// Entry point: runtime, command line, configuration, logging, then the server for the rest of
// the process's life. Every start-up failure leaves through `run_startup`'s status.

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/io_error.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "server/memory.hpp"
#include "server/server.hpp"
#include "version.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* PROGRAM_NAME = "gatrix";
constexpr const char* DESCRIPTION =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
constexpr const char* DEFAULT_CONFIG_PATH = "gatrix.yaml";
constexpr int EXIT_USAGE = 2;

struct Args {
    std::string config = DEFAULT_CONFIG_PATH;
    std::optional<std::string> log_level;
};

// Shows each option's default after its help text rather than among the option names.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string desc = opt->get_description();
        if (!opt->get_default_str().empty()) desc += " [default: " + opt->get_default_str() + "]";
        return desc;
    }
};

// Parses the command line; on help, version or a usage error returns the exit status instead.
std::variant<Args, int> parse_args(int argc, char** argv) {
    Args args;
    CLI::App app(DESCRIPTION, PROGRAM_NAME);
    auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, gatrix::VERSION),
                         "Print version");
    app.add_option("-c,--config", args.config, "Configuration file path")
        ->option_text("<CONFIG>")
        ->default_str(DEFAULT_CONFIG_PATH);
    app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->option_text("<LOG_LEVEL>");
    // A usage error: the parser's message, the usage line of --help, then where to read more.
    app.failure_message([formatter](const CLI::App* a, const CLI::Error& e) {
        return fmt::format("{}\n\n{}\nFor more information, try '--help'.\n", e.what(),
                           formatter->make_usage(a, a->get_name()));
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : EXIT_USAGE;
    }
    return args;
}

// Builds the server from the configuration and serves until serving fails (its error) or a
// signal has ended it (std::nullopt).
asio::awaitable<std::optional<gatrix::Error>> serve(gatrix::config::Config config,
                                                    asio::any_io_executor executor,
                                                    std::vector<asio::any_io_executor> workers) {
    auto server = gatrix::server::Server::create(std::move(config));
    if (!server) co_return std::move(server.error());
    std::optional<gatrix::Error> failure = co_await server->run(executor, std::move(workers));
    co_return failure;
}

// The start-up sequence; returns the exit status. The log guard goes to `guard` so that it lives
// until the entry point returns.
asio::awaitable<int> run_startup(int argc, char** argv, std::vector<asio::any_io_executor> workers,
                                 std::unique_ptr<gatrix::log::Guard>& guard) {
    auto parsed = parse_args(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) co_return *status;
    Args args = std::move(std::get<Args>(parsed));

    std::filesystem::path loaded_from;
    auto config = gatrix::config::Config::load(args.config, &loaded_from);
    if (!config) {
        std::cerr << "Error: " << config.error().debug() << '\n';
        co_return 1;
    }

    auto installed = gatrix::log::install(args.log_level, config->logging.level, config->logging.file);
    if (!installed) {
        std::cerr << installed.error() << '\n';
        co_return 1;
    }
    guard = std::move(*installed);

    GATRIX_INFO("gatrix", "Starting GATRIX v{}", gatrix::VERSION);
    // Names the file actually read, which differs from --config when a fallback was taken.
    GATRIX_INFO("gatrix", "Configuration loaded from: {}", gatrix::debug_quote(loaded_from.native()));

    auto executor = co_await asio::this_coro::executor;
    std::optional<gatrix::Error> failure = co_await serve(std::move(*config), executor, std::move(workers));
    if (!failure) co_return 0;
    gatrix::log::flush();  // the log lines before the error, where both streams share a terminal
    std::cerr << "Error: " << failure->debug() << '\n';
    co_return 1;
}

// Many concurrent connections need many descriptors; take all the hard limit allows.
void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The CPUs this process may run on: a process pinned with taskset or a cpuset runs one worker per
// CPU it has, not per CPU the machine has (more threads than CPUs only take turns).
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe on stdout, a client that hangs up) must surface as
    // a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    gatrix::server::keep_freed_memory_between_trims();

    // One io_context per worker thread: a connection lives on one thread from accept to close,
    // so its steps need no strand and its I/O never wakes another thread. The first context also
    // runs the start-up and the accept loop.
    const unsigned worker_count = usable_cpus();
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> workers;
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<WorkGuard> keep_running;  // a worker with no connection yet must not return
    for (unsigned i = 0; i < worker_count; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        workers.push_back(contexts.back()->get_executor());
        keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
    std::unique_ptr<gatrix::log::Guard> guard;
    std::promise<int> finished;
    asio::co_spawn(*contexts.front(), run_startup(argc, argv, workers, guard),
                   [&finished](std::exception_ptr error, int status) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               std::cerr << "Error: " << gatrix::debug_quote(e.what()) << '\n';
                           } catch (...) {
                               std::cerr << "Error: unknown exception\n";
                           }
                           status = 1;
                       }
                       finished.set_value(status);
                   });

    std::vector<std::thread> threads;
    const auto stop_all = [&] {
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads) thread.join();
    };
    try {
        for (auto& context : contexts) threads.emplace_back([&io = *context] { io.run(); });
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << '\n';
        stop_all();
        return 1;
    }

    const int status = finished.get_future().get();
    stop_all();
    guard.reset();  // writes out the console's and the log file's queues, waiting at most one second
    return status;
}
