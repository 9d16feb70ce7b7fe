#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/modules/plugin_manager/repo_index_fetch.h"
#include "tests/fixtures/repository.h"

namespace belmoric::plugin_manager::testing {

// One signed test repository served over HTTPS for a whole test suite, and the manager's view
// of it. Create it in SetUpTestSuite: building keys, certificates and packages takes a moment.
class RepoEnvironment {
 public:
  explicit RepoEnvironment(const std::vector<fixtures::PluginSpec>& plugins)
      : repo_(dir_.path() / "repo", {}) {
    repo_.Build(plugins);
    server_ = std::make_unique<fixtures::RepoServer>(repo_);
  }

  const fixtures::TestRepository& repo() const { return repo_; }
  fixtures::RepoServer& server() { return *server_; }
  const base::testing::TempDir& dir() const { return dir_; }

  // The settings that trust this repository: its index URL, key and certificate authority.
  RepoSettings Settings() const {
    auto key = decodeRepoPublicKey(repo_.public_key());
    return {.manifest_url = server_->IndexUrl(),
            .public_key = key ? std::optional(*key) : std::nullopt,
            .ca_file = repo_.ca_file()};
  }

  std::shared_ptr<PluginRepository> Repository(
      const std::shared_ptr<logging::testing::RecordingHandler>& records,
      std::optional<RepoSettings> settings = std::nullopt) const {
    return std::make_shared<PluginRepository>(settings.value_or(Settings()),
                                              logging::Logger(records), httpclient::ProcessEnv);
  }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  base::testing::TempDir dir_;
  fixtures::TestRepository repo_;
  std::unique_ptr<fixtures::RepoServer> server_;
};

}  // namespace belmoric::plugin_manager::testing
