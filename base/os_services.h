// Threads, semaphores, locks and priorities: the few operating-system
// services the sieve needs, on top of the C++ and POSIX libraries.
#pragma once
#include <cstddef>
#include <cstdint>

// A thread that runs routine(argument) and keeps its exit code.
struct os_thread;
using os_thread_fn = unsigned (*)(void* argument);

// Starts the thread at once with the default stack. Returns nullptr with
// errno set when the thread cannot be created.
os_thread* os_thread_start(os_thread_fn routine, void* argument);
// Index of the first thread in threads[0..count) that has ended, waiting up
// to timeout_ms for one to end; -1 when none has ended by then.
int os_wait_any(os_thread* const* threads, unsigned count, uint32_t timeout_ms);
// Waits without limit until every thread has ended.
void os_wait_all(os_thread* const* threads, unsigned count);
bool os_thread_ended(const os_thread* thread);
// The exit code of an ended thread; false while it still runs.
bool os_thread_exit_code(const os_thread* thread, unsigned* code);
// Joins and releases an ended thread.
void os_thread_close(os_thread* thread);

// Counting semaphore: release adds any count at once, wait takes one.
struct os_semaphore;
os_semaphore* os_semaphore_create(int32_t initial, int32_t maximum);
void os_semaphore_release(os_semaphore* semaphore, int32_t count);
void os_semaphore_wait(os_semaphore* semaphore);
void os_semaphore_destroy(os_semaphore* semaphore);

// The nice level (0 to 19) of a stored priority setting (nice level + 1,
// 1 to 20; 0 means leave the priority alone).
inline int os_nice_of(uint32_t priority_setting) { return static_cast<int>(priority_setting) - 1; }
// Results are not examined by the callers: raising priority back may need
// privileges the user does not have, and the sieve runs on regardless.
void os_set_process_priority(int nice_level);
void os_set_thread_priority(int nice_level);

// Writes length bytes of data to descriptor, going on after a signal and
// after a short write. Returns 0, or the errno of the failure (ENOSPC for
// a write that took nothing); *written counts the bytes that went out.
int os_write_all(int descriptor, const char* data, size_t length, size_t* written);
