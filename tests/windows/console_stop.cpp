// A test helper for the Windows system tests: runs a command on a console
// of its own and, once a file has reached a size, sends the console a
// Ctrl-C, as a user at the keyboard would; then waits for the command and
// exits with its exit code (100 when it ended before the Ctrl-C was sent,
// 101 when the file did not reach the size within two minutes).
// Usage: console_stop FILE BYTES COMMAND [ARGUMENTS...]
// The command inherits the helper's standard handles, so that its output
// goes where the helper's goes.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/os_files.h"

namespace {

bool reached(const wchar_t* file, unsigned long long bytes) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(file, GetFileExInfoStandard, &data)) return false;
  return ((unsigned long long)data.nFileSizeHigh << 32 | data.nFileSizeLow) >= bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: console_stop FILE BYTES COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const unsigned long long bytes = wcstoull(argv[2], nullptr, 10);
  std::wstring command;
  for (int i = 3; i < argc; i++) command += (command.empty() ? L"" : L" ") + os_command_line_argument(argv[i]);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {in, out, err}) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // A console of its own, which the command shares: a Ctrl-C goes to every
  // process of a console (Wine runs a program from a pipe with none).
  FreeConsole();
  if (!AllocConsole()) {
    fprintf(stderr, "console_stop: no console (error %lu)\n", GetLastError());
    return 2;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    fprintf(stderr, "console_stop: cannot start the command (error %lu)\n", GetLastError());
    return 2;
  }
  DWORD code = 0;
  for (int waited = 0;; waited += 10) {
    if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.hProcess, &code);
      fprintf(stderr, "console_stop: the command ended (status %lu) before the stop\n", code);
      return 100;
    }
    if (reached(argv[1], bytes)) break;
    if (waited > 120000) {
      TerminateProcess(process.hProcess, 1);
      fprintf(stderr, "console_stop: the file did not reach %llu bytes\n", bytes);
      return 101;
    }
  }
  // The helper stays, so that it can report the command's end.
  SetConsoleCtrlHandler(nullptr, TRUE);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    fprintf(stderr, "console_stop: cannot send Ctrl-C (error %lu)\n", GetLastError());
    TerminateProcess(process.hProcess, 1);
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  return int(code);
}
