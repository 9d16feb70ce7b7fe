#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace belmoric::plugin_runtime {

// Where crash dumps go: "crash-dumps" beside the agent's log file when it logs to one (the
// "agent.log_file_path" setting, empty when it is unset or cannot be asked), else
// <tmpdir>/belmoric-agent/crash-dumps with "/tmp" for an empty `tmpdir` (the TMPDIR value).
std::string crashDumpDir(std::string_view tmpdir, std::string_view log_file_path);

// `name` usable as a part of a file name: every character but ASCII letters, digits, ".", "_"
// and "-" becomes "_"; "plugin" for an empty name.
std::string sanitizeFileComponent(std::string_view name);

// Opens the dump directory, creating it and its missing parents with mode 0700. Dumps hold
// whatever a dying plugin printed, and the default place is under a directory that anyone may
// write to, so the directory is used only when it is itself a directory (not a link), owned by
// this process's user and closed to group and others; anything else fails.
base::Result<base::UniqueFd> openDumpDirectory(const std::string& path);

}  // namespace belmoric::plugin_runtime
