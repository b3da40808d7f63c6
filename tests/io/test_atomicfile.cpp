// The atomic writer against every kind of target it may meet, and its early check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "support/testsupport.h"
#include "varnak/io/atomicfile.h"

namespace {

namespace fs = std::filesystem;
using varnak::testing::become_unprivileged;
using varnak::testing::enter_private_mount_namespace;
using varnak::testing::in_child;
using varnak::testing::kUnprivilegedId;
using varnak::testing::mount_small_file_system;
using varnak::testing::read_text;
using varnak::testing::TempDir;
using varnak::testing::unreachable_without_privileges;
using varnak::testing::without_privileges;
using varnak::testing::write_text;

// What writing "new" to a path did: the error message, or "" when it was written.
std::string write_new(const fs::path& path) {
  try {
    // The three bytes arrive in a single sink call; the callback does not open, close or rename
    // anything itself.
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
    // Caught as the same type as in write_new, with "" for success there too, so the two results
    // can be compared directly as strings.
    return e.what();
  }
  return "";
}

// The names in a folder, hidden ones (temporary files) included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator gives the names in no particular order, so they are sorted to make two
  // listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A character device of its own with /dev/null's numbers (the system's one is never at risk);
// false, with the reason in `skip`, where none can be made (not root, a nodev mount).
bool make_null_device(const fs::path& path, std::string& skip) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
  // errno is read straight after the failed mknod, before another call can overwrite it.
  skip = std::string("cannot make a device node: ") + std::strerror(errno);
  return false;
}

// An owner and group no test user has.
constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4322;

// The permission bits with setuid, setgid and sticky, of the file a link leads to, since stat
// follows links. A failed stat gives ~0u, which has bits outside 07777 and so cannot equal an
// expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// One case of the table: make fills a fresh folder and names the path, the loop checks and writes
// that path, error decides whether a refusal is expected, and after inspects the folder in either
// outcome.
struct Target {
  std::string name;
  // Makes the target in `dir` and returns the path to write; nullopt skips the case (with the
  // reason in `skip`).
  std::function<std::optional<fs::path>(const fs::path& dir, std::string& skip)> make;
  std::string error;  // part of the refusal; empty when the write succeeds
  // Checks the folder after the write.
  std::function<void(const fs::path& dir)> after;
};

// Runs each target through the early check and then the real write, and requires the same answer
// from both. A new kind of target needs only a new entry in the table.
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
         // symlink_status does not follow links, so a link left in place of the file would be
         // noticed.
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
         // A relative link is resolved from the folder that holds it, not from the working
         // directory, so the writer must join the two to find real.bin.
         fs::create_symlink("real.bin", dir / "link.bin");
         return dir / "link.bin";
       },
       "",
       [](const fs::path& dir) {
         ASSERT_TRUE(fs::is_symlink(dir / "link.bin"));
         // The text of the link must be unchanged too, not merely lead to the same file.
         EXPECT_EQ(fs::read_symlink(dir / "link.bin"), "real.bin");
         EXPECT_EQ(read_text(dir / "real.bin"), "new");
       }},
      {"chain of links into another folder (written beside the file)",
       [](const fs::path& dir, std::string&) -> Path {
         fs::create_directory(dir / "store");
         write_text(dir / "store" / "w.pth", "old contents");
         fs::create_symlink(dir / "store" / "w.pth", dir / "hop.pth");
         // Two hops: w.pth names hop.pth by its bare name, and hop.pth leads into store/. A writer
         // that followed just one link would replace hop.pth with a regular file.
         fs::create_symlink("hop.pth", dir / "w.pth");
         return dir / "w.pth";
       },
       "",
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "w.pth"));
         EXPECT_TRUE(fs::is_symlink(dir / "hop.pth"));
         EXPECT_EQ(read_text(dir / "store" / "w.pth"), "new");
         // The check for leftovers at the end of the loop lists only the top folder, so store/,
         // where the temporary file belongs, is listed here.
         EXPECT_EQ(names_in(dir / "store"), std::vector<std::string>{"w.pth"});
       }},
      {"dangling link (the file it names is made)",
       [](const fs::path& dir, std::string&) -> Path {
         fs::create_symlink("later.bin", dir / "soon.bin");
         return dir / "soon.bin";
       },
       "",
       [](const fs::path& dir) {
         // The link must survive: a rename onto soon.bin itself would have put a regular file in
         // its place and left later.bin unmade.
         EXPECT_TRUE(fs::is_symlink(dir / "soon.bin"));
         EXPECT_EQ(read_text(dir / "later.bin"), "new");
       }},
      {"link loop (refused)",
       [](const fs::path& dir, std::string&) -> Path {
         // a leads to b and b back to a, so resolving either never reaches a file and the system
         // reports ELOOP, whose text contains the words expected below.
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
         // A rename over the node would have turned it into a regular file, which the type shows.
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
         // Both the node and the link to it must remain, since a writer could wrongly replace
         // either one.
         EXPECT_EQ(fs::symlink_status(dir / "null").type(), fs::file_type::character);
         EXPECT_TRUE(fs::is_symlink(dir / "discard.pth"));
       }},
      {"FIFO (refused)",
       [](const fs::path& dir, std::string& skip) -> Path {
         // Opening a FIFO for writing normally blocks until someone reads from it, so the refusal
         // has to come before such an open or the test would hang.
         if (::mkfifo((dir / "pipe").c_str(), 0666) == 0) return dir / "pipe";
         skip = std::string("cannot make a FIFO: ") + std::strerror(errno);
         return std::nullopt;
       },
       "is a FIFO",
       [](const fs::path& dir) {
         EXPECT_EQ(fs::symlink_status(dir / "pipe").type(), fs::file_type::fifo);
       }},
      {"private file (replaced, its mode kept)",
       [](const fs::path& dir, std::string&) -> Path {
         write_text(dir / "p.pth", "old contents");
         // Mode 0600 is stricter than the 0644 that a common umask of 022 leaves on a new file, so
         // a replacement made with default permissions would show.
         fs::permissions(dir / "p.pth", fs::perms::owner_read | fs::perms::owner_write);
         return dir / "p.pth";
       },
       "",
       [](const fs::path& dir) {
         EXPECT_EQ(read_text(dir / "p.pth"), "new");
         EXPECT_EQ(mode_of(dir / "p.pth"), 0600u);
       }},
      {"another owner's read-only file (replaced by root, its owner and mode kept)",
       [](const fs::path& dir, std::string& skip) -> Path {
         write_text(dir / "r.csv", "old contents");
         // Giving a file to another owner takes privilege, so for an ordinary user this fails and
         // the case is skipped.
         if (::chown((dir / "r.csv").c_str(), kOtherUid, kOtherGid) != 0) {
           skip = std::string("cannot give a file to another owner: ") + std::strerror(errno);
           return std::nullopt;
         }
         ::chmod((dir / "r.csv").c_str(), 0444);
         return dir / "r.csv";
       },
       "",
       [](const fs::path& dir) {
         EXPECT_EQ(read_text(dir / "r.csv"), "new");
         EXPECT_EQ(mode_of(dir / "r.csv"), 0444u);
         struct stat st {};
         ASSERT_EQ(::stat((dir / "r.csv").c_str(), &st), 0);
         // A file that root makes belongs to root, so a replacement keeps these ids only if the
         // writer sets them on the new file.
         EXPECT_EQ(st.st_uid, kOtherUid);
         EXPECT_EQ(st.st_gid, kOtherGid);
       }},
      {"longest file name (written; its temporary name is cut short)",
       [](const fs::path& dir, std::string&) -> Path { return dir / std::string(255, 'n'); }, "",
       [](const fs::path& dir) { EXPECT_EQ(read_text(dir / std::string(255, 'n')), "new"); }},
      {"missing folder (refused)",
       [](const fs::path& dir, std::string&) -> Path { return dir / "no" / "f.bin"; },
       "No such file or directory",
       [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "no")); }},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    std::string skip;
    // Each case gets its own folder, so nothing left by one target can influence the next.
    const std::optional<fs::path> path = t.make(dir.path(), skip);
    if (!path) {
      // Printed and passed over by hand, because GTEST_SKIP would return from the test and drop
      // the remaining cases.
      std::cout << "[ SKIPPED  ] " << t.name << ": " << skip << std::endl;
      continue;
    }
    // Listed after make has run, so that a difference later can come only from the early check.
    const std::vector<std::string> before = names_in(dir.path());
    // The early check gives the writer's own answer, and changes nothing.
    const std::string early = check(*path);
    EXPECT_EQ(names_in(dir.path()), before);
    // The check has to come before this write: afterwards a new file would exist and the two calls
    // would not have met the same target.
    const std::string error = write_new(*path);
    EXPECT_EQ(early, error);
    if (t.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // rfind from position 0 tests for a prefix. The message must name the path as it was given,
      // even where that path is a link to the real target.
      EXPECT_EQ(error.rfind("cannot write '" + path->string() + "'", 0), 0u) << error;
      EXPECT_NE(error.find(t.error), std::string::npos) << error;
    }
    // Runs after a refusal as well, to show that a refused target was left as it was.
    t.after(dir.path());
    // No temporary file is left behind.
    for (const std::string& name : names_in(dir.path())) EXPECT_NE(name.rfind(".", 0), 0u) << name;
  }
}

// Reads errno at the moment of the call, so it must directly follow the system call that failed.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives the files the user that without_privileges runs as: 65534 for root; an ordinary user
// owns them already.
void give_to_test_user(const std::vector<fs::path>& paths) {
  if (::geteuid() != 0) return;
  // ASSERT_EQ returns only from this helper. After a failed chown the calling case goes on, with
  // the test already marked as failed.
  for (const fs::path& path : paths)
    ASSERT_EQ(::chown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
}

// Mounts the file `source` over the file `over`, as a container's file volume is.
std::string bind_mount(const fs::path& source, const fs::path& over) {
  // Both files must exist beforehand, as a bind mount does not create its mount point; the tests
  // therefore write a placeholder first. The file system type and the data are null because
  // MS_BIND ignores them.
  if (::mount(source.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0) return "";
  return errno_text("cannot bind-mount a file");
}

// What a file's early check and its write said (one line each, "" when they passed), then the
// names in its folder.
std::string check_write_and_list(const fs::path& path) {
  // The results go into one string, the form in which in_child and without_privileges hand them
  // back. When check and write both pass in a folder holding only best.pth, it reads "\n\nbest.pth
  // ".
  std::string out = check(path) + "\n" + write_new(path) + "\n";
  // Hidden names are listed as well, so a leftover temporary file would change the result.
  for (const std::string& name : names_in(path.parent_path())) out += name + " ";
  return out;
}

// Files this process may not write, refused by the early check with the writer's own message,
// and left as they were.
TEST(AtomicFile, UnwritableDestinationsAreRefusedEarlyAndKept) {
  struct Case {
    std::string name;
    // Makes the folder and its f.bin; false (with the reason in `skip`) skips the case.
    std::function<bool(const fs::path& folder, std::string& skip)> make;
  };
  using fs::perms;
  const std::vector<Case> cases = {
      {"read-only folder",
       [](const fs::path& folder, std::string&) {
         // The user owns f.bin and could write to it, so a refusal here can come only from the
         // folder, whose mode becomes 0555: it can be listed and entered, but no file can be made
         // in it.
         give_to_test_user({folder, folder / "f.bin"});
         fs::permissions(folder, perms::owner_read | perms::owner_exec | perms::group_read |
                                     perms::group_exec | perms::others_read | perms::others_exec);
         return true;
       }},
      {"read-only file in the user's own folder",
       [](const fs::path& folder, std::string&) {
         // The folder stays writable, and a rename asks for nothing more than that. Expecting a
         // refusal all the same means that the read-only mode of the file itself must count.
         give_to_test_user({folder, folder / "f.bin"});
         fs::permissions(folder / "f.bin",
                         perms::owner_read | perms::group_read | perms::others_read);
         return true;
       }},
      {"another user's file, readable by all, in a folder all may write",
       [](const fs::path& folder, std::string& skip) {
         // Both ways of writing are closed in this case: mode 0644 keeps other users from writing
         // to the file, and the sticky bit of the folder (01777) keeps them from renaming over a
         // file they do not own.
         if (::chown((folder / "f.bin").c_str(), kOtherUid, kOtherGid) != 0) {
           skip = errno_text("cannot give a file to another owner");
           return false;
         }
         ::chmod((folder / "f.bin").c_str(), 0644);
         ::chmod(folder.c_str(), 01777);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The case changes the permissions of this inner folder, while the temporary folder around it
    // keeps its own.
    const fs::path folder = dir / "out";
    fs::create_directory(folder);
    write_text(folder / "f.bin", "old contents");
    std::string skip;
    std::optional<std::string> result;
    // The refusal must come from the case's own folder or file, not from one on the way to it.
    if (c.make(folder, skip) &&
        (skip = unreachable_without_privileges({folder}, X_OK)).empty())
      result = without_privileges([&] { return check_write_and_list(folder / "f.bin"); }, skip);
    // Gives the owner full access again, so that the folder can be read and emptied after a case
    // that made it read-only. It runs before the skip below, so skipped cases are restored too.
    fs::permissions(folder, fs::perms::owner_all);
    if (!result) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << skip << std::endl;
      continue;
    }
    const std::string message =
        "cannot write '" + (folder / "f.bin").string() + "': Permission denied";
    // The message twice, once from the check and once from the write, then a folder that still
    // holds f.bin alone.
    EXPECT_EQ(*result, message + "\n" + message + "\nf.bin ");
    EXPECT_EQ(read_text(folder / "f.bin"), "old contents");
  }
}

// Destinations a rename cannot replace are written where they are, keeping owner and mode, and
// leave no temporary file.
TEST(AtomicFile, FileMountedOverTheDestinationIsWrittenInPlace) {
  TempDir dir;
  fs::create_directory(dir / "out");
  write_text(dir / "volume.pth", "old contents");
  ::chmod((dir / "volume.pth").c_str(), 0640);
  // The mount point for the volume. Its own text differs from both the old and the new contents,
  // so the checks can tell which of the two files was touched.
  write_text(dir / "out" / "best.pth", "under the mount");
  std::string skip;
  // The first function prepares the child and returns "" or a reason to skip; the second does the
  // work, and its string is the result. The mounts exist only for the child, so the parent goes on
  // seeing the files beneath them.
  const std::optional<std::string> result = in_child(
      [&] {
        const std::string reason = enter_private_mount_namespace();
        return reason.empty() ? bind_mount(dir / "volume.pth", dir / "out" / "best.pth") : reason;
      },
      [&] { return check_write_and_list(dir / "out" / "best.pth"); }, skip);
  if (!result) GTEST_SKIP() << skip;
  // Linux refuses a rename onto a mount point with EBUSY, yet check and write both pass, and no
  // temporary file remains beside best.pth.
  EXPECT_EQ(*result, "\n\nbest.pth ");
  // Read under its own name, since the parent does not have the mount: the bytes went through
  // best.pth into the volume.
  EXPECT_EQ(read_text(dir / "volume.pth"), "new");
  EXPECT_EQ(mode_of(dir / "volume.pth"), 0640u);
  // The file beneath the mount was not replaced; that would have hidden the new contents from
  // whoever owns the volume.
  EXPECT_EQ(read_text(dir / "out" / "best.pth"), "under the mount");
}

// Written in place, a file on a full disk keeps its old contents: the space is reserved first.
TEST(AtomicFile, FileMountedOverTheDestinationKeepsItsContentsWhenTheDiskIsFull) {
  TempDir dir;
  fs::create_directory(dir / "small");
  fs::create_directory(dir / "out");
  write_text(dir / "out" / "best.pth", "under the mount");
  std::string skip;
  const fs::path path = dir / "out" / "best.pth";
  const std::optional<std::string> result = in_child(
      [&] {
        // The small disk comes first: a file written to small/ before the mount would be hidden
        // beneath it and would not lie on the full disk.
        const std::string reason = mount_small_file_system(dir / "small", 64 * 1024);
        if (!reason.empty()) return reason;
        write_text(dir / "small" / "volume.pth", "old contents");
        return bind_mount(dir / "small" / "volume.pth", path);
      },
      [&] {
        std::string error;
        try {
          varnak::io::write_file_atomically(path, [](const varnak::io::ByteSink& sink) {
            const std::string block(4096, 'x');
            // 256 blocks of 4096 bytes are 1 MiB, sixteen times what the 64 KiB disk holds.
            for (int i = 0; i < 256; ++i) sink(block.data(), block.size());
          });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
        // Read inside the child, the only place where the mount is visible. The cut to 40
        // characters keeps a failure readable if the file was overwritten with the long run of x.
        return error + "\n" + read_text(path).substr(0, 40);
      },
      skip);
  if (!result) GTEST_SKIP() << skip;
  EXPECT_EQ(*result, "cannot write '" + path.string() + "': No space left on device\nold contents");
  EXPECT_EQ(read_text(path), "under the mount");
}

// The sticky folder lets the test user create files but not rename over one that belongs to
// somebody else, while mode 0666 lets anyone write into the file. Writing in place is therefore
// the one way left, and the early check must accept it.
TEST(AtomicFile, AnotherUsersFileInAStickyFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user";
  TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  // Set by chmod, which the umask does not touch, unlike the mode given when a folder is created.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_text(shared / "best.pth", "old contents");
  ASSERT_EQ(::chown((shared / "best.pth").c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(::chmod((shared / "best.pth").c_str(), 0666), 0);
  // A non-empty reason means the test user could not even get to the folder, and then the child is
  // not started.
  std::string skip = unreachable_without_privileges({shared}, X_OK);
  std::optional<std::string> result;
  if (skip.empty()) {
    result = in_child(
        become_unprivileged, [&] { return check_write_and_list(shared / "best.pth"); }, skip);
  }
  if (!result) GTEST_SKIP() << skip;
  EXPECT_EQ(*result, "\n\nbest.pth ");
  EXPECT_EQ(read_text(shared / "best.pth"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "best.pth").c_str(), &st), 0);
  // An unprivileged process cannot give a file to another user, so the unchanged owner shows that
  // the existing file was written and not a new one put in its place.
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A signal that ends the process while it writes (an interrupt, a kill, the file-size limit)
// takes the temporary file with it; the old file stays.
// ... and says on standard error what the run had not written.
TEST(AtomicFile, SignalEndingAWriteRemovesItsTemporaryFile) {
  // The ways in differ: the child raises SIGTERM and SIGINT itself between two sink calls, whereas
  // SIGXFSZ comes from the kernel when the file grows past its limit.
  for (const int sig : {SIGTERM, SIGINT, SIGXFSZ}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir dir;
    // A second folder for the captured standard error, so that the listing of dir further down
    // shows only what the writer left.
    TempDir scratch;
    write_text(dir / "f.bin", "old contents");
    // Forked directly and not through in_child, because the parent has to see in the wait status
    // how the child ended.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The exit codes tell the failures apart: 5 for an ignored signal, 6 for a write that threw,
      // 7 for a failed redirection, 0 for a write that ran to its end. Only 5 is a skip; the
      // others fail the test. _exit is used so that output buffered before the fork is not flushed
      // a second time.
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(7);
      varnak::io::set_unwritten_note("a note to be replaced");
      // The second note must take the place of the first: the text expected on standard error
      // below has only this one.
      varnak::io::set_unwritten_note(
          varnak::io::unwritten_files({{"the file", dir / "f.bin"}, {"the report", "r.csv"}}));
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) ::_exit(5);  // ignored: the writer leaves it so
      // The default action of SIGXFSZ dumps core, so the limit of 0 keeps the dying child from
      // leaving a core file.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (sig == SIGXFSZ) {
        // The first sink call brings 32 bytes, more than the 16 allowed, so the limit is hit
        // during the write.
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      try {
        varnak::io::write_file_atomically(dir / "f.bin", [&](const varnak::io::ByteSink& sink) {
          sink(std::string(32, 'x').data(), 32);
          // Raised after the first bytes were handed over and before the last, which puts the
          // signal in the middle of the write.
          if (sig != SIGXFSZ) ::raise(sig);
          sink("more", 4);
        });
      } catch (const std::exception&) {
        ::_exit(6);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 5) {
      std::cout << "[ SKIPPED  ] " << ::strsignal(sig) << ": ignored by this process" << std::endl;
      continue;
    }
    // The child must die of the signal itself. A handler that removed the file and then called
    // exit would hide the cause from a shell or a parent process.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(read_text(dir / "f.bin"), "old contents");
    if (sig == SIGXFSZ) continue;  // the limit binds the file standard error goes to as well
    // The note uses the symbolic name, while strsignal gives a description such as "Terminated",
    // so the name is spelled out here.
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    // The whole output is compared: a leading line break, the program's short name, which a forked
    // child shares with its parent, and each unwritten file with its label and its path as given.
    EXPECT_EQ(read_text(scratch / "stderr"),
              std::string("\n") + program_invocation_short_name + ": stopped by " + name +
                  ": not written: the file '" + (dir / "f.bin").string() +
                  "', the report 'r.csv'\n");
  }
}

// What a run's files need is compared with the free space of their file system before they are
// written, and the check refuses exactly what writing them would fail on: a 64 KiB tmpfs in
// small/, holding the files, or a file of its own mounted over out/a.bin (written in place).
TEST(AtomicFile, FreeSpaceCheckRefusesWhatWouldNotFit) {
  using Kind = varnak::io::PlannedWrite::Kind;
  constexpr uint64_t KiB = 1024;
  struct Case {
    std::string name;
    uint64_t old_bytes;                            // of an existing a.bin, 0 for none
    std::vector<std::pair<uint64_t, Kind>> files;  // a.bin, b.bin, ...
    bool refused;
    bool mounted = false;  // a.bin is out/a.bin, a file of the small disk mounted there
  };
  // With 64 KiB in all, an old and a new copy of 36 KiB need 72 and fail, while two of 20 need 40
  // and fit. Written in place, going from 36 to 40 KiB takes just 4 more, with 28 free. Going from
  // 8 to 70 takes 62, with only 56 free.
  const std::vector<Case> cases = {
      {"a new file that fits", 0, {{40 * KiB, Kind::replaced}}, false},
      {"a new file larger than the disk", 0, {{70 * KiB, Kind::replaced}}, true},
      {"the old file is freed only after the rename", 36 * KiB, {{36 * KiB, Kind::replaced}}, true},
      {"a smaller new file beside the old one", 20 * KiB, {{20 * KiB, Kind::replaced}}, false},
      {"a file written again and again needs two copies", 0, {{36 * KiB, Kind::rewritten}}, true},
      {"two copies of a small one fit", 0, {{20 * KiB, Kind::rewritten}}, false},
      {"files on one disk add up",
       0,
       {{36 * KiB, Kind::replaced}, {36 * KiB, Kind::replaced}},
       true},
      {"an appended log grows the disk",
       0,
       {{36 * KiB, Kind::replaced}, {36 * KiB, Kind::appended}},
       true},
      {"written in place, a file needs only what it grows by",
       36 * KiB,
       {{40 * KiB, Kind::replaced}},
       false,
       true},
      {"a file mounted on its own is written on its own disk",
       8 * KiB,
       {{70 * KiB, Kind::replaced}},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "small");
    fs::create_directory(dir / "out");
    const fs::path first = c.mounted ? dir / "out" / "a.bin" : dir / "small" / "a.bin";
    // An empty mount point for the volume, made before the child starts; the file of the small
    // disk is laid over it.
    if (c.mounted) write_text(first, "");
    std::string skip;
    const std::optional<std::string> result = in_child(
        [&] {
          const std::string reason = mount_small_file_system(dir / "small", 64 * KiB);
          // An empty reason means the preparation succeeded, so a case without a mounted file is
          // ready at this point.
          if (!reason.empty() || !c.mounted) return reason;
          write_text(dir / "small" / "volume.bin", std::string(c.old_bytes, 'o'));
          return bind_mount(dir / "small" / "volume.bin", first);
        },
        [&] {
          // Written only now, after the mount, so that the old file takes up room on the small
          // disk. In the mounted cases the volume already holds the old bytes.
          if (c.old_bytes > 0 && !c.mounted) write_text(first, std::string(c.old_bytes, 'o'));
          std::vector<varnak::io::PlannedWrite> files;
          // File 0 goes to `first`, which may be the mounted one, and the later ones to small/ as
          // b.bin and so on. Their labels --out0, --out1 are what the refusal quotes.
          for (size_t k = 0; k < c.files.size(); ++k)
            files.push_back(
                {"--out" + std::to_string(k),
                 k == 0 ? first
                        : dir / "small" / (std::string(1, static_cast<char>('a' + k)) + ".bin"),
                 c.files[k].first, c.files[k].second});
          std::string said;
          try {
            // Asked before anything is written, as the run's own files would otherwise already
            // have used up part of the free space.
            varnak::io::check_free_space(files);
          } catch (const std::runtime_error& e) {
            said = e.what();
          }
          // Then the files are written as a run writes them.
          std::string failed;
          // The files are written even when the check refused, so that its verdict can be held
          // against what really happens.
          try {
            for (const varnak::io::PlannedWrite& file : files) {
              const std::string content(file.bytes, 'n');
              if (file.kind == Kind::appended) {
                std::ofstream out(file.path, std::ios::binary | std::ios::app);
                out << content;
                // A stream reports errors through its state and does not throw by default. Closing
                // it flushes the buffer, so a full disk may show only here, and the state is
                // tested afterwards.
                out.close();
                if (!out) throw std::runtime_error("cannot append to " + file.path.string());
                continue;
              }
              // A rewritten file is written twice, because only the second write meets an earlier
              // copy. At 36 KiB the first fits, and the second would need 72 KiB while both copies
              // exist.
              for (int time = 0; time < (file.kind == Kind::rewritten ? 2 : 1); ++time)
                varnak::io::write_file_atomically(file.path, [&](const varnak::io::ByteSink& sink) {
                  sink(content.data(), content.size());
                });
            }
          } catch (const std::runtime_error& e) {
            failed = e.what();
          }
          return said + "\n" + failed;
        },
        skip);
    // Ends the whole test, unlike the skips printed per case above: each case needs the small file
    // system.
    if (!result) GTEST_SKIP() << skip;
    // The verdict of the check stands before the first line break and the error of the write after
    // it, so the check's message must not contain a line break itself.
    const std::string said = result->substr(0, result->find('\n'));
    const std::string failed = result->substr(result->find('\n') + 1);
    EXPECT_EQ(!said.empty(), c.refused) << said;
    // Together with the line before, this tests both directions: the check may neither refuse
    // files that would fit nor let through files that would not.
    EXPECT_EQ(!failed.empty(), c.refused) << failed;
    if (!c.refused) continue;
    // The message names the place whose disk is short: the mounted file itself, as it lies on
    // another disk than its folder, or else the folder.
    const fs::path place = c.mounted ? first : dir / "small";
    // The figures are left open, since the exact free space depends on the file system. The
    // pattern must match the whole message, and the .* near its end leaves room for further files
    // after --out0.
    const std::regex figures("not enough free space for the run's files in '" + place.string() +
                             "': they need [0-9,]+ bytes \\([0-9.]+ MiB\\) and its file system has "
                             "[0-9,]+ bytes \\([0-9.]+ MiB\\) free \\(--out0 '" +
                             first.string() + "' [0-9,]+ bytes.*\\)");
    EXPECT_TRUE(std::regex_match(said, figures)) << said;
  }
}

}  // namespace
