// Descriptor sets of the CDC-ACM modem models.
#include "modem/descriptors.h"

#include <algorithm>

namespace korva::modem {
namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

constexpr uint8_t kCsInterface = 0x24;  // class-specific interface descriptor type
constexpr uint8_t kClassComm = 0x02;
constexpr uint8_t kSubclassAcm = 0x02;
constexpr uint8_t kProtocolAt = 0x01;
constexpr uint8_t kClassData = 0x0A;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kAttrBulk = USB_ENDPOINT_TYPE_BULK;
constexpr uint8_t kAttrInterrupt = USB_ENDPOINT_TYPE_INTERRUPT;

ConfigurationBuilder StandardFunction() {
  ConfigurationBuilder b;
  b.Interface(kCommInterface, 0, 1, kClassComm, kSubclassAcm, kProtocolAt)
      .CdcFunctional(kCommInterface, kDataInterface)
      .Endpoint(kNotifyEndpoint, kAttrInterrupt, kNotifyPacketSize, kNotifyInterval)
      .Interface(kDataInterface, 0, 2, kClassData, 0, 0)
      .Endpoint(kBulkInEndpoint, kAttrBulk, kBulkPacketSize, 0)
      .Endpoint(kBulkOutEndpoint, kAttrBulk, kBulkPacketSize, 0);
  return b;
}

}  // namespace

ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t alternate,
                                                      uint8_t endpoints, uint8_t cls,
                                                      uint8_t subclass, uint8_t protocol) {
  body_.insert(body_.end(), {sizeof(USB_INTERFACE_DESCRIPTOR), USB_INTERFACE_DESCRIPTOR_TYPE,
                             number, alternate, endpoints, cls, subclass, protocol, 0});
  if (std::find(interfaces_.begin(), interfaces_.end(), number) == interfaces_.end()) {
    interfaces_.push_back(number);
  }
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(uint8_t address, uint8_t attributes,
                                                     uint16_t maxPacket, uint8_t interval) {
  body_.insert(body_.end(), {sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE, address,
                             attributes});
  PutU16(body_, maxPacket);
  body_.push_back(interval);
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Raw(std::initializer_list<uint8_t> bytes) {
  body_.insert(body_.end(), bytes);
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Raw(const std::vector<uint8_t>& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::CdcFunctional(uint8_t comm, uint8_t data) {
  // Header (CDC 1.10), call management (the host handles calls, over `data`), abstract control
  // management (line coding, control line state and serial state; send break), union.
  return Raw({5, kCsInterface, 0x00, 0x10, 0x01})
      .Raw({5, kCsInterface, 0x01, 0x00, data})
      .Raw({4, kCsInterface, 0x02, 0x06})
      .Raw({5, kCsInterface, 0x06, comm, data});
}

std::vector<uint8_t> ConfigurationBuilder::Build() const {
  std::vector<uint8_t> out;
  const size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR) + body_.size();
  out.push_back(sizeof(USB_CONFIGURATION_DESCRIPTOR));
  out.push_back(USB_CONFIGURATION_DESCRIPTOR_TYPE);
  PutU16(out, static_cast<uint16_t>(std::min<size_t>(total, 0xFFFF)));
  out.push_back(static_cast<uint8_t>(interfaces_.size()));
  out.push_back(kConfigurationValue);
  out.push_back(0);     // iConfiguration
  out.push_back(0x80);  // bus powered
  out.push_back(50);    // 100 mA
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceIdentity& identity, uint8_t configurations) {
  std::vector<uint8_t> out = {sizeof(USB_DEVICE_DESCRIPTOR), USB_DEVICE_DESCRIPTOR_TYPE};
  PutU16(out, 0x0110);  // USB 1.1: a full-speed device
  out.insert(out.end(), {kClassComm, 0, 0, 64});
  PutU16(out, identity.vendorId);
  PutU16(out, identity.productId);
  PutU16(out, identity.release);
  out.insert(out.end(), {0, 0, 0, configurations});  // no strings
  return out;
}

std::vector<uint8_t> BuildConfiguration(DescriptorSet set) {
  ConfigurationBuilder b;
  switch (set) {
    case DescriptorSet::Standard:
      return StandardFunction().Build();
    case DescriptorSet::Long: {
      b = StandardFunction();
      // 45 alternate settings of 23 bytes each take the whole set past 1033 bytes; only
      // alternate setting 0 is ever selected.
      for (uint8_t alt = 1; alt <= 45; ++alt) {
        b.Interface(kDataInterface, alt, 2, kClassData, 0, 0)
            .Endpoint(kBulkInEndpoint, kAttrBulk, 32, 0)
            .Endpoint(kBulkOutEndpoint, kAttrBulk, 32, 0);
      }
      return b.Build();
    }
    case DescriptorSet::ThreeInterfaces:
      b = StandardFunction();
      b.Interface(2, 0, 1, kClassVendor, 0, 0).Endpoint(kExtraEndpoint, kAttrInterrupt, 8, 32);
      return b.Build();
    case DescriptorSet::NoDataInterface:
      b.Interface(kCommInterface, 0, 1, kClassComm, kSubclassAcm, kProtocolAt)
          .CdcFunctional(kCommInterface, kDataInterface)
          .Endpoint(kNotifyEndpoint, kAttrInterrupt, kNotifyPacketSize, kNotifyInterval);
      return b.Build();
  }
  return {};
}

}  // namespace korva::modem
