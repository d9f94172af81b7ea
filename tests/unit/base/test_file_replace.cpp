// The one routine through which every file with a fixed temporary name is
// replaced: a planted link is never followed, a failure of any step keeps
// the old file and leaves no temporary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "base/file_replace.h"
#include "support/directory_entries.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif
#include "support/temp_files.h"

namespace {

file_replace_result replace_with(const std::string& target, const std::string& temporary, const std::string& text,
                                 int permissions = replace_default_permissions) {
  return replace_file_atomically(target.c_str(), temporary.c_str(), permissions,
                                 [&](FILE* out) { return fputs(text.c_str(), out) >= 0; });
}

unsigned mode_of(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(file_replace, replaces_the_contents_with_the_requested_permissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no mode bits";
#endif
  temp_dir dir;
  std::string target = dir.file("f.txt"), temporary = dir.file("f.txt.tmp");
  const auto mask = umask(022);
  file_replace_result result = replace_with(target, temporary, "first\n");
  EXPECT_EQ(result.step, file_replace_done);
  EXPECT_EQ(read_file(target), "first\n");
  EXPECT_EQ(mode_of(target), 0644u);
  // Exact permissions are kept whatever the umask.
  result = replace_with(target, temporary, "second\n", 0640);
  umask(mask);
  EXPECT_EQ(result.step, file_replace_done);
  EXPECT_EQ(read_file(target), "second\n");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"f.txt"});
}

// What a killed run or an attacker may leave under the temporary's name:
// each is removed, never written through, and the target gets the new text.
TEST(file_replace, whatever_stands_at_the_temporary_is_replaced_and_never_followed) {
  struct leftover {
    const char* name;
    bool link;            // a symbolic link to victim.txt, else a plain file
    bool dangling;        // the link points at a file that does not exist
  } cases[] = {{"a half-written temporary", false, false},
               {"a link to an existing file", true, false},
               {"a link to a file not yet made", true, true}};
  for (const leftover& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Links on Windows need a privilege that a test cannot count on.
    if (c.link) continue;
#endif
    temp_dir dir;
    std::string target = dir.file("f.txt"), temporary = dir.file("f.txt.tmp");
    write_file(target, "old\n");
    if (!c.dangling) write_file(dir.file("victim.txt"), "victim\n");
#ifndef _WIN32
    if (c.link)
      ASSERT_EQ(symlink("victim.txt", temporary.c_str()), 0);
    else
#endif
      write_file(temporary, "half a fi");
    ASSERT_EQ(replace_with(target, temporary, "new\n").step, file_replace_done);
    EXPECT_EQ(read_file(target), "new\n");
    if (c.dangling) {
      EXPECT_FALSE(file_exists(dir.file("victim.txt")));
      EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"f.txt"});
    } else {
      EXPECT_EQ(read_file(dir.file("victim.txt")), "victim\n");
      EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"f.txt", "victim.txt"}));
    }
  }
}

// Each step that can fail, made to fail: the old file stays as it was and
// no temporary is left.
TEST(file_replace, a_failed_step_keeps_the_old_file_and_leaves_no_temporary) {
  {
    SCOPED_TRACE("a directory in the temporary's place");
    temp_dir dir;
    std::string target = dir.file("f.txt"), temporary = dir.file("f.txt.tmp");
    write_file(target, "old\n");
    ASSERT_EQ(make_directory(temporary.c_str()), 0);
    file_replace_result result = replace_with(target, temporary, "new\n");
    EXPECT_EQ(result.step, file_replace_create);
    EXPECT_EQ(result.error_number, EEXIST);
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"f.txt", "f.txt.tmp"}));
  }
  {
    SCOPED_TRACE("the writer refuses");
    temp_dir dir;
    std::string target = dir.file("f.txt"), temporary = dir.file("f.txt.tmp");
    write_file(target, "old\n");
    file_replace_result result =
        replace_file_atomically(target.c_str(), temporary.c_str(), replace_default_permissions, [](FILE* out) {
          fputs("part of the new", out);
          return false;
        });
    EXPECT_EQ(result.step, file_replace_write);
    EXPECT_EQ(result.error_number, 0);
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"f.txt"});
  }
#ifndef _WIN32
  {
    // The file-size limit makes a write fail for root too; the writer does
    // not look at its results, so the routine must.
    SCOPED_TRACE("a write beyond the file-size limit");
    temp_dir dir;
    std::string target = dir.file("f.txt"), temporary = dir.file("f.txt.tmp");
    write_file(target, "old\n");
    std::string big(100000, 'x');
    file_replace_result result;
    {
      scoped_file_size_limit limit(4096);
      ASSERT_TRUE(limit.in_force);
      result = replace_file_atomically(target.c_str(), temporary.c_str(), replace_default_permissions, [&](FILE* out) {
        fputs(big.c_str(), out);
        return true;
      });
    }
    EXPECT_EQ(result.step, file_replace_write);
    EXPECT_EQ(result.error_number, EFBIG);
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"f.txt"});
  }
#endif
  {
    SCOPED_TRACE("a non-empty directory in the target's place");
    temp_dir dir;
    std::string target = dir.file("d"), temporary = dir.file("d.tmp");
    ASSERT_EQ(make_directory(target.c_str()), 0);
    write_file(dir.file("d/inside"), "kept\n");
    file_replace_result result = replace_with(target, temporary, "new\n");
    EXPECT_EQ(result.step, file_replace_rename);
    EXPECT_EQ(result.error_number, EISDIR);
    EXPECT_EQ(read_file(dir.file("d/inside")), "kept\n");
    EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"d"});
  }
}

// The directory a rename's entry lands in, which is synced after it.
TEST(file_replace, directory_of_is_what_stands_before_the_last_slash) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {{"f.txt", "."}, {"/f.txt", "/"}, {"d/f.txt", "d"}, {"/a/b/f.txt", "/a/b"}, {"d/", "d"}};
  for (const auto& c : cases) EXPECT_EQ(directory_of(c.path), c.directory) << c.path;
}

}  // namespace
