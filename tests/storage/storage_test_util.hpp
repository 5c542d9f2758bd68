/*
 * Lets tests write strings as file contents or heap bytes and compare them as text.
 */
#pragma once
// A scratch directory per test, removed afterwards, and small file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace nolu::core::testing {

using ScratchDir = nolu::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Looks at a symlink itself, not its target, and drops the file type bits: 0100600 gives 0600. A
// missing path gives 0.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A view, not a copy: the text must outlive it.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string as_string(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace nolu::core::testing
