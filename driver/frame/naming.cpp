// The port's names: the symbolic link in the DosDevices directory that applications open
// ("\DosDevices\COM5"), the modem device interface, and the value under the SERIALCOMM device
// map that lists the port. Made once by AddDevice, undone by the removal paths.
#include "frame/port.h"

// Room for the link name: "\DosDevices\" and a port name of at most 79 characters fit with
// ample margin. The two bytes beyond MaximumLength stay zero, so the buffer always ends in NUL.
#define NAMING_STRING_MAXIMUM ((USHORT)512)
#define NAMING_STRING_ALLOCATION ((SIZE_T)NAMING_STRING_MAXIMUM + sizeof(WCHAR))

// The port name read from the hardware key: 80 UTF-16 code units with the terminating NUL.
#define NAMING_PORT_NAME_SIZE ((ULONG)160)

// Gives String an empty, zeroed paged-pool buffer of NAMING_STRING_ALLOCATION bytes.
// FALSE when there is no pool (String then has no buffer). PASSIVE_LEVEL.
static KORVA_PAGED_CODE BOOLEAN Naming_AllocateString(PUNICODE_STRING String) {
  PAGED_CODE();
  String->Length = 0;
  String->MaximumLength = NAMING_STRING_MAXIMUM;
  String->Buffer =
      (PWSTR)ExAllocatePoolWithTag(PagedPool, NAMING_STRING_ALLOCATION, KORVA_POOL_TAG);
  if (String->Buffer == NULL) {
    String->MaximumLength = 0;
    return FALSE;
  }
  RtlZeroMemory(String->Buffer, NAMING_STRING_ALLOCATION);
  return TRUE;
}

// Frees a buffer of Naming_AllocateString and leaves String empty with Buffer NULL.
// PASSIVE_LEVEL.
static KORVA_PAGED_CODE VOID Naming_FreeString(PUNICODE_STRING String) {
  PAGED_CODE();
  if (String->Buffer != NULL) {
    ExFreePoolWithTag(String->Buffer, 0);
  }
  String->Buffer = NULL;
  String->Length = 0;
  String->MaximumLength = 0;
}

// Reads a REG_SZ value into the caller's buffer; see port.h for what counts as one.
// PASSIVE_LEVEL; pageable; no lock. The query buffer comes from paged pool.
KORVA_PAGED_CODE NTSTATUS Reg_QueryStringValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameSize,
                                               PVOID Buffer, ULONG BufferSize) {
  PAGED_CODE();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  const ULONG querySize = (ULONG)sizeof(KEY_VALUE_FULL_INFORMATION) + ValueNameSize + BufferSize;
  PKEY_VALUE_FULL_INFORMATION info =
      (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, querySize, KORVA_POOL_TAG);
  if (info == NULL) {
    return STATUS_NO_MEMORY;
  }
  ULONG resultLength = 0;
  NTSTATUS status =
      ZwQueryValueKey(Key, &name, KeyValueFullInformation, info, querySize, &resultLength);
  if (status == STATUS_SUCCESS) {
    // The data is handed on only as a whole, terminated string: a value that is not REG_SZ,
    // larger than the caller's buffer (it may still fit the query buffer), or without a NUL
    // would leave the caller measuring bytes that were never filled or never end.
    const ULONG dataOffset = info->DataOffset;
    const ULONG dataLength = info->DataLength;
    const WCHAR* data = (const WCHAR*)((const UCHAR*)info + dataOffset);
    if (dataOffset > querySize || dataLength > querySize - dataOffset) {
      status = STATUS_BUFFER_OVERFLOW;  // never read beyond the query buffer
    } else if (info->Type != REG_SZ || dataLength % sizeof(WCHAR) != 0) {
      status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (dataLength > BufferSize) {
      status = STATUS_BUFFER_OVERFLOW;
    } else {
      status = STATUS_OBJECT_TYPE_MISMATCH;
      for (ULONG i = 0; i < dataLength / sizeof(WCHAR); ++i) {
        if (data[i] == 0) {
          status = STATUS_SUCCESS;
          break;
        }
      }
      if (status == STATUS_SUCCESS) {
        RtlCopyMemory(Buffer, data, dataLength);
      }
    }
  }
  ExFreePoolWithTag(info, 0);
  return status;
}

// Builds "\DosDevices\<PortName>" into DosName from the device's hardware key. On success
// DosName holds the link name and PortName the terminated port name; on failure DosName has no
// buffer. The key is opened and closed here. PASSIVE_LEVEL; pageable.
static KORVA_PAGED_CODE NTSTATUS Naming_BuildLinkName(PDEVICE_OBJECT PhysicalDeviceObject,
                                                      PUNICODE_STRING DosName, PWSTR PortName) {
  PAGED_CODE();
  HANDLE key = NULL;
  // KEY_READ: the access the value query needs. Windows does not check a kernel handle's
  // access, but a kernel that does (Wine's) refuses the query on a STANDARD_RIGHTS_READ one.
  NTSTATUS status =
      IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
  DosName->Buffer = NULL;
  if (status != STATUS_SUCCESS) {
    // No key, no name; and no handle to close.
    return status;
  }
  if (!Naming_AllocateString(DosName)) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlAppendUnicodeToString(DosName, WIDE("\\"));
  RtlAppendUnicodeToString(DosName, WIDE("DosDevices"));
  RtlAppendUnicodeToString(DosName, WIDE("\\"));

  RtlZeroMemory(PortName, NAMING_PORT_NAME_SIZE);
  status = Reg_QueryStringValue(key, WIDE("PortName"), sizeof(WIDE("PortName")), PortName,
                                NAMING_PORT_NAME_SIZE);
  ZwClose(key);
  if (status == STATUS_SUCCESS && PortName[0] == 0) {
    status = STATUS_OBJECT_NAME_INVALID;  // an empty name would link the directory itself
  }
  if (status != STATUS_SUCCESS) {
    Naming_FreeString(DosName);
    return status;
  }
  // At most 79 characters after 12: the append always fits the 512 bytes.
  RtlAppendUnicodeToString(DosName, PortName);
  return STATUS_SUCCESS;
}

// Disables and releases the interface (when there is one), deletes the link and releases the
// link name; nothing when there is no link name. PASSIVE_LEVEL; pageable.
static KORVA_PAGED_CODE VOID Naming_Undo(PUNICODE_STRING DosName, PUNICODE_STRING InterfaceName) {
  PAGED_CODE();
  if (DosName->Buffer == NULL) {
    return;
  }
  if (InterfaceName->Buffer != NULL) {
    IoSetDeviceInterfaceState(InterfaceName, FALSE);
    RtlFreeUnicodeString(InterfaceName);  // the kernel's buffer, released as it asks
  }
  IoDeleteSymbolicLink(DosName);
  Naming_FreeString(DosName);
}

// Makes the port's names; see port.h. PASSIVE_LEVEL, inside AddDevice before the port takes
// requests; pageable; no lock. Its buffers come from paged pool.
KORVA_PAGED_CODE NTSTATUS Port_RegisterNames(PDEVICE_OBJECT PhysicalDeviceObject, BOOLEAN MakeNames,
                                             PUNICODE_STRING DosName,
                                             PUNICODE_STRING InterfaceName) {
  PAGED_CODE();
  WCHAR portName[NAMING_PORT_NAME_SIZE / sizeof(WCHAR)];
  NTSTATUS status = Naming_BuildLinkName(PhysicalDeviceObject, DosName, portName);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  if (!MakeNames) {
    return IoDeleteSymbolicLink(DosName);
  }

  UNICODE_STRING deviceName;
  if (!Naming_AllocateString(&deviceName)) {
    Naming_FreeString(DosName);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG resultLength = 0;
  status = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyPhysicalDeviceObjectName,
                               NAMING_STRING_MAXIMUM, deviceName.Buffer, &resultLength);
  if (status == STATUS_SUCCESS && resultLength <= sizeof(WCHAR)) {
    status = STATUS_OBJECT_NAME_INVALID;  // an unnamed device: nothing to link to or list
  }
  if (status != STATUS_SUCCESS) {
    Naming_FreeString(&deviceName);
    Naming_FreeString(DosName);
    return status;
  }
  deviceName.Length = (USHORT)(resultLength - sizeof(WCHAR));  // without its NUL

  // A link that cannot be made (the name belongs to another port) is not ours: making the
  // other names would list a port that cannot be opened by them, and removal would delete the
  // other port's link of the same name.
  status = IoCreateSymbolicLink(DosName, &deviceName);
  if (status != STATUS_SUCCESS) {
    Naming_FreeString(&deviceName);
    Naming_FreeString(DosName);
    return status;
  }

  // Without the interface the port is still found by its link; removal then has no
  // interface to disable.
  if (IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_MODEM, NULL,
                                InterfaceName) == STATUS_SUCCESS) {
    IoSetDeviceInterfaceState(InterfaceName, TRUE);
  } else {
    InterfaceName->Buffer = NULL;
    InterfaceName->Length = 0;
    InterfaceName->MaximumLength = 0;
  }

  // The value's data is the port name with its NUL.
  UNICODE_STRING portNameString;
  RtlInitUnicodeString(&portNameString, portName);
  status =
      RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, WIDE("SERIALCOMM"), deviceName.Buffer, REG_SZ,
                            portName, (ULONG)portNameString.Length + (ULONG)sizeof(WCHAR));
  Naming_FreeString(&deviceName);
  if (!NT_SUCCESS(status)) {
    // All or nothing: a port the device map does not list loses its link and interface now,
    // rather than keeping them past its removal with nothing to undo them.
    Naming_Undo(DosName, InterfaceName);
    return status;
  }
  return STATUS_SUCCESS;
}

// Undoes the port's names at IRP_MN_SURPRISE_REMOVAL or IRP_MN_REMOVE_DEVICE, whichever comes
// first; the second call finds nothing. The SERIALCOMM value stays. PASSIVE_LEVEL, Plug and
// Play thread; pageable; no lock.
KORVA_PAGED_CODE VOID Port_UndoNames(PDEVICE_OBJECT DeviceObject) {
  PAGED_CODE();
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  Naming_Undo(&port->DosName, &port->InterfaceName);
}
