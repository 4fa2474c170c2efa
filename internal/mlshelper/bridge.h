// The MLS operations of the client. Each call looks at the device directory
// afresh: a directory left in the snapshot state (no device.json, a regular
// snapshot.bin) is served by the sidecar executable; any other directory must
// hold a device and is served in process by the engine. Failures are thrown
// as std::runtime_error with this program's own words; the engine's texts
// never show.
#pragma once

#include <cstdint>
#include <string>

#include "internal/mlshelper/mlshelper.h"

namespace mlshelper {

// Seal, Open, JoinWelcome and Apply take the device directory from
// VYN_MLS_DIR (trimmed) and throw "VYN_MLS_DIR is not set" without one.
SealResult Seal(const std::string& topic, ByteView body);
Bytes Open(const std::string& topic, ByteView message);    // the plaintext, possibly empty
std::string JoinWelcome(ByteView welcome);                 // the joined group's id
int64_t Apply(const std::string& topic, ByteView commit);  // the epoch after the commit

// These take the directory as given; the caller has checked that it is set.

// Creates the device with an identity of 1 to 128 bytes. Always in process.
// Fails with "device already exists" when dir holds a device, also one that
// another caller created while this one ran.
void Init(const std::string& dir, const std::string& identity);
// The same with the engine call given (the public key hex of the device it
// created or opened); tests stand in for the engine with it.
using EnsureDeviceFn = std::string (*)(const std::string& dir, const std::string& identity);
void Init(const std::string& dir, const std::string& identity, EnsureDeviceFn ensure);
Bytes KeyPackage(const std::string& dir);
void CreateGroup(const std::string& dir, const std::string& topic);
int64_t Epoch(const std::string& dir, const std::string& topic);
AddResult AddMember(const std::string& dir, const std::string& topic, ByteView keyPackage);
// memberKey: the member's raw signature public key.
Bytes RemoveMember(const std::string& dir, const std::string& topic, ByteView memberKey);
// In process the tree comes from the Welcome and tree is not used; the
// sidecar is handed both.
std::string Join(const std::string& dir, ByteView welcome, ByteView tree);

// Whether the directory is in the snapshot state.
bool isSnapshot(const std::string& dir);

}  // namespace mlshelper
