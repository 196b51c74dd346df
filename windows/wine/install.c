/* Installs the Wine test setup in a prefix, in two runs:
 *   install.exe bus DIR               a root-enumerated device for the bus driver (korvabus.inf)
 *   install.exe modem DIR HARDWARE-ID korva.inf on the modem the bus reports
 * DIR holds korvabus.inf/.sys and korva.inf/.sys; HARDWARE-ID is the modem's
 * (USB\VID_xxxx&PID_xxxx). Wine's service manager only sees a service that an INF added once
 * it starts again, so run.sh restarts the Wine session after each run. The modem appears once
 * the bus has started and reached the modem server; until then the install finds no device,
 * so it is tried again, for at most 30 seconds. Prints one line per step; exits non-zero on
 * failure. */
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
  const DWORD start = GetTickCount();
  for (;;) {
    BOOL reboot = FALSE;
    if (UpdateDriverForPlugAndPlayDevicesA(NULL, argv[3], korvaInf, INSTALLFLAG_FORCE, &reboot)) {
      printf("install korva on %s: ok\n", argv[3]);
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NO_SUCH_DEVINST || GetTickCount() - start > 30000) {
      printf("install korva on %s: error %lu\n", argv[3], error);
      return 1;
    }
    /* No event tells a program that Wine's Plug and Play manager has created the device. */
    Sleep(100);
  }
}
