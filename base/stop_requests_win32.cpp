// The Windows form of base/stop_requests.h: a console control handler.
#include "base/stop_requests.h"

#include <windows.h>

#include <csignal>
#include <string>

#include "base/os_files.h"

namespace {

// The flag the handler sets, while it is installed; the handler runs on a
// thread of its own that the system starts.
std::atomic<std::atomic<bool>*> signalled_stop{nullptr};
// Set once the run has saved its state: a close of the console waits on it.
HANDLE run_saved = nullptr;

BOOL WINAPI stop_handler(DWORD event) {
  std::atomic<bool>* stop = signalled_stop.load();
  if (!stop) return FALSE;
  stop->store(true, std::memory_order_relaxed);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this returns: first the run stops and
      // writes its final checkpoint (the system allows some seconds).
      WaitForSingleObject(run_saved, INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

struct stop_requests_saved {
  int unused;
};

stop_requests_saved* stop_requests_install(std::atomic<bool>* flag) {
  if (!run_saved) run_saved = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(run_saved);
  signalled_stop.store(flag);
  // A process started with Ctrl-C ignored (a new process group) keeps it
  // so: the system does not call the handler for it then.
  SetConsoleCtrlHandler(stop_handler, TRUE);
  return new stop_requests_saved{};
}

void stop_requests_remove(stop_requests_saved* saved) {
  SetConsoleCtrlHandler(stop_handler, FALSE);
  signalled_stop.store(nullptr);
  SetEvent(run_saved);
  delete saved;
}

// Windows has no SIGPIPE: a write to a closed pipe fails with EPIPE.
void ignore_broken_pipes() {}

namespace {

// The temporary a tool is writing, for the handler to remove; the handler
// runs on a thread of its own.
std::wstring tool_temporary;
std::atomic<bool> tool_temporary_set{false};

BOOL WINAPI remove_pending_and_end(DWORD event) {
  if (tool_temporary_set.load()) DeleteFileW(tool_temporary.c_str());
  // Ended as the request ends a program without a handler.
  ExitProcess(event == CTRL_C_EVENT ? STATUS_CONTROL_C_EXIT : 1);
  return TRUE;
}

}  // namespace

bool remove_on_stop(const char* temporary) {
  if (temporary) {
    SetConsoleCtrlHandler(remove_pending_and_end, FALSE);
    tool_temporary = os_wide(temporary);
    tool_temporary_set.store(true);
    SetConsoleCtrlHandler(remove_pending_and_end, TRUE);
  } else {
    SetConsoleCtrlHandler(remove_pending_and_end, FALSE);
    tool_temporary_set.store(false);
  }
  return true;
}
