/*
 * Builds the world a plugin agent test runs in: a package repository with its server, agent
 * settings that point at it, and a plugin store that tests can fill or inspect directly. Configure
 * ties the agent to the repository, while InstallVersion and SetPointer put store state in place
 * without any download. Pointer and Versions read that state back for assertions.
 */
#include "tests/plugin_manager_agent/repo_agent.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "internal/shared/version_store.h"

namespace belmoric::tests::plugin_manager_agent {

namespace fs = std::filesystem;

std::string TestPluginEntrypoint(const std::string& steps) {
  // The script writes the steps beside itself, then becomes the test plugin under its own path as
  // argv[0]. The quoted STEPS keeps the shell from expanding anything in them. They must end in a
  // newline, or the closing STEPS would not stand on its own line.
  return "#!/bin/bash\ncat > \"${0%/*}/testplugin.script\" <<'STEPS'\n" + steps +
         "STEPS\nexec -a \"$0\" '" TESTPLUGIN_PATH "'\n";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so byte 0x3f becomes "3f".
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex;
}

fixtures::PluginSpec ReadyPlugin(const std::string& name, const std::string& version) {
  return {.name = name,
          .version = version,
          .script = TestPluginEntrypoint(plugin_runtime::RegisterAndReady(name))};
}

// Members initialise in declaration order, so agent_ must be declared before repo_, and repo_
// before server_.
RepoAgent::RepoAgent()
    : repo_(agent_.dir().path() / "repo"), server_(std::make_unique<fixtures::RepoServer>(repo_)) {}

void RepoAgent::Configure(const std::vector<std::string>& roster, const std::string& extra_settings,
                          const std::string& index_url, const std::string& ca_file) {
  agent_.Configure(
      roster,
      "agent.plugin_manifest_url = " + (index_url.empty() ? server_->IndexUrl() : index_url) +
          "\nagent.plugin_repo_public_key = " + repo_.public_key() +
          "\nagent.plugin_repo_ca_file = " + (ca_file.empty() ? repo_.ca_file() : ca_file) + "\n" +
          extra_settings);
}

std::string RepoAgent::Pointer(const std::string& plugin, std::string_view pointer) const {
  auto read = shared::ReadVersionPointer((Store() / plugin).string(), pointer);
  // A failed read becomes text, so a comparison fails with a readable value.
  return read ? *read : "<none>";
}

std::set<std::string> RepoAgent::Versions(const std::string& plugin) const {
  std::set<std::string> names;
  std::error_code error;
  // With the error code, a plugin directory that does not exist gives an empty set instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(Store() / plugin, error)) {
    if (entry.is_directory()) names.insert(entry.path().filename().string());
  }
  return names;
}

void RepoAgent::InstallVersion(const std::string& plugin, const std::string& version, bool complete,
                               const std::string& entrypoint) const {
  const std::string dir = "plugins/" + plugin + "/" + version;
  agent_.dir().Write(dir + "/manifest.yaml",
                     "plugin_name: " + plugin + "\nplugin_version: " + version +
                         "\nplatform: linux_amd64\nentrypoint: " + plugin +
                         "\nstart_mode: autostart\nprovides: [" + plugin + "]\nrequires: []\n");
  if (!entrypoint.empty()) agent_.dir().Write(dir + "/" + plugin, entrypoint, 0755);
  // The marker comes after the files it vouches for; without it the version stays a partial
  // install.
  if (complete) {
    ASSERT_TRUE(shared::WriteInstallComplete(agent_.dir().File(dir)));
  }
}

void RepoAgent::SetPointer(const std::string& plugin, std::string_view pointer,
                           const std::string& version) const {
  // A failed ASSERT returns from this helper only, and the calling test runs on.
  ASSERT_TRUE(shared::WriteVersionPointer((Store() / plugin).string(), pointer, version));
}

}  // namespace belmoric::tests::plugin_manager_agent
