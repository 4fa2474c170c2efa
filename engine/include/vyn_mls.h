/*
 * vyn_mls: the MLS engine's flat C interface.
 *
 * Each operation function is one self-contained call: it checks its
 * arguments, opens the device directory named by its first argument, runs
 * one operation, stores what it changed, closes the directory again and hands
 * its results out. Nothing is kept between calls.
 *
 * Status of every operation function (MlsStatus):
 *   0  success; the out-parameters hold the results
 *   1  invalid argument, found before any work; the directory is untouched
 *      (a null pointer, a string that is not UTF-8, an empty input, an
 *      identity outside 1 to 128 bytes, ...)
 *   2  the operation failed (also: an empty output where one is required)
 *   3  vyn_mls_export_signature_key only: the operation failed (that
 *      function gives 2 when there is nothing to export)
 *
 * Strings are NUL-terminated UTF-8. Inputs are a pointer and a length and
 * are never null. Output buffers are allocated by the engine, sized exactly,
 * and belong to the caller, who gives each back with vyn_mls_free(pointer,
 * length). Out-parameters hold results only when the status is 0; after any
 * other status the engine has released everything it allocated and the
 * caller neither reads nor frees them.
 *
 * Group ids are topic ids: 1 to 128 bytes of text. Members are named by their
 * raw signature public key (32 bytes). MLS objects are in the RFC 9420
 * presentation encoding: MLSMessage for commits, Welcomes, application
 * messages and GroupInfo, a bare KeyPackage for key packages, and the
 * ratchet_tree extension's content for trees.
 */
#ifndef VYN_MLS_H
#define VYN_MLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t MlsStatus;

/* Opens the device of `dir`, or creates it (directory, mls.sqlite, a new
 * Ed25519 key, device.json) with `identity` (1 to 128 bytes) when the
 * directory holds none; an existing device ignores `identity`. Out: the
 * signature public key as 64 lower-case hex characters, no terminator. */
MlsStatus vyn_mls_ensure_device(const char* dir, const char* identity, unsigned char** out_key,
                                unsigned long long* out_key_len);

/* Out: a new key package of the device (a bare KeyPackage), stored with its
 * private keys. */
MlsStatus vyn_mls_key_package(const char* dir, unsigned char** out_key_package,
                              unsigned long long* out_key_package_len);

/* Creates the group unless it already exists (then nothing changes).
 * `group_id` must not be empty. */
MlsStatus vyn_mls_create_group(const char* dir, const char* group_id);

/* Out: the group's current epoch. */
MlsStatus vyn_mls_epoch(const char* dir, const char* group_id, unsigned long long* out_epoch);

/* Adds the holder of the key package; the group is in the next epoch when
 * the call returns. Out: the commit for the members and the Welcome for the
 * new member. */
MlsStatus vyn_mls_add_member(const char* dir, const char* group_id, const unsigned char* key_package,
                             unsigned long long key_package_len, unsigned char** out_commit,
                             unsigned long long* out_commit_len, unsigned char** out_welcome,
                             unsigned long long* out_welcome_len);

/* Removes the member whose signature public key equals `member_key`; the
 * group is in the next epoch when the call returns. Out: the commit. */
MlsStatus vyn_mls_remove_member(const char* dir, const char* group_id, const unsigned char* member_key,
                                unsigned long long member_key_len, unsigned char** out_commit,
                                unsigned long long* out_commit_len);

/* Applies another member's commit of the group's current epoch. Out: the
 * epoch after it. */
MlsStatus vyn_mls_apply_commit(const char* dir, const char* group_id, const unsigned char* commit,
                               unsigned long long commit_len, unsigned long long* out_epoch);

/* Out: the plaintext (not empty) sealed as an application message. */
MlsStatus vyn_mls_seal(const char* dir, const char* group_id, const unsigned char* plaintext,
                       unsigned long long plaintext_len, unsigned char** out_message,
                       unsigned long long* out_message_len);

/* Out: the plaintext of an application message of the group's current
 * epoch. An empty plaintext is a success with length 0 and a non-null
 * pointer that must not be read. A commit is applied and gives 2. A zero
 * length gives 2, not 1. */
MlsStatus vyn_mls_open_message(const char* dir, const char* group_id, const unsigned char* message,
                               unsigned long long message_len, unsigned char** out_plaintext,
                               unsigned long long* out_plaintext_len);

/* Out: the group's ratchet tree of the current epoch. */
MlsStatus vyn_mls_ratchet_tree(const char* dir, const char* group_id, unsigned char** out_tree,
                               unsigned long long* out_tree_len);

/* Joins the group of a Welcome, creating the device with `identity` (1 to
 * 128 bytes) when the directory holds none. The ratchet tree comes from the
 * Welcome. Out: the group id as UTF-8 text, no terminator. */
MlsStatus vyn_mls_join_welcome(const char* dir, const char* identity, const unsigned char* welcome,
                               unsigned long long welcome_len, unsigned char** out_group_id,
                               unsigned long long* out_group_id_len);

/* Gives back a buffer that the engine handed out, with its length. Does
 * nothing for a null pointer or a length of 0. */
void vyn_mls_free(unsigned char* buffer, unsigned long long len);

/* vyn_mls_add_member that also hands out the GroupInfo and the ratchet tree
 * of the epoch before the commit. */
MlsStatus vyn_mls_add_member_ex(const char* dir, const char* group_id, const unsigned char* key_package,
                                unsigned long long key_package_len, unsigned char** out_commit,
                                unsigned long long* out_commit_len, unsigned char** out_welcome,
                                unsigned long long* out_welcome_len, unsigned char** out_group_info,
                                unsigned long long* out_group_info_len, unsigned char** out_tree,
                                unsigned long long* out_tree_len);

/* vyn_mls_remove_member that also hands out the GroupInfo and the ratchet
 * tree of the epoch before the commit. */
MlsStatus vyn_mls_remove_member_ex(const char* dir, const char* group_id, const unsigned char* member_key,
                                   unsigned long long member_key_len, unsigned char** out_commit,
                                   unsigned long long* out_commit_len, unsigned char** out_group_info,
                                   unsigned long long* out_group_info_len, unsigned char** out_tree,
                                   unsigned long long* out_tree_len);

/* Stores the key of a signature blob ("VYNKSIG1") in the directory's store. */
MlsStatus vyn_mls_import_signature_key(const char* dir, const unsigned char* blob, unsigned long long blob_len);

/* Out: the stored signature key as a signature blob (it carries the private
 * key). 2: nothing to export; 3: failure. */
MlsStatus vyn_mls_export_signature_key(const char* dir, unsigned char** out_blob, unsigned long long* out_blob_len);

/* Overwrites and deletes every stored signature key. */
MlsStatus vyn_mls_wipe_signature_keys(const char* dir);

#ifdef __cplusplus
}
#endif

#endif /* VYN_MLS_H */
