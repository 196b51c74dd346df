// The test bed.
#include "testbed/testbed.h"

#include <algorithm>

#include "kernel/dispatcher.h"
#include "kernel/iomgr.h"
#include "kernel/pnp.h"

namespace korva::testbed {

bool Eventually(const std::function<bool()>& condition, std::chrono::nanoseconds bound) {
  const ULONGLONG deadline = KeQueryInterruptTime() + (ULONGLONG)(bound.count() / 100);
  for (;;) {
    if (condition()) return true;
    if (KeQueryInterruptTime() >= deadline) return false;
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;  // 1 ms, relative
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

TestBed::TestBed(BedOptions options) : options_(std::move(options)) {
  kernel_ = std::make_unique<kernel::Kernel>(options_.kernel);
  bus_ = std::make_unique<usb::UsbBus>(*kernel_, options_.bus);
  if (options_.makeModem) {
    modem_ = options_.makeModem(options_.modem);
  } else if (options_.personality == Personality::Loopback) {
    modem_ = std::make_shared<modem::LoopbackPlug>(options_.modem);
  } else if (options_.personality == Personality::AtModem) {
    modem::AtModemOptions at = options_.atModem;
    at.function = options_.modem;
    modem_ = std::make_shared<modem::AtModem>(std::move(at));
  } else {
    modem_ = std::make_shared<modem::ScriptedModem>(options_.modem);
  }
  pdo_ = bus_->Plug(modem_, options_.port);
  if (options_.loadDriver) {
    driver_ = kernel_->pnp().LoadDriver(u"korva", DriverEntry);
    EXPECT_NE(driver_, nullptr) << "DriverEntry failed";
  }
  if (driver_ == nullptr) return;
  if (options_.stage == Stage::Added) Add();
  if (options_.stage >= Stage::Started) Start();
  if (options_.stage >= Stage::Opened) {
    EXPECT_EQ(Open(), STATUS_SUCCESS) << "the application's open of the port";
  }
}

TestBed::~TestBed() {
  auto& pnp = kernel_->pnp();
  // Read before the close: after an unplug the close lets the REMOVE go, which detaches the
  // port on the Plug and Play thread.
  PORT_EXTENSION* port = extension();
  if (app_.IsOpen()) app_.Close();
  if (added_ && !pnp.Removed(pdo_)) RemoveBounded(port);
  EXPECT_TRUE(pnp.WaitIdle(kBound));
  bus_.reset();
  if (driver_ != nullptr) pnp.UnloadDriver(driver_);
  modem_.reset();
  kernel_.reset();
}

void TestBed::RemoveBounded(PORT_EXTENSION* port) {
  auto& pnp = kernel_->pnp();
  // `port` is read only when the removal hangs, and then the device object still exists.
  kernel::Event done(kernel_->dispatcher(), NotificationEvent);
  // Within half the bound of a driver's own waits, so that a removal held by a reference stops
  // here, naming the count, before the REMOVE's wait for it stops as WAIT_NOT_FINISHED.
  const std::chrono::nanoseconds bound =
      std::min(kernel_->options().closeBound, kernel_->options().waitBound / 2);
  // On a thread of its own, so that a removal waiting for a reference that is never dropped
  // can be given up on.
  auto remover = kernel_->StartThread("test bed removal", [&] {
    if (unplugged_) {
      // REMOVE follows the surprise removal once the last handle is closed (just now).
      pnp.WaitIdle(bound);
    } else {
      // A handle closed through the Windows-style API has had its CLEANUP; its CLOSE follows
      // on the I/O manager's thread once its requests are done, and until then the orderly
      // removal is vetoed. Only a stack with no file left gets the REMOVE sent directly.
      Eventually([&] { return kernel_->io().OpenFilesOn(pdo_) == 0; }, bound);
      pnp.QueryRemoveAndRemove(pdo_);
      if (!pnp.Removed(pdo_) && kernel_->io().OpenFilesOn(pdo_) == 0) {
        pnp.Send(pdo_, IRP_MN_REMOVE_DEVICE);
      }
    }
    done.Set();
  });
  if (!done.Wait(bound) || !pnp.Removed(pdo_)) {
    const long outstanding = port != nullptr ? ReadNoFence(&port->OutstandingIo) : -1;
    kernel::VerifierStop("REMOVE_NOT_FINISHED",
                         "test bed: the port's removal did not finish within the bound; "
                         "OutstandingIo is %ld (the device's own reference is 1, dropped by "
                         "REMOVE): a reference was taken and never released, or a file "
                         "of the port (%zu open) never got its CLOSE",
                         outstanding, kernel_->io().OpenFilesOn(pdo_));
  }
  remover->Join();
}

NTSTATUS TestBed::Add() {
  addStatus_ = kernel_->pnp().AddDevice(pdo_, driver_);
  added_ = NT_SUCCESS(addStatus_);
  return addStatus_;
}

NTSTATUS TestBed::Start() {
  if (!added_) {
    startStatus_ = kernel_->pnp().AddAndStart(pdo_, driver_);
    added_ = port() != nullptr;
    addStatus_ = added_ ? STATUS_SUCCESS : startStatus_;
  } else {
    startStatus_ = kernel_->pnp().StartDevice(pdo_);
  }
  return startStatus_;
}

NTSTATUS TestBed::Open() {
  app_ = app::Port::Open(options_.port.portName);
  if (app_.OpenStatus() == STATUS_OBJECT_NAME_NOT_FOUND && port() != nullptr) {
    app_ = app::Port::OpenDevice(port());
  }
  return app_.OpenStatus();
}

NTSTATUS TestBed::Close() {
  return app_.IsOpen() ? app_.Close() : STATUS_SUCCESS;
}

void TestBed::Unplug() {
  unplugged_ = true;
  bus_->Unplug(pdo_);
}

PDEVICE_OBJECT TestBed::port() const {
  return pdo_ != nullptr ? pdo_->AttachedDevice : nullptr;
}

PORT_EXTENSION* TestBed::extension() const {
  PDEVICE_OBJECT device = port();
  return device != nullptr ? static_cast<PORT_EXTENSION*>(device->DeviceExtension) : nullptr;
}

modem::ScriptedModem& TestBed::scripted() {
  EXPECT_EQ(options_.personality, Personality::Scripted);
  return static_cast<modem::ScriptedModem&>(*modem_);
}

modem::LoopbackPlug& TestBed::loopback() {
  EXPECT_EQ(options_.personality, Personality::Loopback);
  return static_cast<modem::LoopbackPlug&>(*modem_);
}

modem::AtModem& TestBed::atModem() {
  EXPECT_EQ(options_.personality, Personality::AtModem);
  return static_cast<modem::AtModem&>(*modem_);
}

}  // namespace korva::testbed
