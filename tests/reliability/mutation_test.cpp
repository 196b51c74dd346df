// Cases the suites missed until the mutation check showed it: each test below catches a fault
// that a careful reviewer fears and that no other test noticed (tests/reliability/mutants.py
// names them). The interleavings they need are taken step by step on the test's own thread,
// as the pump that owns the step would take it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/stream_bed.h"

namespace korva::test {
namespace {

// Bytes stored while the wait mask leaves SERIAL_EV_RXCHAR out record nothing: a mask and a
// wait set between the store and the pump's report of events (both run beside the bulk-in
// completion) must not be satisfied by bytes that came before the mask asked for them.
TEST(MutationEvents, BytesBeforeTheMaskAskedForThemCompleteNoWait) {
  StreamBed port;
  port.SetWaitMask(0);
  port.FillTo(1);  // the bulk-in completion's store, under PortLock
  port.SetWaitMask(SERIAL_EV_RXCHAR);
  app::Pending wait = port.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  Event_CompleteWait(port.port());  // the same completion's report, after PortLock
  EXPECT_FALSE(wait.Done()) << "completed by bytes stored before the mask asked for them";

  // Bytes that arrive now are what the wait is for.
  port.modem().PushReceived(StreamBytes(1, 1));
  ASSERT_TRUE(wait.Wait(kStreamBound));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  ULONG events = 0;
  ASSERT_EQ(wait.Data().size(), sizeof(events));
  std::memcpy(&events, wait.Data().data(), sizeof(events));
  EXPECT_EQ(events, ULONG{SERIAL_EV_RXCHAR});
}

}  // namespace
}  // namespace korva::test
