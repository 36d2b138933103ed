#pragma once
// Detection of what a drive folder holds and how to run it. It only reads the
// file system (never writes, starts or reaches anything) and keeps nothing
// between calls. Files are read only when they are regular files, without
// blocking and up to kMaxFileBytes: a planted FIFO or device counts as absent.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/detect/run_plan.hpp"

namespace fenwy::detect {

inline constexpr size_t kMaxFileBytes = 1 << 20;

// The saved ".murvo/run.json" when it decodes and its root is valid (with
// "Set in .murvo/run.json" as first reason), else detect_auto.
RunPlan detect(const std::filesystem::path& folder);
// Detection by looking: the folder, then one level of sub-folders, then the
// document and files plans.
RunPlan detect_auto(const std::filesystem::path& folder);
// The rule sets on one folder: Node, Python, Go, website, built site.
std::optional<RunPlan> detect_dir(const std::filesystem::path& folder);
std::optional<RunPlan> detect_node(const std::filesystem::path& folder);
std::optional<RunPlan> detect_python(const std::filesystem::path& folder);
std::optional<RunPlan> detect_go(const std::filesystem::path& folder);

// The first candidate that is readable and contains the needle.
std::optional<std::string> find_source(const std::filesystem::path& folder, const std::vector<std::string>& candidates,
                                       std::string_view needle);
// Whether a line of the (lowercased) dependency text declares the package.
bool declares_dependency(std::string_view text, std::string_view name);
// The first port of a `":<digits>"` address in a Go main file.
std::optional<uint16_t> scan_port(std::string_view text);

// The whole file as UTF-8 text when it is a regular file (links followed) of
// at most kMaxFileBytes; else nothing.
std::optional<std::string> read_text(const std::filesystem::path& file);

}  // namespace fenwy::detect
