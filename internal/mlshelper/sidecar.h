// The sidecar path: device directories left in the snapshot state are served
// by an external executable, started once per operation with the operation
// word and its operands as arguments, the payload on standard input and the
// result on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/mlshelper/mlshelper.h"

namespace mlshelper {

// The sidecar executable: VYN_MLS_BIN without surrounding white space when
// that is not empty, else "vyn-mls". Read again at every call.
std::string bin();

// Runs bin() once with args (after the program name) and input on its
// standard input, and returns what it wrote to standard output. A name
// without a slash is looked up on PATH; the child inherits the environment
// and the working directory. When the child cannot be started or exits with
// a non-zero status, throws std::runtime_error whose text is its standard
// error trimmed, or, when that is empty, a description such as
// "exit status 1" or "signal 9".
Bytes run(const std::vector<std::string>& args, ByteView input);

// The operations, one run each ("seal" runs "seal" and then "epoch"). dir is
// the device directory, topic the group id. Every failure of a run is passed
// on unchanged.
SealResult sidecarSeal(const std::string& dir, const std::string& topic, ByteView body);
Bytes sidecarOpen(const std::string& dir, const std::string& topic, ByteView message);
std::string sidecarJoinWelcome(const std::string& dir, ByteView welcome);
int64_t sidecarApply(const std::string& dir, const std::string& topic, ByteView commit);
int64_t sidecarEpoch(const std::string& dir, const std::string& topic);
Bytes sidecarKeyPackage(const std::string& dir);
void sidecarCreateGroup(const std::string& dir, const std::string& topic);
AddResult sidecarAddMember(const std::string& dir, const std::string& topic, ByteView keyPackage);
Bytes sidecarRemoveMember(const std::string& dir, const std::string& topic, ByteView memberKey);
std::string sidecarJoin(const std::string& dir, ByteView welcome, ByteView tree);

}  // namespace mlshelper
