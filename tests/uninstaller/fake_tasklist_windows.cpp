// A minimal "tasklist" for Wine, whose own prints nothing: understands only
// /FI "IMAGENAME eq <name>" and /NH, and rejects every other argument so that
// a caller passing them wrongly finds nothing.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  std::wstring image;
  bool header = true;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const std::wstring prefix = L"IMAGENAME eq ";
    if (arg == L"/NH") {
      header = false;
    } else if (arg == L"/FI" && i + 1 < argc && std::wstring(argv[i + 1]).starts_with(prefix)) {
      image = std::wstring(argv[++i]).substr(prefix.size());
    } else {
      std::fwprintf(stderr, L"ERROR: Invalid argument/option - '%ls'.\n", argv[i]);
      return 1;
    }
  }

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool any = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (!image.empty() && _wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
    if (!any && header) {
      std::printf("\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n");
      std::printf("========================= ======== ================ =========== ============\r\n");
    }
    any = true;
    std::printf("%-25ls %8lu Console                    1      1,000 K\r\n", entry.szExeFile,
                static_cast<unsigned long>(entry.th32ProcessID));
  }
  CloseHandle(snapshot);
  if (!any) std::printf("INFO: No tasks are running which match the criteria.\r\n");
  return 0;
}
