// Devices whose descriptors lie, through the whole start: wTotalLength longer or shorter than
// what follows, descriptors of length 0 or past the end, endpoints missing, of the wrong type
// or direction or in the wrong order, interfaces miscounted, more than one configuration. The
// driver must never read past what it was given (ASan watches the pool blocks), must either
// select a configuration its pumps can use or leave the port without one, must not spin on a
// pipe the bus keeps refusing, must fail the writes of a port that cannot send them (none
// reported as sent, none left waiting), and must leave nothing behind at removal (the
// verifier checks).
// Every case under each of the bus's completion modes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "modem/descriptors.h"
#include "reliability/device_faults.h"
#include "usb/usb.h"

namespace korva::test {
namespace {

using modem::ConfigurationBuilder;
using testbed::BusMode;
using testbed::kBusModes;

constexpr uint8_t kBulk = USB_ENDPOINT_TYPE_BULK;
constexpr uint8_t kInterrupt = USB_ENDPOINT_TYPE_INTERRUPT;
constexpr uint8_t kIsochronous = USB_ENDPOINT_TYPE_ISOCHRONOUS;

// The communications interface (0) with its notification endpoint as given.
ConfigurationBuilder& Comm(ConfigurationBuilder& b, uint8_t address = modem::kNotifyEndpoint,
                           uint8_t type = kInterrupt) {
  return b.Interface(modem::kCommInterface, 0, 1, 0x02, 0x02, 0x01)
      .CdcFunctional(modem::kCommInterface, modem::kDataInterface)
      .Endpoint(address, type, modem::kNotifyPacketSize, modem::kNotifyInterval);
}

// The data interface (1) with the endpoints given, in that order.
struct Ep {
  uint8_t address, type;
};
ConfigurationBuilder& Data(ConfigurationBuilder& b, std::vector<Ep> endpoints, int declared = -1) {
  b.Interface(modem::kDataInterface, 0,
              static_cast<uint8_t>(declared >= 0 ? declared : endpoints.size()), 0x0A, 0, 0);
  for (const Ep& e : endpoints) b.Endpoint(e.address, e.type, modem::kBulkPacketSize, 0);
  return b;
}

const std::vector<Ep> kInOut = {{modem::kBulkInEndpoint, kBulk}, {modem::kBulkOutEndpoint, kBulk}};

std::vector<uint8_t> Standard() {
  ConfigurationBuilder b;
  Comm(b);
  Data(b, kInOut);
  return b.Build();
}

// The configuration with bytes 2-3 (wTotalLength) replaced.
std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> config, size_t total) {
  config[2] = static_cast<uint8_t>(total & 0xFF);
  config[3] = static_cast<uint8_t>(total >> 8);
  return config;
}

// Where the data interface's descriptor begins in the standard set.
size_t DataInterfaceOffset() {
  ConfigurationBuilder b;
  Comm(b);
  return b.Build().size();
}

struct DescriptorCase {
  const char* name;
  std::function<modem::CdcAcmOptions()> modem;
  // The device was configured and the driver keeps both interface copies with the pipes its
  // pumps need.
  bool configured;
  // Received bytes reach a read; written bytes reach the device (else every write fails with
  // nothing taken).
  bool received, sent;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) {
  *os << c.name;
}

modem::CdcAcmOptions Reporting(std::vector<uint8_t> configuration) {
  modem::CdcAcmOptions options;
  options.configuration = std::move(configuration);
  return options;
}

const DescriptorCase kCases[] = {
    {"Standard", [] { return Reporting(Standard()); }, true, true, true},
    // wTotalLength promises more than the device sends: the zeroes after the last descriptor
    // read as a descriptor of length 0.
    {"TotalLengthPastWhatFollows",
     [] {
       std::vector<uint8_t> c = Standard();
       return Reporting(WithTotalLength(c, c.size() + 40));
     },
     false, false, false},
    // ... and more than the first read: the second read of wTotalLength gets the same bytes.
    {"TotalLengthPastTheFirstRead", [] { return Reporting(WithTotalLength(Standard(), 4000)); },
     false, false, false},
    {"TotalLengthTheMostThereIs", [] { return Reporting(WithTotalLength(Standard(), 0xFFFF)); },
     false, false, false},
    // wTotalLength ends inside the data interface's last endpoint.
    {"TotalLengthCutsAnEndpoint",
     [] {
       std::vector<uint8_t> c = Standard();
       return Reporting(WithTotalLength(c, c.size() - 3));
     },
     false, false, false},
    {"TotalLengthEndsBeforeTheDataInterface",
     [] { return Reporting(WithTotalLength(Standard(), DataInterfaceOffset())); }, false, false,
     false},
    {"TotalLengthBelowTheHeader", [] { return Reporting(WithTotalLength(Standard(), 4)); }, false,
     false, false},
    {"TotalLengthZero", [] { return Reporting(WithTotalLength(Standard(), 0)); }, false, false,
     false},
    // A class-specific descriptor of length 0 between the two interfaces: no walk gets past it.
    {"ZeroLengthDescriptor",
     [] {
       ConfigurationBuilder b;
       Comm(b).Raw({0, 0x24, 0x00});
       Data(b, kInOut);
       return Reporting(b.Build());
     },
     false, false, false},
    {"ZeroLengthConfigurationHeader",
     [] {
       std::vector<uint8_t> c = Standard();
       c[0] = 0;
       return Reporting(c);
     },
     false, false, false},
    // A descriptor whose bLength runs past wTotalLength.
    {"DescriptorPastTheEnd",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, kInOut).Raw({200, 0x24, 0x00, 0x00});
       return Reporting(b.Build());
     },
     false, false, false},
    // An endpoint descriptor one byte short.
    {"ShortEndpointDescriptor",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, {{modem::kBulkInEndpoint, kBulk}}, 2)
           .Raw({6, USB_ENDPOINT_DESCRIPTOR_TYPE, modem::kBulkOutEndpoint, kBulk, 64, 0});
       return Reporting(b.Build());
     },
     false, false, false},
    // bNumEndpoints promises two, one follows.
    {"DataEndpointMissing",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, {{modem::kBulkInEndpoint, kBulk}}, 2);
       return Reporting(b.Build());
     },
     false, false, false},
    // bNumInterfaces counts more interfaces than there are, or fewer.
    {"InterfacesOvercounted",
     [] {
       std::vector<uint8_t> c = Standard();
       c[4] = 4;
       return Reporting(c);
     },
     false, false, false},
    {"InterfacesUndercounted",
     [] {
       std::vector<uint8_t> c = Standard();
       c[4] = 1;
       return Reporting(c);
     },
     true, false, false},
    // The data interface before the communications interface: its entry comes first.
    {"InterfacesInReverseOrder",
     [] {
       ConfigurationBuilder b;
       Data(b, kInOut);
       Comm(b);
       return Reporting(b.Build());
     },
     false, false, false},
    // Endpoints present but not what the pumps expect; the driver takes the first data pipe
    // as bulk-in and the second as bulk-out, whatever they are.
    {"DataEndpointsSwapped",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, {{modem::kBulkOutEndpoint, kBulk}, {modem::kBulkInEndpoint, kBulk}});
       return Reporting(b.Build());
     },
     true, false, false},
    {"DataEndpointsBothIn",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, {{modem::kBulkInEndpoint, kBulk}, {0x83, kBulk}});
       return Reporting(b.Build());
     },
     true, true, false},
    {"DataEndpointsIsochronous",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, {{modem::kBulkInEndpoint, kIsochronous}, {modem::kBulkOutEndpoint, kIsochronous}});
       return Reporting(b.Build());
     },
     true, false, false},
    // Interrupt data endpoints carry the same transfers as bulk ones.
    {"DataEndpointsInterrupt",
     [] {
       ConfigurationBuilder b;
       Comm(b);
       Data(b, {{modem::kBulkInEndpoint, kInterrupt}, {modem::kBulkOutEndpoint, kInterrupt}});
       return Reporting(b.Build());
     },
     true, true, true},
    {"NotificationEndpointOut",
     [] {
       ConfigurationBuilder b;
       Comm(b, 0x01);
       Data(b, kInOut);
       return Reporting(b.Build());
     },
     true, true, true},
    {"NotificationEndpointBulk",
     [] {
       ConfigurationBuilder b;
       Comm(b, modem::kNotifyEndpoint, kBulk);
       Data(b, kInOut);
       return Reporting(b.Build());
     },
     true, true, true},
    // A second configuration the driver never reads: it selects the first.
    {"TwoConfigurations",
     [] {
       modem::CdcAcmOptions options = Reporting(Standard());
       std::vector<uint8_t> other = modem::BuildConfiguration(modem::DescriptorSet::Long);
       other[5] = 2;
       options.otherConfigurations.push_back(other);
       return options;
     },
     true, true, true},
    // The first of two configurations has value 2; it is still the one selected.
    {"FirstConfigurationOfValueTwo",
     [] {
       std::vector<uint8_t> first = Standard();
       first[5] = 2;
       modem::CdcAcmOptions options = Reporting(first);
       options.otherConfigurations.push_back(Standard());
       return options;
     },
     true, true, true},
};

class LyingDescriptors : public testing::TestWithParam<std::tuple<DescriptorCase, BusMode>> {};

TEST_P(LyingDescriptors, TheStartRefusesOrSurvivesThem) {
  const auto& [c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode, c.modem(), testbed::Stage::Plugged));
  // The lower drivers started the device; what its descriptors say decides only whether the
  // port gets a configuration.
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  PPORT_EXTENSION ext = bed.extension();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(bed.modem().Configuration() != 0 && Usb_HasPipes(ext->CommInterface, 1) &&
                Usb_HasPipes(ext->DataInterface, 2),
            c.configured);

  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  app::Port& port = bed.app();
  SetReadTimeout(port, 50);
  bed.scripted().PushReceived("incoming");
  // A write the port cannot send fails at once with nothing taken, this one and every later
  // one: none waits behind bytes that nothing sends.
  auto expectWrite = [&](const char* text) {
    const app::Result write = port.Write(text);
    EXPECT_EQ(write.status, c.sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << text;
    EXPECT_EQ(write.information, c.sent ? strlen(text) : 0u) << text;
  };
  expectWrite("outgoing");
  if (!c.sent) {
    expectWrite("again");
    EXPECT_EQ(ext->TxHead, ext->TxTail) << "a failed write left bytes in the transmit ring";
  }
  // What does not arrive is not invented: a read that times out reports nothing. What does
  // arrive is in the receive ring before the reads begin, so that their 50 ms time-out is not
  // a race with the bus on a loaded machine.
  if (c.received) {
    EXPECT_TRUE(bed.scripted().WaitDrained(kBound));
  }
  EXPECT_EQ(ReadUpTo(port, 8), c.received ? "incoming" : "");
  if (c.sent) {
    EXPECT_TRUE(bed.scripted().WaitSent(8, kBound));
    EXPECT_EQ(bed.scripted().Sent(),
              (std::vector<uint8_t>{'o', 'u', 't', 'g', 'o', 'i', 'n', 'g'}));
  } else {
    EXPECT_TRUE(bed.scripted().Sent().empty());
  }
  // A pipe the bus refuses is not reset over and over while the reads above waited: one
  // recovery attempt per pump at most.
  EXPECT_LE(Records(bed, usb::TransferRecord::Kind::ResetPipe).size(), 3u);
  ExpectNothingMovedPastItsBuffer(bed);
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  // The port opens again as it did, and its writes fare as before.
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  if (!c.sent) {
    expectWrite("reopened");
    EXPECT_TRUE(bed.scripted().Sent().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, LyingDescriptors,
    testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kBusModes)),
    [](const testing::TestParamInfo<std::tuple<DescriptorCase, BusMode>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace korva::test
