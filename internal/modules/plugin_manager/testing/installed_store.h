/*
 * Writes plugin versions to disk as name/version directories, each with a manifest.yaml and, if
 * complete, an install.complete marker. Pointer files lie beside the version directories, and
 * Install does not touch them, so a test that needs an active version also calls SetPointer.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/base/testing/temp_dir.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager::testing {

// One installed version as a test lays it out: its manifest, with what it says of itself
// overridable, and optionally the completion marker.
struct Installed {
  std::string name, version;
  // YAML lists as text, such as "[api]", written to the manifest as they stand.
  std::string provides = "[]", requires_ = "[]";
  std::string start_mode = "autostart";
  // An empty name or version repeats that of the directory; a value makes the manifest disagree
  // with it.
  std::string manifest_name = {}, manifest_version = {}, platform = "linux_amd64";
  // False leaves start_mode, provides and requires out of the manifest.
  bool lifecycle = true;
  bool complete = true;
};

// An installed plugin store in a temporary directory, written without the installer.
class InstalledStore {
 public:
  std::string path() const { return dir_.path().string(); }

  void Install(const Installed& plugin) const {
    const auto dir = dir_.path() / plugin.name / plugin.version;
    std::filesystem::create_directories(dir);
    std::ofstream manifest(dir / "manifest.yaml");
    manifest << "schema_version: 1\n"
             << "plugin_name: "
             << (plugin.manifest_name.empty() ? plugin.name : plugin.manifest_name) << "\n"
             << "plugin_version: \""
             << (plugin.manifest_version.empty() ? plugin.version : plugin.manifest_version)
             << "\"\n"
             << "platform: " << plugin.platform << "\n"
             << "entrypoint: run\n";
    if (plugin.lifecycle) {
      manifest << "start_mode: " << plugin.start_mode << "\nprovides: " << plugin.provides
               << "\nrequires: " << plugin.requires_ << "\n";
    }
    // Opening the stream creates the marker, which stays empty.
    if (plugin.complete) std::ofstream(dir / "install.complete").flush();
  }

  void SetPointer(const std::string& name, std::string_view pointer,
                  std::string_view version) const {
    // Lets a pointer be set before any version is installed.
    std::filesystem::create_directories(dir_.path() / name);
    std::ofstream(dir_.path() / name / pointer) << version << "\n";
  }
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    auto read = shared::ReadVersionPointer((dir_.path() / name).string(), pointer);
    return read ? *read : "<none>";
  }
  void Clear() const {
    // Empties the store but keeps its root directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(entry.path());
  }

 private:
  base::testing::TempDir dir_;
};

}  // namespace belmoric::plugin_manager::testing
