// The file calls whose form differs between Linux and Windows. Names are
// UTF-8 on both systems; on Windows they go to the system's wide calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// fopen, by a UTF-8 name.
FILE* os_fopen(const char* name, const char* mode);
// getline: the next line with its newline into *buffer (grown with
// realloc), NUL bytes and all; its length, or -1 at the end or on an error.
// Windows's C library has none, so it is done by hand there.
ptrdiff_t os_read_line(char** buffer, size_t* capacity, FILE* file);
// 0 when the file can be opened for reading (checked without opening it:
// a pipe's writer would take the open for the read), else the errno.
int os_readable(const char* name);

enum os_file_kind { os_file_regular, os_file_directory, os_file_character_device, os_file_other };
struct os_file_status {
  os_file_kind kind;
  uint64_t size;
  int permissions;  // the mode bits, 07777; on Windows 0666 or 0444 (read-only)
};
// What name stands for, links followed: 0, or the errno (ENOENT when there
// is nothing under the name).
int os_status(const char* name, os_file_status* status);
// The name with every symbolic link resolved, when name exists; else false.
bool os_real_path(const char* name, std::string* resolved);
// Whether name itself is a symbolic link (on Windows, any reparse point).
bool os_is_link(const char* name);

// The steps of base/file_replace.h's replacement. The temporary: whatever
// stands under name goes first (a link is removed, never followed), then
// it is made afresh and exclusively, open for writing, with permissions
// (exact mode bits, or -1 for 0666 less the umask; on Windows only
// whether it is read-only). nullptr with errno set when it cannot be.
FILE* os_create_replacement(const char* name, int permissions);
// Puts the file's data on disk; 0, or the errno.
int os_sync_file(FILE* file);
// Moves from over to, its directory (directory) written through as well
// where the system asks for that; 0, or the errno.
int os_rename_over(const char* from, const char* to, const char* directory);
// Removes the file; 0, or the errno.
int os_remove(const char* name);

// Cuts the file back to length bytes; 0, or the errno.
int os_truncate(const char* name, uint64_t length);

// Appends the whole of data to the file (created when missing) or nothing:
// a write cut short (a full disk) is cut back to the old end, so that no
// half line is left for the next one to run into. 0, or the errno.
int os_append_whole(const char* name, const char* data, size_t length);

// The run lock: a file held by one process at a time, released when the
// process ends in any way.
struct os_file_lock {
  intptr_t handle = -1;  // -1 while not held
};
enum os_lock_outcome {
  os_lock_taken,
  os_lock_busy,     // another process holds it
  os_lock_replaced, // the name was removed or replaced while it was taken: try again
  os_lock_no_file,  // the file cannot be opened or made; errno in *error
  os_lock_failed,   // the lock call failed; errno in *error
};
os_lock_outcome os_lock_take(const char* name, os_file_lock* lock, int* error);
// Whether another process holds the lock of name now (false when there is
// no such file).
bool os_lock_held_elsewhere(const char* name);
// Removes name while still held, then lets go: a run that opened it
// meanwhile sees that it is gone and takes a new one.
void os_lock_release(const char* name, os_file_lock* lock);

// The current directory; "." when it cannot be told.
std::string os_current_directory();
// 0 when the directory was made or is there already, else the errno.
int os_make_directory(const char* name);
// 0, or the errno.
int os_change_directory(const char* name);

// The program's arguments as UTF-8, in place of main's: on Windows they
// come from the wide command line, and the console is set to show UTF-8;
// on Linux they are main's own. The strings live as long as the process.
void os_utf8_arguments(int* argc, char*** argv);

#ifdef _WIN32
// The UTF-16 form of a UTF-8 name, and back, for the wide calls.
std::wstring os_wide(const char* utf8);
std::string os_utf8(const wchar_t* wide);
// The errno that stands nearest to a Win32 error code.
int os_errno_of(unsigned long win32_error);
// One argument for a command line, as the C library of the started program
// splits it back: quoted when it holds a blank or a quote, or is empty, its
// backslashes doubled before a quote.
std::wstring os_command_line_argument(const std::wstring& argument);
#endif
