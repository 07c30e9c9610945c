// The inotify tree watcher: which paths it reports after file and directory
// changes, what it leaves out, and how it recovers from lost events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/test_support.h"
#include "util/log.h"
#include "util/tree_watcher.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Paths = std::vector<std::string>;

// One scenario for ReportsFileChanges: a change made after the watcher starts, and the relative
// paths take_changes must return. EXPECT_EQ compares them in order, and each list here is in
// ascending order.
struct ChangeCase {
  const char* name;
  // The second path is a directory outside the watched root. It is used for moves across the
  // root's edge and as the target of a symlink.
  std::function<void(const fs::path& root, const fs::path& outside)> change;
  Paths expected;
};

TEST(TreeWatcher, ReportsFileChanges) {
  const std::vector<ChangeCase> cases = {
      {"create", [](auto& root, auto&) { write_file(root / "src/new.cpp", "x"); }, {"src/new.cpp"}},
      {"append", [](auto& root, auto&) { std::ofstream(root / "src/main.cpp", std::ios::app) << "more"; },
       {"src/main.cpp"}},
      {"touch",
       [](auto& root, auto&) { fs::last_write_time(root / "README", fs::file_time_type::clock::now()); },
       {"README"}},
      {"delete", [](auto& root, auto&) { fs::remove(root / "src/main.cpp"); }, {"src/main.cpp"}},
      {"rename", [](auto& root, auto&) { fs::rename(root / "src/main.cpp", root / "app.cpp"); },
       {"app.cpp", "src/main.cpp"}},
      {"move out", [](auto& root, auto& outside) { fs::rename(root / "README", outside / "README"); }, {"README"}},
      {"move in", [](auto& root, auto& outside) { fs::rename(outside / "lib/x.h", root / "src/x.h"); },
       {"src/x.h"}},
      {"symlinked directory not followed",
       [](auto& root, auto& outside) {
         // Only the symlink's own creation in root is expected ("link"). The write under
         // outside/lib behind it must not appear as link/y.h, so the watcher must not follow the
         // link.
         fs::create_directory_symlink(outside / "lib", root / "link");
         write_file(outside / "lib/y.h", "y");
       },
       {"link"}},
  };
  // Each case gets fresh directories and a fresh watcher, so no event from one case can reach the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    write_file(root / "README", "hi");
    write_file(root / "src/main.cpp", "int main() {}");
    write_file(outside / "lib/x.h", "x");
    // The watcher is built after the setup writes, so creating README, src/main.cpp and
    // outside/lib/x.h is never reported. The empty braces exclude no directory names.
    TreeWatcher watcher(root.path(), {});
    c.change(root.path(), outside.path());
    // take_changes is called with no wait after the change, so the expectations assume the events
    // are already queued when the change returns.
    const auto changes = watcher.take_changes();
    EXPECT_FALSE(changes.overflow);
    EXPECT_EQ(changes.paths, c.expected);
  }
}

TEST(TreeWatcher, NothingPendingAndEarlierWritesGiveNothing) {
  TempDir root;
  write_file(root / "old.txt", "written before the watcher");
  TreeWatcher watcher(root.path(), {});
  auto changes = watcher.take_changes();
  EXPECT_FALSE(changes.overflow);
  EXPECT_TRUE(changes.paths.empty());

  write_file(root / "new.txt", "n");
  EXPECT_EQ(watcher.take_changes().paths, Paths{"new.txt"});
  // Each take_changes drains what it returns, so a second call with no new change is empty.
  EXPECT_TRUE(watcher.take_changes().paths.empty());
}

TEST(TreeWatcher, NewDirectoryIsReportedAndWatchedBelow) {
  TempDir root;
  TreeWatcher watcher(root.path(), {});
  // write_file creates a, a/b and a/b/c before writing the file, and the watcher reports them as
  // one new directory "a" under root.
  write_file(root / "a/b/c/one.txt", "1");
  // Files made before the new directory was watched are the caller's to walk.
  EXPECT_EQ(watcher.take_changes().paths, Paths{"a"});
  // Four watches: root plus a, a/b and a/b/c. They are added for the new tree even though only "a"
  // was reported.
  EXPECT_EQ(watcher.watch_count(), 4u);

  write_file(root / "a/b/c/two.txt", "2");
  fs::create_directory(root / "a/b/d");
  // Once watched, the new directories report their own changes by full relative path. A directory
  // made inside them (d) is reported like a file.
  EXPECT_EQ(watcher.take_changes().paths, (Paths{"a/b/c/two.txt", "a/b/d"}));
}

TEST(TreeWatcher, FollowsRenamedAndDropsRemovedDirectories) {
  TempDir root, outside;
  write_file(root / "a/b/f.txt", "f");
  write_file(root / "a/g.txt", "g");
  TreeWatcher watcher(root.path(), {});

  // A rename inside root reports both the old and the new name. The next check shows that watches
  // below the moved directory now report under z, not a.
  fs::rename(root / "a", root / "z");
  EXPECT_EQ(watcher.take_changes().paths, (Paths{"a", "z"}));
  write_file(root / "z/b/f.txt", "new");
  EXPECT_EQ(watcher.take_changes().paths, Paths{"z/b/f.txt"});

  fs::remove_all(root / "z");
  // Removing the tree reports every entry that went, and every watch below root is dropped,
  // leaving the count at 1.
  EXPECT_EQ(watcher.take_changes().paths, (Paths{"z", "z/b", "z/b/f.txt", "z/g.txt"}));
  EXPECT_EQ(watcher.watch_count(), 1u);

  fs::create_directories(root / "m/n");
  EXPECT_EQ(watcher.take_changes().paths, Paths{"m"});
  // Moving m out of root is reported once, as m. Afterwards, writes in its new place are not
  // reported, and its watches on m and m/n are gone.
  fs::rename(root / "m", outside / "m");
  write_file(outside / "m/n/later.txt", "not ours");
  EXPECT_EQ(watcher.take_changes().paths, Paths{"m"});
  EXPECT_EQ(watcher.watch_count(), 1u);
}

TEST(TreeWatcher, ExcludedDirectoriesAreNeitherWatchedNorReported) {
  TempDir root;
  const std::vector<std::string> files = {"src/a.cpp",          "node_modules/pkg/i.js", "src/node_modules/j.js",
                                          "brivet/state.json",  "docs/build/out.html",   "src/docs/build/keep.txt",
                                          ".git/HEAD"};
  for (const auto& file : files) write_file(root / file, "x");
  // The second argument is matched against directory names at any depth, so src/node_modules is
  // excluded too. The third is matched against paths from root, so ./docs/build/ excludes only the
  // top docs/build and not src/docs/build.
  TreeWatcher watcher(root.path(), {"node_modules", ".git"}, {"brivet", "./docs/build/"});
  // root, src, src/docs, src/docs/build, docs
  EXPECT_EQ(watcher.watch_count(), 5u);

  // Appends inside excluded directories must produce nothing. Only src/a.cpp and
  // src/docs/build/keep.txt are expected from this loop.
  for (const auto& file : files) std::ofstream(root / file, std::ios::app) << "more";
  fs::remove_all(root / ".git");
  fs::remove_all(root / "brivet");
  // A new directory named like an excluded one is neither reported nor watched. The same holds for
  // lib/node_modules inside the new lib.
  fs::create_directory(root / "src/.git");
  fs::create_directories(root / "lib/node_modules/k");
  write_file(root / "docs/.git", "gitdir: elsewhere");  // a file, not an excluded directory
  EXPECT_EQ(watcher.take_changes().paths, (Paths{"docs/.git", "lib", "src/a.cpp", "src/docs/build/keep.txt"}));
  // The five earlier watches plus one for lib. Neither src/.git nor anything under
  // lib/node_modules is counted.
  EXPECT_EQ(watcher.watch_count(), 6u);
}

TEST(TreeWatcher, LostEventsReportOverflowAndWatchingResumes) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  // Skipped when the limit can't be read, isn't positive, or exceeds 100000, since the loop below
  // creates limit + 1 files.
  if (!(limit_file >> limit) || limit <= 0 || limit > 100000) GTEST_SKIP() << "event queue limit not usable";
  TempDir root;
  fs::create_directory(root / "flood");
  TreeWatcher watcher(root.path(), {});
  // Makes limit + 1 creations, each queuing at least one event, so the kernel queue must overflow.
  // For example, a limit of 16384 gives 16385 files.
  for (long i = 0; i <= limit; ++i) {
    const int fd = ::open((root / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Made after the queue is full, so no event ever tells the watcher about late or late/deeper.
  fs::create_directories(root / "late/deeper");  // its event is lost
  EXPECT_TRUE(watcher.take_changes().overflow);

  // The expectations require this write to be reported without overflow. So after the overflow the
  // watcher must have found and watched late/deeper on its own, and the flood files are not
  // reported again.
  write_file(root / "late/deeper/x.txt", "x");
  const auto changes = watcher.take_changes();
  EXPECT_FALSE(changes.overflow);
  EXPECT_EQ(changes.paths, Paths{"late/deeper/x.txt"});
}

// Runs `body` in a child process inside a user namespace of its own, where
// the watch limit can be lowered without touching the machine's. Returns what
// the body returned, or nullopt when such a namespace cannot be made.
std::optional<std::string> in_own_user_namespace(const std::function<std::string()>& body) {
  int pipe_fds[2];
  // The pipe carries the body's string from child to parent. Failing to make it counts the same as
  // having no namespace.
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Exit code 77 marks a failed unshare; the parent treats it like any other non-zero exit.
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    // setgroups must be denied before an unprivileged process may write gid_map. Mapping uid 0
    // inside to the caller's uid keeps file ownership, while set_watch_limit gets to try writing
    // the namespace's own limit.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    const std::string out = body();
    // A short write exits with 1. _exit, rather than returning, keeps the forked copy of the test
    // program from running gtest's exit handlers and static destructors.
    if (::write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  // Reads until EOF. EOF comes only once the child exits, because the parent has already closed
  // its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any non-zero exit, including 77, or death by a signal gives nullopt, even if some output
  // arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Writes the inotify watch limit of the current user namespace. The flush makes the write happen
// now, so a failure shows in the stream state returned.
bool set_watch_limit(int limit) {
  std::ofstream file("/proc/sys/user/max_inotify_watches");
  return static_cast<bool>(file << limit << std::flush);
}

TEST(TreeWatcher, WatchLimitMeansOverflowUntilEverythingIsWatched) {
  TempDir root;
  // With four directories, root needs five watches.
  for (const char* dir : {"a", "b", "c", "d"}) fs::create_directory(root / dir);
  const auto result = in_own_user_namespace([&]() -> std::string {
    // A limit of 8 can't cover the 10 directories that exist once n0 to n4 are made.
    if (!set_watch_limit(8)) return "no limit";
    std::string out;
    log::begin_capture();
    TreeWatcher watcher(root.path(), {});
    for (int i = 0; i < 5; ++i) fs::create_directory(root / ("n" + std::to_string(i)));
    // Overflow "1": the five new directories can't all be watched within 8.
    out += std::to_string(watcher.take_changes().overflow);
    write_file(root / "a/x", "x");
    // Still "1" while some directory stays unwatched, even though a/x itself lies in a watched
    // directory.
    out += std::to_string(watcher.take_changes().overflow);
    set_watch_limit(100);
    // After the limit is raised, this call still reports overflow, and only the following call
    // gives "0".
    out += std::to_string(watcher.take_changes().overflow);
    write_file(root / "n4/y", "y");
    const auto changes = watcher.take_changes();
    out += std::to_string(changes.overflow) + " " + (changes.paths.empty() ? "" : changes.paths.front());
    // The result must begin "1110 n4/y 10". n4, made under the old limit, is now watched, and
    // watch_count reaches 10 (root, a to d, n0 to n4). The captured log must mention the raise.
    out += " " + std::to_string(watcher.watch_count()) + "\n" + log::end_capture();

    // 12 minus the first watcher's 10 leaves 2 watches. The second watcher's error text must
    // therefore say it stopped after 2 directories.
    set_watch_limit(12);
    try {
      TreeWatcher second(root.path(), {});
    } catch (const TreeWatcherError& error) {
      out += error.what();
    }
    return out;
  });
  if (!result) GTEST_SKIP() << "no user namespaces here";
  ASSERT_NE(*result, "no limit");
  EXPECT_TRUE(result->starts_with("1110 n4/y 10\n")) << *result;
  EXPECT_NE(result->find("max_user_watches is raised"), std::string::npos) << *result;
  EXPECT_NE(result->find("watch limit reached after 2 directories; raise fs.inotify.max_user_watches"),
            std::string::npos)
      << *result;
}

TEST(TreeWatcher, ConcurrentCallersLoseNothing) {
  TempDir root;
  for (int t = 0; t < 4; ++t) fs::create_directory(root / ("t" + std::to_string(t)));
  TreeWatcher watcher(root.path(), {});
  std::mutex mutex;
  std::set<std::string> seen;
  std::set<std::string> expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) expected.insert("t" + std::to_string(t) + "/f" + std::to_string(i));
    // Each thread writes its own 50 files and calls take_changes after each write, with no lock
    // around the watcher. The mutex guards only seen.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        write_file(root / ("t" + std::to_string(t)) / ("f" + std::to_string(i)), "x");
        const auto changes = watcher.take_changes();
        EXPECT_FALSE(changes.overflow);
        std::lock_guard lock(mutex);
        seen.insert(changes.paths.begin(), changes.paths.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A final drain collects paths still queued after the threads end. The union must equal the 200
  // expected paths, with nothing missing and nothing extra.
  const auto rest = watcher.take_changes().paths;
  seen.insert(rest.begin(), rest.end());
  EXPECT_EQ(seen, expected);
}

TEST(TreeWatcher, BigTreeIsQuickToWatchAndIdleCallsAreCheap) {
  TempDir root;
  for (int a = 0; a < 30; ++a) {
    // 30 top directories times 50 below each gives 1500. Adding the 30 and root gives the 1531
    // watches checked below.
    for (int b = 0; b < 50; ++b) fs::create_directories(root / ("d" + std::to_string(a)) / ("e" + std::to_string(b)));
  }
  const auto start = std::chrono::steady_clock::now();
  TreeWatcher watcher(root.path(), {});
  const auto watched = std::chrono::steady_clock::now();
  // Every idle call must return empty; ASSERT stops at the first that doesn't.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(watcher.take_changes().paths.empty());
  const auto idle = std::chrono::steady_clock::now();
  EXPECT_EQ(watcher.watch_count(), 1531u);
  // Generous bounds for a busy machine: typically a few ms and ~1 µs per call.
  EXPECT_LT(watched - start, std::chrono::milliseconds(500));
  EXPECT_LT(idle - watched, std::chrono::milliseconds(500));
}

TEST(TreeWatcher, UnwatchableRootThrows) {
  TempDir root;
  write_file(root / "file", "x");
  // A missing path and a regular file must both fail, with an error text that names the path
  // given.
  for (const auto& bad : {root / "missing", root / "file"}) {
    try {
      TreeWatcher watcher(bad, {});
      // Reached only if the constructor didn't throw.
      ADD_FAILURE() << bad;
    } catch (const TreeWatcherError& error) {
      EXPECT_NE(std::string(error.what()).find(bad.string()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace brivet
