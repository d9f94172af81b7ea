// The Windows form of tools/split_run.h: the sieve runs in a process group
// of its own, its two output streams pass through pipes that threads of
// this process read, and the first Ctrl-C, Ctrl-Break or close of the
// console is passed on as a Ctrl-Break, which stops it cleanly.
#include "tools/split_run.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/os_files.h"

namespace {

std::atomic<DWORD> child_group{0};
std::atomic<bool> stop_passed{false};
HANDLE child_process = nullptr;

BOOL WINAPI pass_on_stop(DWORD event) {
  const DWORD group = child_group.load();
  if (group == 0) return FALSE;
  if (!stop_passed.exchange(true)) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
  // This process ends as soon as the handler of a close returns: the
  // sieve's final checkpoint comes first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(child_process, INFINITE);
  return TRUE;
}

// Copies the pipe to descriptor until the child closes it, and, for the
// error stream, watches its lines; keeps reading after the descriptor
// failed, so that the sieve never meets a broken pipe.
void pass_through(HANDLE pipe, int descriptor, const std::string* complete, const std::string* complete_before,
                  bool* saw_complete) {
  char buffer[4096];
  bool target_open = true;
  std::string line;
  for (DWORD length = 0; ReadFile(pipe, buffer, sizeof buffer, &length, nullptr) && length > 0;) {
    for (DWORD written = 0; written < length && target_open;) {
      const int step = _write(descriptor, buffer + written, unsigned(length - written));
      if (step <= 0) target_open = false;
      else written += DWORD(step);
    }
    if (!complete) continue;
    for (DWORD i = 0; i < length; i++) {
      if (buffer[i] == '\r') continue;
      if (buffer[i] != '\n') {
        if (line.size() < 256) line.push_back(buffer[i]);
        continue;
      }
      if (line == *complete || line.compare(0, complete_before->size(), *complete_before) == 0) *saw_complete = true;
      line.clear();
    }
  }
  CloseHandle(pipe);
}

}  // namespace

int run_sieve_child(const std::vector<std::string>& arguments, const std::string& complete,
                    const std::string& complete_before, bool* saw_complete) {
  std::wstring command_line;
  for (const std::string& argument : arguments) {
    if (!command_line.empty()) command_line += L' ';
    command_line += os_command_line_argument(os_wide(argument.c_str()));
  }
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherited, 0) || !CreatePipe(&err_read, &err_write, &inherited, 0)) {
    fprintf(stderr, "corvane-split: pipe: error %lu\n", GetLastError());
    return 1;
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process = {};
  fflush(stdout);
  fflush(stderr);
  SetConsoleCtrlHandler(pass_on_stop, TRUE);
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      nullptr, &startup, &process)) {
    const DWORD error = GetLastError();
    SetConsoleCtrlHandler(pass_on_stop, FALSE);
    fprintf(stderr, "corvane-split: cannot run `%s': error %lu\n", arguments[0].c_str(), error);
    for (HANDLE handle : {out_read, out_write, err_read, err_write}) CloseHandle(handle);
    return 127;
  }
  child_process = process.hProcess;
  child_group.store(process.dwProcessId);
  CloseHandle(process.hThread);
  CloseHandle(out_write);
  CloseHandle(err_write);
  std::thread out_thread(pass_through, out_read, 1, nullptr, nullptr, nullptr);
  pass_through(err_read, 2, &complete, &complete_before, saw_complete);
  out_thread.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  child_group.store(0);
  SetConsoleCtrlHandler(pass_on_stop, FALSE);
  CloseHandle(process.hProcess);
  child_process = nullptr;
  return int(exit_code);
}
