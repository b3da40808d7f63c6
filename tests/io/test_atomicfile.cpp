// The atomic writer against every kind of target it may meet, and its early check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "support/testsupport.h"
#include "varnak/io/atomicfile.h"

namespace {

namespace fs = std::filesystem;
using varnak::testing::read_text;
using varnak::testing::TempDir;
using varnak::testing::write_text;

// What writing "new" to a path did: the error message, or "" when it was written.
std::string write_new(const fs::path& path) {
  try {
    varnak::io::write_file_atomically(path, [](const varnak::io::ByteSink& sink) { sink("new", 3); });
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// What the early check said of a path: its error message, or "" when it passed.
std::string check(const fs::path& path) {
  try {
    varnak::io::check_replaceable(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The names in a folder, hidden ones (temporary files) included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A character device of its own with /dev/null's numbers (the system's one is never at risk);
// false, with the reason in `skip`, where none can be made (not root, a nodev mount).
bool make_null_device(const fs::path& path, std::string& skip) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
  skip = std::string("cannot make a device node: ") + std::strerror(errno);
  return false;
}

struct Target {
  std::string name;
  // Makes the target in `dir` and returns the path to write; nullopt skips the case (with the
  // reason in `skip`).
  std::function<std::optional<fs::path>(const fs::path& dir, std::string& skip)> make;
  std::string error;  // part of the refusal; empty when the write succeeds
  // Checks the folder after the write.
  std::function<void(const fs::path& dir)> after;
};

TEST(AtomicFile, TargetsOfEveryKind) {
  using Path = std::optional<fs::path>;
  const std::vector<Target> targets = {
      {"regular file (replaced)",
       [](const fs::path& dir, std::string&) -> Path {
         write_text(dir / "f.bin", "old contents");
         return dir / "f.bin";
       },
       "",
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "f.bin")));
         EXPECT_EQ(read_text(dir / "f.bin"), "new");
       }},
      {"new file", [](const fs::path& dir, std::string&) -> Path { return dir / "n.bin"; }, "",
       [](const fs::path& dir) { EXPECT_EQ(read_text(dir / "n.bin"), "new"); }},
      {"directory (refused)",
       [](const fs::path& dir, std::string&) -> Path {
         fs::create_directory(dir / "d");
         write_text(dir / "d" / "inside", "kept");
         return dir / "d";
       },
       "is a directory",
       [](const fs::path& dir) { EXPECT_EQ(read_text(dir / "d" / "inside"), "kept"); }},
      {"relative link (link kept, its file replaced)",
       [](const fs::path& dir, std::string&) -> Path {
         write_text(dir / "real.bin", "old contents");
         fs::create_symlink("real.bin", dir / "link.bin");
         return dir / "link.bin";
       },
       "",
       [](const fs::path& dir) {
         ASSERT_TRUE(fs::is_symlink(dir / "link.bin"));
         EXPECT_EQ(fs::read_symlink(dir / "link.bin"), "real.bin");
         EXPECT_EQ(read_text(dir / "real.bin"), "new");
       }},
      {"chain of links into another folder (written beside the file)",
       [](const fs::path& dir, std::string&) -> Path {
         fs::create_directory(dir / "store");
         write_text(dir / "store" / "w.pth", "old contents");
         fs::create_symlink(dir / "store" / "w.pth", dir / "hop.pth");
         fs::create_symlink("hop.pth", dir / "w.pth");
         return dir / "w.pth";
       },
       "",
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "w.pth"));
         EXPECT_TRUE(fs::is_symlink(dir / "hop.pth"));
         EXPECT_EQ(read_text(dir / "store" / "w.pth"), "new");
         EXPECT_EQ(names_in(dir / "store"), std::vector<std::string>{"w.pth"});
       }},
      {"dangling link (the file it names is made)",
       [](const fs::path& dir, std::string&) -> Path {
         fs::create_symlink("later.bin", dir / "soon.bin");
         return dir / "soon.bin";
       },
       "",
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "soon.bin"));
         EXPECT_EQ(read_text(dir / "later.bin"), "new");
       }},
      {"link loop (refused)",
       [](const fs::path& dir, std::string&) -> Path {
         fs::create_symlink("b", dir / "a");
         fs::create_symlink("a", dir / "b");
         return dir / "a";
       },
       "symbolic links",
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "a"));
         EXPECT_TRUE(fs::is_symlink(dir / "b"));
       }},
      {"character device (refused)",
       [](const fs::path& dir, std::string& skip) -> Path {
         if (!make_null_device(dir / "null", skip)) return std::nullopt;
         return dir / "null";
       },
       "is a character device",
       [](const fs::path& dir) {
         EXPECT_EQ(fs::symlink_status(dir / "null").type(), fs::file_type::character);
       }},
      {"link to a character device (refused, naming both)",
       [](const fs::path& dir, std::string& skip) -> Path {
         if (!make_null_device(dir / "null", skip)) return std::nullopt;
         fs::create_symlink("null", dir / "discard.pth");
         return dir / "discard.pth";
       },
       "(a link to '",
       [](const fs::path& dir) {
         EXPECT_EQ(fs::symlink_status(dir / "null").type(), fs::file_type::character);
         EXPECT_TRUE(fs::is_symlink(dir / "discard.pth"));
       }},
      {"FIFO (refused)",
       [](const fs::path& dir, std::string& skip) -> Path {
         if (::mkfifo((dir / "pipe").c_str(), 0666) == 0) return dir / "pipe";
         skip = std::string("cannot make a FIFO: ") + std::strerror(errno);
         return std::nullopt;
       },
       "is a FIFO",
       [](const fs::path& dir) {
         EXPECT_EQ(fs::symlink_status(dir / "pipe").type(), fs::file_type::fifo);
       }},
      {"missing folder (refused)",
       [](const fs::path& dir, std::string&) -> Path { return dir / "no" / "f.bin"; },
       "No such file or directory",
       [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "no")); }},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    std::string skip;
    const std::optional<fs::path> path = t.make(dir.path(), skip);
    if (!path) {
      std::cout << "[ SKIPPED  ] " << t.name << ": " << skip << std::endl;
      continue;
    }
    const std::vector<std::string> before = names_in(dir.path());
    // The early check gives the writer's own answer, and changes nothing.
    const std::string early = check(*path);
    EXPECT_EQ(names_in(dir.path()), before);
    const std::string error = write_new(*path);
    EXPECT_EQ(early, error);
    if (t.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind("cannot write '" + path->string() + "'", 0), 0u) << error;
      EXPECT_NE(error.find(t.error), std::string::npos) << error;
    }
    t.after(dir.path());
    // No temporary file is left behind.
    for (const std::string& name : names_in(dir.path())) EXPECT_NE(name.rfind(".", 0), 0u) << name;
  }
}

TEST(AtomicFile, ReadOnlyFolderIsRefusedEarlyAndItsFileKept) {
  TempDir dir;
  const fs::path folder = dir / "ro";
  fs::create_directory(folder);
  write_text(folder / "f.bin", "old contents");
  using fs::perms;
  fs::permissions(folder, perms::owner_read | perms::owner_exec | perms::group_read |
                              perms::group_exec | perms::others_read | perms::others_exec);
  // The folder must be refused for its own mode, not for one on the way to it.
  std::string skip = varnak::testing::unreachable_without_privileges({folder}, X_OK);
  std::optional<std::string> result;
  if (skip.empty()) {
    result = varnak::testing::without_privileges(
        [&] { return check(folder / "f.bin") + "\n" + write_new(folder / "f.bin"); }, skip);
  }
  fs::permissions(folder, perms::owner_all);
  if (!result) GTEST_SKIP() << skip;
  const std::string message =
      "cannot write '" + (folder / "f.bin").string() + "': Permission denied";
  EXPECT_EQ(*result, message + "\n" + message);
  EXPECT_EQ(read_text(folder / "f.bin"), "old contents");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.bin"});
}

}  // namespace
