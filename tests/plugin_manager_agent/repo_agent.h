#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/repository.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_manager_agent {

// The entrypoint of a packaged test plugin: it puts its steps (one a line) beside itself and
// becomes the test plugin under its own path, so the test plugin reads the steps that shipped in
// the package of the version that was started.
std::string TestPluginEntrypoint(const std::string& steps);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The SHA-256 digest of `bytes` in lower-case hexadecimal, as the index gives it.
std::string Sha256Hex(const std::string& bytes);

// A packaged test plugin that registers as `name` and says it is ready.
fixtures::PluginSpec ReadyPlugin(const std::string& name, const std::string& version);

// An agent installation whose plugin manager trusts a signed test repository, served over HTTPS
// on 127.0.0.1 for as long as the object lives.
class RepoAgent {
 public:
  RepoAgent();

  const fixtures::TestRepository& repo() const { return repo_; }
  fixtures::RepoServer& server() { return *server_; }
  const plugin_runtime::PluginAgent& agent() const { return agent_; }

  // The settings of the next Serve: the roster, the repository's index URL, key and certificate
  // authority (`ca_file` in place of the repository's own when given), and more lines of the
  // main settings file.
  void Configure(const std::vector<std::string>& roster, const std::string& extra_settings = "",
                 const std::string& index_url = "", const std::string& ca_file = "");
  AgentProcess Serve() const { return agent_.Serve(); }
  AgentProcess Serve(const std::vector<std::string>& launcher) const {
    return agent_.Serve(launcher);
  }

  std::filesystem::path Store() const { return agent_.dir().path() / "plugins"; }
  // The version a pointer file of `plugin` names, "<none>" when there is none.
  std::string Pointer(const std::string& plugin, std::string_view pointer) const;
  // The version directories of `plugin`.
  std::set<std::string> Versions(const std::string& plugin) const;
  // A version directory as an earlier installation left it: a manifest, the completion marker
  // when `complete`, and `entrypoint` as the executable unless it is empty.
  void InstallVersion(const std::string& plugin, const std::string& version, bool complete,
                      const std::string& entrypoint = "") const;
  void SetPointer(const std::string& plugin, std::string_view pointer,
                  const std::string& version) const;

 private:
  plugin_runtime::PluginAgent agent_;
  fixtures::TestRepository repo_;
  std::unique_ptr<fixtures::RepoServer> server_;
};

}  // namespace belmoric::tests::plugin_manager_agent
