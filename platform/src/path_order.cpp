/*
 * Orders work on file system paths so that conflicting claims wait for each other. Each place owns
 * a ticket, kept in a list by entry order and, if it writes, in a second list of changers. Edges
 * between tickets record who waits for whom; a ticket becomes ready when its last edge goes.
 * enter() files a ticket, add() widens its claims and release() frees those waiting for it. One
 * mutex guards all of this, and wakers gathered under it run after it is released.
 */
#include "nolu/platform/path_order.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace nolu::platform {

namespace {

bool writes(PathAccess access) noexcept { return access == PathAccess::change || access == PathAccess::modify; }

bool reads_only(PathAccess access) noexcept { return !writes(access); }

// Whether `path`'s parent is `dir`.
bool parent_is(std::string_view path, std::string_view dir) noexcept {
  if (path.size() <= 1) return false;
  const std::size_t slash = path.rfind('/');
  // For "/a" the slash is at index 0, and the parent is "/" rather than an empty string.
  const std::string_view parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return parent == dir;
}

// Whether `w` (a change or a modify) changes something `other` touches.
bool writes_into(const PathClaim& w, const PathClaim& other) noexcept {
  // A change counts for the whole tree at its path and also disturbs a listing of the parent:
  // changing /a/b conflicts with a list of /a, but not with a list of /.
  const bool other_spans = other.access == PathAccess::read_tree || other.access == PathAccess::change;
  if (w.access == PathAccess::change) {
    if (path_at_or_below(other.path, w.path)) return true;
    if (other.access == PathAccess::list && parent_is(w.path, other.path)) return true;
    return other_spans && path_at_or_below(w.path, other.path);
  }
  // A modify touches its own path alone. Modifying /a/f conflicts with a read_tree of /a but not
  // with a list of /a.
  if (other.path == w.path) return true;
  return other_spans && path_at_or_below(w.path, other.path);
}

}  // namespace

bool path_at_or_below(std::string_view path, std::string_view top) noexcept {
  if (top == "/") return true;
  if (!path.starts_with(top)) return false;
  // The slash test keeps /ab from counting as below /a. It also means that `top` must not end in a
  // slash, the root excepted.
  return path.size() == top.size() || path[top.size()] == '/';
}

bool path_claims_conflict(const PathClaim& a, const PathClaim& b) noexcept {
  return (writes(a.access) && writes_into(a, b)) || (writes(b.access) && writes_into(b, a));
}

// Lets add() skip a claim that brings nothing new. A held change on /a covers any access to /a/b,
// while list and modify cover only their own path, and neither covers the other.
bool path_claim_covers(const PathClaim& held, const PathClaim& wanted) noexcept {
  switch (held.access) {
    case PathAccess::change:
      return path_at_or_below(wanted.path, held.path);
    case PathAccess::read_tree:
      return reads_only(wanted.access) && path_at_or_below(wanted.path, held.path);
    case PathAccess::list:
      return wanted.path == held.path && (wanted.access == PathAccess::list || wanted.access == PathAccess::read);
    case PathAccess::modify:
      return wanted.path == held.path && (wanted.access == PathAccess::modify || wanted.access == PathAccess::read);
    case PathAccess::read:
      return wanted.path == held.path && wanted.access == PathAccess::read;
  }
  return false;
}

// One place. Every field but `ready` is guarded by the state's mutex.
struct PathOrder::Place::Ticket {
  // Renewed when a ticket is requeued, so it keeps matching the list order.
  std::uint64_t seq = 0;
  // Decides membership in the changers list, so it may be altered only while the ticket is
  // unlinked.
  bool changer = false;
  // Past its entry's wait (a changer's later claims may make it wait again).
  bool granted = false;
  // Atomic so that ready() can poll without the mutex.
  std::atomic<bool> ready{false};
  std::vector<PathClaim> claims;
  // The two vectors mirror each other: a ticket in one's waits_for has that one in its waited_by.
  // Both sides must be updated together, or a freed ticket would leave a dangling pointer.
  std::vector<Ticket*> waits_for;
  std::vector<Ticket*> waited_by;
  std::vector<std::shared_ptr<Waker>> wakers;
  // The live places in order of entry, and the live changers.
  Ticket* prev = nullptr;
  Ticket* next = nullptr;
  Ticket* prev_changer = nullptr;
  Ticket* next_changer = nullptr;
};

struct PathOrder::Place::State {
  using Ticket = Place::Ticket;
  using Wakers = std::vector<std::shared_ptr<Waker>>;

  mutable std::mutex mu;
  std::uint64_t next_seq = 1;
  Ticket* head = nullptr;
  Ticket* tail = nullptr;
  Ticket* changers_head = nullptr;
  Ticket* changers_tail = nullptr;
  std::size_t live = 0;

  static bool conflicts(const Ticket& t, const PathClaim& claim) noexcept {
    return std::any_of(t.claims.begin(), t.claims.end(),
                       [&](const PathClaim& held) { return path_claims_conflict(held, claim); });
  }
  static bool conflicts(const Ticket& a, const Ticket& b) noexcept {
    return std::any_of(b.claims.begin(), b.claims.end(), [&](const PathClaim& c) { return conflicts(a, c); });
  }

  static void link(Ticket* waiter, Ticket* holder) {
    if (std::find(waiter->waits_for.begin(), waiter->waits_for.end(), holder) != waiter->waits_for.end()) return;
    waiter->waits_for.push_back(holder);
    holder->waited_by.push_back(waiter);
  }
  // Order within an edge list carries no meaning, so the last element fills the gap.
  static void erase_one(std::vector<Ticket*>& from, Ticket* t) {
    auto at = std::find(from.begin(), from.end(), t);
    if (at != from.end()) {
      *at = from.back();
      from.pop_back();
    }
  }

  static void make_ready(Ticket* t, Wakers& wake) {
    t->granted = true;
    t->ready.store(true, std::memory_order_release);
    // Only collected here, because the caller still holds the mutex.
    for (auto& w : t->wakers) wake.push_back(std::move(w));
    t->wakers.clear();
  }

  // Drops every edge into `t`: the places waiting only for it become ready.
  static void drop_waiters(Ticket* t, Wakers& wake) {
    for (Ticket* w : t->waited_by) {
      erase_one(w->waits_for, t);
      if (w->waits_for.empty()) make_ready(w, wake);
    }
    t->waited_by.clear();
  }

  void append(Ticket* t) {
    t->seq = next_seq++;
    t->prev = tail;
    t->next = nullptr;
    (tail != nullptr ? tail->next : head) = t;
    tail = t;
    if (t->changer) {
      t->prev_changer = changers_tail;
      t->next_changer = nullptr;
      (changers_tail != nullptr ? changers_tail->next_changer : changers_head) = t;
      changers_tail = t;
    }
  }

  void unlink(Ticket* t) {
    (t->prev != nullptr ? t->prev->next : head) = t->next;
    (t->next != nullptr ? t->next->prev : tail) = t->prev;
    if (t->changer) {
      (t->prev_changer != nullptr ? t->prev_changer->next_changer : changers_head) = t->next_changer;
      (t->next_changer != nullptr ? t->next_changer->prev_changer : changers_tail) = t->prev_changer;
    }
  }

  // Puts `t` behind every live place, waiting for those it conflicts with.
  void admit(Ticket* t, Wakers& wake) {
    append(t);
    // A changer can conflict with any earlier ticket. Two tickets without writing claims never
    // conflict, so a reader checks the changers alone.
    if (t->changer) {
      for (Ticket* u = head; u != t; u = u->next) {
        if (conflicts(*u, *t)) link(t, u);
      }
    } else {
      for (Ticket* u = changers_head; u != nullptr; u = u->next_changer) {
        if (u != t && conflicts(*u, *t)) link(t, u);
      }
    }
    if (t->waits_for.empty()) make_ready(t, wake);
  }

  void release(Ticket* t, Wakers& wake) {
    unlink(t);
    // A ticket may be released while it is still waiting, so its holders must forget it too.
    for (Ticket* u : t->waits_for) erase_one(u->waited_by, t);
    t->waits_for.clear();
    drop_waiters(t, wake);
    --live;
  }

  Added add(Ticket* t, PathClaim claim, Wakers& wake) {
    for (const PathClaim& held : t->claims) {
      if (path_claim_covers(held, claim)) return Added::kept;
    }
    if (!t->changer) {
      // A read claim meets only changers. A reader that comes to change
      // something goes to the back as a changer.
      std::vector<Ticket*> later_waiting;
      bool back = writes(claim.access);
      for (Ticket* u = changers_head; u != nullptr && !back; u = u->next_changer) {
        if (!conflicts(*u, claim)) continue;
        // A reader can keep its place only ahead of changers that are still waiting, which then
        // wait for it. One that entered earlier or was already granted sends the reader to the
        // back.
        back = u->seq < t->seq || u->granted;
        later_waiting.push_back(u);
      }
      t->claims.push_back(std::move(claim));
      if (!back) {
        for (Ticket* u : later_waiting) link(u, t);
        return Added::kept;
      }
      // Requeueing gives up the old place, so those waiting for it are let go before admit()
      // checks for conflicts afresh. Others may change the claimed paths before this ticket is
      // ready again, which the requeued answer tells the caller. Its own waits stay, and link()
      // skips duplicates.
      drop_waiters(t, wake);
      unlink(t);
      t->changer = writes(t->claims.back().access);
      t->granted = false;
      t->ready.store(false, std::memory_order_release);
      admit(t, wake);
      return Added::requeued;
    }
    for (Ticket* u = head; u != nullptr; u = u->next) {
      if (u == t || !conflicts(*u, claim)) continue;
      // Earlier tickets go first. A later one not yet granted is made to wait for this ticket,
      // whereas a later reader already granted has to finish before this ticket goes on.
      if (u->seq < t->seq) {
        link(t, u);
      } else if (!u->granted) {
        link(u, t);
      } else if (!u->changer) {
        link(t, u);
      }
    }
    t->claims.push_back(std::move(claim));
    if (t->waits_for.empty()) return Added::kept;
    // Unlike a requeue, this keeps the ticket's position and its granted flag. drop_waiters() sets
    // it ready again once the last holder is gone.
    t->ready.store(false, std::memory_order_release);
    return Added::waits;
  }
};

namespace {

// Must be called without the mutex: a wake() that came back into the same order would otherwise
// deadlock.
void run(const std::vector<std::shared_ptr<PathOrder::Waker>>& wake) noexcept {
  for (const auto& w : wake) w->wake();
}

}  // namespace

PathOrder::PathOrder() : state_(std::make_shared<Place::State>()) {}

PathOrder::Place PathOrder::enter(std::vector<PathClaim> claims) {
  auto* t = new Place::Ticket;
  t->changer = std::any_of(claims.begin(), claims.end(), [](const PathClaim& c) { return writes(c.access); });
  t->claims = std::move(claims);
  Place::State::Wakers wake;
  {
    const std::lock_guard held(state_->mu);
    ++state_->live;
    state_->admit(t, wake);
  }
  run(wake);
  return Place(state_, t);
}

std::size_t PathOrder::live() const {
  const std::lock_guard held(state_->mu);
  return state_->live;
}

PathOrder::Place& PathOrder::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The ticket held so far must leave the order first, or those waiting for it would never
    // become ready.
    release();
    state_ = std::move(other.state_);
    ticket_ = other.ticket_;
    other.ticket_ = nullptr;
  }
  return *this;
}

void PathOrder::Place::release() noexcept {
  if (ticket_ == nullptr) return;
  State::Wakers wake;
  {
    const std::lock_guard held(state_->mu);
    state_->release(ticket_, wake);
  }
  // No list or edge names the ticket any more, so it can be freed outside the lock. The place is
  // then empty, and a second release() returns at once.
  delete ticket_;
  ticket_ = nullptr;
  state_.reset();
  run(wake);
}

bool PathOrder::Place::ready() const noexcept {
  return ticket_ == nullptr || ticket_->ready.load(std::memory_order_acquire);
}

bool PathOrder::Place::wake_when_ready(std::shared_ptr<Waker> waker) const {
  if (ticket_ == nullptr) return false;
  const std::lock_guard held(state_->mu);
  // make_ready() runs under the same mutex, so no grant can slip in between this test and storing
  // the waker. On false the waker is not kept and will not be called.
  if (ticket_->ready.load(std::memory_order_relaxed)) return false;
  ticket_->wakers.push_back(std::move(waker));
  return true;
}

PathOrder::Added PathOrder::Place::add(PathClaim claim) const {
  if (ticket_ == nullptr) return Added::kept;
  State::Wakers wake;
  Added added = Added::kept;
  {
    const std::lock_guard held(state_->mu);
    added = state_->add(ticket_, std::move(claim), wake);
  }
  run(wake);
  return added;
}

std::vector<PathClaim> PathOrder::Place::claims() const {
  if (ticket_ == nullptr) return {};
  const std::lock_guard held(state_->mu);
  return ticket_->claims;
}

}  // namespace nolu::platform
