// Transfer against the emulated Alto: packets on the wire, sequence numbers,
// the two attempts and the phases, a keyboard that goes away.

#include <gtest/gtest.h>

#include <cerrno>

#include "alto_fixture.h"

namespace halcy::alto_test {
namespace {

using Script = hidsim::AltoModel::ReplyScript;
using Fault = Script::Fault;

// Bytes 2 and 3 of a 65-byte packet hold the command and its sequence number, bytes 4 to 62 the
// data field, bytes 63 and 64 the check word. Sent(), Sends() and Reads() count from the last
// Mark(), so a test that checks several transfers in turn marks before each.
class AltoTransportTest : public AltoFixture {};

TEST_F(AltoTransportTest, CheckWordExamplesOnTheWire) {
  Plug();
  ASSERT_TRUE(alto->OpenHandlesOnly());
  alto->Transfer(17, nullptr, 0);
  ASSERT_FALSE(Sent().empty());
  // Transfer raises the number before it sends, so the first packet of a fresh object carries 1,
  // not 0.
  EXPECT_EQ(Sent()[0], Packet({0x00, 0x00, 0x11, 0x01}, 0x00, 0x48));

  Mark();
  // 199 goes out as 200, the 0xC8 below. The 59 bytes of 0xFF fill the data field to its last
  // byte, so only bytes 0 to 3 and the check word differ from the fill.
  alto->sequence = 199;
  const Bytes ff(59, 0xFF);
  alto->Transfer(9, ff.data(), ff.size());
  Bytes expected(65, 0xFF);
  expected[0] = 0x00;
  expected[1] = 0x00;
  expected[2] = 0x09;
  expected[3] = 0xC8;
  expected[63] = 0xDC;
  expected[64] = 0x69;
  ASSERT_FALSE(Sent().empty());
  EXPECT_EQ(Sent()[0], expected);
  expectCleanWire = false;  // the locked keyboard refused both
}

// The version command does not count on from the unlock command: both carry 1. The unlock takes
// one packet and the version two, because a data reply has to be acknowledged.
TEST_F(AltoTransportTest, OpenSendsUnlockAndVersionBothWithSequenceOne) {
  Plug({.version = {7, 3, 248}, .layoutCode = 0x12});
  ASSERT_TRUE(alto->Open());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][2], 19);
  EXPECT_EQ(sent[0][3], 1);
  const auto code = AltoUnlockCode();
  EXPECT_TRUE(std::equal(code.begin(), code.end(), sent[0].begin() + 4));
  EXPECT_EQ(sent[1][2], 17);
  EXPECT_EQ(sent[1][3], 1);
  // The data reply carried 2; the acknowledge packet confirms it.
  EXPECT_EQ(sent[2], Packet({0x00, 0x00, 0x14, 0x02}, 0x00, 0x68));
  EXPECT_EQ(alto->versionBytes[0], 7);
  EXPECT_EQ(alto->versionBytes[1], 3);
  EXPECT_EQ(alto->versionBytes[2], 248);
  EXPECT_EQ(alto->layoutCode, 0x12);
  EXPECT_TRUE(model->Unlocked());
}

TEST_F(AltoTransportTest, AUnlockCodeTheKeyboardRefusesFailsOpen) {
  hidsim::AltoModel::Config config;
  config.unlockCode.assign(32, 'X');
  config.unlockCode.push_back(0);
  Plug(config);
  EXPECT_FALSE(alto->Open());
  EXPECT_FALSE(model->Unlocked());
  EXPECT_EQ(Sends(), 2);  // command 19 twice, command 17 never
}

TEST_F(AltoTransportTest, OpenWithoutAHandleFails) {
  Plug();
  device->Arm({.call = hidsim::Call::Open, .nth = 1});
  EXPECT_FALSE(alto->Open());
  EXPECT_EQ(alto->readDevice, nullptr);
  EXPECT_EQ(Sends(), 0);
}

TEST_F(AltoTransportTest, SequenceWrapsAfter254AndTheDataReplyCarriesZero) {
  PlugOpen();
  // Numbers run from 0 to 254, so they wrap modulo 255 and not as a byte would. From 253 the
  // command carries 254, its data reply (254 + 1) % 255 = 0, and the acknowledge packet repeats
  // that 0.
  alto->sequence = 253;
  EXPECT_EQ(alto->Transfer(41, nullptr, 0), 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][3], 254);
  EXPECT_EQ(alto->replyPacket[3], 0);
  EXPECT_EQ(sent[1][2], 20);
  EXPECT_EQ(sent[1][3], 0);

  Mark();
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 0);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The acknowledge packet uses up no number, so the next command carries 0 as well.
  EXPECT_EQ(sent[0][3], 0);
}

TEST_F(AltoTransportTest, RefusedCommandSendsNothingAndSkipsANumber) {
  PlugOpen();
  // 256 + 17 has to be judged as an int: cut to a byte first, it would go out as command 17. 20
  // and 21 are the kinds of the acknowledge packet and the data reply, so they are refused as
  // commands.
  for (int command : {0, 20, 21, 33, 34, 46, 255, 256 + 17, -1}) {
    SCOPED_TRACE(command);
    Mark();
    const std::uint8_t before = alto->sequence;
    EXPECT_EQ(alto->Transfer(command, nullptr, 0), 1);
    EXPECT_EQ(Sends(), 0);
    EXPECT_EQ(alto->sequence, (before + 1) % 255);
  }
  Mark();
  const std::uint8_t before = alto->sequence;
  EXPECT_EQ(alto->Transfer(20, nullptr, 0), 1);
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 0);
  ASSERT_EQ(Sent().size(), 1u);
  // The refused 20 used up before + 1 without sending it. The number is still far from 254 here,
  // so the sum needs no modulo.
  EXPECT_EQ(Sent()[0][3], before + 2);
}

TEST_F(AltoTransportTest, NonZeroStatusWordIsReadTwiceThenResentOnce) {
  PlugOpen();
  model->Script({.fault = Fault::StatusWord, .command = 1, .statusWord = 0x0105});
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 1);
  // Two attempts with two reads each. The resend is the same packet, sequence number included.
  EXPECT_EQ(Reads(), 4);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(alto->lastReplyError, kReplyStatusNotZero);
  // This flag is set although Transfer returned 1, so it does not stand for the result of the
  // command.
  EXPECT_TRUE(alto->ackAccepted);
}

TEST_F(AltoTransportTest, AStatusWordWithOnlyItsHighByteSetIsRefusedToo) {
  PlugOpen();
  // The low byte is zero here, so a check of that byte alone would let this reply pass.
  model->Script({.fault = Fault::StatusWord, .command = 1, .statusWord = 0x0100});
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 1);
  EXPECT_EQ(alto->lastReplyError, kReplyStatusNotZero);
}

TEST_F(AltoTransportTest, AVersionCommandTheKeyboardRefusesFailsOpen) {
  Plug();
  model->Script({.fault = Fault::StatusWord, .command = 17});
  EXPECT_FALSE(alto->Open());
  EXPECT_EQ(alto->versionBytes[0], 0);
}

TEST_F(AltoTransportTest, OneBadAcknowledgeIsMadeGoodByTheSecondRead) {
  PlugOpen();
  for (Fault fault : {Fault::StatusWord, Fault::WrongKind, Fault::WrongSequence}) {
    Mark();
    // The fault hits one reply, and reading again returns that same reply. The first attempt
    // therefore costs two reads, the resend gets a good reply on its first read, and the sum is
    // three.
    model->Script({.fault = fault, .command = 5, .count = 1});
    // The second read repeats the keyboard's reply, so the resend mends it.
    EXPECT_EQ(alto->Transfer(5, nullptr, 0), 0);
    EXPECT_EQ(Sends(), 2);
    EXPECT_EQ(Reads(), 3);
  }
}

// Nothing confirms these commands, so a result of 0 says no more than that they were sent.
TEST_F(AltoTransportTest, CommandsWithoutReplyAreSentTwiceAndNothingIsRead) {
  PlugOpen();
  for (int command : {43, 44, 45}) {
    SCOPED_TRACE(command);
    Mark();
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(alto->Transfer(command, data.data(), data.size()), 0);
    EXPECT_EQ(Reads(), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[0][2], command);
  }
}

TEST_F(AltoTransportTest, DataCommandCostsOneSendTwoReadsAndTheAcknowledge) {
  PlugOpen();
  EXPECT_EQ(alto->Transfer(41, nullptr, 0), 0);
  // The first read fetches the acknowledge, the second the data reply.
  EXPECT_EQ(Reads(), 2);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][2], 20);
  EXPECT_EQ(sent[1][3], (sent[0][3] + 1) % 255);
  EXPECT_EQ(alto->replyPacket[2], 21);
  EXPECT_EQ(alto->replyPacket[4], 41);  // the emulated keyboard's reply data
}

TEST_F(AltoTransportTest, DataRepliesWithAWrongSequenceEndWithOneAcknowledgeAndResultZero) {
  PlugOpen();
  // A wrong number in the data reply costs a resend but does not fail the command. Each attempt
  // reads one acknowledge and one data reply, which makes four reads, and the third packet
  // acknowledges the last data reply.
  model->Script({.fault = Fault::WrongSequence, .dataReply = true, .command = 41});
  EXPECT_EQ(alto->Transfer(41, nullptr, 0), 0);
  EXPECT_EQ(Reads(), 4);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], sent[1]);
  // The acknowledge repeats the number the reply carried, not the one that was due. After Open the
  // command carries 2, so the faulty reply has 2 + 1 + 7 = 10. The 2 in the list below is left
  // from Open's version command.
  const std::uint8_t wrong = static_cast<std::uint8_t>((sent[0][3] + 1 + 7) % 255);
  EXPECT_EQ(sent[2][2], 20);
  EXPECT_EQ(sent[2][3], wrong);
  EXPECT_EQ(model->Acknowledges(), std::vector<std::uint8_t>({2, wrong}));
}

TEST_F(AltoTransportTest, DataRepliesOfTheWrongKindAreNotAcknowledged) {
  PlugOpen();
  model->Script({.fault = Fault::WrongKind, .dataReply = true, .command = 42});
  EXPECT_EQ(alto->Transfer(42, nullptr, 0), 1);
  EXPECT_EQ(Sends(), 2);
  // Three reads in each attempt: the acknowledge once and the data reply twice, since a wrong kind
  // is read again.
  EXPECT_EQ(Reads(), 6);
}

TEST_F(AltoTransportTest, KeyboardMarkedGoneInFlightEndsWithoutAnotherSend) {
  PlugOpen();
  // The bad status word would normally bring a second send, so a single send shows that the mark
  // is looked at between attempts.
  model->Script({.fault = Fault::StatusWord, .command = 1});
  // The registry's scan marks the device gone while the first attempt runs.
  model->SetPacketHook([this](const hidsim::AltoModel::Packet&) { alto->gone = true; });
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), kTransferGone);
  EXPECT_EQ(Sends(), 1);
  Mark();
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), kTransferGone);
  EXPECT_EQ(Sends(), 0);
}

TEST_F(AltoTransportTest, EnodevMarksTheKeyboardGone) {
  struct Case {
    const char* name;
    hidsim::Fault fault;
    int command;
    int sends;
  };
  // Command 41 reaches the later phases: its second read is the data reply and its second send is
  // the acknowledge packet. That is why only the final acknowledge case expects two sends.
  const Case cases[] = {
      {"send", {.call = hidsim::Call::SendFeatureReport, .nth = 1, .errnoValue = ENODEV}, 1, 1},
      {"read", {.call = hidsim::Call::GetFeatureReport, .nth = 1, .errnoValue = ENODEV}, 1, 1},
      {"data read",
       {.call = hidsim::Call::GetFeatureReport, .nth = 2, .errnoValue = ENODEV},
       41,
       1},
      {"final acknowledge",
       {.call = hidsim::Call::SendFeatureReport, .nth = 2, .errnoValue = ENODEV},
       41,
       2},
      {"unplugged during the read",
       {.call = hidsim::Call::GetFeatureReport,
        .nth = 1,
        .action = hidsim::Fault::Action::UnplugDuring},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlugOpen();
    device->Arm(c.fault);
    EXPECT_EQ(alto->Transfer(c.command, nullptr, 0), kTransferGone);
    EXPECT_TRUE(alto->gone);
    EXPECT_EQ(Sends(), c.sends);
    // Each case needs a fresh keyboard and driver, as the last one is marked gone. TearDown has to
    // come first, and the closing SetUp leaves a fixture for the TearDown that gtest runs itself.
    TearDown();
    SetUp();
  }
}

TEST_F(AltoTransportTest, OtherFailuresAreRetried) {
  PlugOpen();
  // A failed read counts as a reply of the wrong kind; the second read is good.
  device->Arm({.call = hidsim::Call::GetFeatureReport, .nth = 1, .errnoValue = EIO});
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 0);
  EXPECT_EQ(Sends(), 1);
  EXPECT_EQ(Reads(), 2);
  EXPECT_FALSE(alto->gone);

  // A failed send goes on to read; the stale reply does not match, so the
  // packet is sent again.
  Mark();
  device->Arm({.call = hidsim::Call::SendFeatureReport, .nth = 1, .errnoValue = EIO});
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 0);
  EXPECT_EQ(Sends(), 2);
  EXPECT_FALSE(alto->gone);
}

TEST_F(AltoTransportTest, BlockOverTheDataFieldIsRefusedBeforeAnythingChanges) {
  PlugOpen();
  const std::uint8_t before = alto->sequence;
  const Bytes big(60, 0xAB);
  EXPECT_EQ(alto->Transfer(40, big.data(), big.size()), 1);
  EXPECT_EQ(Sends(), 0);
  // Unlike a refused command, an oversized block does not use up a number.
  EXPECT_EQ(alto->sequence, before);
  EXPECT_EQ(alto->Transfer(40, big.data(), 59), 0);
  ASSERT_EQ(Sent().size(), 1u);
  // 59 bytes is the most that fits: the last one lands at 4 + 58 = 62, just before the check word.
  EXPECT_EQ(Sent()[0][62], 0xAB);
}

TEST_F(AltoTransportTest, CommandWithoutDataRepeatsTheLastDataField) {
  PlugOpen();
  const Bytes data = {9, 8, 7};
  EXPECT_EQ(alto->Transfer(1, data.data(), data.size()), 0);
  EXPECT_EQ(alto->Transfer(3, nullptr, 0), 0);
  // After a data command the acknowledge packet left an all-zero field.
  EXPECT_EQ(alto->Transfer(41, nullptr, 0), 0);
  EXPECT_EQ(alto->Transfer(5, nullptr, 0), 0);
  const auto sent = Sent();
  // The five packets are commands 1, 3 and 41, the acknowledge for 41, and command 5. So sent[1]
  // shows the data of command 1 again and sent[4] the field the acknowledge left.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(Bytes(sent[1].begin() + 4, sent[1].begin() + 7), data);
  EXPECT_EQ(Bytes(sent[4].begin() + 4, sent[4].begin() + 63), Bytes(59, 0));
}

TEST_F(AltoTransportTest, DeviceNotOpenIsNotDone) {
  Plug();
  // A closed device gives 1, not kTransferGone, and the call is turned away before a number is
  // taken.
  EXPECT_EQ(alto->Transfer(1, nullptr, 0), 1);
  EXPECT_EQ(alto->sequence, 0);
  EXPECT_EQ(Sends(), 0);
}

}  // namespace
}  // namespace halcy::alto_test
