// Saving and loading through files on Windows: UTF-8 paths with non-ASCII names, both
// separators, files that another opener holds, read-only files, and the paths and files refused.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/handles.h"
#include "index_file_fixtures.h"
#include "index_file_on_disk.h"
#include "nembra.h"

namespace nembra {
namespace {

using test::bytes;
using test::IndexFileOnDisk;
using test::owned_index;
using test::quick_handle;

std::wstring wide(const std::string& utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, result.data(), length);
  result.pop_back();  // the NUL
  return result;
}

// The file system's own name for a UTF-8 path, which the narrow std calls would take in the
// ANSI code page.
std::filesystem::path native(const std::string& utf8) { return std::filesystem::path(wide(utf8)); }

bytes read_native(const std::string& utf8) {
  std::ifstream in(native(utf8), std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a directory as UTF-8, sorted.
std::vector<std::string> names_in(const std::string& utf8) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(native(utf8))) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file held open as another program would hold it, sharing only what `share` gives.
class held_open {
 public:
  held_open(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~held_open() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  held_open(const held_open&) = delete;
  held_open& operator=(const held_open&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST_F(IndexFileOnDisk, NonAsciiUtf8PathsNameTheFileTheSystemShows) {
  const owned_index index(quick_handle(60, 3));
  const std::string folder = directory.file("donn\xc3\xa9\x65s-\xe6\x97\xa5\xe6\x9c\xac");
  const std::string name = "\xc3\xadndice-\xf0\x9f\x98\x80.nbx";  // U+00ED, U+1F600 (a pair)
  ASSERT_TRUE(std::filesystem::create_directory(native(folder)));
  const std::string path = folder + "/" + name;
  ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
  EXPECT_EQ(read_native(path), test::image_of(record_of(index.get())));

  const owned_index loaded(nembra_index_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  test::expect_same_contents(record_of(index.get()), record_of(loaded.get()));
  // Backslashes separate as well; the save replaces the file and leaves nothing beside it.
  std::string backslashed = path;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  ASSERT_EQ(nembra_index_save(loaded.get(), backslashed.c_str()), 0);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
  EXPECT_EQ(read_native(path), test::image_of(record_of(index.get())));

  // Bytes that are not UTF-8 name no file.
  const std::string broken = folder + "/\xff\xfe.nbx";
  EXPECT_EQ(nembra_index_save(index.get(), broken.c_str()), -1);
  EXPECT_EQ(nembra_index_load(broken.c_str()), nullptr);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
}

TEST_F(IndexFileOnDisk, AFileHeldWithoutDeleteSharingIsKeptAndStillLoads) {
  const owned_index index(quick_handle(61, 3));
  const std::string path = directory.file("held.nbx");
  ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
  const bytes before = test::read_file(path);
  const owned_index other(quick_handle(62, 5));
  {
    // Another program has the file open to write, sharing reading and writing but not
    // deletion: the file cannot be replaced, so the save fails and removes its new file.
    held_open holder(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(holder.is_open());
    EXPECT_EQ(nembra_index_save(other.get(), path.c_str()), -1);
    EXPECT_EQ(directory.names(), std::vector<std::string>{"held.nbx"});
    // A load shares everything, so it opens the held file.
    const owned_index loaded(nembra_index_load(path.c_str()));
    EXPECT_NE(loaded, nullptr);
  }
  EXPECT_EQ(test::read_file(path), before);
  ASSERT_EQ(nembra_index_save(other.get(), path.c_str()), 0);
  EXPECT_EQ(test::read_file(path), test::image_of(record_of(other.get())));
}

TEST_F(IndexFileOnDisk, ReadOnlyFilesAreNotReplaced) {
  const owned_index index(quick_handle(63, 2));
  const std::string path = directory.file("read-only.nbx");
  test::write_file(path, bytes{7, 7});
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(nembra_index_save(index.get(), path.c_str()), -1);
  EXPECT_EQ(test::read_file(path), (bytes{7, 7}));
  EXPECT_EQ(directory.names(), std::vector<std::string>{"read-only.nbx"});
  SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);  // so that it can be removed
}

TEST_F(IndexFileOnDisk, PathsThatNameNoWritableFileAreRefused) {
  const owned_index index(quick_handle(64, 2));
  std::vector<std::string> refused = test::unwritable_paths(directory);
  // Backslashes separate too; NUL is a device.
  refused.insert(refused.end(),
                 {directory.path() + "\\", directory.file("sub\\."), directory.file("sub\\.."),
                  "NUL"});
  test::expect_saves_refused(directory, index.get(), refused);
  EXPECT_EQ(directory.names(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(std::filesystem::is_empty(directory.file("sub")));
}

TEST_F(IndexFileOnDisk, LoadsThatFailGiveNull) {
  const owned_index index(quick_handle(65, 4));
  test::expect_loads_refused(directory, index.get(), {"NUL"});  // NUL: a device
}

}  // namespace
}  // namespace nembra
