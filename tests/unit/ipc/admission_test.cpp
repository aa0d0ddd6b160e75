// The bounds on connections not yet authenticated and the summarised log of
// refused ones, on their own (the server's use of them is in bad_input_test).

#include "ipc/admission.h"

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/ipc_test_support.h"

namespace ostra::ipc {
namespace {

using namespace testing_support;
using Verdict = AdmissionGate::Verdict;

TEST(AdmissionGateTest, BoundsPerUidAndInTotal) {
  auto gate = std::make_shared<AdmissionGate>(5, 2);
  const struct {
    uid_t uid;
    Verdict verdict;
  } steps[] = {
      {1000, Verdict::kAdmitted},  {1000, Verdict::kAdmitted}, {1000, Verdict::kUidFull},  // per UID
      {1001, Verdict::kAdmitted},  {0, Verdict::kAdmitted},    {0, Verdict::kAdmitted},    // others unaffected
      {1002, Verdict::kTotalFull},                                                         // five in all
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.uid);
    EXPECT_EQ(gate->TryEnter(s.uid), s.verdict);
  }
  EXPECT_EQ(gate->Pending(), 5u);
  EXPECT_EQ(gate->PendingOf(1000), 2u);

  // A ticket gives its place back once, however often it is released.
  {
    AdmissionTicket t(gate, 1000);
    t.Release();
    t.Release();
  }
  EXPECT_EQ(gate->PendingOf(1000), 1u);
  {
    AdmissionTicket t(gate, 1001);  // released by its destructor
  }
  EXPECT_EQ(gate->Pending(), 3u);
  EXPECT_EQ(gate->TryEnter(1002), Verdict::kAdmitted);
  EXPECT_EQ(gate->TryEnter(1000), Verdict::kAdmitted);
  // Leaving for a UID with nothing admitted changes nothing.
  gate->Leave(4242);
  EXPECT_EQ(gate->Pending(), 5u);
}

// With its timer, a summary is written when it falls due although nothing
// else happens; the timer sleeps while nothing is counted.
TEST(RefusalLogTest, TheTimerWritesSummariesWhenTheyFallDue) {
  ScratchDir dir;
  LogCapture log(dir);
  RefusalLog refusals(std::chrono::milliseconds(400));
  refusals.StartTimer();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 4; ++i) refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim");
    EXPECT_EQ(refusals.Unreported(), 3u);
    ASSERT_TRUE(testing_support::Eventually([&] { return refusals.Unreported() == 0; }, std::chrono::seconds(5)));
    const std::string text = log.Text();
    size_t summaries = 0;
    const std::string line = "[WARN] Refused 3 more IPC connections from UID 1001 (UID mismatch)";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++summaries;
    EXPECT_EQ(summaries, static_cast<size_t>(round + 1)) << text;
    // The quiet interval that follows ends the episode; the next round starts
    // a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  refusals.StopTimer();
  refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim");
  refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(refusals.Unreported(), 1u);  // no timer: written with the next call only
}

TEST(RefusalLogTest, FirstRefusalLoggedThenSummarisedPerUidAndKind) {
  ScratchDir dir;
  LogCapture log(dir);
  RefusalLog refusals(std::chrono::seconds(60));
  const auto t0 = RefusalLog::SteadyClock::now();
  auto count = [&](const std::string& s) {
    const std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };

  for (int i = 0; i < 6; ++i) refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim " + std::to_string(i), t0);
  refusals.Refuse(1001, "handshake too long", "too long from 1001", t0);
  refusals.Refuse(1002, "UID mismatch", "UID mismatch from 1002", t0);
  refusals.Refuse(kUnknownPeer, "unknown peer", "no credentials", t0);
  EXPECT_EQ(count("[ERROR] UID mismatch: claim 0"), 1u);
  EXPECT_EQ(count("UID mismatch: claim "), 1u);  // the other five only counted
  EXPECT_EQ(count("[ERROR] too long from 1001"), 1u);
  EXPECT_EQ(count("[ERROR] UID mismatch from 1002"), 1u);
  EXPECT_EQ(count("[ERROR] no credentials"), 1u);
  EXPECT_EQ(refusals.Unreported(), 5u);

  // Within the interval nothing more is written; once it has passed, one
  // summary per kind and UID that had more.
  refusals.Flush(t0 + std::chrono::seconds(59));
  EXPECT_EQ(count("Refused "), 0u);
  refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim 6", t0 + std::chrono::seconds(59));
  refusals.Flush(t0 + std::chrono::seconds(61));
  EXPECT_EQ(count("[WARN] Refused 6 more IPC connections from UID 1001 (UID mismatch) in the last 1m1s"), 1u)
      << log.Text();
  EXPECT_EQ(count("Refused "), 1u);
  EXPECT_EQ(refusals.Unreported(), 0u);

  // A flood that goes on is summarised once per interval; one that has
  // stopped ends its episode, and the next refusal is logged in full again.
  refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim 7", t0 + std::chrono::seconds(70));
  refusals.Flush(t0 + std::chrono::seconds(125));
  EXPECT_EQ(count("Refused 1 more IPC connections from UID 1001 (UID mismatch) in the last 1m4s"), 1u) << log.Text();
  refusals.Flush(t0 + std::chrono::seconds(190));  // a quiet interval: the episode ends
  refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim 8", t0 + std::chrono::seconds(191));
  EXPECT_EQ(count("[ERROR] UID mismatch: claim 8"), 1u);
  EXPECT_EQ(count("claim 6"), 0u);
  EXPECT_EQ(count("claim 7"), 0u);

  // What is still counted when the server stops is written then.
  refusals.Refuse(1001, "UID mismatch", "UID mismatch: claim 9", t0 + std::chrono::seconds(192));
  refusals.FlushAll(t0 + std::chrono::seconds(193));
  EXPECT_EQ(count("Refused 1 more IPC connections from UID 1001 (UID mismatch) in the last 2s"), 1u) << log.Text();
}

}  // namespace
}  // namespace ostra::ipc
