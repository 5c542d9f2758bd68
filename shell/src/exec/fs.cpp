/*
 * Answers each call at once with a fixed result: default-constructed usage and limits, a null
 * pointer from snapshot() and search(), false from restore(), and an Unsupported error from
 * make_fifo() whatever its arguments.
 */
#include "nolu/shell/fs.hpp"

namespace nolu::shell {

FsTask<FsUsage> FileSystem::usage() { co_return FsUsage{}; }

FsTask<void> FileSystem::make_fifo(std::string, std::uint32_t) {
  co_return make_unexpected(ShellError::io(IoErrorKind::Unsupported, "mkfifo not supported"));
}

FsTask<FsLimits> FileSystem::limits() { co_return FsLimits{}; }

FsTask<std::shared_ptr<FsSnapshot>> FileSystem::snapshot() { co_return std::shared_ptr<FsSnapshot>(); }

FsTask<bool> FileSystem::restore(std::shared_ptr<FsSnapshot>) { co_return false; }

platform::Task<std::shared_ptr<FsSearch>> FileSystem::search() { co_return std::shared_ptr<FsSearch>(); }

}  // namespace nolu::shell
