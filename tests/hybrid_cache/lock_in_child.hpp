#pragma once
// Another process holding a RocksDB directory: a child takes the
// directory's LOCK file the way RocksDB does (an fcntl write lock) and keeps
// it until this object is destroyed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace nolu::testing {

class LockHeldByChild {
 public:
  explicit LockHeldByChild(const std::filesystem::path& db_dir) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    const std::string lock_path = (db_dir / "LOCK").string();
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      // Only system calls from here: the parent may have other threads.
      ::close(to_child[1]);
      ::close(from_child[0]);
      const int fd = ::open(lock_path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!::write(from_child[1], &ok, 1);
      char ignored;
      (void)!::read(to_child[0], &ignored, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_ = to_child[1];
    char locked = 0;
    const bool answered = ::read(from_child[0], &locked, 1) == 1;
    ::close(from_child[0]);
    if (!answered || locked != 'y') {
      release();
      throw std::runtime_error("the child could not take " + lock_path);
    }
  }
  ~LockHeldByChild() { release(); }
  LockHeldByChild(const LockHeldByChild&) = delete;
  LockHeldByChild& operator=(const LockHeldByChild&) = delete;

 private:
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  pid_t child_ = -1;
  int release_ = -1;
};

}  // namespace nolu::testing
