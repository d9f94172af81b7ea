// The Windows form of base/os_services.h: Win32 threads and semaphores,
// priority classes and thread priorities.
#include "base/os_services.h"

#include <windows.h>
#include <process.h>
#include <io.h>

#include <cerrno>
#include <new>

struct os_thread {
  HANDLE handle;
  os_thread_fn routine;
  void* argument;
};

namespace {

unsigned __stdcall thread_trampoline(void* raw) {
  os_thread* thread = static_cast<os_thread*>(raw);
  return thread->routine(thread->argument);
}

}  // namespace

os_thread* os_thread_start(os_thread_fn routine, void* argument) {
  os_thread* thread = new (std::nothrow) os_thread;
  if (!thread) {
    errno = ENOMEM;
    return nullptr;
  }
  thread->routine = routine;
  thread->argument = argument;
  // _beginthreadex, not CreateThread: the C library's per-thread state is
  // set up for the routine, and errno says why a start failed.
  uintptr_t handle = _beginthreadex(nullptr, 0, thread_trampoline, thread, 0, nullptr);
  if (handle == 0) {
    delete thread;
    return nullptr;
  }
  thread->handle = reinterpret_cast<HANDLE>(handle);
  return thread;
}

namespace {

// WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS (64) handles;
// a run has at most 33 threads, so one call covers them.
constexpr unsigned wait_chunk = MAXIMUM_WAIT_OBJECTS;

}  // namespace

int os_wait_any(os_thread* const* threads, unsigned count, uint32_t timeout_ms) {
  if (count == 0) {
    Sleep(timeout_ms);
    return -1;
  }
  HANDLE handles[wait_chunk];
  const unsigned taken = count < wait_chunk ? count : wait_chunk;
  for (unsigned i = 0; i < taken; i++) handles[i] = threads[i]->handle;
  // INFINITE is 0xFFFFFFFF: the longest finite wait is one below it.
  const DWORD timeout = timeout_ms == INFINITE ? INFINITE - 1 : timeout_ms;
  DWORD result = WaitForMultipleObjects(taken, handles, FALSE, timeout);
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + taken) return int(result - WAIT_OBJECT_0);
  for (unsigned i = taken; i < count; i++)
    if (os_thread_ended(threads[i])) return int(i);
  return -1;
}

void os_wait_all(os_thread* const* threads, unsigned count) {
  for (unsigned i = 0; i < count; i++) WaitForSingleObject(threads[i]->handle, INFINITE);
}

bool os_thread_ended(const os_thread* thread) { return WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0; }

bool os_thread_exit_code(const os_thread* thread, unsigned* code) {
  if (!os_thread_ended(thread)) return false;
  DWORD exit_code = 0;
  if (!GetExitCodeThread(thread->handle, &exit_code)) return false;
  *code = exit_code;
  return true;
}

void os_thread_close(os_thread* thread) {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

struct os_semaphore {
  HANDLE handle;
};

os_semaphore* os_semaphore_create(int32_t initial, int32_t maximum) {
  os_semaphore* semaphore = new (std::nothrow) os_semaphore;
  if (!semaphore) return nullptr;
  semaphore->handle = CreateSemaphoreW(nullptr, initial, maximum, nullptr);
  if (!semaphore->handle) {
    delete semaphore;
    return nullptr;
  }
  return semaphore;
}

void os_semaphore_release(os_semaphore* semaphore, int32_t count) {
  // A release past the maximum is refused whole by the system.
  if (count > 0) ReleaseSemaphore(semaphore->handle, count, nullptr);
}

void os_semaphore_wait(os_semaphore* semaphore) { WaitForSingleObject(semaphore->handle, INFINITE); }

void os_semaphore_destroy(os_semaphore* semaphore) {
  CloseHandle(semaphore->handle);
  delete semaphore;
}

namespace {

// The nice levels fall in three bands, as the named levels do: normal (0),
// low (10) and idle (19).
int band_of(int nice_level) { return nice_level < 5 ? 0 : nice_level < 15 ? 1 : 2; }

}  // namespace

void os_set_process_priority(int nice_level) {
  static constexpr DWORD classes[] = {NORMAL_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS, IDLE_PRIORITY_CLASS};
  SetPriorityClass(GetCurrentProcess(), classes[band_of(nice_level)]);
}

void os_set_thread_priority(int nice_level) {
  static constexpr int levels[] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_IDLE};
  SetThreadPriority(GetCurrentThread(), levels[band_of(nice_level)]);
}

int os_write_all(int descriptor, const char* data, size_t length, size_t* written) {
  *written = 0;
  while (*written < length) {
    // _write takes an unsigned count; a step of at most 1 GiB keeps it exact.
    const size_t step_length = length - *written < (size_t(1) << 30) ? length - *written : size_t(1) << 30;
    int step = _write(descriptor, data + *written, unsigned(step_length));
    if (step <= 0) return step < 0 ? errno : ENOSPC;
    *written += size_t(step);
  }
  return 0;
}
