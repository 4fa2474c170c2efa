// The PSK secret of RFC 9420 section 8.4: the pre-shared keys of a commit
// (or of a Welcome's GroupSecrets) chained in their listed order.
#pragma once

#include <span>

#include "mls/bytes.h"

namespace mls {

struct PskInput {
    Bytes encoded_id;  // the encoded PreSharedKeyID
    Secret psk;        // the key it names
};

// psk_secret_[0] = 0; psk_secret_[i] = Extract(psk_input_[i-1], psk_secret_[i-1]),
// psk_input_[i] = ExpandWithLabel(Extract(0, psk_[i]), "derived psk",
//                                 PSKLabel(id_i, i, n), Nh).
// No PSKs give Nh zero bytes. At most 65535 PSKs.
Secret psk_secret(std::span<const PskInput> psks);

}  // namespace mls
