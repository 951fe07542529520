#pragma once
// One mutex per file path inside this process, shared by every object that opens that path.
#include <filesystem>
#include <memory>
#include <mutex>

namespace kelvo {

// The mutex of a path. Paths are compared after making them absolute, resolving symbolic
// links of the parts that exist and normalising, so "a/../log.txt" and "log.txt" share one.
// The mutex lives as long as someone holds the returned pointer.
std::shared_ptr<std::mutex> PathMutex(const std::filesystem::path& APath);

}  // namespace kelvo
