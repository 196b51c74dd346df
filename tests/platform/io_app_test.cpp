// The application side of the I/O manager as a port's user meets it: open by name through a
// symbolic link, a FILE_OBJECT per open, buffered I/O copied in and out, cancellation, and
// CLEANUP then CLOSE.
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "app/port.h"
#include "io_test_driver.h"

namespace korva::iotest {
namespace {

using app::Port;

constexpr ULONG kEchoCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A named device (the link's target) with a port device attached above it, as a function
// driver sits above its bus driver's physical device object.
class AppTest : public IoTest {
 protected:
  AppTest() : named(Create(u"\\Device\\AppTest0")), port(Above(named)) {
    UNICODE_STRING link;
    UNICODE_STRING target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\COM7");
    RtlInitUnicodeString(&target, u"\\Device\\AppTest0");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  }

  TestDevice& named;
  TestDevice& port;
};

class OpenByNameTest : public AppTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpenByNameTest, ReachesTheTopOfTheLinkedStack) {
  Port opened = Port::Open(GetParam());
  ASSERT_EQ(opened.OpenStatus(), STATUS_SUCCESS);
  ASSERT_EQ(port.seen().size(), 1u);
  const Seen create = port.seen()[0];
  EXPECT_EQ(create.major, IRP_MJ_CREATE);
  ASSERT_NE(create.file, nullptr);
  EXPECT_EQ(create.file->DeviceObject, named.device);
  EXPECT_TRUE(named.seen().empty());
  EXPECT_EQ(kernel.io().OpenFilesOn(named.device), 1u);
}

INSTANTIATE_TEST_SUITE_P(Io, OpenByNameTest,
                         ::testing::Values("COM7", "\\\\.\\COM7", "\\DosDevices\\COM7",
                                           "\\??\\COM7", "\\??\\com7", "\\Device\\AppTest0"));

TEST_F(AppTest, UnknownNamesAndFailedCreatesGiveNoFile) {
  EXPECT_EQ(Port::Open("COM8").OpenStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
  port.handler = [](TestDevice&, PIRP irp) { return Complete(irp, STATUS_ACCESS_DENIED); };
  Port refused = Port::Open("COM7");
  EXPECT_EQ(refused.OpenStatus(), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_EQ(kernel.io().OpenFilesOn(named.device), 0u);
}

// A driver that creates a device object in DriverEntry and leaves it to the I/O manager to
// finish.
PDEVICE_OBJECT entryDevice = nullptr;
NTSTATUS NTAPI EntryCreatingADevice(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\FromEntry");
  return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &entryDevice);
}

TEST_F(AppTest, OnlyDeviceObjectsThatFinishedInitialisingCanBeOpened) {
  // The device opened by name is the one that must be finished.
  named.device->Flags |= DO_DEVICE_INITIALIZING;
  EXPECT_EQ(Port::Open("COM7").OpenStatus(), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(port.seen().empty());
  named.device->Flags &= ~DO_DEVICE_INITIALIZING;
  EXPECT_EQ(Port::Open("COM7").OpenStatus(), STATUS_SUCCESS);

  // Device objects made in DriverEntry are finished by the I/O manager when it returns.
  PDRIVER_OBJECT other = kernel.pnp().LoadDriver(u"fromentry", EntryCreatingADevice);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(entryDevice, nullptr);
  EXPECT_EQ(entryDevice->Flags & DO_DEVICE_INITIALIZING, 0u);
  Port opened = Port::Open("\\Device\\FromEntry");
  EXPECT_EQ(opened.OpenStatus(), STATUS_INVALID_DEVICE_REQUEST);  // its create goes unserved
  IoDeleteDevice(std::exchange(entryDevice, nullptr));
  kernel.pnp().UnloadDriver(other);
}

TEST_F(AppTest, AnExclusiveDeviceObjectIsOpenedOnceUntilItsClose) {
  TestDevice& exclusive = Create(u"\\Device\\AppTestExclusive", 0, DO_BUFFERED_IO | DO_EXCLUSIVE);
  Port first = Port::OpenDevice(exclusive.device);
  ASSERT_TRUE(first.IsOpen());
  Port second = Port::OpenDevice(exclusive.device);
  EXPECT_EQ(second.OpenStatus(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(exclusive.majors(), (std::vector<UCHAR>{IRP_MJ_CREATE})) << "refused before the driver";
  EXPECT_EQ(first.Close(), STATUS_SUCCESS);
  Port again = Port::OpenDevice(exclusive.device);
  EXPECT_TRUE(again.IsOpen());
  // A device object without the flag is the driver's to refuse or not.
  Port one = Port::OpenDevice(named.device);
  Port two = Port::OpenDevice(named.device);
  EXPECT_TRUE(one.IsOpen());
  EXPECT_TRUE(two.IsOpen());
}

TEST_F(AppTest, CloseSendsCleanupThenCloseForTheSameFile) {
  Port opened = Port::Open("COM7");
  ASSERT_TRUE(opened.IsOpen());
  EXPECT_EQ(opened.Close(), STATUS_SUCCESS);
  const std::vector<Seen> seen = port.seen();
  ASSERT_EQ(port.majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(seen[1].file, seen[0].file);
  EXPECT_EQ(seen[2].file, seen[0].file);
  EXPECT_EQ(kernel.io().OpenFilesOn(named.device), 0u);
}

struct CopyCase {
  const char* name;
  ULONG bufferLength;
  ULONG information;  // what the driver reports; never more than the buffer
  size_t expected;    // bytes the application gets back
  NTSTATUS status = STATUS_SUCCESS;
};

class BufferedCopyTest : public AppTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(BufferedCopyTest, ReadAndControlOutputStopAtInformation) {
  const CopyCase& c = GetParam();
  std::vector<uint8_t> seenInput;
  port.handler = [&](TestDevice&, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (stack->MajorFunction == IRP_MJ_READ) {
      EXPECT_EQ(stack->Parameters.Read.Length, c.bufferLength);
      for (ULONG i = 0; i < c.bufferLength; ++i) buffer[i] = static_cast<uint8_t>('a' + i);
      return Complete(irp, c.status, c.information);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      const auto& io = stack->Parameters.DeviceIoControl;
      seenInput.assign(buffer, buffer + io.InputBufferLength);
      for (ULONG i = 0; i < io.OutputBufferLength; ++i) buffer[i] = static_cast<uint8_t>('A' + i);
      return Complete(irp, c.status, c.information);
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  Port opened = Port::Open("COM7");

  app::Result read = opened.Read(c.bufferLength);
  EXPECT_EQ(read.status, c.status);
  EXPECT_EQ(read.information, c.information);
  EXPECT_EQ(read.text(), std::string("abcdefgh").substr(0, c.expected));

  const std::vector<uint8_t> input{1, 2, 3};
  app::Result control = opened.Control(kEchoCode, input, c.bufferLength);
  EXPECT_EQ(control.status, c.status);
  EXPECT_EQ(control.information, c.information);
  EXPECT_EQ(seenInput, input);
  EXPECT_EQ(control.text(), std::string("ABCDEFGH").substr(0, c.expected));
}

// A warning status still hands the data back; an error status hands back none, whatever
// Information says, while the application still sees the status and Information.
INSTANTIATE_TEST_SUITE_P(
    Io, BufferedCopyTest,
    ::testing::Values(CopyCase{"All", 8, 8, 8}, CopyCase{"Part", 8, 3, 3},
                      CopyCase{"None", 8, 0, 0}, CopyCase{"EmptyBuffer", 0, 0, 0},
                      CopyCase{"WarningCopies", 8, 5, 5, STATUS_BUFFER_OVERFLOW},
                      CopyCase{"ErrorCopiesNothing", 8, 5, 0, STATUS_DEVICE_DATA_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, WriteHandsTheDataInTheSystemBuffer) {
  std::string written;
  port.handler = [&](TestDevice&, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_WRITE) return Complete(irp, STATUS_SUCCESS);
    EXPECT_NE(irp->Flags & IRP_BUFFERED_IO, 0u);
    written.assign(static_cast<const char*>(irp->AssociatedIrp.SystemBuffer),
                   stack->Parameters.Write.Length);
    return Complete(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
  };
  Port opened = Port::Open("COM7");
  app::Result result = opened.Write("ATZ\r");
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 4u);
  EXPECT_EQ(written, "ATZ\r");
  EXPECT_TRUE(result.data.empty());
}

TEST_F(AppTest, UnservedMajorFunctionsFailWithInvalidDeviceRequest) {
  Port opened = Port::Open("COM7");
  for (UCHAR major : {UCHAR{IRP_MJ_FLUSH_BUFFERS}, UCHAR{IRP_MJ_QUERY_INFORMATION}}) {
    app::Result result = opened.Send(major);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << int(major);
  }
}

// Queues reads with a cancel routine, as a serial driver does.
struct Queue {
  KSPIN_LOCK lock = 0;
  PIRP irp = nullptr;
  KIRQL cancelIrql = HIGH_LEVEL;
  size_t locksHeldInRoutine = 0;
};

Queue* QueueOf(PDEVICE_OBJECT device);

VOID NTAPI CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
  Queue& queue = *QueueOf(device);
  queue.locksHeldInRoutine = SpinLocksHeld();
  queue.cancelIrql = irp->CancelIrql;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&queue.lock, &irql);
  queue.irp = nullptr;
  KeReleaseSpinLock(&queue.lock, irql);
  Complete(irp, STATUS_CANCELLED);
}

Queue* current = nullptr;
Queue* QueueOf(PDEVICE_OBJECT) {
  return current;
}

class CancelTest : public AppTest {
 protected:
  CancelTest() {
    current = &queue;
    port.handler = [this](TestDevice&, PIRP irp) {
      if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
        return Complete(irp, STATUS_SUCCESS);
      }
      KIRQL irql;
      KeAcquireSpinLock(&queue.lock, &irql);
      IoMarkIrpPending(irp);
      if (withRoutine) IoSetCancelRoutine(irp, CancelQueued);
      queue.irp = irp;
      KeReleaseSpinLock(&queue.lock, irql);
      return STATUS_PENDING;
    };
  }
  ~CancelTest() override { current = nullptr; }

  // The driver serves its queued read.
  void Serve(NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&queue.lock, &irql);
    PIRP irp = queue.irp;
    queue.irp = nullptr;
    if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
    KeReleaseSpinLock(&queue.lock, irql);
    ASSERT_NE(irp, nullptr);
    Complete(irp, status);
  }

  Queue queue;
  bool withRoutine = true;
};

TEST_F(CancelTest, CancelRoutineRunsWithTheCancelSpinLockAndCompletesTheRequest) {
  Port opened = Port::Open("COM7");
  app::Pending read = opened.ReadAsync(16);
  EXPECT_EQ(read.DispatchResult(), STATUS_PENDING);
  EXPECT_FALSE(read.Done());
  read.Cancel();
  ASSERT_TRUE(read.Wait(kBound));
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  EXPECT_EQ(queue.locksHeldInRoutine, 1u);
  EXPECT_EQ(queue.cancelIrql, PASSIVE_LEVEL);
  EXPECT_EQ(queue.irp, nullptr);
}

TEST_F(CancelTest, WithoutCancelRoutineOnlyTheFlagIsSetAndTheDriverCompletes) {
  withRoutine = false;
  Port opened = Port::Open("COM7");
  app::Pending read = opened.ReadAsync(16);
  PIRP irp = queue.irp;
  ASSERT_NE(irp, nullptr);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_FALSE(read.Done());
  Serve(STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait(kBound));
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
}

TEST_F(CancelTest, CancelAfterCompletionIsHarmless) {
  Port opened = Port::Open("COM7");
  app::Pending read = opened.ReadAsync(4);
  Serve(STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait(kBound));
  read.Cancel();
  read.Cancel();
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
}

TEST_F(CancelTest, RequestCompletedFromAnotherThreadWakesTheWaiter) {
  Port opened = Port::Open("COM7");
  app::Pending read = opened.ReadAsync(4);
  auto server = kernel.StartThread("server", [this] { Serve(STATUS_SUCCESS); });
  EXPECT_TRUE(read.Wait(kBound));
  server->Join();
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
}

TEST_F(CancelTest, CompletionNotificationRunsOnceWhetherAskedBeforeOrAfter) {
  Port opened = Port::Open("COM7");
  std::shared_ptr<IoRequest> read = kernel.io().Read(opened.file(), 4);
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  read->NotifyOnCompletion([&] {
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    before.fetch_add(1);
  });
  EXPECT_EQ(before.load(), 0);
  Serve(STATUS_SUCCESS);
  ASSERT_TRUE(read->Wait(kBound));
  EXPECT_EQ(before.load(), 1);
  read->NotifyOnCompletion([&] { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 1);
}

// The CLOSE of a file waits for its requests: CloseHandle (Cleanup) cancels nothing itself, and
// a request the driver still holds after CLEANUP keeps the CLOSE back until it completes.
class HeldAfterCleanupTest : public CancelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldAfterCleanupTest, CloseFollowsTheLastRequestOfTheFile) {
  const bool cancel = GetParam();
  std::shared_ptr<FileHandle> file;
  ASSERT_EQ(kernel.io().Open(u"COM7", &file), STATUS_SUCCESS);
  std::shared_ptr<IoRequest> read = kernel.io().Read(*file, 4);
  ASSERT_NE(queue.irp, nullptr);
  EXPECT_EQ(kernel.io().Cleanup(*file), STATUS_SUCCESS);
  EXPECT_FALSE(queue.irp->Cancel) << "the I/O manager cancels nothing the driver holds";
  EXPECT_FALSE(read->Done());
  EXPECT_EQ(port.majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}));
  EXPECT_EQ(kernel.io().RequestsInFlight(*file), 1u);
  EXPECT_EQ(kernel.io().OpenFilesOn(named.device), 1u) << "open until its CLOSE";
  EXPECT_EQ(kernel.io().WaitClosed(*file, std::chrono::milliseconds(50)), std::nullopt);

  if (cancel) {
    read->Cancel();
  } else {
    Serve(STATUS_SUCCESS);
  }
  EXPECT_EQ(kernel.io().WaitClosed(*file, kBound), std::optional<NTSTATUS>(STATUS_SUCCESS));
  EXPECT_EQ(read->Status(), cancel ? STATUS_CANCELLED : STATUS_SUCCESS);
  const std::vector<Seen> seen = port.seen();
  ASSERT_EQ(seen.back().major, IRP_MJ_CLOSE);
  EXPECT_EQ(seen.back().irql, PASSIVE_LEVEL);
  EXPECT_EQ(kernel.io().OpenFilesOn(named.device), 0u);
}

INSTANTIATE_TEST_SUITE_P(Io, HeldAfterCleanupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cancelled" : "Completed"; });

TEST_F(CancelTest, CloseWithNothingHeldSendsCloseAtOnce) {
  std::shared_ptr<FileHandle> file;
  ASSERT_EQ(kernel.io().Open(u"COM7", &file), STATUS_SUCCESS);
  std::shared_ptr<IoRequest> read = kernel.io().Read(*file, 4);
  Serve(STATUS_SUCCESS);
  ASSERT_TRUE(read->Wait(kBound));
  EXPECT_EQ(kernel.io().Cleanup(*file), STATUS_SUCCESS);
  EXPECT_EQ(kernel.io().WaitClosed(*file, std::chrono::nanoseconds(0)),
            std::optional<NTSTATUS>(STATUS_SUCCESS));
  EXPECT_EQ(port.majors().back(), IRP_MJ_CLOSE);
}

// A completed request lets go of its file before anyone can see it completed (on Windows the
// completion drops its file reference before the waiting thread runs on): a close right after
// the wait is the file's last reference and sends CLOSE at once, so an exclusive port opens
// again straight away.
TEST_F(CancelTest, ARequestLetsGoOfItsFileBeforeItsCompletionIsSeen) {
  std::shared_ptr<FileHandle> file;
  ASSERT_EQ(kernel.io().Open(u"COM7", &file), STATUS_SUCCESS);
  std::shared_ptr<IoRequest> read = kernel.io().Read(*file, 4);
  std::atomic<size_t> inFlightWhenSeen{99};
  read->NotifyOnCompletion([&] { inFlightWhenSeen = kernel.io().RequestsInFlight(*file); });
  auto server = kernel.StartThread("server", [this] { Serve(STATUS_SUCCESS); });
  ASSERT_TRUE(read->Wait(kBound));
  EXPECT_EQ(kernel.io().RequestsInFlight(*file), 0u);
  server->Join();
  EXPECT_EQ(inFlightWhenSeen.load(), 0u);
  EXPECT_EQ(kernel.io().Cleanup(*file), STATUS_SUCCESS);
  EXPECT_EQ(kernel.io().WaitClosed(*file, std::chrono::nanoseconds(0)),
            std::optional<NTSTATUS>(STATUS_SUCCESS));
}

}  // namespace
}  // namespace korva::iotest
