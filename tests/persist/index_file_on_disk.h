// What the tests of saving and loading through files share: a scratch directory per test and
// quick indexes behind real handles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/handles.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"
#include "nembra.h"

namespace nembra::test {

// A handle around a quick index with `count` vectors.
inline nembra_index* quick_handle(std::uint64_t seed, std::uint64_t count) {
  nembra_index* handle = allocate_index_handle();
  make_quick_index(record_of(handle), seed);
  fill(record_of(handle), count, seed + 1);
  return handle;
}

// A test with a new empty directory of its own.
class IndexFileOnDisk : public ::testing::Test {
 protected:
  scratch_directory directory;
};

// Saves `index` to good.nbx in `directory` and writes beside it files that no load accepts,
// whatever the system: cut.nbx (one byte short), magic.nbx (another magic) and empty.nbx. Expects
// a load of each of them, of a missing file, of the directory and of every path of `also_refused`
// (what the system itself has that no load may take) to give null, and good.nbx to load.
inline void expect_loads_refused(const scratch_directory& directory, const nembra_index* index,
                                 const std::vector<std::string>& also_refused) {
  const std::string good = directory.file("good.nbx");
  EXPECT_EQ(nembra_index_save(index, good.c_str()), 0);
  bytes cut = read_file(good);
  cut.pop_back();
  write_file(directory.file("cut.nbx"), cut);
  bytes other_magic = read_file(good);
  other_magic[0] = 'X';
  write_file(directory.file("magic.nbx"), other_magic);
  write_file(directory.file("empty.nbx"), {});
  std::vector<std::string> refused = {directory.file("missing.nbx"), directory.path(),
                                      directory.file("cut.nbx"), directory.file("magic.nbx"),
                                      directory.file("empty.nbx")};
  refused.insert(refused.end(), also_refused.begin(), also_refused.end());
  for (const std::string& path : refused) {
    EXPECT_EQ(nembra_index_load(path.c_str()), nullptr) << path;
  }
  const owned_index loaded(nembra_index_load(good.c_str()));
  EXPECT_NE(loaded, nullptr);
}

// Paths that name no file a save could write, on any system: empty, ".", "..", the directory
// itself with and without a separator, "." and ".." in a subdirectory "sub" (made here, left
// empty), a file in a missing directory and a path longer than any system takes.
inline std::vector<std::string> unwritable_paths(const scratch_directory& directory) {
  std::filesystem::create_directory(directory.file("sub"));
  return {"",
          ".",
          "..",
          directory.path(),
          directory.path() + "/",
          directory.file("sub/."),
          directory.file("sub/.."),
          directory.file("missing/index.nbx"),
          directory.file(std::string(5000, 'x'))};
}

// Expects every save of `index` to one of `paths` to fail. The saves run in `directory`, so
// that a relative path such as "" or "." would land there.
inline void expect_saves_refused(const scratch_directory& directory, const nembra_index* index,
                                 const std::vector<std::string>& paths) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  for (const std::string& path : paths) {
    EXPECT_EQ(nembra_index_save(index, path.c_str()), -1) << '"' << path << '"';
  }
  std::filesystem::current_path(before);
}

}  // namespace nembra::test
