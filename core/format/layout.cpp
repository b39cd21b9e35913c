/*
 * Builds the paths of an index directory from the names declared in layout.h and sorts file names
 * into data files and temporary manifests. Every function only joins or compares strings, so none
 * can fail or touch the disk.
 */
#include "core/format/layout.h"

namespace tessarin {

// Adds a '/' only when the directory is non-empty and does not already end in one: ("idx", "a")
// gives "idx/a", ("idx/", "a") gives "idx/a", and ("", "a") gives "a". The name is appended as
// given.
std::string join_path(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

namespace layout {

namespace {

// Shared by `temporary_manifest_file` and `is_temporary_manifest_file`, so every name the first
// builds is one the second recognises.
constexpr std::string_view temporary_prefix = "manifest.";
constexpr std::string_view temporary_suffix = ".tmp";

}  // namespace

bool is_data_file(std::string_view name) noexcept {
    return name == vectors_file || name == chunks_file || name == records_file || name == bm25_file ||
           name == tombstones_file;
}

std::string temporary_manifest_file(std::string_view snapshot_id) {
    std::string name(temporary_prefix);
    name.append(snapshot_id);
    name.append(temporary_suffix);
    return name;
}

bool is_temporary_manifest_file(std::string_view name) noexcept {
    // The two may overlap: "manifest.tmp" is one too, whatever left it there.
    return name.starts_with(temporary_prefix) && name.ends_with(temporary_suffix);
}

std::string manifest_path(std::string_view directory) { return join_path(directory, manifest_file); }

std::string snapshots_path(std::string_view directory) { return join_path(directory, snapshots_directory); }

// Two joins: ("idx", "s1") gives "idx/.snapshots/s1".
std::string snapshot_path(std::string_view directory, std::string_view snapshot_id) {
    return join_path(snapshots_path(directory), snapshot_id);
}

std::string save_lock_path(std::string_view directory) { return join_path(directory, save_lock_file); }

std::string temporary_manifest_path(std::string_view directory, std::string_view snapshot_id) {
    return join_path(directory, temporary_manifest_file(snapshot_id));
}

std::string change_log_path(std::string_view directory) { return join_path(directory, change_log_file); }

std::string temporary_change_log_path(std::string_view directory) {
    return join_path(directory, temporary_change_log_file);
}

}  // namespace layout
}  // namespace tessarin
