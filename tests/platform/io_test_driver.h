// A small recording test driver for the I/O side's tests: every request that reaches one of its
// device objects is recorded and handed to that device's handler, which a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/kernel.h"
#include "kernel/names.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "kernel/registry.h"

namespace korva::iotest {

using namespace korva::kernel;
using namespace std::chrono_literals;

inline constexpr auto kBound = 10s;

struct Seen {
  UCHAR major;
  UCHAR minor;
  NTSTATUS statusOnArrival;
  PFILE_OBJECT file;
  KIRQL irql;
  std::thread::id thread;
};

// One device object of the test driver. Its extension points back here.
class TestDevice {
 public:
  using Handler = std::function<NTSTATUS(TestDevice&, PIRP)>;

  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  Handler handler;      // none: complete with STATUS_SUCCESS
  PIRP held = nullptr;  // an IRP a handler kept pending

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<UCHAR> majors() const {
    std::vector<UCHAR> out;
    for (const Seen& s : seen()) out.push_back(s.major);
    return out;
  }
  std::vector<UCHAR> minors(UCHAR major) const {
    std::vector<UCHAR> out;
    for (const Seen& s : seen()) {
      if (s.major == major) out.push_back(s.minor);
    }
    return out;
  }
  void Record(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{stack->MajorFunction, stack->MinorFunction, irp->IoStatus.Status,
                         stack->FileObject, KeGetCurrentIrql(), std::this_thread::get_id()});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline TestDevice& From(PDEVICE_OBJECT device) {
  return **static_cast<TestDevice**>(device->DeviceExtension);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS PassDown(TestDevice& self, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(self.lower, irp);
}

// Keeps the IRP pending in the device (for a test to complete or cancel later).
inline NTSTATUS Hold(TestDevice& self, PIRP irp) {
  IoMarkIrpPending(irp);
  self.held = irp;
  return STATUS_PENDING;
}

inline NTSTATUS NTAPI TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
  TestDevice& self = From(device);
  self.Record(irp);
  if (self.handler) return self.handler(self, irp);
  return Complete(irp, STATUS_SUCCESS);
}

// The test driver's AddDevice, for the Plug and Play tests.
inline std::function<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)>& AddDeviceHook() {
  static std::function<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)> hook;
  return hook;
}

inline NTSTATUS NTAPI TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
  return AddDeviceHook() ? AddDeviceHook()(driver, physical) : STATUS_SUCCESS;
}

// Installs the recording dispatch for every major function but flush and query-information,
// which keep the I/O manager's default.
inline NTSTATUS NTAPI TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    if (major == IRP_MJ_FLUSH_BUFFERS || major == IRP_MJ_QUERY_INFORMATION) continue;
    driver->MajorFunction[major] = TestDispatch;
  }
  driver->DriverExtension->AddDevice = TestAddDevice;
  return STATUS_SUCCESS;
}

// A kernel with the test driver loaded, and helpers to build device stacks of it.
class IoTest : public ::testing::Test {
 protected:
  explicit IoTest(KernelOptions options = {}) : kernel(std::move(options)) {
    driver = kernel.pnp().LoadDriver(u"iotest", TestEntry);
  }

  ~IoTest() override {
    AddDeviceHook() = nullptr;
    // Top down, as a stack is torn down.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
      TestDevice& d = **it;
      if (d.device == nullptr) continue;
      if (d.lower != nullptr) IoDetachDevice(d.lower);
      IoDeleteDevice(d.device);
    }
  }

  TestDevice& Create(const char16_t* name = nullptr, ULONG characteristics = 0,
                     ULONG flags = DO_BUFFERED_IO) {
    auto owned = std::make_unique<TestDevice>();
    TestDevice& d = *owned;
    UNICODE_STRING text;
    if (name != nullptr) RtlInitUnicodeString(&text, name);
    EXPECT_EQ(IoCreateDevice(driver, sizeof(TestDevice*), name ? &text : nullptr,
                             FILE_DEVICE_UNKNOWN, characteristics, FALSE, &d.device),
              STATUS_SUCCESS);
    *static_cast<TestDevice**>(d.device->DeviceExtension) = &d;
    d.device->Flags |= flags;
    d.device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices.push_back(std::move(owned));
    return d;
  }

  TestDevice& Above(TestDevice& below, ULONG flags = DO_BUFFERED_IO) {
    TestDevice& d = Create(nullptr, 0, flags);
    d.lower = IoAttachDeviceToDeviceStack(d.device, below.device);
    return d;
  }

  // Forget a device the code under test deleted itself.
  void Forget(PDEVICE_OBJECT device) {
    for (auto& d : devices) {
      if (d->device == device) d->device = nullptr;
    }
  }

  Kernel kernel;
  PDRIVER_OBJECT driver = nullptr;
  std::vector<std::unique_ptr<TestDevice>> devices;
};

}  // namespace korva::iotest
