#pragma once
// NoluFs: the only filesystem a `Bash` object's interpreter sees. Every
// file access of a script becomes one or a few calls of the path facade
// that the Python methods use too; the adapter keeps no state and no cache
// of its own. It normalises each path with the interpreter's lexical
// normaliser (a symlink's target excepted), converts the facade's results
// into the interpreter's records and every facade error into an I/O error
// (nolu_fs_err_to_io).
//
// Where it differs from the Python methods over the same facade: status
// does not follow a final link; a listing carries one no-follow status per
// entry (an entry gone since the listing left out, one whose status fails
// otherwise listed with the listing's kind alone) and is sorted by name
// bytes; reads accept UTF-8 text only; removal never forces; copying is
// never recursive; one time serves as both access and modification time.
//
// Threading: no lock of its own; operations may run concurrently, on the
// runtime, for as long as the facade they hold lives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nolu/shell/fs.hpp"

namespace nolu::core {
class NoluVfs;
}  // namespace nolu::core

namespace nolu::py {

// What a read of non-UTF-8 content fails with (kind invalid data).
inline constexpr std::string_view kShellBinaryReadMessage =
    "file is not valid UTF-8 (Nolu bash supports text files only; use `NoluFileSystem.read` for binary content)";

class NoluFs final : public shell::FileSystem {
 public:
  explicit NoluFs(std::shared_ptr<core::NoluVfs> vfs) noexcept : vfs_(std::move(vfs)) {}

  [[nodiscard]] shell::FsTask<std::string> read_file(std::string path) override;
  [[nodiscard]] shell::FsTask<void> write_file(std::string path, std::string content) override;
  [[nodiscard]] shell::FsTask<void> append_file(std::string path, std::string content) override;
  [[nodiscard]] shell::FsTask<void> make_dir(std::string path, bool recursive) override;
  [[nodiscard]] shell::FsTask<void> remove(std::string path, bool recursive) override;
  [[nodiscard]] shell::FsTask<shell::Metadata> status(std::string path) override;
  [[nodiscard]] shell::FsTask<std::vector<shell::DirEntry>> read_dir(std::string path) override;
  [[nodiscard]] platform::Task<bool> exists(std::string path) override;
  [[nodiscard]] shell::FsTask<void> rename(std::string from, std::string to) override;
  // Never recursive: a directory source fails with is-a-directory (a
  // recursive `cp -r` is the interpreter's own composition).
  [[nodiscard]] shell::FsTask<void> copy(std::string from, std::string to) override;
  [[nodiscard]] shell::FsTask<void> symlink(std::string target, std::string link) override;
  [[nodiscard]] shell::FsTask<std::string> read_link(std::string path) override;
  [[nodiscard]] shell::FsTask<void> set_mode(std::string path, std::uint32_t mode) override;
  // The one time as both access and modification time; the facade applies
  // neither, so this succeeds unchanged once the path resolves.
  [[nodiscard]] shell::FsTask<void> set_modified(std::string path, shell::FileTime time) override;

 private:
  std::shared_ptr<core::NoluVfs> vfs_;
};

}  // namespace nolu::py
