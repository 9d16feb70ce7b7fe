/*
 * Answers get and set requests from a map of strings that mirrors one JSON file. Open fills the
 * map from the file, and Handle writes the whole map back through Save before it reports a set as
 * done. Refuse, Silence and Heal edit a table by method that Handle consults before it looks at
 * the values. One mutex guards both maps, so requests and script steps may come from different
 * threads.
 */
#include "tests/testplugin/file_kv.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace belmoric::testplugin {
namespace {

std::string Field(const core::Metadata& metadata, const std::string& key) {
  auto found = metadata.find(key);
  return found == metadata.end() ? std::string() : found->second;
}

core::RpcReply Failed(std::string text) {
  core::RpcReply reply;
  reply.error = base::Error(std::move(text));
  return reply;
}

}  // namespace

base::Result<std::unique_ptr<FileKV>> FileKV::Open(std::filesystem::path path) {
  std::unique_ptr<FileKV> kv(new FileKV(std::move(path)));
  // No other thread sees it yet; the lock keeps every touch of the values under it all the same.
  FileKV& opened = *kv;
  base::MutexLock lock(opened.mu_);
  std::ifstream in(kv->path_);
  // A file that cannot be opened gives an empty store; the first "set" then creates it.
  if (!in) return kv;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Without exceptions a parse error gives a discarded value, which is no object either, so the
  // one check below covers malformed text, an empty file and a wrong top-level type.
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return base::Fail(base::Errorf("kv state {} is no JSON object", kv->path_.string()));
  }
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return base::Fail(base::Errorf("kv state: {} is no string", key));
    opened.values_[key] = value.get<std::string>();
  }
  return kv;
}

std::optional<core::RpcReply> FileKV::Handle(const std::string& method,
                                             const core::Metadata& metadata) {
  const std::string space = Field(metadata, "namespace");
  const std::string key = Field(metadata, "key");
  if (space.empty() || key.empty()) return Failed("namespace and key are required");
  const std::string name = space + "/" + key;
  base::MutexLock lock(mu_);
  if (auto found = misbehaviours_.find(method); found != misbehaviours_.end()) {
    if (found->second.silent) return std::nullopt;
    std::string refusal = found->second.refusal;
    // With times=2 the first refusal leaves 1, the second reaches 0 and erases the entry, and the
    // third request is served. Zero skips the countdown. The text is copied beforehand because
    // erasing destroys it.
    if (found->second.times > 0 && --found->second.times == 0) misbehaviours_.erase(found);
    return Failed(std::move(refusal));
  }
  if (method == "get") {
    core::RpcReply reply;
    if (auto found = values_.find(name); found != values_.end()) reply.payload = found->second;
    return reply;
  }
  if (method != "set") return Failed("unknown method " + method);
  values_[name] = Field(metadata, "value");
  if (auto saved = Save(); !saved) return Failed(saved.error().Message());
  return core::RpcReply{};
}

void FileKV::Refuse(const std::string& method, std::string text, int times) {
  base::MutexLock lock(mu_);
  // Replaces whatever was set for the method before, including a countdown in progress.
  misbehaviours_[method] = {.silent = false, .refusal = std::move(text), .times = times};
}

void FileKV::Silence(const std::string& method) {
  base::MutexLock lock(mu_);
  misbehaviours_[method] = {.silent = true, .refusal = {}, .times = 0};
}

void FileKV::Heal(const std::string& method) {
  base::MutexLock lock(mu_);
  misbehaviours_.erase(method);
}

base::Result<> FileKV::Save() const {
  const nlohmann::json state(values_);
  // Written beside the target and then renamed over it, so a failed write leaves the previous file
  // intact.
  const std::filesystem::path temporary = path_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << state.dump();
    // Flushing brings a write error to light before the old file is replaced; the scope then
    // closes the file ahead of the rename.
    if (!out.flush()) return base::Fail(base::Errorf("cannot write {}", temporary.string()));
  }
  std::error_code error;
  std::filesystem::rename(temporary, path_, error);
  if (error) return base::Fail(base::Errorf("cannot replace {}", path_.string()));
  return {};
}

}  // namespace belmoric::testplugin
