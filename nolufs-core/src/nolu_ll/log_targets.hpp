/*
 * Gives logging calls shared compile-time names to tag their output with, as the lookup code does
 * for its span, debug and trace lines. Each view points at a string literal, so it stays valid for
 * the whole run.
 */
#pragma once
// Log targets of the inode layer's modules.
#include <string_view>

namespace nolu::core {

// The other targets repeat this text as a literal prefix, so renaming it means editing each of
// them too.
inline constexpr std::string_view kLLLogTarget = "nolufs_core::nolu_ll";
inline constexpr std::string_view kLLInitTarget = "nolufs_core::nolu_ll::init";
inline constexpr std::string_view kLLHandlesTarget = "nolufs_core::nolu_ll::handles";
inline constexpr std::string_view kLLStructureTarget = "nolufs_core::nolu_ll::structure";
inline constexpr std::string_view kLLPathsTarget = "nolufs_core::nolu_ll::paths";
inline constexpr std::string_view kLLNamespaceTarget = "nolufs_core::nolu_ll::namespace";
inline constexpr std::string_view kLLLookupTarget = "nolufs_core::nolu_ll::lookup";
inline constexpr std::string_view kLLIoTarget = "nolufs_core::nolu_ll::io";
inline constexpr std::string_view kLLRealtimeTarget = "nolufs_core::nolu_ll::realtime";
// A sibling of the realtime target, not its child: an underscore follows "realtime", not "::",
// though a plain text prefix match would still catch both.
inline constexpr std::string_view kLLRealtimeWatcherTarget = "nolufs_core::nolu_ll::realtime_watcher";
inline constexpr std::string_view kLLResetTarget = "nolufs_core::nolu_ll::reset";
inline constexpr std::string_view kLLVcsTarget = "nolufs_core::nolu_ll::vcs";
inline constexpr std::string_view kLLMutateTarget = "nolufs_core::nolu_ll::mutate";
inline constexpr std::string_view kLLXattrTarget = "nolufs_core::nolu_ll::xattr";

}  // namespace nolu::core
