/*
 * FlagSet keeps each defined flag in a map by name and hands the caller a reference into its Flag,
 * which Parse overwrites later, so flags must be defined before Parse. Parse walks the arguments
 * from left to right and stops at the first positional argument, at "-" or after "--". The
 * remaining arguments become Args. Errors go through fail and help. Both print the usage line,
 * then throw ExitRequest in Stop mode, or a runtime_error or HelpRequested in Continue mode.
 */
#include "cmd/vyn-cli/flags.h"

#include "internal/vynenv/text.h"

namespace cmd {
namespace {

// Only these exact spellings are accepted. A value such as "yes" or "on" returns false, and Parse
// then fails.
bool parseBool(const std::string& s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

FlagSet::FlagSet(std::string name, OnError mode, std::string usage, std::ostream& diag)
    : name_(std::move(name)), mode_(mode), usage_(std::move(usage)), diag_(diag) {}

FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& help) {
    auto [it, added] = flags_.emplace(name, std::make_unique<Flag>());
    // Defining the same name twice is a programming error, not a user error, so it throws
    // logic_error.
    if (!added) throw std::logic_error(name_ + " flag redefined: " + name);
    it->second->Help = help;
    return *it->second;
}

bool& FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
    Flag& f = define(name, help);
    f.IsBool = true;
    f.BoolValue = def;
    return f.BoolValue;
}

std::string& FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
    Flag& f = define(name, help);
    f.StringValue = def;
    return f.StringValue;
}

void FlagSet::Usage() const { diag_ << usage_ << "\n"; }

void FlagSet::fail(const std::string& msg) {
    diag_ << msg << "\n";
    Usage();
    if (mode_ == OnError::Stop) throw ExitRequest{2};
    throw std::runtime_error(msg);
}

void FlagSet::help() {
    Usage();
    if (mode_ == OnError::Stop) throw ExitRequest{0};
    throw HelpRequested();
}

void FlagSet::Parse(const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        // An argument such as "x" or "-" stops the scan. It and everything after it stay
        // positional.
        if (s.size() < 2 || s[0] != '-') break;  // a positional argument, or "-" alone
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        // Names such as "---x" or "-=v" are rejected.
        if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + s);
        ++i;
        bool hasValue = false;
        std::string value;
        // "-dir=/tmp" gives name "dir" and value "/tmp". "-json=" gives an empty value, which
        // parseBool rejects.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const auto it = flags_.find(name);
        if (it == flags_.end()) {
            // "-h" and "-help" are treated as help only when no flag of that name is defined.
            if (name == "help" || name == "h") help();
            fail("flag provided but not defined: -" + name);
        }
        Flag& f = *it->second;
        if (f.IsBool) {
            // A boolean flag never takes the next argument: in "-json false", the flag is set to
            // true and "false" becomes positional.
            if (!hasValue) {
                f.BoolValue = true;
            } else if (!parseBool(value, f.BoolValue)) {
                fail("invalid boolean value " + vynenv::Quote(value) + " for -" + name + ": parse error");
            }
            continue;
        }
        if (!hasValue) {
            // A string flag in last place with no "=value" fails, for example "-dir" alone.
            if (i >= args.size()) fail("flag needs an argument: -" + name);
            value = args[i++];
        }
        f.StringValue = value;
    }
    // i already counts a "--" that ended the flags, so the "--" is not kept in Args.
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace cmd
