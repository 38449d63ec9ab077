#pragma once
// The sender of a request as the access checks see it, for the tests of the remote requests.
#include <gtest/gtest.h>

#include <cstring>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"

namespace vz::test {

// Who a request comes from: a signer the signature proved, a signed but unproven sender, or an
// unsigned one.
enum class Sender { Verified, Unverified, Unsigned };
inline constexpr char kSigner[] = "5ea1ed00-0000-4000-8000-00000000c0de";

inline void SetSender(ComMessage* message, Sender sender) {
    uuid id;
    EXPECT_EQ(0, uuid_Parse(&id, kSigner));
    ComValue_Clear(&message->source);
    message->source.type = ComValue_Type_UUID;
    message->source.length = 16;
    std::memcpy(message->source.value.uuid, id.data, 16);
    message->isSigned = sender == Sender::Unsigned ? 0 : 1;
    message->isVerified = sender == Sender::Verified ? 1 : 0;
    if (sender == Sender::Verified) std::memcpy(message->signer, id.data, 16);
}

}  // namespace vz::test
