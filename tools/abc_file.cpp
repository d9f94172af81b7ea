#include "tools/abc_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_replace.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

uint64_t power_mod(uint64_t base, uint64_t exponent, uint64_t modulus) {
  // modulus < 2^32, so every product of two residues fits 64 bits.
  uint64_t result = 1;
  base %= modulus;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

std::string quoted(const std::string& name) { return "`" + name + "'"; }

}  // namespace

bool is_prime_u32(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t q : {2u, 3u, 5u, 7u, 11u, 13u})
    if (n % q == 0) return n == q;
  // Miller-Rabin with the bases 2, 7 and 61 decides every n below 2^32.
  uint32_t d = n - 1, s = 0;
  while (d % 2 == 0) d /= 2, s++;
  for (uint64_t a : {2u, 7u, 61u}) {
    if (a % n == 0) continue;
    uint64_t x = power_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (uint32_t r = 1; r < s && composite; r++) {
      x = x * x % n;
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

int read_abc_file(const std::string& name, abc_sieve* sieve, std::string* error) {
  FILE* file = fopen(name.c_str(), "r");
  if (!file) {
    *error = "Cannot open sieve file " + quoted(name) + ": " + strerror(errno);
    return -1;
  }
  // Header: "ABC", optional white space, "$a", the mode, "+$b".
  char start[4] = {0};
  int c = 0;
  bool header_ok = fread(start, 1, 3, file) == 3 && memcmp(start, "ABC", 3) == 0;
  if (header_ok) {
    while (is_space(c = getc(file))) {
    }
    char rest[5] = {char(c), 0, 0, 0, 0};
    header_ok = fread(rest + 1, 1, 4, file) == 4 && rest[0] == '$' && rest[1] == 'a' &&
                (rest[2] == '!' || rest[2] == '#') && rest[3] == '+' && rest[4] == '$' && getc(file) == 'b';
    sieve->mode = rest[2];
  }
  if (!header_ok) {
    fclose(file);
    *error = "Invalid header in sieve file " + quoted(name);
    return -1;
  }
  while ((c = getc(file)) != EOF && c != '\n') {
  }
  uint32_t line = 1;
  if (c == '\n') line++;
  sieve->terms.clear();
  std::string token;
  uint32_t n = 0, token_line = 0;
  bool have_n = false;
  int result = 0;
  for (;;) {
    c = getc(file);
    if (c != EOF && !is_space(c)) {
      if (token.empty()) token_line = line;
      token.push_back(char(c));
      continue;
    }
    if (!token.empty()) {
      if (!have_n) {
        char* end = nullptr;
        errno = 0;
        unsigned long value = strtoul(token.c_str(), &end, 10);
        if (token[0] < '0' || token[0] > '9' || *end != '\0' || errno || value > INT32_MAX) {
          *error = "Invalid n `" + token + "' on line " + std::to_string(token_line) + " of sieve file " + quoted(name);
          result = -1;
          break;
        }
        n = uint32_t(value);
        if (sieve->mode == '#' && (n < 3 || !is_prime_u32(n))) {
          *error = "Primorial n " + token + " on line " + std::to_string(token_line) +
                   " is not a prime of 3 or above in sieve file " + quoted(name);
          result = -1;
          break;
        }
        have_n = true;
      } else {
        int sign = token == "+1" || token == "1" ? 1 : token == "-1" ? -1 : 0;
        if (sign == 0) {
          *error = "Invalid sign `" + token + "' on line " + std::to_string(token_line) + " of sieve file " +
                   quoted(name);
          result = -1;
          break;
        }
        sieve->terms.push_back({n, sign});
        have_n = false;
      }
      token.clear();
    }
    if (c == '\n') line++;
    if (c == EOF) break;
  }
  if (result == 0 && ferror(file)) {
    *error = "Error reading sieve file " + quoted(name);
    result = -1;
  }
  if (result == 0 && have_n) {
    *error = "Term " + std::to_string(n) + " without a sign at the end of sieve file " + quoted(name);
    result = -1;
  }
  fclose(file);
  if (result != 0) return result;
  std::sort(sieve->terms.begin(), sieve->terms.end());
  sieve->terms.erase(std::unique(sieve->terms.begin(), sieve->terms.end()), sieve->terms.end());
  return 0;
}

namespace {

// The temporary file being written, for the signal handler to remove.
char pending_temporary[PATH_MAX + 64];
volatile sig_atomic_t pending_set = 0;

void remove_pending_and_die(int signal_number) {
  if (pending_set) unlink(pending_temporary);
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

int write_abc_file_atomically(const std::string& name, const abc_sieve& sieve, std::string* error) {
  // Follow a symbolic link so that the link itself survives the rename.
  std::string target = name;
  struct stat status;
  int permissions = replace_default_permissions;
  if (lstat(name.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      char resolved[PATH_MAX];
      if (!realpath(name.c_str(), resolved) || stat(resolved, &status) != 0) {
        *error = "Cannot resolve output file " + quoted(name) + ": " + strerror(errno);
        return -1;
      }
      target = resolved;
    }
    if (!S_ISREG(status.st_mode)) {
      *error = "Output file " + quoted(name) + " is not a regular file";
      return -1;
    }
    permissions = int(status.st_mode & 07777);
  }
  std::string temporary = target + ".tmp";
  if (temporary.size() >= sizeof pending_temporary) {
    *error = "Output file name " + quoted(name) + " is too long";
    return -1;
  }
  // Stop signals wait until the handler knows the temporary file, so that
  // none can leave it behind.
  sigset_t stop_signals, previous_mask;
  sigemptyset(&stop_signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
  sigprocmask(SIG_BLOCK, &stop_signals, &previous_mask);
  memcpy(pending_temporary, temporary.c_str(), temporary.size() + 1);
  pending_set = 1;
  void (*old_int)(int) = ::signal(SIGINT, remove_pending_and_die);
  void (*old_term)(int) = ::signal(SIGTERM, remove_pending_and_die);
  void (*old_hup)(int) = ::signal(SIGHUP, remove_pending_and_die);
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

  file_replace_result result =
      replace_file_atomically(target.c_str(), temporary.c_str(), permissions, [&](FILE* file) {
        if (fputs(sieve.mode == '#' ? "ABC $a#+$b\n" : "ABC $a!+$b\n", file) < 0) return false;
        for (const abc_term& term : sieve.terms)
          if (fprintf(file, "%u %s\n", term.first, term.second < 0 ? "-1" : "+1") < 0) return false;
        return true;
      });

  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  pending_set = 0;
  ::signal(SIGINT, old_int);
  ::signal(SIGTERM, old_term);
  ::signal(SIGHUP, old_hup);
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  if (result.step == file_replace_create) {
    *error = "Cannot create a temporary file beside " + quoted(name) + ": " + strerror(result.error_number);
    return -1;
  }
  if (result.step != file_replace_done) {
    const char* failed_step = result.step == file_replace_sync     ? "flush to disk"
                              : result.step == file_replace_rename ? "rename"
                                                                   : "write";
    *error = std::string("Cannot ") + failed_step + " the new sieve file " + quoted(temporary) + ": " +
             strerror(result.error_number) + "; " + quoted(name) + " left unchanged";
    return -1;
  }
  return 0;
}
