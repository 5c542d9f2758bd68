#pragma once
// The empty root: a repository loaded there has no active change, the
// all-zero change and commit ids, and presents the empty tree, whose id is
// known without asking the service.
#include "nolu/vcs/ids.hpp"

namespace nolu::core {

// The Git id of a tree without entries (SHA-1 of "tree 0\0"):
// 4b825dc642cb6eb9a060e54bf8d69288fbee4904.
inline constexpr vcs::TreeOid kEmptyTreeOid{{0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e, 0xb9, 0xa0, 0x60,
                                             0xe5, 0x4b, 0xf8, 0xd6, 0x92, 0x88, 0xfb, 0xee, 0x49, 0x04}};

}  // namespace nolu::core
