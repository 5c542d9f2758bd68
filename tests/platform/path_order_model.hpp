#pragma once
// A reference model of PathOrder, driven by a program of bytes: places
// entered with claims on a small tree of paths, released, and given claims
// once ready. After every step the order must agree with the model on which
// places are ready and on what each added claim came to, and no two ready
// places may conflict unless the model allows it (a changer's later claim
// beside a later changer already running). At the end the ready places are
// released one by one until none is left: a step with places left and none
// of them ready is a deadlock. Shared by the property test and the fuzz
// target.
//
// The model states the rules directly, over the whole set of live places:
// a place not yet past its entry waits for every earlier live place it
// conflicts with; one past it waits only for what its later claims made it
// wait for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/path_order.hpp"

namespace nolu::platform::testing {

// Closed under parent; "/ab" shares a prefix with "/a" without lying below it.
inline const std::vector<std::string>& path_order_universe() {
  static const std::vector<std::string> paths = {"/",      "/a",     "/b",       "/ab",      "/a/a",
                                                 "/a/b",   "/b/a",   "/a/a/a",   "/a/b/a",   "/ab/a"};
  return paths;
}

inline constexpr PathAccess kAccesses[] = {PathAccess::read, PathAccess::read_tree, PathAccess::list,
                                           PathAccess::modify, PathAccess::change};

class PathOrderModel {
 public:
  // Runs `program`; the first disagreement, described.
  std::optional<std::string> run(std::span<const std::uint8_t> program) {
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < program.size() ? program[at++] : 0; };
    while (at < program.size()) {
      const std::uint8_t op = next();
      std::optional<std::string> failed;
      switch (op % 4) {
        case 0:
        case 1: {
          std::vector<PathClaim> claims;
          const int n = 1 + next() % 3;
          for (int i = 0; i < n; ++i) claims.push_back(claim_of(next()));
          failed = enter(std::move(claims));
          break;
        }
        case 2:
          failed = release(next());
          break;
        default: {
          const std::uint8_t which = next();
          failed = add(which, claim_of(next()));
          break;
        }
      }
      if (failed) return failed;
      if (auto wrong = check()) return wrong;
    }
    return drain();
  }

 private:
  struct Entry {
    std::uint64_t seq = 0;
    bool changer = false;
    bool granted = false;
    std::vector<PathClaim> claims;
    std::set<int> late_waits;
    PathOrder::Place place;
  };

  static PathClaim claim_of(std::uint8_t byte) {
    const auto& paths = path_order_universe();
    return PathClaim{paths[byte % paths.size()], kAccesses[(byte / paths.size()) % std::size(kAccesses)]};
  }
  static bool writes(PathAccess a) { return a == PathAccess::change || a == PathAccess::modify; }
  static bool conflicts(const std::vector<PathClaim>& held, const PathClaim& c) {
    return std::any_of(held.begin(), held.end(), [&](const PathClaim& h) { return path_claims_conflict(h, c); });
  }
  static bool conflicts(const Entry& a, const Entry& b) {
    return std::any_of(b.claims.begin(), b.claims.end(), [&](const PathClaim& c) { return conflicts(a.claims, c); });
  }

  bool ready(int id) const {
    const Entry& e = live_.at(id);
    if (!e.granted) return false;
    return std::none_of(e.late_waits.begin(), e.late_waits.end(), [&](int w) { return live_.contains(w); });
  }

  // Grants every place past its entry's wait: none of the earlier live
  // places conflicts with it.
  void grant() {
    for (auto& entry : live_) {
      Entry& e = entry.second;
      if (e.granted) continue;
      const bool blocked = std::any_of(live_.begin(), live_.end(), [&](const auto& other) {
        return other.first != entry.first && other.second.seq < e.seq && conflicts(other.second, e);
      });
      if (!blocked) e.granted = true;
    }
  }

  std::optional<std::string> enter(std::vector<PathClaim> claims) {
    const int id = next_id_++;
    Entry e;
    e.seq = next_seq_++;
    e.changer = std::any_of(claims.begin(), claims.end(), [](const PathClaim& c) { return writes(c.access); });
    e.claims = claims;
    e.place = order_.enter(std::move(claims));
    live_.emplace(id, std::move(e));
    grant();
    return std::nullopt;
  }

  std::optional<std::string> release(std::uint8_t which) {
    if (live_.empty()) return std::nullopt;
    auto it = live_.begin();
    std::advance(it, which % live_.size());
    release_id(it->first);
    return std::nullopt;
  }

  void release_id(int id) {
    auto it = live_.find(id);
    it->second.place.release();
    live_.erase(it);
    for (auto& [other, e] : live_) e.late_waits.erase(id);
    exempt_.erase(std::remove_if(exempt_.begin(), exempt_.end(),
                                 [&](const auto& p) { return p.first == id || p.second == id; }),
                  exempt_.end());
    grant();
  }

  std::optional<std::string> add(std::uint8_t which, PathClaim claim) {
    std::vector<int> ready_ids;
    for (const auto& [id, e] : live_) {
      if (ready(id)) ready_ids.push_back(id);
    }
    if (ready_ids.empty()) return std::nullopt;
    const int id = ready_ids[which % ready_ids.size()];
    Entry& t = live_.at(id);
    const PathOrder::Added got = t.place.add(claim);
    PathOrder::Added want = PathOrder::Added::kept;
    const bool covered =
        std::any_of(t.claims.begin(), t.claims.end(), [&](const PathClaim& h) { return path_claim_covers(h, claim); });
    if (!covered) {
      if (!t.changer) {
        const bool back = writes(claim.access) || std::any_of(live_.begin(), live_.end(), [&](const auto& other) {
          const Entry& u = other.second;
          return other.first != id && u.changer && conflicts(u.claims, claim) && (u.seq < t.seq || u.granted);
        });
        t.claims.push_back(claim);
        if (back) {
          want = PathOrder::Added::requeued;
          t.changer = writes(claim.access);
          t.seq = next_seq_++;
          t.granted = false;
          for (auto& [other, e] : live_) e.late_waits.erase(id);
        }
      } else {
        t.claims.push_back(claim);
        for (auto& [other, u] : live_) {
          if (other == id || !conflicts(u.claims, claim)) continue;
          if (u.seq < t.seq || (u.granted && !u.changer)) {
            t.late_waits.insert(other);
            want = PathOrder::Added::waits;
          } else if (u.granted) {
            exempt_.emplace_back(id, other);
          }
        }
      }
    }
    grant();
    if (got != want) {
      return "place " + std::to_string(id) + " adding " + claim.path + ": got " + std::to_string(int(got)) +
             ", the model says " + std::to_string(int(want));
    }
    return std::nullopt;
  }

  bool exempt(int a, int b) const {
    return std::any_of(exempt_.begin(), exempt_.end(), [&](const auto& p) {
      return (p.first == a && p.second == b) || (p.first == b && p.second == a);
    });
  }

  std::optional<std::string> check() const {
    if (order_.live() != live_.size()) return "live places: " + std::to_string(order_.live());
    for (const auto& [id, e] : live_) {
      if (e.place.ready() != ready(id)) {
        return "place " + std::to_string(id) + (ready(id) ? " should be ready" : " should wait");
      }
    }
    for (const auto& [a, ea] : live_) {
      for (const auto& [b, eb] : live_) {
        if (a < b && ready(a) && ready(b) && conflicts(ea, eb) && !exempt(a, b)) {
          return "places " + std::to_string(a) + " and " + std::to_string(b) + " conflict and are both ready";
        }
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> drain() {
    while (!live_.empty()) {
      auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return ready(p.first); });
      if (it == live_.end()) return std::to_string(live_.size()) + " places left and none ready";
      release_id(it->first);
      if (auto wrong = check()) return wrong;
    }
    return std::nullopt;
  }

  PathOrder order_;
  std::map<int, Entry> live_;
  std::vector<std::pair<int, int>> exempt_;
  int next_id_ = 0;
  std::uint64_t next_seq_ = 1;
};

}  // namespace nolu::platform::testing
