// Handles, events, waits, errors and file I/O of the Windows API model (winapi.h), over the
// I/O manager's application side. Every block goes through the kernel model's dispatcher:
// IoRequest::Wait for a synchronous request, and kernel events for overlapped ones.
#include "app/winapi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/iomgr.h"
#include "kernel/kernel.h"

namespace korva::win {
namespace {

using kernel::Event;
using kernel::FileHandle;
using kernel::IoRequest;
using kernel::Kernel;

thread_local DWORD lastError = ERROR_SUCCESS;

// A bound long enough to mean "until it happens" for IoRequest::Wait, which takes one.
constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365);

std::optional<std::chrono::nanoseconds> BoundOf(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

BOOL Fail(DWORD error) {
  lastError = error;
  return FALSE;
}

uint64_t CurrentGeneration() {
  return Kernel::Current().dispatcher().generation();
}

// ---- Objects behind handles ----------------------------------------------------------------

struct Object {
  explicit Object(uint64_t generation) : generation(generation) {}
  virtual ~Object() = default;
  const uint64_t generation;  // the kernel the object belongs to
};

struct EventObject final : Object {
  EventObject(bool manualReset, bool initialState)
      : Object(CurrentGeneration()),
        manualReset(manualReset),
        event(Kernel::Current().dispatcher(),
              manualReset ? NotificationEvent : SynchronizationEvent, initialState) {}

  // Sets the event and wakes every WaitForMultipleObjects that includes it.
  void Set() {
    event.Set();
    std::lock_guard<std::mutex> lock(mutex);
    for (Event* watcher : watchers) watcher->Set();
  }
  // A zero-time wait: takes the signal of an auto-reset event, as a satisfied wait does.
  bool TryAcquire() { return event.Wait(std::chrono::nanoseconds(0)); }

  const bool manualReset;
  Event event;
  std::mutex mutex;              // guards watchers; never held across a wait
  std::vector<Event*> watchers;  // events of threads in WaitForMultipleObjects
};

struct FileObject;

// One request issued on a file handle.
struct Op {
  enum class Kind { Read, Write, Control };
  Kind kind = Kind::Control;
  std::shared_ptr<IoRequest> request;
  LPOVERLAPPED overlapped = nullptr;
  uint8_t* output = nullptr;  // where read data or control output goes
  DWORD outputCapacity = 0;
  std::shared_ptr<EventObject> userEvent;  // the OVERLAPPED's hEvent, if any
  std::thread::id issuer;
  std::unique_ptr<Event> finished;  // notification: the results below are final
  // Guarded by the file's mutex.
  bool cancelRequested = false;  // CancelIo came before the request was attached
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  DWORD bytes = 0;
};

struct FileObject final : Object {
  FileObject(std::shared_ptr<FileHandle> file, bool overlapped)
      : Object(CurrentGeneration()),
        file(std::move(file)),
        overlapped(overlapped),
        busy(Kernel::Current().dispatcher(), SynchronizationEvent, true) {}

  const std::shared_ptr<FileHandle> file;
  const bool overlapped;
  // A synchronous handle's file lock (the I/O manager's, on Windows): held by the thread whose
  // request is in progress, from sending it until it completes, and by CloseHandle's CLEANUP,
  // so that a second thread's request waits for the first. A synchronization event, signalled
  // when free; unused on an overlapped handle.
  Event busy;
  // Guards ops, each op's results and the OVERLAPPED fields written for them. Never held
  // across a wait or a call into the I/O manager.
  std::mutex mutex;
  std::vector<std::shared_ptr<Op>> ops;  // issued and not yet reaped
};

// The process's handle table. Values are multiples of 4 and never reused, so a stale handle
// cannot name a newer object.
class HandleTable {
 public:
  HANDLE Add(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    uintptr_t value = next_;
    next_ += 4;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }
  std::shared_ptr<Object> Find(HANDLE handle) {
    if (!Kernel::Exists()) return nullptr;
    uint64_t generation = CurrentGeneration();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end() || it->second->generation != generation) return nullptr;
    return it->second;
  }
  std::shared_ptr<Object> Remove(HANDLE handle) {
    std::shared_ptr<Object> object = Find(handle);
    if (!object) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.erase(reinterpret_cast<uintptr_t>(handle));
    return object;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects_;
  uintptr_t next_ = 0x1000;
};

HandleTable& Handles() {
  // Never destroyed: a handle a program leaked must not be torn down at exit after the kernel
  // it belongs to has gone.
  static HandleTable* const table = new HandleTable;
  return *table;
}

// Guards the Internal and InternalHigh fields of every OVERLAPPED in flight: the completing
// thread writes them while the program may be asking HasOverlappedIoCompleted.
std::mutex& OverlappedLock() {
  static std::mutex* const lock = new std::mutex;  // never destroyed, like the table
  return *lock;
}

template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Handles().Find(handle));
}

// The low bit of hEvent only asks that no completion packet be queued; it is not part of the
// handle.
HANDLE EventHandleOf(const OVERLAPPED* overlapped) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
}

// Holds a synchronous handle's file lock for the scope (nothing on an overlapped handle).
class FileLock {
 public:
  explicit FileLock(FileObject& file) : file_(file.overlapped ? nullptr : &file) {
    if (file_ != nullptr) file_->busy.Wait();
  }
  ~FileLock() {
    if (file_ != nullptr) file_->busy.Set();
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileObject* const file_;
};

// ---- Completion of requests ----------------------------------------------------------------

// Copies the results out and signals whoever waits: the op's own event, then the program's.
void Finish(FileObject& file, Op& op) {
  NTSTATUS status = op.request->Status();
  DWORD bytes = 0;
  if (op.kind == Op::Kind::Write) {
    bytes = static_cast<DWORD>(op.request->Information());
  } else {
    std::span<const uint8_t> out = op.request->Output();
    bytes = static_cast<DWORD>(std::min<size_t>(out.size(), op.outputCapacity));
    if (bytes != 0) std::memcpy(op.output, out.data(), bytes);
  }
  if (op.overlapped != nullptr) {
    std::lock_guard<std::mutex> lock(OverlappedLock());
    op.overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
    op.overlapped->InternalHigh = bytes;
  }
  {
    std::lock_guard<std::mutex> lock(file.mutex);
    op.done = true;
    op.status = status;
    op.bytes = bytes;
  }
  op.finished->Set();
  if (op.userEvent) op.userEvent->Set();
}

// Arranges for Finish to run when a pending request completes.
void FinishLater(const std::shared_ptr<FileObject>& file, const std::shared_ptr<Op>& op) {
  std::weak_ptr<FileObject> weakFile = file;
  std::weak_ptr<Op> weakOp = op;
  // Weak captures: the request holds this function, and the op holds the request.
  op->request->NotifyOnCompletion([weakFile, weakOp] {
    auto f = weakFile.lock();
    auto o = weakOp.lock();
    if (f && o) Finish(*f, *o);
  });
}

// Drops finished ops (their results stay readable in the OVERLAPPED). Called with no lock; the
// ops are destroyed after the file's lock is released.
void Reap(FileObject& file) {
  std::vector<std::shared_ptr<Op>> finished;
  std::lock_guard<std::mutex> lock(file.mutex);
  auto keep = std::stable_partition(file.ops.begin(), file.ops.end(),
                                    [](const std::shared_ptr<Op>& op) { return !op->done; });
  std::move(keep, file.ops.end(), std::back_inserter(finished));
  file.ops.erase(keep, file.ops.end());
}

BOOL ResultOf(NTSTATUS status, DWORD bytes, LPDWORD transferred) {
  if (transferred != nullptr) *transferred = bytes;
  if (!NT_SUCCESS(status)) return Fail(RtlNtStatusToDosError(status));
  lastError = ERROR_SUCCESS;
  return TRUE;
}

// What ReadFile, WriteFile and DeviceIoControl share once the request has been sent.
BOOL Complete(const std::shared_ptr<FileObject>& file, const std::shared_ptr<Op>& op,
              LPDWORD transferred) {
  const bool pending = op->request->DispatchResult() == STATUS_PENDING;
  if (!file->overlapped || !pending) {
    // A synchronous handle waits here; a request the driver completed at once is finished
    // inline on either kind of handle.
    while (!op->request->Wait(kForever)) {
    }
    Finish(*file, *op);
    {
      std::lock_guard<std::mutex> lock(file->mutex);
      std::erase(file->ops, op);
    }
    return ResultOf(op->status, op->bytes, transferred);
  }
  FinishLater(file, op);
  return Fail(ERROR_IO_PENDING);
}

// Checks an overlapped argument and prepares it, before anything is sent.
bool Prepare(FileObject& file, LPOVERLAPPED overlapped, std::shared_ptr<EventObject>* userEvent) {
  if (overlapped == nullptr) {
    if (file.overlapped) return false;  // an overlapped handle needs an OVERLAPPED
    return true;
  }
  HANDLE eventHandle = EventHandleOf(overlapped);
  if (eventHandle != nullptr) {
    *userEvent = Lookup<EventObject>(eventHandle);
    if (!*userEvent) return false;
    // Documented: the event is reset when the request begins.
    (*userEvent)->event.Reset();
  }
  std::lock_guard<std::mutex> lock(OverlappedLock());
  overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
  overlapped->InternalHigh = 0;
  return true;
}

std::shared_ptr<Op> NewOp(Op::Kind kind, LPOVERLAPPED overlapped,
                          std::shared_ptr<EventObject> userEvent) {
  auto op = std::make_shared<Op>();
  op->kind = kind;
  op->overlapped = overlapped;
  op->userEvent = std::move(userEvent);
  op->issuer = std::this_thread::get_id();
  op->finished = std::make_unique<Event>(Kernel::Current().dispatcher(), NotificationEvent);
  return op;
}

// Registers an op before its request is sent, so that CancelIo from another thread and
// CloseHandle see it.
void Track(FileObject& file, const std::shared_ptr<Op>& op) {
  std::lock_guard<std::mutex> lock(file.mutex);
  file.ops.push_back(op);
}

// Sends a request on behalf of an op already tracked. The request is stored under the file's
// lock because CancelIoEx may read it from another thread.
void Attach(FileObject& file, Op& op, std::shared_ptr<IoRequest> request) {
  bool cancel;
  {
    std::lock_guard<std::mutex> lock(file.mutex);
    op.request = request;
    cancel = op.cancelRequested;
  }
  // The request reached the driver before CancelIo could see it (it may already be held
  // there); cancel it now.
  if (cancel) request->Cancel();
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------------

DWORD GetLastError() {
  return lastError;
}
void SetLastError(DWORD dwErrCode) {
  lastError = dwErrCode;
}

ULONG RtlNtStatusToDosError(NTSTATUS Status) {
  struct Mapping {
    NTSTATUS status;
    ULONG error;
  };
  // The system's published conversions for the statuses this platform produces.
  static constexpr Mapping kTable[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_PENDING, ERROR_IO_PENDING},
      {STATUS_TIMEOUT, ERROR_TIMEOUT},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_MORE_PROCESSING_REQUIRED, ERROR_MORE_DATA},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
      {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
      {STATUS_DEVICE_POWERED_OFF, ERROR_NOT_READY},
      {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
      {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
      {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
  };
  for (const Mapping& m : kTable) {
    if (m.status == Status) return m.error;
  }
  return ERROR_MR_MID_NOT_FOUND;
}

// ---- Handles, events, waits --------------------------------------------------------------

size_t OpenHandleCount() {
  return Handles().Count();
}

BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<Object> object = Handles().Remove(hObject);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) {
    lastError = ERROR_SUCCESS;
    return TRUE;
  }
  // CloseHandle returns once the driver's CLEANUP has run; the CLOSE follows when every request
  // of the file has completed. Requests the driver still holds are not cancelled here (that is
  // its CLEANUP's job): each keeps the file, and so the place its results go, until it
  // completes, as the I/O manager keeps its file object.
  NTSTATUS status;
  {
    FileLock lock(*file);  // a synchronous handle's CLEANUP waits for the request in progress
    status = Kernel::Current().io().Cleanup(*file->file);
  }
  std::vector<std::shared_ptr<IoRequest>> inFlight;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    for (auto& op : file->ops) {
      if (!op->done && op->request) inFlight.push_back(op->request);
    }
  }
  for (auto& request : inFlight) request->NotifyOnCompletion([file] {});
  Reap(*file);
  if (!NT_SUCCESS(status)) return Fail(RtlNtStatusToDosError(status));
  lastError = ERROR_SUCCESS;
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
  (void)lpEventAttributes;
  (void)lpName;  // events are unnamed here
  if (!Kernel::Exists()) {
    lastError = ERROR_NOT_READY;
    return nullptr;
  }
  lastError = ERROR_SUCCESS;
  return Handles().Add(
      std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  (void)lpName;
  return CreateEventA(lpEventAttributes, bManualReset, bInitialState, nullptr);
}

BOOL SetEvent(HANDLE hEvent) {
  auto event = Lookup<EventObject>(hEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = Lookup<EventObject>(hEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  event->event.Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto event = Lookup<EventObject>(hHandle);
  if (!event) {
    lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  return event->event.Wait(BoundOf(dwMilliseconds)) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<EventObject>> events;
  for (DWORD i = 0; i < nCount; ++i) {
    // Documented: the array may not hold the same handle twice.
    if (std::find(lpHandles, lpHandles + i, lpHandles[i]) != lpHandles + i) {
      lastError = ERROR_INVALID_PARAMETER;
      return WAIT_FAILED;
    }
    auto event = Lookup<EventObject>(lpHandles[i]);
    if (!event) {
      lastError = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
    events.push_back(std::move(event));
  }

  // The dispatcher waits on one object at a time, so this thread waits on an event of its own
  // that each of the objects also sets. It registers before it looks, so no set is missed.
  kernel::Dispatcher& dispatcher = Kernel::Current().dispatcher();
  Event wake(dispatcher, SynchronizationEvent);
  for (auto& event : events) {
    std::lock_guard<std::mutex> lock(event->mutex);
    event->watchers.push_back(&wake);
  }
  const std::optional<std::chrono::nanoseconds> bound = BoundOf(dwMilliseconds);
  const std::chrono::nanoseconds deadline =
      dispatcher.Now() + bound.value_or(std::chrono::nanoseconds(0));

  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (!bWaitAll) {
      auto it = std::find_if(events.begin(), events.end(),
                             [](const auto& event) { return event->TryAcquire(); });
      if (it != events.end()) {
        result = WAIT_OBJECT_0 + static_cast<DWORD>(it - events.begin());
        break;
      }
    } else {
      // Take every signal, or give back the auto-reset ones taken and wait again.
      size_t taken = 0;
      while (taken < events.size() && events[taken]->TryAcquire()) ++taken;
      if (taken == events.size()) {
        result = WAIT_OBJECT_0;
        break;
      }
      for (size_t i = 0; i < taken; ++i) {
        if (!events[i]->manualReset) events[i]->Set();
      }
    }
    std::optional<std::chrono::nanoseconds> remaining;
    if (bound) {
      remaining = deadline - dispatcher.Now();
      if (*remaining <= std::chrono::nanoseconds(0)) break;
    }
    wake.Wait(remaining);
  }

  for (auto& event : events) {
    std::lock_guard<std::mutex> lock(event->mutex);
    std::erase(event->watchers, &wake);
  }
  return result;
}

// ---- Files -------------------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  // The access, sharing and disposition arguments are the caller's business: the port's
  // driver decides who may open it (exclusively, for a serial port).
  (void)dwDesiredAccess;
  (void)dwShareMode;
  (void)lpSecurityAttributes;
  (void)dwCreationDisposition;
  (void)hTemplateFile;
  if (lpFileName == nullptr) {
    lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  if (!Kernel::Exists()) {
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<FileHandle> file;
  NTSTATUS status = Kernel::Current().io().Open(std::u16string_view(lpFileName), &file);
  if (!NT_SUCCESS(status) || !file) {
    lastError = RtlNtStatusToDosError(NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    return INVALID_HANDLE_VALUE;
  }
  lastError = ERROR_SUCCESS;
  return Handles().Add(std::make_shared<FileObject>(
      std::move(file), (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) {
    lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  std::u16string name = kernel::ToUtf16(lpFileName);
  return CreateFileW(name.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                     dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  // Documented: zeroed before any work or error checking.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  auto file = Lookup<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<EventObject> userEvent;
  if (!Prepare(*file, lpOverlapped, &userEvent)) return Fail(ERROR_INVALID_PARAMETER);
  Reap(*file);
  FileLock lock(*file);
  auto op = NewOp(Op::Kind::Read, lpOverlapped, std::move(userEvent));
  op->output = static_cast<uint8_t*>(lpBuffer);
  op->outputCapacity = nNumberOfBytesToRead;
  Track(*file, op);
  Attach(*file, *op, Kernel::Current().io().Read(*file->file, nNumberOfBytesToRead));
  return Complete(file, op, lpNumberOfBytesRead);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  auto file = Lookup<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<EventObject> userEvent;
  if (!Prepare(*file, lpOverlapped, &userEvent)) return Fail(ERROR_INVALID_PARAMETER);
  Reap(*file);
  FileLock lock(*file);
  auto op = NewOp(Op::Kind::Write, lpOverlapped, std::move(userEvent));
  Track(*file, op);
  std::span<const uint8_t> data(static_cast<const uint8_t*>(lpBuffer), nNumberOfBytesToWrite);
  Attach(*file, *op, Kernel::Current().io().Write(*file->file, data));
  return Complete(file, op, lpNumberOfBytesWritten);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  auto file = Lookup<FileObject>(hDevice);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if ((lpInBuffer == nullptr && nInBufferSize != 0) ||
      (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<EventObject> userEvent;
  if (!Prepare(*file, lpOverlapped, &userEvent)) return Fail(ERROR_INVALID_PARAMETER);
  Reap(*file);
  FileLock lock(*file);
  auto op = NewOp(Op::Kind::Control, lpOverlapped, std::move(userEvent));
  op->output = static_cast<uint8_t*>(lpOutBuffer);
  op->outputCapacity = nOutBufferSize;
  Track(*file, op);
  std::span<const uint8_t> input(static_cast<const uint8_t*>(lpInBuffer), nInBufferSize);
  Attach(*file, *op,
         Kernel::Current().io().DeviceControl(*file->file, dwIoControlCode, input, nOutBufferSize));
  return Complete(file, op, lpBytesReturned);
}

namespace {

// The op issued with an OVERLAPPED, if it has not been reaped yet.
std::shared_ptr<Op> FindOp(FileObject& file, const OVERLAPPED* overlapped) {
  std::lock_guard<std::mutex> lock(file.mutex);
  for (auto it = file.ops.rbegin(); it != file.ops.rend(); ++it) {
    if ((*it)->overlapped == overlapped) return *it;
  }
  return nullptr;
}

BOOL OverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD transferred,
                      std::optional<std::chrono::nanoseconds> bound, DWORD timeoutError) {
  auto file = Lookup<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Op> op = FindOp(*file, lpOverlapped);
  if (op && !op->finished->Wait(bound)) return Fail(timeoutError);
  NTSTATUS status;
  DWORD bytes;
  {
    // A reaped op left its results in the OVERLAPPED, as Windows keeps them there.
    std::lock_guard<std::mutex> lock(OverlappedLock());
    status = static_cast<NTSTATUS>(static_cast<ULONG>(lpOverlapped->Internal));
    bytes = static_cast<DWORD>(lpOverlapped->InternalHigh);
  }
  if (status == STATUS_PENDING) return Fail(timeoutError);
  Reap(*file);
  return ResultOf(status, bytes, transferred);
}

}  // namespace

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  std::optional<std::chrono::nanoseconds> bound;
  if (!bWait) bound = std::chrono::nanoseconds(0);
  return OverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bound,
                          ERROR_IO_INCOMPLETE);
}

BOOL GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                           LPDWORD lpNumberOfBytesTransferred, DWORD dwMilliseconds,
                           BOOL bAlertable) {
  (void)bAlertable;  // no APCs in this model
  return OverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, BoundOf(dwMilliseconds),
                          dwMilliseconds == 0 ? ERROR_IO_INCOMPLETE : WAIT_TIMEOUT);
}

BOOL HasOverlappedIoCompleted(LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(OverlappedLock());
  return static_cast<NTSTATUS>(static_cast<ULONG>(lpOverlapped->Internal)) != STATUS_PENDING;
}

namespace {

BOOL Cancel(HANDLE hFile, const std::function<bool(const Op&)>& selects, bool reportNone) {
  auto file = Lookup<FileObject>(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  std::vector<std::shared_ptr<IoRequest>> requests;
  size_t found = 0;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    for (auto& op : file->ops) {
      if (op->done || !selects(*op)) continue;
      ++found;
      if (op->request) {
        requests.push_back(op->request);
      } else {
        op->cancelRequested = true;  // still being sent: Attach cancels it
      }
    }
  }
  for (auto& request : requests) request->Cancel();
  if (reportNone && found == 0) return Fail(ERROR_NOT_FOUND);
  lastError = ERROR_SUCCESS;
  return TRUE;
}

}  // namespace

BOOL CancelIo(HANDLE hFile) {
  const std::thread::id self = std::this_thread::get_id();
  return Cancel(
      hFile, [self](const Op& op) { return op.issuer == self; }, false);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  return Cancel(
      hFile,
      [lpOverlapped](const Op& op) {
        return lpOverlapped == nullptr || op.overlapped == lpOverlapped;
      },
      true);
}

}  // namespace korva::win
