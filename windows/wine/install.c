/* Installs the Wine test setup in a prefix, in two runs:
 *   install.exe bus DIR               a root-enumerated device for the bus driver (korvabus.inf)
 *   install.exe modem DIR HARDWARE-ID korva.inf on the modem the bus reports
 * DIR holds korvabus.inf/.sys and korva.inf/.sys; HARDWARE-ID is the modem's
 * (USB\VID_xxxx&PID_xxxx). Wine's service manager only sees a service that an INF added once
 * it starts again, so run.sh restarts the Wine session after each run. The modem appears once
 * the bus has started and reached the modem server; until then the install finds no device,
 * so it is tried again, for at most 30 seconds. Wine's installer does not write the device's
 * manufacturer (SPDRP_MFG) that Windows' takes from the INF's [Manufacturer] section, and a
 * program that lists the ports reads it: the modem run writes it. Prints one line per step;
 * exits non-zero on failure. */
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <newdev.h>
#include <setupapi.h>
// clang-format on
#include <stdio.h>
#include <string.h>

static const char kBusId[] = "korva\\usbbus\0";

static int InstallBus(const char* inf) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_SYSTEM, NULL);
  if (set == INVALID_HANDLE_VALUE) return 0;
  SP_DEVINFO_DATA device;
  memset(&device, 0, sizeof(device));
  device.cbSize = sizeof(device);
  BOOL ok = SetupDiCreateDeviceInfoA(set, "SYSTEM", &GUID_DEVCLASS_SYSTEM, NULL, NULL,
                                     DICD_GENERATE_ID, &device) &&
            SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE*)kBusId,
                                              sizeof(kBusId)) &&
            SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
  if (!ok) printf("register bus device: error %lu\n", GetLastError());
  SetupDiDestroyDeviceInfoList(set);
  if (!ok) return 0;
  BOOL reboot = FALSE;
  ok = UpdateDriverForPlugAndPlayDevicesA(NULL, "korva\\usbbus", inf, INSTALLFLAG_FORCE, &reboot);
  printf("install bus driver: %s (error %lu)\n", ok ? "ok" : "failed", ok ? 0 : GetLastError());
  return ok;
}

/* The manufacturer's name as Windows' installer records it: the key of the INF's first
 * [Manufacturer] line, its %strings% substituted. */
static int InfManufacturer(const char* inf, char* name, DWORD size) {
  HINF handle = SetupOpenInfFileA(inf, NULL, INF_STYLE_WIN4, NULL);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  INFCONTEXT line;
  const BOOL ok = SetupFindFirstLineA(handle, "Manufacturer", NULL, &line) &&
                  SetupGetStringFieldA(&line, 0, name, size, NULL);
  SetupCloseInfFile(handle);
  return ok && name[0] != '\0';
}

/* Writes SPDRP_MFG on every device whose hardware ids include hardwareId. Returns how many. */
static int SetManufacturer(const char* hardwareId, const char* name) {
  HDEVINFO set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return 0;
  int written = 0;
  SP_DEVINFO_DATA device;
  memset(&device, 0, sizeof(device));
  device.cbSize = sizeof(device);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    char ids[1024];
    memset(ids, 0, sizeof(ids));
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, NULL, (BYTE*)ids,
                                           sizeof(ids) - 2, NULL)) {
      continue;
    }
    /* A multi-string: ids one after another, each ended by a NUL, an empty one last. */
    for (const char* id = ids; *id != '\0'; id += strlen(id) + 1) {
      if (_stricmp(id, hardwareId) != 0) continue;
      if (SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_MFG, (const BYTE*)name,
                                            (DWORD)strlen(name) + 1)) {
        ++written;
      } else {
        printf("set manufacturer: error %lu\n", GetLastError());
      }
      break;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return written;
}

static int InstallModem(const char* inf, const char* hardwareId) {
  char manufacturer[128];
  if (!InfManufacturer(inf, manufacturer, sizeof(manufacturer))) {
    printf("%s: no [Manufacturer] line (error %lu)\n", inf, GetLastError());
    return 0;
  }
  const DWORD start = GetTickCount();
  for (;;) {
    BOOL reboot = FALSE;
    if (UpdateDriverForPlugAndPlayDevicesA(NULL, hardwareId, inf, INSTALLFLAG_FORCE, &reboot)) {
      printf("install korva on %s: ok\n", hardwareId);
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NO_SUCH_DEVINST || GetTickCount() - start > 30000) {
      printf("install korva on %s: error %lu\n", hardwareId, error);
      return 0;
    }
    /* No event tells a program that Wine's Plug and Play manager has created the device. */
    Sleep(100);
  }
  const int written = SetManufacturer(hardwareId, manufacturer);
  printf("manufacturer \"%s\" on %d device(s)\n", manufacturer, written);
  return written > 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "bus") == 0) {
    char busInf[MAX_PATH];
    snprintf(busInf, sizeof(busInf), "%s\\korvabus.inf", argv[2]);
    return InstallBus(busInf) ? 0 : 1;
  }
  if (argc != 4 || strcmp(argv[1], "modem") != 0) {
    fprintf(stderr, "usage: install.exe bus DIR | install.exe modem DIR HARDWARE-ID\n");
    return 2;
  }
  char korvaInf[MAX_PATH];
  snprintf(korvaInf, sizeof(korvaInf), "%s\\korva.inf", argv[2]);
  return InstallModem(korvaInf, argv[3]) ? 0 : 1;
}
