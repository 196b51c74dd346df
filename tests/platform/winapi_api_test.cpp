// The Windows API model against a recording port driver defined here: which serial control
// requests each communications function sends (codes, buffers, order), how it reads the
// answers, the error mapping, overlapped I/O with events and cancellation, the waits, and the
// Windows-style demo program run unchanged against the same port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/winapi.h"
#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"

#define COMMDEMO_NO_MAIN
#include "../windows/commdemo.cpp"

namespace {

using namespace korva::win;
namespace kn = korva::kernel;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Upper limit for waits that should succeed and for measured time-outs. It is compared with the
// dispatcher's clock, so a passing test ends as soon as its condition holds and only a failing one
// uses the whole ten seconds.
constexpr auto kGenerous = std::chrono::seconds(10);

// Takes the object's bytes exactly as they lie in memory, so T must be trivially copyable and
// padding would be compared too. ULONG{0x21} becomes four bytes, 21 00 00 00 on a little-endian
// host, which is how the expected control inputs are written.
template <typename T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// The characters only, with no terminating zero: Text("hello") is five bytes, so its size can be
// compared with transfer counts.
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// ---- The recording port driver -------------------------------------------------------------

struct Record {
  // Decides which of the other fields mean anything. Create, cleanup and close leave them all at
  // their defaults.
  UCHAR major = 0;
  ULONG code = 0;          // device control only
  Bytes input;             // control input or write data
  ULONG outputLength = 0;  // control output or read length
};

// The default answer is success with no output, and that is what a control code without a script
// gets.
struct Answer {
  NTSTATUS status = STATUS_SUCCESS;
  Bytes output;       // copied up to the caller's output length; Information is what fits
  // When this is set the status and output above are not used; whoever completes the held request
  // supplies both.
  bool pend = false;  // held until the test completes it, cancellable
};

// Every request enters through Dispatch and Handle, which logs it and then either completes it
// with Fill or holds it with Pend. A held request leaves pending_ by one of two ways: TakePending,
// used by the test and by CLEANUP, or CancelRoutine. The winner of the exchange on the request's
// cancel routine owns the request and completes it, so it is completed once.
class Recorder {
 public:
  // A synchronization event releases one waiter per set and then resets itself, so WaitFor suits
  // one waiting thread at a time.
  explicit Recorder(kn::Kernel& kernel) : changed_(kernel.dispatcher(), SynchronizationEvent) {
    KeInitializeSpinLock(&lock_);
    // A wait-on-mask is held until the test raises an event.
    answers_[IOCTL_SERIAL_WAIT_ON_MASK] = Answer{STATUS_SUCCESS, {}, true};
  }

  // The device extension holds nothing but a pointer to the recorder, stored by the fixture's
  // SetUp. No request may arrive before that pointer is written.
  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return (*static_cast<Recorder**>(device->DeviceExtension))->Handle(irp);
  }

  // The answer stays in force for later requests with this code until it is replaced; Handle
  // copies it and does not use it up.
  void Reply(ULONG code, const Bytes& output) {
    Script(code, Answer{STATUS_SUCCESS, output, false});
  }
  void Script(ULONG code, Answer answer) {
    Guard lock(lock_);
    answers_[code] = std::move(answer);
  }
  // Data for reads: completes a pending read at once, or waits for the next one.
  void PushRead(const Bytes& data) {
    // Called without lock_, because TakePending takes it and a spin lock cannot be taken twice by
    // one thread. Tests that mean to answer a held read call WaitPending first.
    PIRP irp = TakePending(IRP_MJ_READ, 0);
    if (irp == nullptr) {
      Guard lock(lock_);
      // Appended at the end, so reads see the bytes in the order they were pushed, whatever the
      // size of each push.
      readData_.insert(readData_.end(), data.begin(), data.end());
      return;
    }
    // A held read is completed with this one push. Fill cuts it to the read's length, and the rest
    // is not queued for the next read.
    Fill(irp, data, STATUS_SUCCESS);
  }
  // Completes the oldest pending request of that kind; false when there is none.
  bool CompletePending(UCHAR major, ULONG code, NTSTATUS status, const Bytes& output = {}) {
    // The code matters only for device control; for other kinds Matches ignores it. A request
    // whose cancel routine has already started counts as not there, so false can also mean that a
    // cancellation won.
    PIRP irp = TakePending(major, code);
    if (irp == nullptr) return false;
    Fill(irp, output, status);
    return true;
  }
  // Returns a copy made under the lock, so a test can walk the list while other threads go on
  // adding requests.
  std::vector<Record> Records() {
    Guard lock(lock_);
    return records_;
  }
  std::vector<Record> Controls() {
    std::vector<Record> controls;
    // Works on the copy from Records, which lives as long as the loop, so the lock is not held
    // here.
    for (auto& r : Records()) {
      if (r.major == IRP_MJ_DEVICE_CONTROL) controls.push_back(r);
    }
    return controls;
  }
  // Forgets the log only. Scripted answers, queued read data and held requests stay as they are.
  void Clear() {
    Guard lock(lock_);
    records_.clear();
  }
  size_t PendingCount(UCHAR major, ULONG code) {
    Guard lock(lock_);
    size_t n = 0;
    // Matches adds 0 or 1. It may look inside each request because one is taken off the list under
    // this lock before it is completed.
    for (PIRP irp : pending_) n += Matches(irp, major, code);
    return n;
  }
  // Waits until a request of that kind is held pending.
  bool WaitPending(UCHAR major, ULONG code) {
    return WaitFor([&] { return PendingCount(major, code) != 0; });
  }
  // The condition runs without lock_, so it may call Records or PendingCount itself. A change
  // between the test and the wait is not lost: the event stays set until a wait takes it. The
  // result is false only when the condition is still unmet at the deadline.
  bool WaitFor(const std::function<bool()>& condition) {
    auto& dispatcher = kn::Kernel::Current().dispatcher();
    const auto deadline = dispatcher.Now() + kGenerous;
    while (!condition()) {
      auto left = deadline - dispatcher.Now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      // The result of the wait is not needed. After a wake or a time-out the loop tests the
      // condition once more and then works out the time left again.
      changed_.Wait(left);
    }
    return true;
  }
  int opens = 0;  // guarded by the I/O manager's serial create/close of one file
  std::atomic<bool> cleanupForgets{false};  // CLEANUP leaves held requests pending
  std::atomic<int> closesCompleted{0};      // CLOSE requests completed, not only received

 private:
  // Reads the current stack location, so the request must not have been completed yet. Callers
  // looking for a read pass 0 as the code, which is not compared.
  static bool Matches(PIRP irp, UCHAR major, ULONG code) {
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != major) return false;
    return major != IRP_MJ_DEVICE_CONTROL ||
           stack->Parameters.DeviceIoControl.IoControlCode == code;
  }

  // Everything wanted from the request is copied into the record before it is completed, since
  // afterwards the request no longer belongs to the driver. The order is: choose the answer, log,
  // complete or hold, then wake the waiters.
  NTSTATUS Handle(PIRP irp) {
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    Record record;
    record.major = stack->MajorFunction;
    // Buffered I/O uses one system buffer for a control request's input and output, so the input
    // has to be recorded before Fill writes the answer over it.
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    Answer answer;
    switch (stack->MajorFunction) {
      // A refused create leaves the count alone. That keeps it balanced, because a failed create
      // is not followed by a CLOSE.
      case IRP_MJ_CREATE:
        // Exclusive, as a serial port is.
        if (opens != 0)
          answer.status = STATUS_ACCESS_DENIED;
        else
          ++opens;
        break;
      case IRP_MJ_CLOSE:
        --opens;
        break;
      case IRP_MJ_CLEANUP:
        // As a serial driver does: every request still held is cancelled (unless the test
        // makes it forget them).
        while (!cleanupForgets) {
          // Completes one request per pass, with the lock free again by then. A request whose
          // cancel routine has started is passed over here and completed by that routine.
          PIRP held = TakePending(0xFF, 0);
          if (held == nullptr) break;
          Fill(held, {}, STATUS_CANCELLED);
        }
        break;
      case IRP_MJ_DEVICE_CONTROL: {
        record.code = stack->Parameters.DeviceIoControl.IoControlCode;
        // Sized by the input length, so a request that only returns data records an empty input
        // even though its system buffer exists.
        record.input.assign(buffer, buffer + stack->Parameters.DeviceIoControl.InputBufferLength);
        record.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        // The braces of this case end the guard's scope. The lock must be free again before the
        // logging step below takes it.
        Guard lock(lock_);
        auto it = answers_.find(record.code);
        // A code that is not in the map keeps the default answer, so tests script only the
        // requests whose results they look at.
        if (it != answers_.end()) answer = it->second;
        break;
      }
      case IRP_MJ_READ: {
        record.outputLength = stack->Parameters.Read.Length;
        Guard lock(lock_);
        // An empty queue holds the read instead of completing it with zero bytes, which is what
        // makes a synchronous caller block and an overlapped one see a pending request.
        if (readData_.empty()) {
          answer.pend = true;
        } else {
          // Takes what is there, up to the caller's length, without waiting for a full buffer.
          // With "answer" queued, a read of 4 gets "answ" and leaves "er" for the next read; a
          // read of 16 would get all 6 bytes.
          size_t n = std::min<size_t>(readData_.size(), record.outputLength);
          answer.output.assign(readData_.begin(), readData_.begin() + n);
          readData_.erase(readData_.begin(), readData_.begin() + n);
        }
        break;
      }
      case IRP_MJ_WRITE:
        record.input.assign(buffer, buffer + stack->Parameters.Write.Length);
        // A write is reported as fully taken. Information is set here because writes do not go
        // through Fill.
        irp->IoStatus.Information = stack->Parameters.Write.Length;
        break;
      default:
        // RecorderEntry points every major function at this driver, so kinds not handled above
        // also arrive, are logged and are refused.
        answer.status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    {
      // Logged before completion: completing can release the caller at once, and a test that then
      // looks at Records must find this request.
      Guard lock(lock_);
      records_.push_back(record);
    }
    NTSTATUS status;
    if (answer.pend) {
      // Pend returns STATUS_PENDING even if the request was cancelled on the spot, as is required
      // once it has been marked pending.
      status = Pend(irp);
    } else {
      status = answer.status;
      // Fill would take the capacity of a write as 0 and overwrite Information with 0, so a 5-byte
      // write would be reported as 0 bytes. Writes are therefore completed directly.
      if (stack->MajorFunction == IRP_MJ_WRITE) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      } else {
        Fill(irp, answer.output, status);
      }
    }
    // Tests the record's copy of the major function, since the request and its stack location may
    // be gone after completion. The count goes up before the event is set, so a waiter woken by
    // the event sees the new value.
    if (record.major == IRP_MJ_CLOSE) closesCompleted.fetch_add(1);
    changed_.Set();
    return status;
  }

  // Copies output into the system buffer (as much as the caller's buffer holds) and completes.
  static void Fill(PIRP irp, const Bytes& output, NTSTATUS status) {
    // The caller must own the request: it is off pending_, or was never on it, and no lock is
    // held. The stack location is read first because completion ends the right to use it.
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG capacity = stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                     : stack->MajorFunction == IRP_MJ_DEVICE_CONTROL
                         ? stack->Parameters.DeviceIoControl.OutputBufferLength
                         : 0;
    // Kinds other than reads and device control have capacity 0 and so return no data. "CONNECT"
    // for a read of 16 gives 7; a 4-byte answer for a caller with no output buffer gives 0.
    size_t n = std::min<size_t>(output.size(), capacity);
    // With nothing to copy, either pointer may be null, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (n != 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, output.data(), n);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  NTSTATUS Pend(PIRP irp) {
    // Marked before the request goes on the list, because from then on another thread may take it
    // and complete it.
    IoMarkIrpPending(irp);
    bool cancelled = false;
    {
      Guard lock(lock_);
      // The routine is installed first and the Cancel flag read second. In the other order a
      // cancellation between the two steps would find no routine to call, and the request would
      // stay held.
      IoSetCancelRoutine(irp, &Recorder::CancelRoutine);
      // Cancel set with the routine still in place means that the cancellation came before the
      // routine was installed, so nobody will call it and this thread takes the request back. A
      // null result means that the canceller has already claimed the routine, and completing here
      // as well would complete the request twice.
      cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
      if (!cancelled) {
        irp->Tail.Overlay.DriverContext[0] = this;
        pending_.push_back(irp);
      }
    }
    // Completed after the guard has gone, because completion can run other code that comes back
    // into this driver.
    if (cancelled) Fill(irp, {}, STATUS_CANCELLED);
    return STATUS_PENDING;
  }

  static VOID NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    // A cancel routine is entered with the system's cancel spin lock held and must release it at
    // the level saved in the request. Doing so first means that the lock is not held while waiting
    // for lock_ or while completing.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<Recorder*>(irp->Tail.Overlay.DriverContext[0]);
    {
      Guard lock(self->lock_);
      // Until this line TakePending can still meet the request on the list, but its exchange
      // returns null there and it moves on.
      std::erase(self->pending_, irp);
    }
    Fill(irp, {}, STATUS_CANCELLED);
    // Wakes WaitFor, whose condition may depend on the number of held requests.
    self->changed_.Set();
  }

  // Takes a held request whose cancel routine has not started (major 0xFF: any).
  PIRP TakePending(UCHAR major, ULONG code) {
    Guard lock(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (major != 0xFF && !Matches(*it, major, code)) continue;
      if (IoSetCancelRoutine(*it, nullptr) == nullptr) continue;  // its cancel routine owns it
      // Copied out before the erase, which invalidates the iterator. The loop ends here, so the
      // stale iterator is not used again.
      PIRP irp = *it;
      pending_.erase(it);
      return irp;
    }
    return nullptr;
  }

  // A kernel spin lock, not a host mutex: kernel routines called under it (IoSetCancelRoutine)
  // are scheduling points, and a deterministic schedule may hand the turn to a thread that
  // then waits for the lock; contention for a spin lock goes through the scheduler.
  struct Guard {
    // Holds the lock for one scope. The previous interrupt level is kept in irql_ and put back by
    // the destructor, also when a method returns early.
    explicit Guard(KSPIN_LOCK& lock) : lock_(&lock) { KeAcquireSpinLock(lock_, &irql_); }
    ~Guard() { KeReleaseSpinLock(lock_, irql_); }
    // A copy would release the same lock a second time.
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    PKSPIN_LOCK lock_;
    KIRQL irql_ = PASSIVE_LEVEL;
  };
  KSPIN_LOCK lock_;  // guards everything below; never held while completing
  std::vector<Record> records_;
  std::map<ULONG, Answer> answers_;
  std::deque<uint8_t> readData_;
  // In order of arrival; TakePending relies on this to hand out the oldest request first.
  std::vector<PIRP> pending_;
  kn::Event changed_;  // set after every request and cancellation
};

// Fills the whole dispatch table, so a request of an unexpected kind shows up in the log as well.
NTSTATUS NTAPI RecorderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  (void)registryPath;
  for (auto& dispatch : driver->MajorFunction) dispatch = &Recorder::Dispatch;
  return STATUS_SUCCESS;
}

// A kernel, the recording driver and its port COM7.
class WinApi : public testing::Test {
 protected:
  // Builds what a port needs in order: driver, device, recorder pointer, flags, and last the DOS
  // name, which makes it reachable by CreateFile. A failed ASSERT leaves the later members null,
  // and TearDown allows for that.
  void SetUp() override {
    driver_ = kernel_.pnp().LoadDriver(u"WinApiRecorder", &RecorderEntry);
    ASSERT_NE(driver_, nullptr);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\WinApiRecorder0");
    ASSERT_EQ(IoCreateDevice(driver_, sizeof(Recorder*), &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                             &device_),
              STATUS_SUCCESS);
    *static_cast<Recorder**>(device_->DeviceExtension) = &recorder_;
    // Reads and writes then carry their data in the system buffer, the only place where Handle and
    // Fill look for it.
    device_->Flags |= DO_BUFFERED_IO;
    // The device is created outside the driver's entry routine, so the flag has to be cleared by
    // hand; while it is set the device does not accept opens.
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    RtlInitUnicodeString(&link_, u"\\DosDevices\\COM7");
    ASSERT_EQ(IoCreateSymbolicLink(&link_, &name), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Checked while the device still exists. An open handle would keep a file on a device that is
    // about to be deleted.
    EXPECT_EQ(OpenHandleCount(), 0u) << "a handle was left open";
    // Googletest calls TearDown even after a fatal failure in SetUp, hence the null tests. The
    // steps undo SetUp in reverse: name, device, driver.
    if (device_ != nullptr) {
      IoDeleteSymbolicLink(&link_);
      IoDeleteDevice(device_);
    }
    if (driver_ != nullptr) kernel_.pnp().UnloadDriver(driver_);
  }

  HANDLE Open(DWORD flags = 0) {
    HANDLE port = CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              flags, nullptr);
    // A value-returning function cannot use ASSERT, so a failed open is reported here and the
    // invalid handle is still returned.
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    // Drops the CREATE, so that a test's log starts with its own first request.
    recorder_.Clear();
    return port;
  }

  // Must be declared before recorder_, whose constructor uses the kernel's dispatcher; members are
  // destroyed in reverse, so the recorder also goes first.
  kn::Kernel kernel_;
  Recorder recorder_{kernel_};
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  UNICODE_STRING link_{};
};

// ---- Error mapping -----------------------------------------------------------------------

struct MappingCase {
  NTSTATUS status;
  DWORD error;
};

// The mapping is many to one: STATUS_OBJECT_NAME_NOT_FOUND and STATUS_NO_SUCH_DEVICE both become
// ERROR_FILE_NOT_FOUND. Warning statuses such as STATUS_BUFFER_OVERFLOW are in the list because
// they count as failures too. The last row checks the fallback for a status that has no entry.
const MappingCase kMappings[] = {
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
    {STATUS_DEVICE_POWERED_OFF, ERROR_NOT_READY},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_MORE_PROCESSING_REQUIRED, ERROR_MORE_DATA},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {static_cast<NTSTATUS>(0xC0000999), ERROR_MR_MID_NOT_FOUND},  // no equivalent
};

// A driver's failure status reaches GetLastError converted, through a real request.
TEST_F(WinApi, FailedRequestsSetTheMappedError) {
  HANDLE port = Open();
  for (const MappingCase& c : kMappings) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    recorder_.Script(IOCTL_SERIAL_RESET_DEVICE, Answer{c.status, {}, false});
    // Cleared on each pass. Neighbouring rows can expect the same error, as
    // STATUS_INVALID_DEVICE_REQUEST and STATUS_NOT_IMPLEMENTED do, and a value left from the row
    // before would hide a missing SetLastError.
    SetLastError(0);
    EXPECT_FALSE(
        DeviceIoControl(port, IOCTL_SERIAL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Success statuses, informational ones included, are successes.
  for (NTSTATUS status : {STATUS_SUCCESS, STATUS_TIMEOUT}) {
    recorder_.Script(IOCTL_SERIAL_RESET_DEVICE, Answer{status, {}, false});
    EXPECT_TRUE(
        DeviceIoControl(port, IOCTL_SERIAL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr, nullptr));
  }
  // Asked of the conversion directly, since a completed request cannot carry STATUS_PENDING as its
  // final status.
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_PENDING), ERROR_IO_PENDING);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_SUCCESS), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(port));
}

// ---- Which requests each function sends --------------------------------------------------

struct Sent {
  ULONG code;
  Bytes input;
  ULONG outputLength = 0;
};

struct RequestCase {
  const char* name;
  std::function<BOOL(HANDLE)> call;
  std::vector<Sent> expected;
};

// A state with every handshake off. DTR enabled and RTS disabled are fixed levels, so SetCommState
// must send a SET_DTR and a CLR_RTS for them. The two limits and the special characters all
// differ, so that swapped fields show up.
DCB PlainDcb() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.fBinary = 1;
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.EofChar = 0x1A;
  dcb.EvtChar = '\n';
  dcb.ErrorChar = '?';
  dcb.XonLim = 100;
  dcb.XoffLim = 200;
  return dcb;
}

// The opposite of the plain state. DTR handshake and RTS toggle leave both lines to the driver, so
// no request that sets a line is expected, only flags in the handshake record.
DCB HandshakeDcb() {
  DCB dcb = PlainDcb();
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fAbortOnError = 1;
  dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fTXContinueOnXoff = 1;
  return dcb;
}

// Each row gives a call and the exact control requests it must cause. Masks are written as sums:
// EV_RXCHAR 0x01 and EV_RLSD 0x20 give 0x21, PURGE_RXABORT 0x02 and PURGE_RXCLEAR 0x08 give 0x0A.
// The calls run against unscripted answers, so the values they return are not looked at here.
const RequestCase kRequests[] = {
    {"SetCommMask",
     [](HANDLE h) { return SetCommMask(h, EV_RLSD | EV_RXCHAR); },
     {{IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG{0x21})}}},
    {"GetCommMask",
     [](HANDLE h) {
       DWORD m;
       return GetCommMask(h, &m);
     },
     {{IOCTL_SERIAL_GET_WAIT_MASK, {}, 4}}},
    {"PurgeComm",
     [](HANDLE h) { return PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR); },
     {{IOCTL_SERIAL_PURGE, BytesOf(ULONG{0x0A})}}},
    {"SetupComm",
     [](HANDLE h) { return SetupComm(h, 4096, 2048); },
     {{IOCTL_SERIAL_SET_QUEUE_SIZE, BytesOf(SERIAL_QUEUE_SIZE{4096, 2048})}}},
    {"TransmitCommChar",
     [](HANDLE h) { return TransmitCommChar(h, 'A'); },
     {{IOCTL_SERIAL_IMMEDIATE_CHAR, Bytes{'A'}}}},
    {"SetCommTimeouts",
     [](HANDLE h) {
       // Apart from the first, each field has its own small value, so the comparison of bytes also
       // proves the order of the five fields.
       COMMTIMEOUTS t{MAXDWORD, 1, 250, 3, 4};
       return SetCommTimeouts(h, &t);
     },
     {{IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(SERIAL_TIMEOUTS{MAXDWORD, 1, 250, 3, 4})}}},
    {"GetCommTimeouts",
     [](HANDLE h) {
       COMMTIMEOUTS t;
       return GetCommTimeouts(h, &t);
     },
     {{IOCTL_SERIAL_GET_TIMEOUTS, {}, 20}}},
    {"GetCommModemStatus",
     [](HANDLE h) {
       DWORD s;
       return GetCommModemStatus(h, &s);
     },
     {{IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4}}},
    {"ClearCommError",
     [](HANDLE h) {
       DWORD e;
       COMSTAT s;
       return ClearCommError(h, &e, &s);
     },
     {{IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)}}},
    {"GetCommProperties",
     [](HANDLE h) {
       COMMPROP p;
       return GetCommProperties(h, &p);
     },
     {{IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP)}}},
    {"SetCommBreak", [](HANDLE h) { return SetCommBreak(h); }, {{IOCTL_SERIAL_SET_BREAK_ON, {}}}},
    {"ClearCommBreak",
     [](HANDLE h) { return ClearCommBreak(h); },
     {{IOCTL_SERIAL_SET_BREAK_OFF, {}}}},
    {"EscapeCommFunction SETXOFF",
     [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); },
     {{IOCTL_SERIAL_SET_XOFF, {}}}},
    {"EscapeCommFunction SETXON",
     [](HANDLE h) { return EscapeCommFunction(h, SETXON); },
     {{IOCTL_SERIAL_SET_XON, {}}}},
    {"EscapeCommFunction SETRTS",
     [](HANDLE h) { return EscapeCommFunction(h, SETRTS); },
     {{IOCTL_SERIAL_SET_RTS, {}}}},
    {"EscapeCommFunction CLRRTS",
     [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); },
     {{IOCTL_SERIAL_CLR_RTS, {}}}},
    {"EscapeCommFunction SETDTR",
     [](HANDLE h) { return EscapeCommFunction(h, SETDTR); },
     {{IOCTL_SERIAL_SET_DTR, {}}}},
    {"EscapeCommFunction CLRDTR",
     [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); },
     {{IOCTL_SERIAL_CLR_DTR, {}}}},
    {"EscapeCommFunction RESETDEV",
     [](HANDLE h) { return EscapeCommFunction(h, RESETDEV); },
     {{IOCTL_SERIAL_RESET_DEVICE, {}}}},
    {"EscapeCommFunction SETBREAK",
     [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); },
     {{IOCTL_SERIAL_SET_BREAK_ON, {}}}},
    {"EscapeCommFunction CLRBREAK",
     [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); },
     {{IOCTL_SERIAL_SET_BREAK_OFF, {}}}},
    {"GetCommState",
     [](HANDLE h) {
       // Four requests make up one DCB. Their output sizes are those of the driver records: a
       // 4-byte rate, 3 single bytes of line control, 6 characters, and four 4-byte handshake
       // fields.
       DCB d;
       return GetCommState(h, &d);
     },
     {{IOCTL_SERIAL_GET_BAUD_RATE, {}, 4},
      {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3},
      {IOCTL_SERIAL_GET_CHARS, {}, 6},
      {IOCTL_SERIAL_GET_HANDFLOW, {}, 16}}},
    {"SetCommState, lines set outright",
     [](HANDLE h) {
       // The handshake record goes last. In SERIAL_CHARS the third byte, the break character, is 0
       // because a DCB has no field for it, and the flow word is 0 because RTS is simply off.
       DCB d = PlainDcb();
       return SetCommState(h, &d);
     },
     {{IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(SERIAL_BAUD_RATE{9600})},
      {IOCTL_SERIAL_CLR_RTS, {}},
      {IOCTL_SERIAL_SET_DTR, {}},
      {IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8})},
      {IOCTL_SERIAL_SET_CHARS, BytesOf(SERIAL_CHARS{0x1A, '?', 0, '\n', 0x11, 0x13})},
      {IOCTL_SERIAL_SET_HANDFLOW, BytesOf(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, 0, 100, 200})}}},
    {"SetCommState, handshakes",
     [](HANDLE h) {
       // Compared with the plain case the RTS and DTR requests are missing; SERIAL_DTR_HANDSHAKE
       // and SERIAL_TRANSMIT_TOGGLE in the last record take their place.
       DCB d = HandshakeDcb();
       return SetCommState(h, &d);
     },
     {{IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(SERIAL_BAUD_RATE{115200})},
      {IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7})},
      {IOCTL_SERIAL_SET_CHARS, BytesOf(SERIAL_CHARS{0x1A, '?', 0, '\n', 0x11, 0x13})},
      {IOCTL_SERIAL_SET_HANDFLOW,
       BytesOf(SERIAL_HANDFLOW{SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                                   SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT,
                               SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR |
                                   SERIAL_NULL_STRIPPING | SERIAL_TRANSMIT_TOGGLE |
                                   SERIAL_XOFF_CONTINUE,
                               100, 200})}}},
};

TEST_F(WinApi, EachFunctionSendsItsControlRequests) {
  // The communications functions take no OVERLAPPED, so on an overlapped handle too they must
  // finish before they return and send the same requests.
  for (DWORD flags : {DWORD{0}, FILE_FLAG_OVERLAPPED}) {
    HANDLE port = Open(flags);
    for (const RequestCase& c : kRequests) {
      SCOPED_TRACE(testing::Message() << c.name << (flags ? " (overlapped handle)" : ""));
      recorder_.Clear();
      EXPECT_TRUE(c.call(port)) << GetLastError();
      std::vector<Record> sent = recorder_.Controls();
      // Fatal, because the loop below indexes both lists by the same number.
      ASSERT_EQ(sent.size(), c.expected.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].code, c.expected[i].code) << "request " << i;
        EXPECT_EQ(sent[i].input, c.expected[i].input) << "request " << i;
        EXPECT_EQ(sent[i].outputLength, c.expected[i].outputLength) << "request " << i;
      }
    }
    EXPECT_TRUE(CloseHandle(port));
  }
}

TEST_F(WinApi, RefusedArgumentsSendNothing) {
  HANDLE port = Open();
  // Valid in everything but the clash set below, so the refusal can have no other cause.
  DCB dcb = PlainDcb();
  dcb.fOutX = 1;
  dcb.XoffChar = dcb.XonChar;  // XON/XOFF flow with one character for both
  const std::function<BOOL()> refused[] = {
      [&] { return EscapeCommFunction(port, 10); },
      [&] { return SetCommState(port, &dcb); },
      [&] { return GetCommState(port, nullptr); },
      [&] { return WaitCommEvent(port, nullptr, nullptr); },
  };
  // One call each for an unknown function code (10, one past CLRBREAK), a contradictory state, a
  // missing DCB and a missing OVERLAPPED on which the event mask pointer is null as well.
  for (const auto& call : refused) {
    SetLastError(0);
    EXPECT_FALSE(call());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Matters most for SetCommState, which sends several requests: checking after the first would
  // leave the port half changed.
  EXPECT_TRUE(recorder_.Controls().empty());
  EXPECT_TRUE(CloseHandle(port));
}

// ---- How the answers are read --------------------------------------------------------------

TEST_F(WinApi, GetCommStateReadsTheAnswersAndDefaultsWhatIsMissing) {
  HANDLE port = Open();
  recorder_.Reply(IOCTL_SERIAL_GET_BAUD_RATE, BytesOf(SERIAL_BAUD_RATE{57600}));
  // No line control comes back (a driver that does not keep it): 8 data bits, no parity, 1 stop.
  recorder_.Reply(IOCTL_SERIAL_GET_CHARS, BytesOf(SERIAL_CHARS{0x1A, '?', 0, '~', 0x11, 0x13}));
  recorder_.Reply(
      IOCTL_SERIAL_GET_HANDFLOW,
      BytesOf(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_ERROR_ABORT,
                              SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_XOFF_CONTINUE,
                              1000, 2000}));
  DCB dcb;
  // Filled with junk so that a field GetCommState forgets to write keeps a wrong value. The checks
  // on fParity and fDummy2 expect zeros that only a real write can give.
  std::memset(&dcb, 0xA5, sizeof(dcb));
  ASSERT_TRUE(GetCommState(port, &dcb));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 57600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fParity, 0u);
  // SERIAL_DTR_CONTROL in the first word means a line held on, while SERIAL_RTS_HANDSHAKE in the
  // second means a line run by the driver. Bits absent from the reply, such as automatic receive,
  // must come back as 0.
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  EXPECT_EQ(dcb.fAbortOnError, 1u);
  EXPECT_EQ(dcb.fOutX, 1u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.fTXContinueOnXoff, 1u);
  EXPECT_EQ(dcb.fDummy2, 0u);
  EXPECT_EQ(dcb.XonLim, 1000);
  EXPECT_EQ(dcb.XoffLim, 2000);
  EXPECT_EQ(dcb.EvtChar, '~');
  EXPECT_EQ(dcb.EofChar, 0x1A);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);

  // Writing the state back sends the same handshake record.
  recorder_.Clear();
  ASSERT_TRUE(SetCommState(port, &dcb));
  std::vector<Record> sent = recorder_.Controls();
  ASSERT_FALSE(sent.empty());
  // The handshake record is the last request of SetCommState, so back() finds it without counting
  // the ones before.
  EXPECT_EQ(sent.back().code, IOCTL_SERIAL_SET_HANDFLOW);
  SERIAL_HANDFLOW written{};
  std::memcpy(&written, sent.back().input.data(), sizeof(written));
  EXPECT_EQ(written.ControlHandShake,
            SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_ERROR_ABORT);
  EXPECT_EQ(written.FlowReplace,
            SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_XOFF_CONTINUE);
  EXPECT_EQ(written.XonLimit, 1000);
  EXPECT_EQ(written.XoffLimit, 2000);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(WinApi, StatusFunctionsDecodeTheDriversRecords) {
  HANDLE port = Open();
  SERIAL_STATUS status{};
  // The driver's error bits are numbered differently from the CE_ bits. These three are 4, 1 and
  // 8, together 0x0D, and must come out as 2, 0x10 and 1, together 0x13, so passing the value
  // through would fail.
  status.Errors = SERIAL_ERROR_OVERRUN | SERIAL_ERROR_BREAK | SERIAL_ERROR_QUEUEOVERRUN;
  status.HoldReasons = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_XOFF_SENT;
  status.AmountInInQueue = 300;
  status.AmountInOutQueue = 17;
  status.EofReceived = TRUE;
  recorder_.Reply(IOCTL_SERIAL_GET_COMMSTATUS, BytesOf(status));
  // DTR and RTS come back with the input lines; only the input lines are reported.
  recorder_.Reply(IOCTL_SERIAL_GET_MODEMSTATUS, BytesOf(ULONG{0xB3}));
  recorder_.Reply(IOCTL_SERIAL_GET_TIMEOUTS, BytesOf(SERIAL_TIMEOUTS{1, 2, 3, 4, 5}));
  recorder_.Reply(IOCTL_SERIAL_GET_WAIT_MASK, BytesOf(ULONG{EV_RING}));

  DWORD errors = 0;
  COMSTAT stat;
  // Set to ones beforehand, so the zeros expected below in fDsrHold, fTxim and fReserved prove
  // that the fields are written.
  std::memset(&stat, 0xFF, sizeof(stat));
  ASSERT_TRUE(ClearCommError(port, &errors, &stat));
  EXPECT_EQ(errors, DWORD{CE_OVERRUN | CE_BREAK | CE_RXOVER});
  EXPECT_EQ(stat.cbInQue, 300u);
  EXPECT_EQ(stat.cbOutQue, 17u);
  EXPECT_EQ(stat.fCtsHold, 1u);
  EXPECT_EQ(stat.fDsrHold, 0u);
  EXPECT_EQ(stat.fXoffSent, 1u);
  EXPECT_EQ(stat.fEof, 1u);
  EXPECT_EQ(stat.fTxim, 0u);
  EXPECT_EQ(stat.fReserved, 0u);
  // Both results are optional; the call is then made only for its effect on the driver.
  EXPECT_TRUE(ClearCommError(port, nullptr, nullptr));

  DWORD lines = 0;
  ASSERT_TRUE(GetCommModemStatus(port, &lines));
  // 0xB3 is 0x80 + 0x20 + 0x10 + 0x02 + 0x01. The two lowest bits are DTR and RTS and are masked
  // off, which leaves 0xB0: carrier, DSR and CTS.
  EXPECT_EQ(lines, MS_RLSD_ON | MS_CTS_ON | MS_DSR_ON);

  COMMTIMEOUTS timeouts{};
  ASSERT_TRUE(GetCommTimeouts(port, &timeouts));
  // The first and the last of the five values are enough to show a shift in the record.
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 1u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 5u);

  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(port, &mask));
  EXPECT_EQ(mask, EV_RING);

  // A driver that returns no properties: the documented record of a provider without limits.
  COMMPROP prop;
  // All ones, so a maximum of 0, which stands for no limit, must have been written by the call.
  std::memset(&prop, 0xFF, sizeof(prop));
  ASSERT_TRUE(GetCommProperties(port, &prop));
  EXPECT_EQ(prop.wPacketLength, sizeof(COMMPROP));
  EXPECT_EQ(prop.dwServiceMask, SP_SERIALCOMM);
  EXPECT_EQ(prop.dwMaxTxQueue, 0u);
  EXPECT_EQ(prop.dwMaxBaud, 0u);
  EXPECT_EQ(prop.dwCurrentRxQueue, 0u);
  // One that does: passed through.
  SERIAL_COMMPROP full{};
  full.PacketLength = sizeof(SERIAL_COMMPROP);
  full.ServiceMask = SERIAL_SP_SERIALCOMM;
  full.MaxBaud = BAUD_USER;
  full.ProvSubType = SERIAL_SP_MODEM;
  full.CurrentRxQueue = 10240;
  recorder_.Reply(IOCTL_SERIAL_GET_PROPERTIES, BytesOf(full));
  ASSERT_TRUE(GetCommProperties(port, &prop));
  EXPECT_EQ(prop.dwProvSubType, PST_MODEM);
  EXPECT_EQ(prop.dwMaxBaud, BAUD_USER);
  EXPECT_EQ(prop.dwCurrentRxQueue, 10240u);
  EXPECT_TRUE(CloseHandle(port));
}

// ---- BuildCommDCB ----------------------------------------------------------------------------

struct BuildCase {
  const char* text;
  // When false, the remaining fields are fillers: the test checks the error and goes on to the
  // next row.
  bool ok;
  DWORD baud;
  BYTE parity, data, stop;
  DWORD dtr, rts;
  bool outX, cts, dsr;
};

// The two forms have different defaults. The keyword form leaves DTR and RTS disabled, the comma
// form enables them. Short rates expand: 96 is 9600, 19 is 19200, 11 is 110. With no stop bits
// named, 110 baud gets two and 9600 gets one. A data size of 0 means not named, since the DCB
// starts out zeroed. A final x turns on XON/XOFF, a final p the hardware handshakes.
const BuildCase kBuilds[] = {
    {"baud=1200 parity=N data=8 stop=1", true, 1200, NOPARITY, 8, ONESTOPBIT, DTR_CONTROL_DISABLE,
     RTS_CONTROL_DISABLE, false, false, false},
    {"COM1: baud=19200 parity=e data=7 stop=2 xon=on octs=on odsr=on dtr=hs rts=tg", true, 19200,
     EVENPARITY, 7, TWOSTOPBITS, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, true, true, true},
    {"baud=110", true, 110, NOPARITY, 0, TWOSTOPBITS, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE,
     false, false, false},
    {"baud=9600 stop=1.5 dtr=on rts=hs", true, 9600, NOPARITY, 0, ONE5STOPBITS, DTR_CONTROL_ENABLE,
     RTS_CONTROL_HANDSHAKE, false, false, false},
    {"9600,n,8,1", true, 9600, NOPARITY, 8, ONESTOPBIT, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE,
     false, false, false},
    {"com3:96,o,7,2,x", true, 9600, ODDPARITY, 7, TWOSTOPBITS, DTR_CONTROL_ENABLE,
     RTS_CONTROL_ENABLE, true, false, false},
    {"19,m,8,1,p", true, 19200, MARKPARITY, 8, ONESTOPBIT, DTR_CONTROL_HANDSHAKE,
     RTS_CONTROL_HANDSHAKE, false, true, true},
    {"11", true, 110, NOPARITY, 0, TWOSTOPBITS, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, false,
     false, false},
    {"baud=9600 parity=q", false, 0, 0, 0, 0, 0, 0, false, false, false},
    {"baud=9600 data=9", false, 0, 0, 0, 0, 0, 0, false, false, false},
    {"baud=9600 colour=red", false, 0, 0, 0, 0, 0, 0, false, false, false},
    {"9600,n,8,1,z", false, 0, 0, 0, 0, 0, 0, false, false, false},
    {"9600,n,8", true, 9600, NOPARITY, 8, ONESTOPBIT, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, false,
     false, false},
    {"baud=9600,n,8,1", false, 0, 0, 0, 0, 0, 0, false, false, false},  // the two forms mixed
    {"", false, 0, 0, 0, 0, 0, 0, false, false, false},
    {"COM", false, 0, 0, 0, 0, 0, 0, false, false, false},
};

TEST(WinApiBuildCommDcb, ParsesBothModeForms) {
  for (const BuildCase& c : kBuilds) {
    SCOPED_TRACE(c.text);
    DCB dcb{};
    SetLastError(0);
    // A BOOL is any non-zero value for true, so it is reduced to a bool before the comparison. The
    // check is fatal because the fields of a string wrongly refused or accepted mean nothing.
    ASSERT_EQ(BuildCommDCBA(c.text, &dcb) != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      continue;
    }
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.Parity, c.parity);
    EXPECT_EQ(dcb.ByteSize, c.data);
    EXPECT_EQ(dcb.StopBits, c.stop);
    // There is no keyword for this flag; it follows from the parity, set for anything but none.
    EXPECT_EQ(dcb.fParity, c.parity != NOPARITY ? 1u : 0u);
    EXPECT_EQ(dcb.fDtrControl, c.dtr);
    EXPECT_EQ(dcb.fRtsControl, c.rts);
    EXPECT_EQ(dcb.fOutX, c.outX ? 1u : 0u);
    // XON/XOFF applies to both directions together, so one column of the table serves both flags.
    EXPECT_EQ(dcb.fInX, c.outX ? 1u : 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, c.cts ? 1u : 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, c.dsr ? 1u : 0u);
  }
}

TEST(WinApiBuildCommDcb, LeavesWhatTheStringDoesNotName) {
  // The fields get values that are neither zero nor a usual default, such as 7 data bits, so both
  // clearing the DCB and filling in defaults would be noticed.
  DCB dcb{};
  dcb.XonChar = 0x11;
  dcb.XonLim = 77;
  dcb.ByteSize = 7;
  ASSERT_TRUE(BuildCommDCBA("baud=2400", &dcb));
  EXPECT_EQ(dcb.BaudRate, 2400u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XonLim, 77);
}

// ---- Files ---------------------------------------------------------------------------------

TEST_F(WinApi, OpensByDosNameExclusivelyAndClosesWithCleanupThenClose) {
  // The second pass can open the port again only because the first pass's CLOSE brought the
  // recorder's count of opens back to 0.
  for (const char* name : {"COM7", "\\\\.\\COM7"}) {
    SCOPED_TRACE(name);
    HANDLE port =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    // The port is exclusive: a second open is refused as Windows reports it.
    HANDLE second =
        CreateFileW(u"\\\\.\\COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Also removes the refused second CREATE, which the driver had logged, so exactly the two
    // closing requests remain.
    recorder_.Clear();
    EXPECT_TRUE(CloseHandle(port));
    std::vector<Record> last = recorder_.Records();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(last[1].major, IRP_MJ_CLOSE);
    EXPECT_FALSE(CloseHandle(port));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(CreateFileA("COM9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A value no transfer would give. The count must be set to 0 even when the handle itself is
  // refused.
  DWORD n = 99;
  EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x1234), nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(n, 0u);
}

TEST_F(WinApi, SynchronousReadAndWriteMoveTheBytes) {
  HANDLE port = Open();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(port, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(recorder_.Records().back().input, Text("hello"));
  // Pushed before the read: with nothing queued, a synchronous read would block this thread and
  // nobody would be left to supply data.
  recorder_.PushRead(Text("answer"));
  char buffer[4] = {};
  ASSERT_TRUE(ReadFile(port, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buffer, 4), "answ");
  EXPECT_TRUE(CloseHandle(port));
  // An overlapped handle needs an OVERLAPPED; nothing is sent without one.
  HANDLE overlapped = Open(FILE_FLAG_OVERLAPPED);
  EXPECT_FALSE(ReadFile(overlapped, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(recorder_.Records().empty());
  EXPECT_TRUE(CloseHandle(overlapped));
}

// A fixture for overlapped requests: an overlapped handle and an OVERLAPPED with an event.
class WinApiOverlapped : public WinApi {
 protected:
  void SetUp() override {
    WinApi::SetUp();
    port_ = Open(FILE_FLAG_OVERLAPPED);
    ov_.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // set: ReadFile must reset it
  }
  void TearDown() override {
    // Tests that close the port themselves set port_ to the invalid value, so it is not closed
    // twice.
    if (port_ != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(port_));
    }
    // The event is a handle too and must be closed before the base class counts the open ones.
    EXPECT_TRUE(CloseHandle(ov_.hEvent));
    WinApi::TearDown();
  }
  HANDLE port_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
};

TEST_F(WinApiOverlapped, ReadPendsThenCompletesThroughTheEvent) {
  char buffer[16] = {};
  DWORD n = 0;
  // The count pointer may be null here, because the number of bytes is fetched later through the
  // OVERLAPPED.
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), nullptr, &ov_));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov_));
  EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  // Nothing arrives: the wait's time-out, inside a window.
  auto& dispatcher = kernel_.dispatcher();
  // Measured on the dispatcher's clock, the one the waits run on. The lower limit is exact and the
  // upper one loose, so a slow host does not fail the test.
  auto start = dispatcher.Now();
  EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 100), WAIT_TIMEOUT);
  auto elapsed = dispatcher.Now() - start;
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, kGenerous);
  // The two ways of asking differ: without waiting, an unfinished request is ERROR_IO_INCOMPLETE,
  // while a wait of 10 ms that runs out reports WAIT_TIMEOUT.
  EXPECT_FALSE(GetOverlappedResultEx(port_, &ov_, &n, 10, FALSE));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_READ, 0));
  recorder_.PushRead(Text("CONNECT"));
  ASSERT_EQ(WaitForSingleObject(ov_.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov_));
  ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &n, FALSE));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::string(buffer, n), "CONNECT");
  // Asked again, the result is still in the OVERLAPPED.
  n = 0;
  // Waiting is allowed again: the event is of the manual-reset kind, so the earlier wait did not
  // clear it and this call returns at once.
  ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &n, TRUE));
  EXPECT_EQ(n, 7u);
}

TEST_F(WinApiOverlapped, ImmediateCompletionSucceedsAtOnceAndSetsTheEvent) {
  // Queued first, so the driver completes the read inside the call and it does not become pending.
  recorder_.PushRead(Text("ab"));
  char buffer[8] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port_, buffer, sizeof(buffer), &n, &ov_));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 0), WAIT_OBJECT_0);
  // The same OVERLAPPED may be used again because the read has finished; its result is replaced by
  // the write's 3 bytes.
  ASSERT_TRUE(WriteFile(port_, "xyz", 3, &n, &ov_));
  EXPECT_EQ(n, 3u);
  DWORD got = 0;
  ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &got, TRUE));
  EXPECT_EQ(got, 3u);
}

TEST_F(WinApiOverlapped, CancelIoAbortsTheCallersRequests) {
  char buffer[8];
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), nullptr, &ov_));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_READ, 0));
  EXPECT_TRUE(CancelIo(port_));
  DWORD n = 99;
  // Waits for the completion, because CancelIo only asks for the cancellation. The count must
  // change from 99 to 0.
  EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(n, 0u);
  // Nothing left to cancel.
  EXPECT_FALSE(CancelIoEx(port_, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(WinApiOverlapped, WaitCommEventDeliversTheEventMaskLater) {
  ASSERT_TRUE(SetCommMask(port_, EV_RLSD));
  // A marker that the driver's answer must replace. The variable has to outlive the request, since
  // it is written at completion and not when WaitCommEvent returns.
  DWORD mask = 0xDEAD;
  ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov_));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK));
  EXPECT_EQ(recorder_.Controls().back().outputLength, 4u);
  ASSERT_TRUE(recorder_.CompletePending(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK,
                                        STATUS_SUCCESS, BytesOf(ULONG{EV_RLSD})));
  ASSERT_EQ(WaitForSingleObject(ov_.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(mask, EV_RLSD);
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(port_, &ov_, &n, FALSE));
  EXPECT_EQ(n, 4u);
}

TEST_F(WinApiOverlapped, TheDriversCleanupCompletesWhatIsPending) {
  char buffer[8];
  DWORD mask = 0;
  // Has no event of its own, so its completion can be seen only in its status field.
  OVERLAPPED waitOv{};
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), nullptr, &ov_));
  ASSERT_FALSE(WaitCommEvent(port_, &mask, &waitOv));
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK));
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov_));
  EXPECT_TRUE(HasOverlappedIoCompleted(&waitOv));
  // Read from the OVERLAPPED itself, because the port's handle is closed and can no longer be used
  // to ask for the result.
  EXPECT_EQ(static_cast<NTSTATUS>(ov_.Internal), STATUS_CANCELLED);
  EXPECT_EQ(static_cast<NTSTATUS>(waitOv.Internal), STATUS_CANCELLED);
}

TEST_F(WinApiOverlapped, CloseHandleCancelsNothingAndTheCloseFollowsTheLastRequest) {
  recorder_.cleanupForgets = true;
  char buffer[8];
  ASSERT_FALSE(ReadFile(port_, buffer, sizeof(buffer), nullptr, &ov_));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_READ, 0));
  // The held read still refers to the open file, so closing the handle sends CLEANUP at once but
  // puts off CLOSE until that read is completed.
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov_)) << "CloseHandle does not cancel";
  EXPECT_EQ(recorder_.Records().back().major, IRP_MJ_CLEANUP) << "no CLOSE yet";

  recorder_.PushRead(Text("late"));
  ASSERT_EQ(WaitForSingleObject(ov_.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(static_cast<NTSTATUS>(ov_.Internal), STATUS_SUCCESS);
  // Holds the number of bytes moved: "late" is 4.
  EXPECT_EQ(ov_.InternalHigh, 4u);
  EXPECT_EQ(std::string(buffer, 4), "late");
  // Recorded when it arrives, completed after: the device goes at the end of the test.
  EXPECT_TRUE(recorder_.WaitFor([&] { return recorder_.closesCompleted.load() == 1; }));
  EXPECT_EQ(recorder_.Records().back().major, IRP_MJ_CLOSE);
}

// A synchronous handle serialises its requests: while one thread's read is held by the driver,
// another thread's request (or its CloseHandle's CLEANUP) does not reach the driver.
struct SerialCase {
  const char* name;
  // The log is searched for this major function to tell whether the second call got through to the
  // driver.
  UCHAR reaches;  // what the second thread's call sends
  std::function<void(HANDLE)> second;
};

class WinApiSynchronous : public WinApi, public testing::WithParamInterface<SerialCase> {};

TEST_P(WinApiSynchronous, ASecondThreadWaitsForTheRequestInProgress) {
  HANDLE port = Open();
  auto reader = kernel_.StartThread("reader", [port] {
    char buffer[4];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(port, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(n, 2u);
  });
  // The read must be held before the second thread starts, otherwise either of them could be
  // first.
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_READ, 0));
  auto second = kernel_.StartThread("second", [port] { GetParam().second(port); });
  // Open cleared the log, and the read is of another kind than each of the three cases, so a match
  // can only come from the second thread.
  auto arrived = [&] {
    for (const Record& r : recorder_.Records()) {
      if (r.major == GetParam().reaches) return true;
    }
    return false;
  };
  // A bounded look for what must not happen while the read is held.
  auto& dispatcher = kernel_.dispatcher();
  const auto until = dispatcher.Now() + milliseconds(200);
  while (dispatcher.Now() < until && !arrived()) {
    // Nobody sets this event, so waiting on it is a pause of 10 ms in the dispatcher's time,
    // during which the other threads can run.
    kn::Event tick(dispatcher, NotificationEvent);
    tick.Wait(milliseconds(10));
  }
  EXPECT_FALSE(arrived()) << "the second request overtook the first";
  // Two bytes, matching the count the reader expects. Completing the read is what lets the second
  // request go on.
  recorder_.PushRead(Text("ok"));
  reader->Join();
  EXPECT_TRUE(recorder_.WaitFor(arrived));
  second->Join();
  // In the CloseHandle case the second thread has already closed the port.
  if (GetParam().reaches != IRP_MJ_CLEANUP) {
    EXPECT_TRUE(CloseHandle(port));
  }
}

// The name of each case becomes part of the test's name, so it may contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, WinApiSynchronous,
    testing::Values(SerialCase{"WriteFile", IRP_MJ_WRITE,
                               [](HANDLE port) {
                                 DWORD n = 0;
                                 EXPECT_TRUE(WriteFile(port, "w", 1, &n, nullptr));
                               }},
                    SerialCase{"DeviceIoControl", IRP_MJ_DEVICE_CONTROL,
                               [](HANDLE port) {
                                 DWORD mask = 0;
                                 EXPECT_TRUE(GetCommMask(port, &mask));
                               }},
                    SerialCase{"CloseHandle", IRP_MJ_CLEANUP,
                               [](HANDLE port) { EXPECT_TRUE(CloseHandle(port)); }}),
    [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

TEST_F(WinApi, CancelIoExReachesABlockedSynchronousRead) {
  HANDLE port = Open();
  DWORD n = 99;
  BOOL ok = TRUE;
  DWORD error = 0;
  auto reader = kernel_.StartThread("reader", [&] {
    char buffer[8];
    ok = ReadFile(port, buffer, sizeof(buffer), &n, nullptr);
    // Read on the reader's own thread, since the last error is kept per thread. The results are
    // looked at only after Join.
    error = GetLastError();
  });
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_READ, 0));
  // Called from another thread, so it must neither queue behind the blocked read on this
  // synchronous handle nor be limited to requests of the calling thread. A null OVERLAPPED means
  // every request on the handle.
  EXPECT_TRUE(CancelIoEx(port, nullptr));
  reader->Join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(CloseHandle(port));
}

// ---- Events and waits ----------------------------------------------------------------------

TEST_F(WinApi, EventsFollowTheirResetKind) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  // An auto-reset event is taken by one satisfied wait; a manual one stays set.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  HANDLE both[] = {manual, automatic};
  EXPECT_TRUE(SetEvent(automatic));
  // Only the second event is set, so the result is index 1. The manual event was reset just above.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "the wait took the signal";
  // Wait-all takes nothing until all are set, and gives back what it could take.
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  // Shows that the failed wait-all left the automatic event set even though the other one was
  // missing.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);

  // The same handle twice is refused as a bad argument before anything is waited for.
  HANDLE twice[] = {manual, manual};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE bad[] = {manual, reinterpret_cast<HANDLE>(0x77)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
}

TEST_F(WinApi, WaitForMultipleObjectsWakesOnASetFromAnotherThreadOrTimesOut) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {a, b};
  auto& dispatcher = kernel_.dispatcher();
  auto start = dispatcher.Now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT);
  auto elapsed = dispatcher.Now() - start;
  EXPECT_GE(elapsed, milliseconds(50));
  EXPECT_LT(elapsed, kGenerous);

  // It does not matter whether the set comes before or during the wait: an auto-reset event stays
  // set until a wait takes it.
  auto setter = kernel_.StartThread("setter", [&] { SetEvent(b); });
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter->Join();
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
}

// ---- The Windows-style demo program ------------------------------------------------------

// The demo runs unchanged against COM7 while the test plays the modem: it answers the dial,
// then raises carrier by completing the pending wait-on-mask with EV_RLSD.
TEST_F(WinApi, DemoProgramRunsAgainstTheScriptedPort) {
  char* text = nullptr;
  size_t size = 0;
  // The stream grows a heap buffer and updates the two variables only when it is flushed or
  // closed. They are therefore read after fclose, and the buffer is released with free.
  FILE* log = open_memstream(&text, &size);
  ASSERT_NE(log, nullptr);
  int result = -1;
  auto program =
      kernel_.StartThread("commdemo", [&] { result = commdemo::Run("\\\\.\\COM7", log); });

  // The test moves only when the demo is stuck in the next request, which fixes the order of
  // events. A held read means that the setup and the dial command have already been sent.
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_READ, 0));
  // 7 letters, a space, 6 digits and the two line-end characters make the 16 bytes looked for in
  // the transcript.
  recorder_.PushRead(Text("CONNECT 115200\r\n"));
  ASSERT_TRUE(recorder_.WaitPending(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK));
  // Scripted before the wait is completed, because the demo asks for the modem lines as soon as it
  // wakes up.
  recorder_.Reply(IOCTL_SERIAL_GET_MODEMSTATUS,
                  BytesOf(ULONG{SERIAL_DCD_STATE | SERIAL_DSR_STATE | SERIAL_CTS_STATE}));
  ASSERT_TRUE(recorder_.CompletePending(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK,
                                        STATUS_SUCCESS, BytesOf(ULONG{SERIAL_EV_RLSD})));
  program->Join();
  std::fclose(log);
  std::string transcript(text, size);
  std::free(text);
  EXPECT_EQ(result, 0) << transcript;
  EXPECT_NE(transcript.find("received 16 bytes: CONNECT 115200"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("events 0x0020, carrier on"), std::string::npos) << transcript;

  // What the port saw, in order (control requests by code, data by content).
  std::vector<std::string> seen;
  for (const Record& r : recorder_.Records()) {
    if (r.major == IRP_MJ_WRITE)
      seen.push_back("write " + std::string(r.input.begin(), r.input.end()));
    if (r.major == IRP_MJ_READ) seen.push_back("read");
    if (r.major == IRP_MJ_CREATE) seen.push_back("create");
    if (r.major == IRP_MJ_CLEANUP) seen.push_back("cleanup");
    if (r.major == IRP_MJ_CLOSE) seen.push_back("close");
    // The function number sits in bits 2 to 13 of a control code. Setting the baud rate is
    // 0x1B0004; shifted right by two that is 0x6C001, and the mask leaves 1.
    if (r.major == IRP_MJ_DEVICE_CONTROL)
      seen.push_back("ioctl " + std::to_string((r.code >> 2) & 0xFFF));
  }
  // Starts with a create, as the demo opens the port itself and the log is not cleared. Both lines
  // are switched on here, so SetCommState sends 12 (set RTS) and 9 (set DTR) between the baud rate
  // and the line control.
  const std::vector<std::string> expected = {
      "create",         "ioctl 20", "ioctl 21", "ioctl 22", "ioctl 24",              // GetCommState
      "ioctl 1",        "ioctl 12", "ioctl 9",  "ioctl 3",  "ioctl 23", "ioctl 25",  // SetCommState
      "ioctl 7",                                             // SetCommTimeouts
      "write ATD123\r", "read",     "ioctl 17", "ioctl 18",  // SetCommMask, WaitCommEvent
      "ioctl 26",       "ioctl 19",                          // GetCommModemStatus, PurgeComm
      "cleanup",        "close"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
