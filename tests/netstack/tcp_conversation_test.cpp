/*
 * Runs scripted TCP conversations against the stack as parameterised tests. Each Case is a name
 * and a list of steps that a Conversation replays on a fresh PacketHarness. As the handshake steps
 * show, lines beginning with > are segments the peer sends and lines beginning with < are segments
 * the stack must send, with quiet, tick, app and expect steps between them. After the steps, any
 * packet the stack sent that no step checked fails the test. The cases are grouped into suites for
 * handshakes, data, retransmission, closing, resets and hostile peers.
 */
#include <gtest/gtest.h>

#include "conversation.h"

namespace wirelark::netstack::testing {
namespace {

// name becomes the test's suffix through caseName and PrintTo; steps run in order.
struct Case {
  const char* name;
  std::vector<std::string> steps;
};

// The handshake every data conversation starts with: the peer offers window scaling (shift 7)
// and SACK, then announces 512 << 7 = 65536 bytes of window.
std::vector<std::string> established(std::vector<std::string> rest) {
  // After the peer's final ACK, quiet requires that the stack send nothing, and expect accepted
  // must pass before any case-specific step runs.
  std::vector<std::string> steps = {
      "> S 0 win=65535 mss=1460 ws=7 sackok",
      "< SA 0 ack=1 win=46720 mss=1460 ws=2 sackok",
      "> A 1 ack=1 win=512",
      "quiet",
      "expect accepted",
  };
  // The case's own steps follow the handshake, so their sequence numbers continue from 1 on both
  // sides.
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Lets gtest print a parameter as its name rather than as raw bytes in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TcpConversation : public ::testing::TestWithParam<Case> {};

// Each parameter gets a new harness and conversation, so no state carries between cases.
TEST_P(TcpConversation, Runs) {
  PacketHarness harness;
  Conversation conversation(harness);
  conversation.run(GetParam().steps);
  // The leftover check runs only when the steps passed, so a failed step does not also report the
  // packets it left unread.
  if (!::testing::Test::HasFailure()) {
    // Only the first leftover packet is reported.
    if (auto extra = harness.nextOutput())
      ADD_FAILURE() << "unchecked packet: " << conversation.render(*extra);
  }
}

// gtest requires these names to be unique within a suite and made of letters, digits and
// underscores, which every case name is.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Every SYN|ACK here announces 46720 unscaled, and it carries window scale 2 only when the peer
// offered scaling. The send MSS follows the peer: 1400 is kept, 0 and 9000 both become 1460, and
// no option gives 536, so a 2000-byte write becomes 536 + 536 + 536 + 392. An unanswered SYN|ACK
// is sent again at 2750 and 8750 cumulative ticks, and the connection is gone between 19750 and
// 20250.
const Case kHandshakes[] = {
    {"SynOfferingEverythingGetsScaleAndSack",
     {"> S 0 win=65535 mss=1460 ws=7 sackok", "< SA 0 ack=1 win=46720 mss=1460 ws=2 sackok",
      "expect notaccepted", "> A 1 ack=1 win=512", "expect accepted", "expect state ESTABLISHED"}},
    {"SynWithoutOptionsGetsMssOnlyAndUnscaledWindows",
     {"> S 0 win=65535", "< SA 0 ack=1 win=46720 mss=1460", "> A 1 ack=1 win=65535", "app write 10",
      "< PA 1:11 ack=1 win=46720"}},
    {"SackWithoutScaling", {"> S 0 win=65535 sackok", "< SA 0 ack=1 win=46720 mss=1460 sackok"}},
    {"ScalingWithoutSack", {"> S 0 win=65535 ws=14", "< SA 0 ack=1 win=46720 mss=1460 ws=2"}},
    {"TimestampsAreIgnored", {"> S 0 win=65535 mss=1460 ts", "< SA 0 ack=1 win=46720 mss=1460"}},
    {"RepeatedSynRetransmitsSynAck",
     {"> S 0 win=65535 mss=1460", "< SA 0 ack=1 win=46720 mss=1460", "> S 0 win=65535 mss=1460",
      "< SA 0 ack=1 win=46720 mss=1460", "expect state SYN_RCVD", "expect notaccepted"}},
    {"WrongAckInSynRcvdGetsReset",
     {"> S 0 win=65535", "< SA 0 ack=1 win=46720 mss=1460", "> A 1 ack=5 win=65535",
      "< RA 5 ack=1 win=11680", "expect state SYN_RCVD", "expect notaccepted"}},
    {"SynRcvdWithoutFinalAckIsDroppedAfterFortyOneTicks",
     {"> S 0 win=65535", "< SA 0 ack=1 win=46720 mss=1460", "tick 2700", "quiet", "tick 50",
      "< SA 0 ack=1 win=46720 mss=1460", "tick 6000", "< SA 0 ack=1 win=46720 mss=1460",
      "tick 11000", "expect state SYN_RCVD", "tick 500", "expect state GONE", "quiet",
      "expect notaccepted"}},
    {"SynMss1400GivesSendMss1400",
     {"> S 0 win=65535 mss=1400", "< SA 0 ack=1 win=46720 mss=1460", "> A 1 ack=1 win=65535",
      "app write 2000", "< A 1:1401 ack=1 win=46720", "< PA 1401:2001 ack=1 win=46720"}},
    {"SynMssZeroGivesSendMss1460",
     {"> S 0 win=65535 mss=0", "< SA 0 ack=1 win=46720 mss=1460", "> A 1 ack=1 win=65535",
      "app write 2000", "< A 1:1461 ack=1 win=46720", "< PA 1461:2001 ack=1 win=46720"}},
    {"SynMss9000GivesSendMss1460",
     {"> S 0 win=65535 mss=9000", "< SA 0 ack=1 win=46720 mss=1460", "> A 1 ack=1 win=65535",
      "app write 2000", "< A 1:1461 ack=1 win=46720", "< PA 1461:2001 ack=1 win=46720"}},
    {"SynWithoutMssGivesSendMss536",
     {"> S 0 win=65535", "< SA 0 ack=1 win=46720 mss=1460", "> A 1 ack=1 win=65535",
      "app write 2000", "< A 1:537 ack=1 win=46720", "< A 537:1073 ack=1 win=46720",
      "< A 1073:1609 ack=1 win=46720", "< PA 1609:2001 ack=1 win=46720"}},
    {"BareAckToUnknownConnectionGetsReset", {"> A 5 ack=77 win=512", "< RA 77 ack=5 win=11680"}},
    {"DataWithoutSynToListenerGetsNoAnswer", {"> P 1:11 win=512", "quiet"}},
    {"ResetToUnknownConnectionGetsNoAnswer", {"> R 5 win=0", "quiet"}},
    {"BadChecksumIsDropped", {"> S 0 win=65535 bad", "quiet", "expect state GONE"}},
};
// Each suite name prefixes its cases, as in Handshake/TcpConversation.Runs/SackWithoutScaling.
INSTANTIATE_TEST_SUITE_P(Handshake, TcpConversation, ::testing::ValuesIn(kHandshakes), caseName);

// Advertised windows are the free receive space shifted right by 2. For example, 1000 unconfirmed
// bytes give (46720 - 1000) >> 2 = 11430, and a FIN counts as one more byte, so 1000 bytes with a
// FIN give 45719 >> 2 = 11429. The full-window case sends no update after 1000 bytes are
// confirmed, then one announcing 5840 >> 2 = 1460 after 5840. SACK blocks list the newest range
// first and merge once the gap between them fills. A write of 50000 is refused whole while 46720
// succeeds.
const Case kData[] = {
    {"InOrderDataDelaysEveryOtherAck",
     established({"> PA 1:1001 ack=1 win=512", "quiet", "expect data 1000", "tick 250",
                  "< A 1 ack=1001 win=11430", "> PA 1001:2001 ack=1 win=512", "quiet",
                  "> PA 2001:3001 ack=1 win=512", "< A 1 ack=3001 win=11680", "expect data 3000"})},
    {"OutOfOrderDataIsSackedAndReassembled",
     established({"> PA 2001:3001 ack=1 win=512", "< A 1 ack=1 win=11680 sack=2001-3001",
                  "> PA 4001:5001 ack=1 win=512", "< A 1 ack=1 win=11680 sack=4001-5001,2001-3001",
                  "> PA 3001:4001 ack=1 win=512", "< A 1 ack=1 win=11680 sack=2001-5001",
                  "expect data 0", "> PA 1:2001 ack=1 win=512", "quiet", "expect data 5000",
                  "tick 250", "< A 1 ack=5001 win=11680"})},
    {"SackRangesBelowTheNextExpectedByteAreCut",
     established({"> PA 2001:3001 ack=1 win=512", "< A 1 ack=1 win=11680 sack=2001-3001",
                  "> PA 4001:5001 ack=1 win=512", "< A 1 ack=1 win=11680 sack=4001-5001,2001-3001",
                  "> PA 1:2001 ack=1 win=512", "< A 1 ack=3001 win=10930 sack=4001-5001",
                  "expect data 3000"})},
    {"OverlappingSegmentIsTrimmedAtTheFront",
     established({"> PA 1:1001 ack=1 win=512", "quiet", "> PA 501:1501 ack=1 win=512",
                  "< A 1 ack=1501 win=11680", "expect data 1500"})},
    {"OldDuplicateGetsImmediateAck",
     established({"> PA 1:1001 ack=1 win=512", "quiet", "> PA 1:1001 ack=1 win=512",
                  "< A 1 ack=1001 win=11430", "tick 250", "quiet", "expect data 1000"})},
    {"SegmentBeyondTheWindowGetsAckAndIsDropped",
     established({"> PA 50001:51001 ack=1 win=512", "< A 1 ack=1 win=11680", "expect data 0"})},
    {"RefusedDataIsOfferedAgainWithItsFin",
     established({"app refuse", "> FPA 1:1001 ack=1 win=512", "< A 1 ack=1002 win=11429",
                  "expect data 0", "expect nofin", "tick 250", "quiet", "app confirm", "tick 250",
                  "expect data 1000", "expect fin", "quiet"})},
    {"ApplicationAbortingWhenRefusedDataIsOfferedAgainEndsTheSegmentsProcessing",
     established({"app refuse", "> PA 1:1001 ack=1 win=512", "quiet", "app abort-on-data",
                  "> PA 1001:2001 ack=1 win=512", "< A 1 ack=1001 win=11430",
                  "< RA 1 ack=1001 win=11680", "expect state GONE"})},
    {"FullWindowThenWindowUpdateOnlyAfterEnoughIsConfirmed",
     established({"app hold", "> PA 1:23361 ack=1 win=512", "quiet",
                  "> PA 23361:46721 ack=1 win=512", "< A 1 ack=46721 win=0",
                  "> PA 46721:46722 ack=1 win=512", "< A 1 ack=46721 win=0", "expect data 46720",
                  "app recved 1000", "quiet", "app recved 4840", "< A 1 ack=46721 win=1460"})},
    {"WriteLargerThanTheFreeSendBufferQueuesNothing",
     established({"app write 50000", "expect write ERR_MEM", "quiet", "app write 46720",
                  "expect write ERR_OK", "< A 1:1461 ack=1 win=11680",
                  "< A 1461:2921 ack=1 win=11680", "< A 2921:4381 ack=1 win=11680", "app write 1",
                  "expect write ERR_MEM"})},
    {"WriteIsCutIntoMssSegments",
     established({"app write 2000", "< A 1:1461 ack=1 win=11680", "< PA 1461:2001 ack=1 win=11680",
                  "> A 1 ack=2001 win=512", "expect acked 2000", "quiet"})},
};
INSTANTIATE_TEST_SUITE_P(Data, TcpConversation, ::testing::ValuesIn(kData), caseName);

// Unacknowledged data is retransmitted at 2750 and then 2750 + 6000 = 8750 cumulative ticks. Only
// the third duplicate ACK of 1461 triggers a fast retransmit, and a window change or a segment
// carrying data between duplicates neither counts nor resets the count. A zero window is probed
// with one byte at 1250 and 4250, and a peer window of 2 scaled by 7 lets through exactly 2 << 7 =
// 256 bytes, from 101 to 357.
const Case kRetransmission[] = {
    {"RetransmitsAfterTheTimeout",
     established({"app write 100", "< PA 1:101 ack=1 win=11680", "tick 2700", "quiet", "tick 50",
                  "< PA 1:101 ack=1 win=11680", "tick 5950", "quiet", "tick 50",
                  "< PA 1:101 ack=1 win=11680", "> A 1 ack=101 win=512", "expect acked 100",
                  "tick 30000", "quiet"})},
    {"ThreeDuplicateAcksRetransmitOnceAndAFourthOnlyInflates",
     established({"app write 5000", "< A 1:1461 ack=1 win=11680", "< A 1461:2921 ack=1 win=11680",
                  "< A 2921:4381 ack=1 win=11680", "quiet", "> A 1 ack=1461 win=512",
                  "< PA 4381:5001 ack=1 win=11680", "> A 1 ack=1461 win=512",
                  "> A 1 ack=1461 win=512", "quiet", "> A 1 ack=1461 win=512",
                  "< A 1461:2921 ack=1 win=11680", "> A 1 ack=1461 win=512", "quiet",
                  "> A 1 ack=5001 win=512", "expect acked 5000", "quiet"})},
    {"WindowUpdateBetweenDuplicatesKeepsTheCount",
     established({"app write 5000", "< A 1:1461 ack=1 win=11680", "< A 1461:2921 ack=1 win=11680",
                  "< A 2921:4381 ack=1 win=11680", "> A 1 ack=1461 win=512",
                  "< PA 4381:5001 ack=1 win=11680", "> A 1 ack=1461 win=512",
                  "> A 1 ack=1461 win=512", "> A 1 ack=1461 win=600", "quiet",
                  "> A 1 ack=1461 win=600", "< A 1461:2921 ack=1 win=11680"})},
    {"AckWithDataBetweenDuplicatesKeepsTheCount",
     established({"app write 5000", "< A 1:1461 ack=1 win=11680", "< A 1461:2921 ack=1 win=11680",
                  "< A 2921:4381 ack=1 win=11680", "> A 1 ack=1461 win=512",
                  "< PA 4381:5001 ack=1 win=11680", "> A 1 ack=1461 win=512",
                  "> A 1 ack=1461 win=512", "> PA 1:11 ack=1461 win=512", "quiet",
                  "> A 11 ack=1461 win=512", "< A 1461:2921 ack=11 win=11677"})},
    {"ZeroWindowIsProbedUntilItOpens", established({"app write 100",
                                                    "< PA 1:101 ack=1 win=11680",
                                                    "> A 1 ack=101 win=0",
                                                    "app write 100",
                                                    "quiet",
                                                    "tick 1200",
                                                    "quiet",
                                                    "tick 50",
                                                    "< A 101:102 ack=1 win=11680",
                                                    "tick 2950",
                                                    "quiet",
                                                    "tick 50",
                                                    "< A 101:102 ack=1 win=11680",
                                                    "> A 1 ack=101 win=0",
                                                    "quiet",
                                                    "> A 1 ack=101 win=512",
                                                    "< PA 101:201 ack=1 win=11680",
                                                    "> A 1 ack=201 win=512",
                                                    "expect acked 200",
                                                    "quiet"})},
    {"SmallWindowSplitsTheWaitingSegment",
     established({"app write 100", "< PA 1:101 ack=1 win=11680", "> A 1 ack=101 win=2",
                  "app write 1000", "quiet", "tick 1250", "< A 101:357 ack=1 win=11680",
                  "> A 1 ack=357 win=0", "quiet", "> A 1 ack=357 win=512",
                  "< PA 357:1101 ack=1 win=11680"})},
};
INSTANTIATE_TEST_SUITE_P(Retransmission, TcpConversation, ::testing::ValuesIn(kRetransmission),
                         caseName);

// The FIN takes one sequence number, so acknowledging it raises ack to 2 and lowers the window by
// one byte, giving 46719 >> 2 = 11679. TIME_WAIT lasts past 120200 ticks and ends by 120250; a FIN
// arriving in it restarts the wait, since the connection is still there 200000 ticks after
// entering it. A silent FIN_WAIT_2 is gone between 20200 and 20250. Closing with received data the
// application has not confirmed sends a reset instead of a FIN, as does data arriving after the
// close.
const Case kClosing[] = {
    {"PeerClosesFirst",
     established({"> FA 1 ack=1 win=512", "< A 1 ack=2 win=11679", "expect fin",
                  "expect state CLOSE_WAIT", "app close", "< FA 1 ack=2 win=11679",
                  "expect state LAST_ACK", "> A 2 ack=2 win=512", "quiet", "expect state GONE"})},
    {"StackClosesFirstThenTimeWaitLasts241Ticks",
     established({"app close", "< FA 1 ack=1 win=11680", "expect state FIN_WAIT_1",
                  "> A 1 ack=2 win=512", "quiet", "expect state FIN_WAIT_2", "> FA 1 ack=2 win=512",
                  "< A 2 ack=2 win=11679", "expect state TIME_WAIT", "tick 120200",
                  "expect state TIME_WAIT", "tick 50", "expect state GONE", "quiet"})},
    {"FinInTimeWaitIsAckedAndRestartsTheWait",
     established({"app close", "< FA 1 ack=1 win=11680", "> FA 1 ack=2 win=512",
                  "< A 2 ack=2 win=11679", "expect state TIME_WAIT", "tick 100000",
                  "> FA 1 ack=2 win=512", "< A 2 ack=2 win=11679", "tick 100000",
                  "expect state TIME_WAIT", "> S 5000 ack=2 win=65535", "< RA 2 ack=5001 win=11680",
                  "> R 2 win=0", "quiet", "expect state TIME_WAIT"})},
    {"SimultaneousCloseGoesThroughClosing",
     established({"app close", "< FA 1 ack=1 win=11680", "> FA 1 ack=1 win=512",
                  "< A 2 ack=2 win=11679", "expect state CLOSING", "> A 2 ack=2 win=512",
                  "expect state TIME_WAIT", "quiet"})},
    {"FinWait2IsDroppedAfterFortyOneSilentTicks",
     established({"app close", "< FA 1 ack=1 win=11680", "> A 1 ack=2 win=512", "tick 20200",
                  "expect state FIN_WAIT_2", "tick 50", "expect state GONE", "quiet"})},
    {"CloseWithUnconfirmedDataSendsReset",
     established({"app hold", "> PA 1:1001 ack=1 win=512", "app close", "< RA 1 ack=1001 win=11680",
                  "expect state GONE"})},
    {"DataAfterCloseIsAnsweredWithReset",
     established({"app close", "< FA 1 ack=1 win=11680", "> PA 1:101 ack=2 win=512",
                  "< RA 2 ack=101 win=11680", "expect state GONE"})},
    {"PendingDataGoesOutBeforeTheFin",
     established({"app write 100", "< PA 1:101 ack=1 win=11680", "app close",
                  "< FA 101 ack=1 win=11680", "> A 1 ack=102 win=512", "expect state FIN_WAIT_2"})},
};
INSTANTIATE_TEST_SUITE_P(Closing, TcpConversation, ::testing::ValuesIn(kClosing), caseName);

// A reset exactly at the next expected byte ends the connection with ERR_RST, while one elsewhere
// inside the window only draws a challenge ACK and one far outside is ignored. On an established
// connection, a SYN or an ACK for unsent data is answered with a plain ACK, and an application
// abort sends the pending ACK before its reset.
const Case kResets[] = {
    {"ExactResetEndsTheConnection",
     established({"> R 1 win=0", "quiet", "expect err ERR_RST", "expect state GONE"})},
    {"InWindowResetGetsChallengeAck",
     established({"> R 100 win=0", "< A 1 ack=1 win=11680", "expect noerr",
                  "expect state ESTABLISHED", "> R 1 win=0", "expect err ERR_RST"})},
    {"ResetOutsideTheWindowIsIgnored",
     established({"> R 100000 win=0", "quiet", "expect noerr", "expect state ESTABLISHED"})},
    {"ResetWithAckAtTheNextByteEndsTheConnection",
     established({"> RA 1 ack=1 win=0", "quiet", "expect err ERR_RST"})},
    {"SynOnEstablishedConnectionGetsAck",
     established({"> S 0 win=65535", "< A 1 ack=1 win=11680", "expect state ESTABLISHED"})},
    {"AckForDataNeverSentGetsAck",
     established({"> A 1 ack=500 win=512", "< A 1 ack=1 win=11680", "expect state ESTABLISHED"})},
    {"ApplicationAbortSendsReset",
     established({"> PA 1:11 ack=1 win=512", "app abort", "< A 1 ack=11 win=11677",
                  "< RA 1 ack=11 win=11680", "expect state GONE"})},
};
INSTANTIATE_TEST_SUITE_P(Reset, TcpConversation, ::testing::ValuesIn(kResets), caseName);

// Peer behaviour that must neither stop the process nor lose data.
const Case kHostilePeers[] = {
    {"FinStaysWithTheLastByteWhenASmallWindowSplitsTheSegment",
     established(
         {"app write 100", "< PA 1:101 ack=1 win=11680", "> A 1 ack=101 win=2", "app write 1000",
          "app close", "quiet", "tick 1250", "< A 101:357 ack=1 win=11680", "> A 1 ack=357 win=512",
          "< FPA 357:1101 ack=1 win=11680", "> A 1 ack=1102 win=512", "expect state FIN_WAIT_2"})},
    {"OutOfOrderSegmentReachingPastTheWindowIsCutToIt",
     established({"app hold", "> PA 10001:50001 ack=1 win=512",
                  "< A 1 ack=1 win=11680 sack=10001-46721", "> PA 1:10001 ack=1 win=512", "quiet",
                  "expect data 46720", "tick 250", "< A 1 ack=46721 win=0"})},
    {"MssLoweredAfterDataWasQueued",
     established({"app write 100", "< PA 1:101 ack=1 win=11680", "> A 1 ack=101 win=0",
                  "app write 1000", "> A 1 ack=101 win=0 mss=536", "app write 1000", "quiet",
                  "> A 1 ack=101 win=512", "< PA 101:1101 ack=1 win=11680",
                  "< A 1101:1637 ack=1 win=11680", "< PA 1637:2101 ack=1 win=11680"})},
};
// The FIN rides on the last segment, 357 to 1101, so it is acknowledged with 1102. An out-of-order
// segment from 10001 to 50001 is cut at 1 + 46720 = 46721. After the peer lowers its MSS to 536,
// the segment written earlier still goes out whole as 101 to 1101, while the later write is split
// into 536 and 464 bytes.
INSTANTIATE_TEST_SUITE_P(HostilePeer, TcpConversation, ::testing::ValuesIn(kHostilePeers),
                         caseName);

}  // namespace
}  // namespace wirelark::netstack::testing
