// Running programs as child processes for tests: the built vyn-cli, helper
// programs, anything with an argument vector. Never through a shell.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct RunOptions {
    std::vector<std::string> args;              // arguments after the program name
    std::map<std::string, std::string> env;     // the child's whole environment (nothing inherited)
    std::string stdin_data;                     // written to the child's standard input, then closed
    std::chrono::milliseconds timeout{60000};   // the child is killed after this
};

struct RunResult {
    int exit_code = -1;   // -1 when the child did not exit normally
    std::string out, err;
    bool timed_out = false;
    int term_signal = 0;  // the signal that ended the child, 0 when it exited
};

// A child started in the background, for tests that signal it (SIGINT) while
// it runs. A thread feeds its standard input and collects both outputs from
// the start, so the child never stalls on a full pipe.
class Child {
public:
    Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // kills and reaps a child that was never waited for

    int pid() const;
    void signal(int sig);
    // Waits for the child to end (or be killed at its time-out) and returns
    // its exit code and outputs. A second call returns the same result.
    RunResult wait();

    // Waits until stdout or stderr contains needle; false when the child
    // ended or the time ran out first.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
    std::string out() const;  // what the child has written so far
    std::string err() const;

    struct Impl;

private:
    friend Child start_program(const std::string& path, const RunOptions& o);
    std::unique_ptr<Impl> impl_;
};

RunResult run_cli(const RunOptions& o);  // runs VYN_CLI_PATH
RunResult run_program(const std::string& path, const RunOptions& o);
Child start_program(const std::string& path, const RunOptions& o);

// A fresh directory (mkdtemp below TMPDIR or /tmp), removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const;

private:
    std::string path_;
};

}  // namespace testsupport
