#pragma once
// Runs the built program in a chosen folder and environment, capturing its output, and ends it
// once a condition holds (the server would otherwise run for ever) or a time limit passes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.hpp"

extern char** environ;

namespace gatrix::testing {

struct ProcessResult {
    std::optional<int> status;  // exit status; nullopt when it had to be killed
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // Variables to set (a value) or remove (nullopt); the rest of the environment is inherited.
    std::map<std::string, std::optional<std::string>> env;
    // Checked while the program runs; once true the program is killed.
    std::function<bool(const std::string& out)> enough;
    std::chrono::milliseconds limit{10'000};
};

inline ProcessResult run_gatrix(const ProcessOptions& options) {
    testkit::TempDir capture;
    const std::string out_path = (capture.path() / "out").string();
    const std::string err_path = (capture.path() / "err").string();

    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<std::string> argv_text{GATRIX_BINARY};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!options.env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (value) env_text.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string cwd = options.cwd.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    for (;;) {
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
            break;
        }
        const bool enough = options.enough && options.enough(testkit::read_file(out_path));
        if (enough || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.out = testkit::read_file(out_path);
    result.err = testkit::read_file(err_path);
    return result;
}

}  // namespace gatrix::testing
