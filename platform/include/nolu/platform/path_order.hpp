#pragma once
// The order of calls by the paths they touch: each call takes a place, at
// once and synchronously, with the claims it makes (a path and what it does
// there), and goes ahead when the places before it that it conflicts with
// are gone. Asio-free; the wait itself is path_order_wait.hpp.
//
// The invariant first: a place is ready only while no live place that
// entered before it conflicts with it, with one exception, below. So a
// reader never runs beside a change of what it reads, and the call made
// after a cancelled one comes after it, whenever either's task first runs.
//
// Claims (paths absolute and normalised: "/" or "/" and names joined by "/"):
//   read       the node itself: its content, attributes, existence;
//   read_tree  the node and everything below it (a recursive copy's source);
//   list       the node and its direct entries' names and kinds;
//   modify     the node's attributes in place (mode, times, metadata);
//   change     the node and everything below it, its entry in its parent
//              included (a write, a removal, a move, a link).
// Two claims conflict when one changes or modifies what the other reads or
// changes: a change conflicts with every claim at or below its path, with
// a listing of its parent, and with a read_tree or change above it; a
// modify with any claim on its own path and a read_tree or change above it.
// Reads never conflict with reads. A place is a changer when it claims a
// change or a modify, else a reader.
//
// A place may add a claim once ready (a walk that met a symbolic link adds
// where the link leads). Waits could then run against the order of entry,
// so each step keeps this: every edge "A waits for B" has B entered before
// A, or has B a reader ready to run and A a changer.
//   enter      waits for every live place before it that conflicts;
//   release    wakes the places that wait for nothing else;
//   add, reader  a claim that conflicts with an earlier place, or with a
//              later one already running, sends the reader to the back:
//              it lets go of everything, enters again with all its claims
//              (and then waits for those), and must look again at whatever
//              it read since it entered. One that conflicts only with later
//              places not yet running makes them wait for it too. A claim
//              to change sends it to the back as a changer;
//   add, changer  waits for the earlier places that conflict, and for later
//              readers already running; later places not yet running wait
//              for it. A later changer already running is the exception:
//              neither waits for the other (both are under way, their calls
//              overlap, and the places after both wait for both).
// A ready reader waits for nothing and never comes to wait while it holds
// its claims, so an edge to one ends there, and every other edge goes to an
// earlier place: no cycle can form. A place that waits for nothing is
// ready; as long as ready places are released in time, every place gets its
// turn.
//
// Thread-safe: one mutex per order, held for the scans of one step and
// never while a waker runs. Entry scans the live places (a reader only the
// live changers), so its cost grows with the calls in flight.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::platform {

enum class PathAccess : std::uint8_t { read, read_tree, list, modify, change };

struct PathClaim {
  std::string path;
  PathAccess access = PathAccess::read;
  friend bool operator==(const PathClaim&, const PathClaim&) = default;
};

// Whether `path` is `top` or lies below it (both normalised).
[[nodiscard]] bool path_at_or_below(std::string_view path, std::string_view top) noexcept;
// Whether the two claims conflict (symmetric).
[[nodiscard]] bool path_claims_conflict(const PathClaim& a, const PathClaim& b) noexcept;
// Whether holding `held` already orders everything `wanted` would: every
// claim that conflicts with `wanted` conflicts with `held`.
[[nodiscard]] bool path_claim_covers(const PathClaim& held, const PathClaim& wanted) noexcept;

class PathOrder {
 public:
  // Told once a place it waits on is ready. Called without the order's
  // lock held, on the thread of the step that made the place ready; must
  // not fail (a waiter left unwoken would wait for ever).
  class Waker {
   public:
    virtual ~Waker() = default;
    virtual void wake() noexcept = 0;
  };

  // What adding a claim came to.
  enum class Added : std::uint8_t {
    kept,      // held (or covered already); the place is ready as before
    waits,     // held; the changer waits until ready again
    requeued,  // the reader went to the back and waits; it must look again
  };

  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : state_(std::move(other.state_)), ticket_(other.ticket_) { other.ticket_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    // Gives the place up (a waiting one too); the place is empty afterwards.
    void release() noexcept;
    // Whether the call may go on: nothing it conflicts with comes first.
    // An empty place is always ready.
    [[nodiscard]] bool ready() const noexcept;
    // Registers `waker` for the moment the place becomes ready; false (and
    // nothing registered) when it is ready now.
    [[nodiscard]] bool wake_when_ready(std::shared_ptr<Waker> waker) const;
    // Adds `claim`; requires the place ready. Nothing for an empty place.
    [[nodiscard]] Added add(PathClaim claim) const;
    // The claims held (tests and diagnostics).
    [[nodiscard]] std::vector<PathClaim> claims() const;
    [[nodiscard]] explicit operator bool() const noexcept { return ticket_ != nullptr; }

   private:
    friend class PathOrder;
    struct Ticket;
    struct State;
    Place(std::shared_ptr<State> state, Ticket* ticket) noexcept : state_(std::move(state)), ticket_(ticket) {}
    std::shared_ptr<State> state_;
    Ticket* ticket_ = nullptr;
  };

  PathOrder();
  PathOrder(const PathOrder&) = delete;
  PathOrder& operator=(const PathOrder&) = delete;

  // A place behind every live one, holding `claims`: ready at once when
  // none of them conflicts. Never blocks on anything but the order's mutex.
  [[nodiscard]] Place enter(std::vector<PathClaim> claims);
  // Places entered and not released (diagnostics and tests).
  [[nodiscard]] std::size_t live() const;

 private:
  std::shared_ptr<Place::State> state_;
};

}  // namespace nolu::platform
