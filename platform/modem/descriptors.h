// Descriptor sets of the CDC-ACM modem models, built as the bytes a device sends: the device
// descriptor and whole configuration descriptors (standard, and the odd sets that fault tests
// use). The builder is also what tests use to make malformed configurations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "usb/usbapi.h"

namespace korva::modem {

// Endpoints and interfaces of the standard CDC-ACM function.
inline constexpr uint8_t kCommInterface = 0;
inline constexpr uint8_t kDataInterface = 1;
inline constexpr uint8_t kNotifyEndpoint = 0x81;   // interrupt IN, communications interface
inline constexpr uint8_t kBulkInEndpoint = 0x82;   // bulk IN, data interface (first pipe)
inline constexpr uint8_t kBulkOutEndpoint = 0x02;  // bulk OUT, data interface (second pipe)
inline constexpr uint16_t kNotifyPacketSize = 16;
inline constexpr uint8_t kNotifyInterval = 16;  // frames (ms at full speed)
inline constexpr uint16_t kBulkPacketSize = 64;
inline constexpr uint8_t kExtraEndpoint = 0x83;  // interrupt IN of the third interface
inline constexpr uint8_t kConfigurationValue = 1;

// Which configuration the device reports.
enum class DescriptorSet {
  Standard,         // communications interface 0 and data interface 1
  Long,             // the standard set plus alternate settings of interface 1: > 1033 bytes
  ThreeInterfaces,  // the standard set plus a vendor interface 2 with one interrupt-in pipe
  NoDataInterface,  // interface 0 only
};

struct DeviceIdentity {
  uint16_t vendorId = 0x1234;
  uint16_t productId = 0x5678;
  uint16_t release = 0x0100;
};

// Writes a configuration descriptor piece by piece; Build() fills in wTotalLength and
// bNumInterfaces (the number of distinct interface numbers seen) unless told otherwise.
class ConfigurationBuilder {
 public:
  ConfigurationBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                                  uint8_t subclass, uint8_t protocol);
  ConfigurationBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                 uint8_t interval);
  // Any descriptor bytes (class-specific, or deliberately malformed).
  ConfigurationBuilder& Raw(std::initializer_list<uint8_t> bytes);
  ConfigurationBuilder& Raw(const std::vector<uint8_t>& bytes);
  // The CDC functional descriptors of a communications interface (header, call management,
  // ACM, union) for control interface `comm` and data interface `data`.
  ConfigurationBuilder& CdcFunctional(uint8_t comm, uint8_t data);
  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> body_;
  std::vector<uint8_t> interfaces_;
};

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceIdentity& identity,
                                           uint8_t configurations = 1);
std::vector<uint8_t> BuildConfiguration(DescriptorSet set);

}  // namespace korva::modem
