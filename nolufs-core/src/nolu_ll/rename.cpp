// Rename publication: the inode layer follows a rename that already moved
// the content. No lock is held across the steps; each step is one operation
// on one map, checks what the earlier steps found, and a lost race is undone
// and answered Stale.
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

namespace {

bool stands_at(const InoEntry& entry, Ino parent, std::string_view name) {
  return entry.attrs.parent == parent && entry.name == name;
}

}  // namespace

platform::Task<Result<void, LLError>> NoluLL::publish_inode_rename(Ino old_parent, std::string old_name,
                                                                   Ino new_parent, std::string new_name) const {
  NameIndex& names = inner_->names;
  InodeTable& itable = inner_->itable;

  const std::optional<Ino> recorded = names.get(old_parent, old_name);
  if (!recorded) co_return Result<void, LLError>{};
  const Ino ino = *recorded;
  const LLError stale = LLError::Stale{ino};

  const bool movable = itable.read(
      ino, [&](const InoEntry* e) { return e != nullptr && !e->detached && stands_at(*e, old_parent, old_name); });
  if (!movable) co_return make_unexpected(stale);

  std::optional<Ino> target = names.get(new_parent, new_name);
  if (target == ino) target.reset();

  bool moved = false;
  itable.modify(ino, [&](InoEntry& entry) {
    if (entry.detached || !stands_at(entry, old_parent, old_name)) return;
    entry.attrs.parent = new_parent;
    entry.name = new_name;
    moved = true;
  });
  if (!moved) co_return make_unexpected(stale);

  auto undo_move = [&] {
    itable.modify(ino, [&](InoEntry& entry) {
      if (!stands_at(entry, new_parent, new_name)) return;
      entry.attrs.parent = old_parent;
      entry.name = old_name;
    });
  };

  // The old record goes only while it names the source: a number recorded
  // there meanwhile is left in place.
  if (!names.remove_if(old_parent, old_name, ino)) {
    undo_move();
    co_return make_unexpected(stale);
  }

  if (target) {
    co_await detach_pinned_inode(*target);
    names.remove_if(new_parent, new_name, *target);
  }

  // Never overwrites: a record made at the new name since step 3 wins, and
  // this publication is undone.
  if (!names.insert_if_absent(new_parent, new_name, ino)) {
    undo_move();
    names.insert_if_absent(old_parent, old_name, ino);
    co_return make_unexpected(stale);
  }
  co_return Result<void, LLError>{};
}

}  // namespace nolu::core
