// Saving and loading through files on POSIX systems: links kept, permissions kept, the paths
// and files refused (FIFOs, links to directories, loops, read-only files).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "index_file_fixtures.h"
#include "index_file_on_disk.h"
#include "index_fixtures.h"
#include "nembra.h"

namespace nembra {
namespace {

using test::bytes;
using test::IndexFileOnDisk;
using test::owned_index;
using test::quick_handle;

// A save cut short by the end of its process (here, a child that ends in the middle of writing
// the new file, at any of three points) leaves at the path the old file, and beside it the new
// file so far, named .nembra-<16 hex digits>.tmp, which nothing removes. A later save and load
// go on as if it were not there.
TEST_F(IndexFileOnDisk, ASaveEndedMidWayLeavesTheOldFileAndItsTemporaryFile) {
  const owned_index old_index(quick_handle(43, 2));
  const owned_index new_index(quick_handle(44, 30));
  const std::string path = directory.file("index.nbx");
  ASSERT_EQ(nembra_index_save(old_index.get(), path.c_str()), 0);
  const bytes old_file = test::read_file(path);
  std::vector<std::string> left = {"index.nbx"};
  for (const std::uint64_t ending_write : {1, 2, 40}) {
    SCOPED_TRACE(testing::Message() << "ended at write " << ending_write);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      test::limit_write_size(4096);
      test::end_process_at_nth(test::fault::file_write, ending_write);
      nembra_index_save(new_index.get(), path.c_str());
      _exit(1);  // the save was to end the process before it returned
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_file(path), old_file);
    const std::vector<std::string> names = directory.names();
    ASSERT_EQ(names.size(), left.size() + 1);
    for (const std::string& name : names) {
      if (std::find(left.begin(), left.end(), name) != left.end()) continue;
      EXPECT_TRUE(name.size() == 28 && name.rfind(".nembra-", 0) == 0 &&
                  name.substr(24) == ".tmp")
          << name;
      EXPECT_EQ(std::filesystem::file_size(directory.file(name)), 4096 * (ending_write - 1));
      left.push_back(name);
    }
  }
  ASSERT_EQ(nembra_index_save(new_index.get(), path.c_str()), 0);
  EXPECT_EQ(directory.names().size(), left.size());  // the leftovers stay, none is added
  const owned_index loaded(nembra_index_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  test::expect_same_contents(record_of(new_index.get()), record_of(loaded.get()));
}

TEST_F(IndexFileOnDisk, SaveThroughASymbolicLinkReplacesItsTarget) {
  const owned_index index(quick_handle(42, 3));
  std::filesystem::create_directory(directory.file("data"));
  const std::string target = directory.file("data/index.nbx");
  test::write_file(target, bytes{1, 2, 3});
  // A relative link, itself reached through a second link.
  std::filesystem::create_symlink("data/index.nbx", directory.file("link"));
  std::filesystem::create_symlink(directory.file("link"), directory.file("link2"));
  ASSERT_EQ(nembra_index_save(index.get(), directory.file("link2").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(directory.file("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(directory.file("link2")));
  EXPECT_EQ(test::read_file(target), test::image_of(record_of(index.get())));

  // A link to a missing file creates that file, as an ordinary create would.
  std::filesystem::create_symlink("data/new.nbx", directory.file("dangling"));
  ASSERT_EQ(nembra_index_save(index.get(), directory.file("dangling").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(directory.file("dangling")));
  EXPECT_EQ(test::read_file(directory.file("data/new.nbx")),
            test::image_of(record_of(index.get())));
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"dangling", "data", "link", "link2"}));
}

mode_t permissions_of(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 0777;
}

TEST_F(IndexFileOnDisk, NewFilesGetTheDefaultPermissionsAndOldFilesKeepTheirs) {
  const owned_index index(quick_handle(43, 2));
  const mode_t mask = umask(022);
  const std::string fresh = directory.file("fresh.nbx");
  const std::string kept = directory.file("kept.nbx");
  test::write_file(kept, bytes{9});
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  EXPECT_EQ(nembra_index_save(index.get(), fresh.c_str()), 0);
  EXPECT_EQ(nembra_index_save(index.get(), kept.c_str()), 0);
  umask(mask);
  EXPECT_EQ(permissions_of(fresh), 0644u);
  EXPECT_EQ(permissions_of(kept), 0640u);
}

// Records the permission bits of every file opened in one directory as the open happens: for a
// file being created, the bits it is created with, before its creator can change them (each
// open waits until it is recorded). Needs the right to hold opens (fanotify permission events,
// usually the superuser's); available() is false without it.
class open_watch {
 public:
  explicit open_watch(const std::string& directory) {
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group_ < 0) return;
    if (fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      directory.c_str()) != 0) {
      close(group_);
      group_ = -1;
      return;
    }
    listener_ = std::thread([this] { listen(); });
  }
  // Closing the group lets any open still held go on.
  ~open_watch() { (void)stop(); }
  open_watch(const open_watch&) = delete;
  open_watch& operator=(const open_watch&) = delete;

  bool available() const { return group_ >= 0; }

  // Stops watching; the path and permission bits of each file opened, in order.
  std::vector<std::pair<std::string, mode_t>> stop() {
    stopping_ = true;
    if (listener_.joinable()) listener_.join();
    if (group_ >= 0) close(group_);
    group_ = -1;
    return std::move(opened_);
  }

 private:
  void listen() {
    alignas(fanotify_event_metadata) char events[4096];
    while (!stopping_) {
      pollfd ready{group_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      const ssize_t length = read(group_, events, sizeof events);
      if (length <= 0) continue;
      ssize_t left = length;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
           FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        struct stat status {};
        fstat(event->fd, &status);
        char path[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        (void)!readlink(link.c_str(), path, sizeof path - 1);
        opened_.emplace_back(path, status.st_mode & 07777);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!write(group_, &allow, sizeof allow);
        close(event->fd);
      }
    }
  }

  int group_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  std::vector<std::pair<std::string, mode_t>> opened_;
};

TEST_F(IndexFileOnDisk, AReplacementIsNeverOpenToMoreUsersThanTheFileItReplaces) {
  // The image goes to a new file beside the old one until it is renamed over it. Were that
  // file created with the usual 0666 under the umask and given the old file's bits only then,
  // anyone could open it in between and read the whole index as it is written, however
  // private the old file.
  const owned_index index(quick_handle(59, 2));
  const std::string path = directory.file("private.nbx");
  test::write_file(path, bytes{1});
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  open_watch watch(directory.path());
  if (!watch.available()) GTEST_SKIP() << "no right to hold opens (fanotify)";
  const mode_t mask = umask(022);
  const int status = nembra_index_save(index.get(), path.c_str());
  umask(mask);
  const std::vector<std::pair<std::string, mode_t>> opened = watch.stop();
  EXPECT_EQ(status, 0);
  std::uint64_t replacements = 0;
  for (const auto& [name, mode] : opened) {
    if (name.find("/.nembra-") == std::string::npos) continue;
    ++replacements;
    EXPECT_EQ(mode & ~mode_t{0600}, 0u) << name << " was created with mode " << std::oct << mode;
  }
  EXPECT_EQ(replacements, 1u);
  EXPECT_EQ(permissions_of(path), 0600u);
}

TEST_F(IndexFileOnDisk, PathsThatNameNoWritableFileAreRefused) {
  const owned_index index(quick_handle(45, 2));
  std::vector<std::string> refused = test::unwritable_paths(directory);
  ASSERT_EQ(mkfifo(directory.file("pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("sub", directory.file("to-directory"));
  std::filesystem::create_symlink("loop", directory.file("loop"));
  refused.insert(refused.end(), {directory.file("pipe"), directory.file("to-directory"),
                                 directory.file("loop")});
  test::expect_saves_refused(directory, index.get(), refused);
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"loop", "pipe", "sub", "to-directory"}));
  EXPECT_TRUE(std::filesystem::is_empty(directory.file("sub")));
}

TEST_F(IndexFileOnDisk, ReadOnlyFilesAreNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser may write any file";
  const owned_index index(quick_handle(46, 2));
  const std::string path = directory.file("read-only.nbx");
  test::write_file(path, bytes{7, 7});
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(nembra_index_save(index.get(), path.c_str()), -1);
  EXPECT_EQ(test::read_file(path), (bytes{7, 7}));
  EXPECT_EQ(directory.names(), std::vector<std::string>{"read-only.nbx"});
}

TEST_F(IndexFileOnDisk, LoadsThatFailGiveNull) {
  const owned_index index(quick_handle(47, 4));
  ASSERT_EQ(mkfifo(directory.file("pipe").c_str(), 0600), 0);
  test::expect_loads_refused(directory, index.get(), {directory.file("pipe")});
}

}  // namespace
}  // namespace nembra
