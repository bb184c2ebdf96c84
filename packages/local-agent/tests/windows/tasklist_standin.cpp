// A stand-in for tasklist under Wine, whose own is an empty stub: the
// processes from a Toolhelp32 snapshot as CSV lines without a header, in the
// columns of "tasklist /FO CSV /NH". It refuses other arguments, so that a
// test sees what the agent passed.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || std::wcscmp(argv[1], L"/FO") != 0 || std::wcscmp(argv[2], L"CSV") != 0 ||
      std::wcscmp(argv[3], L"/NH") != 0) {
    std::fputs("ERROR: Invalid argument/option.\n", stderr);
    return 1;
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    char name[MAX_PATH * 4];
    int n = WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, name, sizeof name, nullptr, nullptr);
    if (n <= 0) continue;
    DWORD session = 0;
    ProcessIdToSessionId(entry.th32ProcessID, &session);
    std::printf("\"%s\",\"%lu\",\"Console\",\"%lu\",\"N/A\"\r\n", name, entry.th32ProcessID, session);
  }
  CloseHandle(snapshot);
  return 0;
}
