// The test bed: builds the whole stack for a test in one line (kernel model, the driver loaded
// through its DriverEntry, the USB bus with a modem of the chosen personality plugged in under
// a port name, the device added and started through the real bus driver, optionally the port
// opened by an application) and takes it down cleanly (close, remove or surprise-remove,
// unload, kernel destroyed), so that the verifier checks for leaks at the end of every test.
//
//   TestBed bed;                          // started, scripted modem on COM5
//   BedOptions options;
//   options.stage = Stage::Opened;        // and opened by an application
//   options.personality = Personality::Loopback;
//   options.bus.completion = usb::Completion::Synchronous;
//   TestBed bed(options);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "app/port.h"
#include "frame/port.h"
#include "kernel/kernel.h"
#include "modem/atmodem.h"
#include "modem/cdcacm.h"
#include "modem/loopback.h"
#include "modem/scripted.h"
#include "usb/bus.h"

namespace korva::testbed {

// Bound for waiting on behaviour that should happen promptly; generous for sanitizer runs.
inline constexpr std::chrono::seconds kBound{20};

// Waits, through the kernel's clock (virtual under a deterministic schedule), until condition
// holds or bound has passed; for states no event reports, such as a reference count settling
// once a request the driver sent and forgot has completed. True when it held.
bool Eventually(const std::function<bool()>& condition, std::chrono::nanoseconds bound = kBound);

// The ways the bus completes a transfer and a cancel: on the host controller's thread, inside
// IofCallDriver, and inside IoCancelIrp. Driver paths must hold under each; suites are
// parameterised over kBusModes.
struct BusMode {
  const char* name;
  usb::Completion completion;
  usb::CancelCompletion cancel;
};
inline void PrintTo(const BusMode& mode, std::ostream* os) {
  *os << mode.name;
}
inline const BusMode kBusModes[] = {
    {"CompletionThread", usb::Completion::Thread, usb::CancelCompletion::Thread},
    {"InsideIofCallDriver", usb::Completion::Synchronous, usb::CancelCompletion::Thread},
    {"CancelInsideIoCancelIrp", usb::Completion::Thread, usb::CancelCompletion::InIoCancelIrp},
};
inline std::string BusModeName(const testing::TestParamInfo<BusMode>& info) {
  return info.param.name;
}

enum class Personality { Scripted, Loopback, AtModem };

// How far the bed builds the stack.
enum class Stage {
  Plugged,  // kernel, bus and modem (and the driver loaded, unless loadDriver is false)
  Added,    // the driver's AddDevice has run on the PDO; not started
  Started,  // IRP_MN_START_DEVICE and the rest of the start sequence sent
  Opened,   // an application has opened the port
};

struct BedOptions {
  Personality personality = Personality::Scripted;
  Stage stage = Stage::Started;
  usb::BusOptions bus;
  modem::CdcAcmOptions modem;
  // The AT modem's line and remote party (its `function` is replaced by `modem`).
  modem::AtModemOptions atModem;
  usb::PortOptions port;  // port name (COM5), START answer, capabilities
  // False: no function driver (tests of the bus itself submit URBs to the PDO).
  bool loadDriver = true;
  // The kernel's options (verifier bounds: closeBound, or half of waitBound when shorter,
  // also bounds the bed's removal).
  kernel::KernelOptions kernel;
  // When set, makes the modem in place of the personality's, once the kernel exists (a device
  // of the test's own; derive it from ScriptedModem to keep scripted() for
  // Personality::Scripted).
  std::function<std::shared_ptr<modem::CdcAcmFunction>(const modem::CdcAcmOptions&)> makeModem;
};

class TestBed {
 public:
  explicit TestBed(BedOptions options = {});
  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

  // ---- Steps the constructor takes up to options.stage; tests may take the rest.
  NTSTATUS Add();    // AddDevice only
  NTSTATUS Start();  // AddAndStart when not yet added, else IRP_MN_START_DEVICE
  // Opens the port by its name (the device object itself while it has no name yet).
  NTSTATUS Open();
  NTSTATUS Close();
  // The modem is unplugged: surprise removal now, REMOVE once the port is closed.
  void Unplug();

  kernel::Kernel& kernel() { return *kernel_; }
  usb::UsbBus& bus() { return *bus_; }
  PDRIVER_OBJECT driver() const { return driver_; }
  PDEVICE_OBJECT pdo() const { return pdo_; }
  // The port device object: the device the driver attached above the PDO (NULL before Add).
  PDEVICE_OBJECT port() const;
  PORT_EXTENSION* extension() const;
  app::Port& app() { return app_; }

  modem::CdcAcmFunction& modem() { return *modem_; }
  modem::ScriptedModem& scripted();
  modem::LoopbackPlug& loopback();
  modem::AtModem& atModem();

  NTSTATUS addStatus() const { return addStatus_; }
  NTSTATUS startStatus() const { return startStatus_; }

 private:
  BedOptions options_;
  std::unique_ptr<kernel::Kernel> kernel_;
  std::unique_ptr<usb::UsbBus> bus_;
  std::shared_ptr<modem::CdcAcmFunction> modem_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  app::Port app_;
  bool added_ = false;
  bool unplugged_ = false;
  // The removal at the end of the bed's life, bounded: a stop naming the references still held
  // instead of a hung test.
  void RemoveBounded(PORT_EXTENSION* port);

  NTSTATUS addStatus_ = STATUS_PENDING;
  NTSTATUS startStatus_ = STATUS_PENDING;
};

// A gtest fixture owning a bed; Build() in the test body (or SetUp) with the options it needs.
class BedTest : public ::testing::Test {
 protected:
  TestBed& Build(BedOptions options = {}) {
    bed_ = std::make_unique<TestBed>(std::move(options));
    return *bed_;
  }
  TestBed& bed() { return *bed_; }
  void TearDown() override { bed_.reset(); }

  std::unique_ptr<TestBed> bed_;
};

}  // namespace korva::testbed
