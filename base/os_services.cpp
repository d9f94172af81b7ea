/*
 * Builds threads with waitable exit and a bounded counting semaphore from pthreads and the C++
 * library, and adds priority and full-write helpers. A started thread runs through
 * thread_trampoline, which records the exit code, sets the ended flag and wakes the waiters. The
 * flag and the shared end_mutex tie the two sides together. Each started thread needs one
 * os_thread_close, which joins it and frees its record.
 */
#include "base/os_services.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Every thread that ends notifies one process-wide condition, so a waiter on
// any subset of threads wakes as soon as one of them ends.
namespace {
std::mutex end_mutex;
std::condition_variable end_signal;
}  // namespace

struct os_thread {
  pthread_t handle;
  os_thread_fn routine;
  void* argument;
  unsigned exit_code = 0;
  std::atomic<bool> ended{false};
};

namespace {

void* thread_trampoline(void* raw) {
  os_thread* thread = static_cast<os_thread*>(raw);
  unsigned code = thread->routine(thread->argument);
  {
    // The flag changes under the mutex that waiters hold while checking it, so no end can slip
    // between a waiter's check and its sleep. The exit code is stored first, since a reader who
    // sees the flag goes on to read it.
    std::lock_guard<std::mutex> guard(end_mutex);
    thread->exit_code = code;
    thread->ended.store(true, std::memory_order_release);
  }
  end_signal.notify_all();
  return nullptr;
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
  // The record must be filled in by now, because the new thread may read it at once.
  // pthread_create returns its error instead of setting errno, hence the copy below.
  int error = pthread_create(&thread->handle, nullptr, thread_trampoline, thread);
  if (error != 0) {
    delete thread;
    errno = error;
    return nullptr;
  }
  return thread;
}

namespace {

int first_ended(os_thread* const* threads, unsigned count) {
  for (unsigned i = 0; i < count; i++)
    if (threads[i]->ended.load(std::memory_order_acquire)) return static_cast<int>(i);
  return -1;
}

}  // namespace

int os_wait_any(os_thread* const* threads, unsigned count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> guard(end_mutex);
  // A fixed deadline keeps the total wait bounded, however often other threads' ends or spurious
  // wakeups interrupt it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int index = first_ended(threads, count);
    if (index >= 0) return index;
    // A thread may end just as the time runs out, so the flags are read once more before giving
    // up.
    if (end_signal.wait_until(guard, deadline) == std::cv_status::timeout)
      return first_ended(threads, count);
  }
}

void os_wait_all(os_thread* const* threads, unsigned count) {
  std::unique_lock<std::mutex> guard(end_mutex);
  // Waiting for the threads in turn is enough: one that ended earlier has its flag set and is
  // passed without sleeping.
  for (unsigned i = 0; i < count; i++)
    while (!threads[i]->ended.load(std::memory_order_acquire)) end_signal.wait(guard);
}

bool os_thread_ended(const os_thread* thread) {
  return thread->ended.load(std::memory_order_acquire);
}

bool os_thread_exit_code(const os_thread* thread, unsigned* code) {
  if (!thread->ended.load(std::memory_order_acquire)) return false;
  *code = thread->exit_code;
  return true;
}

void os_thread_close(os_thread* thread) {
  // Blocks if the thread still runs; the record must outlive it, as the trampoline writes there.
  pthread_join(thread->handle, nullptr);
  delete thread;
}

struct os_semaphore {
  std::mutex mutex;
  std::condition_variable available;
  // Both are 64 bits wide so that adding two int32_t values in the release test cannot overflow.
  // With count 3 and maximum 4, releasing 2 gives 5 and leaves the count at 3.
  int64_t count;
  int64_t maximum;
};

os_semaphore* os_semaphore_create(int32_t initial, int32_t maximum) {
  os_semaphore* semaphore = new (std::nothrow) os_semaphore;
  if (!semaphore) return nullptr;
  semaphore->count = initial;
  semaphore->maximum = maximum;
  return semaphore;
}

void os_semaphore_release(os_semaphore* semaphore, int32_t count) {
  {
    std::lock_guard<std::mutex> guard(semaphore->mutex);
    // A release past the maximum is refused whole, as a counting semaphore does.
    if (count <= 0 || semaphore->count + count > semaphore->maximum) return;
    semaphore->count += count;
  }
  if (count == 1)
    semaphore->available.notify_one();
  else
    semaphore->available.notify_all();
}

void os_semaphore_wait(os_semaphore* semaphore) {
  std::unique_lock<std::mutex> guard(semaphore->mutex);
  // The predicate is tested again after every wakeup, so a waiter that finds the count already
  // taken goes back to sleep.
  semaphore->available.wait(guard, [semaphore] { return semaphore->count > 0; });
  semaphore->count--;
}

void os_semaphore_destroy(os_semaphore* semaphore) { delete semaphore; }

void os_set_process_priority(int nice_level) {
  // On Linux this sets the calling thread, whose level the workers it
  // starts inherit; each worker sets its own as well.
  setpriority(PRIO_PROCESS, 0, nice_level);
}

void os_set_thread_priority(int nice_level) {
  // On Linux a thread id names one thread for setpriority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_level);
}

int os_write_all(int descriptor, const char* data, size_t length, size_t* written) {
  *written = 0;
  while (*written < length) {
    ssize_t step = write(descriptor, data + *written, length - *written);
    // An interrupted write moved nothing, so the same range is tried again.
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) return step < 0 ? errno : ENOSPC;
    *written += size_t(step);
  }
  return 0;
}
