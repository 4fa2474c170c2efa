// "vyn-cli mls": one device directory from the command line.
#include "cmd/vyn-cli/mls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "cmd/vyn-cli/deadline.h"
#include "internal/cli/fsutil.h"
#include "internal/cli/json.h"
#include "internal/mcp/mls_calls.h"
#include "internal/mcp/publish.h"
#include "internal/mcp/rawjson.h"
#include "internal/mlshelper/bridge.h"
#include "internal/vynenv/text.h"

namespace cmd {

namespace {

using mlshelper::Bytes;
using mlshelper::ByteView;

// An unset variable gives an empty default, so the later emptiness checks report the missing
// setting.
std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The view borrows s's bytes and is valid only while s lives unchanged.
ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string readAll(std::istream& in) {
    std::string data;
    char buf[65536];
    // Reads in 64 KiB chunks until the stream stops. The last partial chunk is kept through
    // gcount, and reaching end of input is not an error; only badbit is.
    while (in) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("read standard input: input/output error");
    return data;
}

// The raw results: a failed write is the command's failure.
void writeRaw(std::ostream& out, ByteView data) {
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Flushing before the check makes a buffered write error show up here.
    out.flush();
    if (!out) throw std::runtime_error("write standard output: input/output error");
}

// The text lines: a failed write is not reported. A joined group's id and a
// registered device's id come from elsewhere; no control character of
// theirs reaches the terminal.
void writeLine(std::ostream& out, const std::string& line) {
    out << vynenv::Printable(line) << "\n";
    out.flush();
    // Clearing the error state keeps one failed line from silently dropping the output that
    // follows.
    out.clear();
}

// An object document of the directory (device.json, server.json): the one
// JSON value of the file, null counting as an empty object.
std::string_view fileObject(const std::string& text, const char* what) {
    const std::string_view v = mcp::rawjson::Whole(text);
    // "null" becomes "{}", so member lookups find nothing instead of failing.
    if (v == "null") return "{}";
    if (std::string_view(mcp::rawjson::Kind(v)) != "object") {
        throw mcp::rawjson::Error(std::string("invalid JSON: ") + what + " is " + mcp::rawjson::Describe(v) +
                                  ", want an object");
    }
    return v;
}

std::string serverJSON(const std::string& deviceID) {
    // For example {"device_id": "d1"} with a trailing newline; JSONString escapes the id.
    return "{\n  \"device_id\": " + cli::JSONString(deviceID) + "\n}\n";
}


enum class Sub { Init, KeyPackage, Create, Epoch, Add, Remove, Join, Apply, Register, UploadKP, Import };

// NeedsGroup makes -group (or VYN_TOPIC_ID) required. ReadsInput makes all of standard input load
// before the subcommand runs.
struct SubInfo {
    const char* Word;
    Sub Kind;
    bool NeedsGroup;
    bool ReadsInput;
};

constexpr SubInfo kSubs[] = {
    {"init", Sub::Init, false, false},
    {"key-package", Sub::KeyPackage, false, false},
    {"create", Sub::Create, true, false},
    {"epoch", Sub::Epoch, true, false},
    {"add", Sub::Add, true, true},
    {"remove", Sub::Remove, true, true},
    {"join", Sub::Join, false, true},
    {"apply", Sub::Apply, true, true},
    {"register", Sub::Register, false, false},
    {"upload-kp", Sub::UploadKP, true, false},
    {"import", Sub::Import, false, true},
};

}  // namespace

// Needs a device.json whose public_key is not empty, while identity may be empty. server.json is
// written with the returned id before that id is printed.
void registerDevice(const std::string& dir, std::ostream& out) {
    std::string text;
    try {
        text = cli::ReadFile(dir + "/device.json");
    } catch (const std::exception& e) {
        std::throw_with_nested(std::runtime_error(std::string("mls register: ") + e.what()));
    }
    const std::string_view doc = fileObject(text, "device.json");
    const std::string identity = mcp::rawjson::StringMember(doc, "identity");
    const std::string publicKey = mcp::rawjson::StringMember(doc, "public_key");
    if (publicKey.empty()) throw std::runtime_error("mls register: device has no public key");

    const ClientSetup setup = newClient();
    const std::string deviceID = mcp::RegisterDevice(setup.Client, serviceContext(), publicKey, identity);
    writePrivateFile(dir + "/server.json", serverJSON(deviceID));
    writeLine(out, deviceID);
}

// Needs the server.json that register writes. The key package is made locally from the directory
// and uploaded base64-encoded for the given topic.
void uploadKeyPackage(const std::string& dir, const std::string& topic) {
    std::string text;
    try {
        text = cli::ReadFile(dir + "/server.json");
    } catch (const std::exception& e) {
        std::throw_with_nested(
            std::runtime_error(std::string("mls upload-kp: register this device first: ") + e.what()));
    }
    const std::string deviceID = mcp::rawjson::StringMember(fileObject(text, "server.json"), "device_id");
    if (deviceID.empty()) throw std::runtime_error("mls upload-kp: server.json has no device_id");

    const Bytes keyPackage = mlshelper::KeyPackage(dir);
    const ClientSetup setup = newClient();
    mcp::PutKeyPackage(setup.Client, serviceContext(), topic, deviceID, mcp::Base64Encode(keyPackage));
}

void cmdMls(const std::vector<std::string>& args, IO& io) {
    if (args.empty()) {
        throw std::runtime_error(
            "usage: vyn-cli mls init|key-package|create|epoch|add|remove|join|apply|register|upload-kp|import "
            "[-dir DIR]");
    }
    const std::string& word = args[0];
    // init is the only subcommand whose usage line shows -identity instead of -group.
    const std::string usage = word == "init" ? "usage: vyn-cli mls init [-dir DIR] [-identity NAME]"
                                             : "usage: vyn-cli mls " + word + " [-dir DIR] [-group TOPIC]";
    // Every subcommand accepts all three flags. Stop mode makes a bad flag exit with code 2 and
    // "-h" exit with code 0.
    FlagSet fs("mls " + word, OnError::Stop, usage, io.err);
    std::string& dirFlag = fs.String("dir", envOrEmpty("VYN_MLS_DIR"), "device directory (default $VYN_MLS_DIR)");
    std::string& identityFlag = fs.String("identity", "vyn", "device name for init");
    std::string& groupFlag = fs.String("group", envOrEmpty("VYN_TOPIC_ID"), "topic id");
    // Flags are parsed and -dir is checked before the word is looked up, so "mls bogus" with no
    // directory reports the missing -dir rather than the unknown command.
    fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));

    const std::string dir = vynenv::TrimSpace(dirFlag);
    if (dir.empty()) throw std::runtime_error("mls: set -dir or VYN_MLS_DIR");

    const SubInfo* sub = nullptr;
    for (const SubInfo& s : kSubs) {
        if (word == s.Word) sub = &s;
    }
    if (!sub) throw std::runtime_error("mls: unknown command " + vynenv::Quote(word));

    std::string group;
    if (sub->NeedsGroup) {
        group = vynenv::TrimSpace(groupFlag);
        if (group.empty()) throw std::runtime_error("mls " + word + ": set -group or VYN_TOPIC_ID");
    }
    // Standard input is read only by subcommands marked ReadsInput. The others never touch it.
    const std::string input = sub->ReadsInput ? readAll(io.in) : std::string();

    switch (sub->Kind) {
        case Sub::Init:
            // The identity is trimmed and defaults to "vyn".
            mlshelper::Init(dir, vynenv::TrimSpace(identityFlag));
            return;
        case Sub::KeyPackage:
            writeRaw(io.out, mlshelper::KeyPackage(dir));
            return;
        case Sub::Create:
            mlshelper::CreateGroup(dir, group);
            return;
        case Sub::Epoch:
            writeLine(io.out, std::to_string(mlshelper::Epoch(dir, group)));
            return;
        case Sub::Add: {
            const mlshelper::AddResult r = mlshelper::AddMember(dir, group, view(input));
            // The output packs three frames in this order: commit, welcome, tree.
            writeRaw(io.out, mlshelper::PackFrames({r.Commit, r.Welcome, r.Tree}));
            return;
        }
        case Sub::Remove:
            writeRaw(io.out, mlshelper::RemoveMember(dir, group, view(input)));
            return;
        case Sub::Join: {
            std::vector<ByteView> frames;
            try {
                // The input is add's packed output. The second and third frames, the welcome and
                // the tree in add's order, go to Join, and the commit frame is not used.
                frames = mlshelper::UnpackFrames(view(input), 3);
            } catch (const std::exception& e) {
                std::throw_with_nested(std::runtime_error(std::string("mls join: ") + e.what()));
            }
            writeLine(io.out, mlshelper::Join(dir, frames[1], frames[2]));
            return;
        }
        case Sub::Apply: {
            // Apply takes no directory argument and finds it through VYN_MLS_DIR, which this
            // overwrites for the rest of the process.
            if (::setenv("VYN_MLS_DIR", dir.c_str(), 1) != 0) throw cli::SysError("setenv", "VYN_MLS_DIR", errno);
            writeLine(io.out, std::to_string(mlshelper::Apply(group, view(input))));
            return;
        }
        case Sub::Register:
            registerDevice(dir, io.out);
            return;
        case Sub::UploadKP:
            uploadKeyPackage(dir, group);
            return;
        case Sub::Import:
            // The raw bytes of standard input are passed to importGroupKey unchanged.
            importGroupKey(dir, input);
            return;
    }
}

}  // namespace cmd
