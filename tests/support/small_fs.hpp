#pragma once
// A real, small filesystem for tests of full-disk behaviour: a size-limited
// tmpfs, or an ext4 image mounted through a loop device, mounted on a fresh
// private directory and unmounted (image and directory removed) when the
// object goes. Mounting needs root; `mount` says why it cannot, so a test
// can skip with that message.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "temp_dir.hpp"

namespace nolu::testing {

class SmallFs {
 public:
  enum class Kind { Tmpfs, Ext4 };

  // A mounted filesystem of `bytes`, or why none could be made.
  static std::variant<std::unique_ptr<SmallFs>, std::string> mount(Kind kind, std::uint64_t bytes) {
    if (::geteuid() != 0) return std::string("mounting a small filesystem needs root");
    auto fs = std::unique_ptr<SmallFs>(new SmallFs);
    fs->mount_point_ = fs->dir_.path() / "mnt";
    std::filesystem::create_directory(fs->mount_point_);
    const std::string target = fs->mount_point_.string();
    if (kind == Kind::Tmpfs) {
      const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
      if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return "mounting tmpfs failed: " + std::error_code(errno, std::generic_category()).message();
      }
    } else {
      const std::string image = (fs->dir_.path() / "ext4.img").string();
      const std::string cmd = "truncate -s " + std::to_string(bytes) + " '" + image + "' && mkfs.ext4 -q -F '" +
                              image + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + target + "'";
      if (std::system(cmd.c_str()) != 0) return std::string("making and mounting an ext4 image failed");
    }
    fs->mounted_ = true;
    return fs;
  }

  ~SmallFs() {
    if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return mount_point_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return mount_point_ / name; }

  // Free bytes, counting those the filesystem keeps for root (the tests
  // run as root and may use them).
  [[nodiscard]] std::uint64_t free_bytes() const {
    ::sync();
    struct statvfs st {};
    if (::statvfs(mount_point_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  }

  // Takes every free block (root's reserve included) with one file, then
  // gives `leave` bytes of it back; unfill() removes it. On ext4 the last
  // blocks go block by block: fallocate keeps back what a large range's
  // extent tree would need.
  void fill(std::uint64_t leave = 0) {
    const std::string file = (mount_point_ / ".filler").string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::uint64_t at = 0;
    for (std::uint64_t step = free_bytes(); step >= 4096;) {
      if (::posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(step)) == 0) {
        at += step;
      } else {
        step /= 2;
      }
    }
    const std::string block(1024, 'f');
    while (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size()) &&
           ::fsync(fd) == 0) {
      at += block.size();
    }
    if (leave != 0) {
      (void)::ftruncate(fd, static_cast<off_t>(at > leave ? at - leave : 0));
      ::fsync(fd);
    }
    ::close(fd);
    ::sync();
  }
  void unfill() {
    std::error_code ignored;
    std::filesystem::remove(mount_point_ / ".filler", ignored);
    ::sync();
  }

  // Bytes in use, without a sync first: exact at once on tmpfs, which
  // allocates its pages as they are reserved or written.
  [[nodiscard]] std::uint64_t used_bytes() const {
    struct statvfs st {};
    if (::statvfs(mount_point_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

 private:
  SmallFs() = default;
  TempDir dir_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

}  // namespace nolu::testing
