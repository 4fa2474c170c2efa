// Command flag sets: one or two leading dashes, "-flag=value" or
// "-flag value", boolean flags switched on by their name, flags before
// positional arguments ("--" ends them), "-h"/"--help" for the usage line.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cmd {

// Ends the command at once with this exit code; the dispatcher returns it
// without printing anything more. Deliberately not a std::exception, so that
// code wrapping failures never catches it.
struct ExitRequest {
    int Code = 0;
};

// The failure of a continue-on-error flag set after "-h".
struct HelpRequested : std::runtime_error {
    HelpRequested() : std::runtime_error("flag: help requested") {}
};

enum class OnError {
    Stop,      // bad flag: exit code 2; "-h": exit code 0 (ExitRequest)
    Continue,  // the parse failure is thrown as the command's failure (exit code 1)
};

class FlagSet {
public:
    // usage: the one-line usage text, printed with a line feed to diag after
    // a flag error or for "-h"; diagnoses go to diag too.
    FlagSet(std::string name, OnError mode, std::string usage, std::ostream& diag);

    // Define flags; the reference stays valid as long as the set lives.
    bool& Bool(const std::string& name, bool def, const std::string& help);
    std::string& String(const std::string& name, const std::string& def, const std::string& help);

    void Parse(const std::vector<std::string>& args);

    const std::string& Name() const { return name_; }
    const std::vector<std::string>& Args() const { return args_; }
    std::size_t NArg() const { return args_.size(); }
    std::string Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
    void Usage() const;

private:
    struct Flag {
        bool IsBool = false;
        bool BoolValue = false;
        std::string StringValue;
        std::string Help;
    };
    [[noreturn]] void fail(const std::string& msg);
    [[noreturn]] void help();
    Flag& define(const std::string& name, const std::string& help);

    std::string name_;
    OnError mode_;
    std::string usage_;
    std::ostream& diag_;
    std::map<std::string, std::unique_ptr<Flag>> flags_;
    std::vector<std::string> args_;
};

}  // namespace cmd
