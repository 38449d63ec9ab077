// The one access check of every request handler: which sender may do what under the rights text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/types/ComMessage.h"
#include "network/rozo/wComAccess.h"
#include "tests/network/rozo/DeviceTestUtil.h"

using namespace vz::test;

namespace {

// In the parameterised cases kPeer is the message's source, while kOther appears only as a signer,
// so a case that uses kOther has a proven signer who is not the source.
constexpr char kPeer[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kOther[] = "99999999-8888-4777-8666-555555555555";
constexpr char kEveryone[] = "00000000-0000-0000-0000-000000000000";

// The values map to two flags: Unsigned clears both, SignedUnproven sets isSigned alone, and the
// two Verified values set both and differ only in the signer's UUID.
enum class Sender { Unsigned, SignedUnproven, VerifiedSource, VerifiedOther };

struct AccessCase {
    const char* name;
    const char* rights;  // NULL: no configuration at all
    Sender sender;
    const char* letters;  // each letter's expected result: '+' allowed, '-' refused, in "LRWCD" order
};

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, GrantsEachLetterOnlyAsTheRightsTextAndTheProvenSenderAllow) {
    const AccessCase& c = GetParam();
    std::unique_ptr<ScopedConfig> config;
    // The JSON is put together by plain concatenation, so a rights text must not hold quotes or
    // backslashes. An empty text still loads a configuration, which the EmptyRights case expects
    // to refuse everything, whereas NULL loads none.
    if (c.rights) config = std::make_unique<ScopedConfig>((std::string(R"({"rights":")") + c.rights + "\"}").c_str());
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = 8;
    ASSERT_EQ(0, ComMessage_SetMethodString(&m, "enable"));
    m.source = UUIDValue(kPeer);
    const ComValue signer = c.sender == Sender::VerifiedOther ? UUIDValue(kOther) : UUIDValue(kPeer);
    m.isSigned = c.sender != Sender::Unsigned;
    m.isVerified = c.sender == Sender::VerifiedSource || c.sender == Sender::VerifiedOther;
    // The signer is filled in even for the unsigned and unproven cases, and there it equals the
    // source. Their refused letters therefore depend on the flags, not on a missing or different
    // UUID.
    std::memcpy(m.signer, signer.value.uuid, 16);
    const char letters[] = "LRWCD";
    CaptureStdout quiet;
    std::string got;
    for (int i = 0; i < 5; ++i) got += wComAccess_Check(&m, letters[i]) == 0 ? '+' : '-';
    quiet.Stop();
    EXPECT_EQ(std::string(c.letters), got);
}

// An entry is a UUID, '#', five places in "LRWCD" order and ';'. These strings stay at namespace
// scope because AccessCase keeps just their c_str() pointers.
const std::string kOnlyRead = std::string(kEveryone) + "#LR---;";
// The two entries add up: L and R come from the one for everyone and W from the peer's own, which
// gives "+++--" once the peer is verified.
const std::string kPeerWrites = kOnlyRead + "U-" + kPeer + "#--W--;";
// An X takes away what the entry for everyone grants, whereas '-' leaves it standing. Unsigned,
// the peer is not recognised, so its X entry has no effect and L and R remain.
const std::string kPeerDenied = std::string(kEveryone) + "#LRWCD;" + kPeer + "#XXXXX;";
const std::string kNobody = std::string(kEveryone) + "#-----;" + kPeer + "#LR---;";

INSTANTIATE_TEST_SUITE_P(
    Senders, Access,
    ::testing::Values(
        // The default text grants everything to everyone: still nothing changes without a signer.
        AccessCase{"DefaultUnsigned", nullptr, Sender::Unsigned, "++---"},
        AccessCase{"DefaultSignedButUnproven", nullptr, Sender::SignedUnproven, "++---"},
        AccessCase{"DefaultVerified", nullptr, Sender::VerifiedSource, "+++++"},
        AccessCase{"DefaultVerifiedButNotTheSender", nullptr, Sender::VerifiedOther, "++---"},
        AccessCase{"ReadOnlyForEveryone", kOnlyRead.c_str(), Sender::VerifiedSource, "++---"},
        AccessCase{"WriteGrantedToThePeer", kPeerWrites.c_str(), Sender::VerifiedSource, "+++--"},
        AccessCase{"WriteGrantedToThePeerButUnsigned", kPeerWrites.c_str(), Sender::Unsigned, "++---"},
        AccessCase{"PeerDeniedEverything", kPeerDenied.c_str(), Sender::VerifiedSource, "-----"},
        AccessCase{"PeerDeniedButUnknownWhenUnsigned", kPeerDenied.c_str(), Sender::Unsigned, "++---"},
        AccessCase{"ListOnlyForThePeerItself", kNobody.c_str(), Sender::VerifiedSource, "++---"},
        AccessCase{"NothingForEveryone", kNobody.c_str(), Sender::Unsigned, "-----"},
        AccessCase{"EmptyRights", "", Sender::VerifiedSource, "-----"}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

// The message stays unsigned and no configuration is loaded here, so 'W' fails for want of a
// signer and not for want of a right.
TEST(Access, AnUnknownLetterIsRefusedAndARefusalSaysWhatWasNeeded) {
    ComMessage m;
    ComMessage_Clear(&m);
    ASSERT_EQ(0, ComMessage_SetMethodString(&m, "disable"));
    CaptureStdout out;
    EXPECT_EQ(-1, wComAccess_Check(&m, 'Q'));
    EXPECT_EQ(-1, wComAccess_Check(&m, '\0'));
    EXPECT_EQ(-1, wComAccess_Check(&m, 'W'));
    EXPECT_NE(std::string::npos, out.Stop().find("Access refused: \"disable\" needs W and a verified signer\r\n"));
}

}  // namespace
