// Runs the agent in the probe's console, set to a code page that is not
// UTF-8, ends it with Ctrl+C, and prints what the console's output code page
// was before, while it ran and after, and how the agent ended:
//   console_probe <agent.exe> <port>  ->  "before 850 during 65001 after 850 exit 3221225786"
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: console_probe <agent.exe> <port>\n");
    return 2;
  }
  // The console the probe was started in (cmd.exe's, say), which the agent
  // shares; none is an error, the test needs one.
  if (GetConsoleOutputCP() == 0) {
    std::fprintf(stderr, "no console\n");
    return 2;
  }
  const UINT before = 850;
  SetConsoleOutputCP(before);
  // The probe itself outlives the Ctrl+C it sends. (A handler, not the
  // ignore flag, which the agent would inherit.)
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\" -port " + argv[2] + L" -token t";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    std::fprintf(stderr, "cannot start the agent: %lu\n", GetLastError());
    return 2;
  }
  UINT during = GetConsoleOutputCP();
  for (int i = 0; i < 200 && during == before; ++i) {
    Sleep(50);
    during = GetConsoleOutputCP();
  }
  // Past the switch, the agent is listening or about to: give its console
  // handler the time to be set, then Ctrl+C to the whole console.
  Sleep(300);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  DWORD exitCode = 0;
  if (WaitForSingleObject(child.hProcess, 10000) != WAIT_OBJECT_0) {
    TerminateProcess(child.hProcess, 1);
    std::fprintf(stderr, "the agent did not end on Ctrl+C\n");
    return 1;
  }
  GetExitCodeProcess(child.hProcess, &exitCode);
  std::printf("before %u during %u after %u exit %lu\n", before, during, GetConsoleOutputCP(),
              static_cast<unsigned long>(exitCode));
  return 0;
}
