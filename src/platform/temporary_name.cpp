/*
 * Builds a save's temporary name from the target's directory part, a fixed prefix, the tag in hex
 * and a fixed suffix.
 */
#include "platform/temporary_name.h"

#include <cstring>

#include "platform/file.h"

namespace nembra::platform {

bool temporary_name(const char* target, std::size_t directory, std::uint64_t tag,
                    char* temporary) {
  constexpr char prefix[] = ".nembra-";
  constexpr char suffix[] = ".tmp";
  // sizeof suffix counts the terminator, so a 10-byte directory needs 10 + 8 + 16 + 5 = 39 bytes.
  if (directory + (sizeof prefix - 1) + 16 + sizeof suffix > path_capacity) return false;
  std::memcpy(temporary, target, directory);
  char* out = temporary + directory;
  std::memcpy(out, prefix, sizeof prefix - 1);
  out += sizeof prefix - 1;
  // Most significant nibble first: tag 0x1f gives 000000000000001f.
  for (int digit = 15; digit >= 0; --digit) *out++ = "0123456789abcdef"[(tag >> (4 * digit)) & 0xf];
  std::memcpy(out, suffix, sizeof suffix);
  return true;
}

}  // namespace nembra::platform
