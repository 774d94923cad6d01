#pragma once
// Runs the built program in a chosen folder and environment, capturing its output, and ends it
// once a condition holds (the server would otherwise run for ever) or a time limit passes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

    // The output comes through a pipe and the end through a process descriptor, so that the
    // wait below wakes for each piece of output and for the exit, and for nothing else.
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string cwd = options.cwd.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_fd);
    int out_fd = out_pipe[0];
    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    ProcessResult result;
    const auto read_output = [&] {
        char buf[4096];
        const ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        ::close(out_fd);
        out_fd = -1;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    int wstatus = 0;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{exit_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
        const int ready =
            left.count() > 0 ? ::poll(fds, out_fd >= 0 ? 2 : 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            ::waitpid(pid, &wstatus, 0);
            if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
            break;
        }
        if (ready > 0 && out_fd >= 0 && fds[1].revents != 0 && read_output() && options.enough &&
            options.enough(result.out)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
    }
    // What the program wrote before it ended is still in the pipe.
    while (out_fd >= 0 && read_output()) {
    }
    if (exit_fd >= 0) ::close(exit_fd);
    result.err = testkit::read_file(err_path);
    return result;
}

}  // namespace gatrix::testing
