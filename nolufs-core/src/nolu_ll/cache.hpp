#pragma once
// How the inode layer tells its owner about what is gone (OnInvalidate) and
// the events it publishes for watchers (WatchEvent).
#include <cstdint>
#include <string>
#include <variant>

#include "types/inode.hpp"

namespace nolu::core {

// A directory entry or an inode that is gone. For every inode it detaches
// the layer sends the Entry notice, then the Inode notice.
struct InvalidationNotice {
  struct Entry {
    std::string name;
    Ino parent = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct Inode {
    Ino ino = 0;
    friend bool operator==(const Inode&, const Inode&) = default;
  };
  std::variant<Entry, Inode> value;
  friend bool operator==(const InvalidationNotice&, const InvalidationNotice&) = default;
};

// The owner's observer (the path facade's implementation keeps a pin map).
// Calls are synchronous and made with no lock of the layer held; an
// implementation must not block on the inode layer. What the layer relies
// on: after notify(Inode) and after drop_pinned the observer holds no
// counted reference on that inode any more.
class OnInvalidate {
 public:
  virtual ~OnInvalidate() = default;
  virtual void notify(InvalidationNotice notice) = 0;
  // A flush point; nothing in the layer calls it.
  virtual void flush() {}
  virtual void drop_pinned(Ino ino) = 0;
};

// A change under an absolute path, for watchers.
struct WatchEvent {
  std::string path;
  bool recursive = false;
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

}  // namespace nolu::core
