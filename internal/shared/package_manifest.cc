/*
 * Turns a manifest file into a PackageManifest in three steps: a size-limited read, a YAML decode
 * that checks the kind of the known values, and checks on the content. The content checks first
 * cover the fields required in every schema and then, for schema 2 alone, the file list. Errors
 * from reading and decoding are wrapped with the step that failed; content errors are returned as
 * they are.
 */
#include "internal/shared/package_manifest.h"

#include <set>

#include "internal/base/error.h"
#include "internal/base/go_quote.h"
#include "internal/shared/file_ops.h"
#include "internal/shared/version_store.h"
#include "internal/shared/yaml_decode.h"

namespace belmoric::shared {

namespace {

using base::GoQuote;

base::Result<void> DecodeFile(YamlDecoder& yaml, const YAML::Node& node, ManifestFile& out) {
  return yaml.Mapping(node, "shared.ManifestFile",
                      [&](const std::string& key, const YAML::Node& value) -> base::Result<void> {
                        if (key == "name") return yaml.String(value, out.Name);
                        if (key == "role") return yaml.String(value, out.Role);
                        return {};
                      });
}

base::Result<PackageManifest> Decode(std::string_view text) {
  auto document = YamlDecoder::Load(text);
  if (!document) return base::Fail(document.error());
  YamlDecoder yaml;
  PackageManifest out;
  auto decoded = yaml.Mapping(
      *document, "shared.PackageManifest",
      [&](const std::string& key, const YAML::Node& value) -> base::Result<void> {
        if (key == "schema_version") return yaml.Int(value, out.SchemaVersion);
        if (key == "plugin_name") return yaml.String(value, out.PluginName);
        if (key == "plugin_version") return yaml.String(value, out.PluginVersion);
        if (key == "platform") return yaml.String(value, out.Platform);
        if (key == "start_mode") return yaml.String(value, out.StartMode);
        if (key == "entrypoint") return yaml.String(value, out.Entrypoint);
        if (key == "provides") return yaml.StringList(value, out.Provides);
        if (key == "requires") return yaml.StringList(value, out.Requires);
        if (key == "min_agent_version") return yaml.String(value, out.MinAgentVersion);
        // Unknown keys are accepted and ignored, so a manifest may carry fields this code does not
        // know.
        if (key != "files") return {};
        out.Files.clear();
        // Each element is decoded in place in the vector; DecodeFile is done with the reference
        // from emplace_back before the next element can reallocate the storage.
        return yaml.Sequence(value, "[]shared.ManifestFile", [&](const YAML::Node& element) {
          return DecodeFile(yaml, element, out.Files.emplace_back());
        });
      });
  if (!decoded) return base::Fail(decoded.error());
  return out;
}

}  // namespace

// The explicit length 3 keeps the NUL in the search set, where a plain C string would end. The
// search for ".." matches inside a name too, so a..b is refused.
bool isBaseFilename(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

base::Result<PackageManifest> ParsePackageManifest(const std::string& path) {
  auto text = ReadWholeFile(path, YamlDecoder::kMaxDocumentBytes);
  if (!text) return base::Fail(base::Wrap(text.error(), "read manifest"));
  auto parsed = Decode(*text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse manifest YAML"));
  const PackageManifest& manifest = *parsed;

  // The order decides which field is named when several are missing. An absent key and an empty
  // string look the same here, as both leave the field empty.
  for (auto [field, value] : {std::pair{"plugin_name", &manifest.PluginName},
                              std::pair{"entrypoint", &manifest.Entrypoint},
                              std::pair{"plugin_version", &manifest.PluginVersion},
                              std::pair{"platform", &manifest.Platform}}) {
    if (value->empty()) {
      return base::Fail(base::Errorf("manifest missing required field: {}", field));
    }
  }
  if (!isBaseFilename(manifest.Entrypoint)) {
    return base::Fail(base::Errorf("manifest entrypoint must be a base filename, got: {}",
                                   GoQuote(manifest.Entrypoint)));
  }
  // Any other schema number, including the 0 of an absent key, ends here with its file list
  // decoded but unchecked.
  if (manifest.SchemaVersion != 2) return parsed;

  if (manifest.Files.empty()) {
    return base::Fail(base::Error("schema 2 manifest requires non-empty files[]"));
  }
  // Holds views into the strings of parsed, which is not moved or changed while they are in use.
  std::set<std::string_view> names;
  int entrypoints = 0;
  std::string_view entrypoint_file;
  for (const ManifestFile& file : manifest.Files) {
    if (!isBaseFilename(file.Name)) {
      return base::Fail(
          base::Errorf("manifest file name must be a base filename, got: {}", GoQuote(file.Name)));
    }
    if (file.Name == kInstallCompleteFile) {
      return base::Fail(
          base::Errorf("manifest file name is reserved for the installer: {}", GoQuote(file.Name)));
    }
    if (!names.insert(file.Name).second) {
      return base::Fail(base::Errorf("duplicate file name in manifest: {}", GoQuote(file.Name)));
    }
    if (file.Role == kRoleEntrypoint) {
      ++entrypoints;
      entrypoint_file = file.Name;
    }
  }
  // The count must be checked before the name: entrypoint_file holds the last match, and is empty
  // when there is none.
  if (entrypoints != 1) {
    return base::Fail(base::Errorf(
        "schema 2 manifest must have exactly one entrypoint file, got {}", entrypoints));
  }
  if (entrypoint_file != manifest.Entrypoint) {
    return base::Fail(base::Errorf("entrypoint file name {} does not match entrypoint field {}",
                                   GoQuote(entrypoint_file), GoQuote(manifest.Entrypoint)));
  }
  return parsed;
}

}  // namespace belmoric::shared
