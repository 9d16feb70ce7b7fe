#pragma once

#include <string>
#include <vector>

#include "internal/base/gojson.h"
#include "internal/base/result.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

// The store's side of the configuration store records: rows and declarations written as the store
// sends them, with the keys that are left out when empty.
namespace belmoric::fakedb {

void WriteEntry(base::gojson::Writer& out, const configsync::Entry& entry);
// The schema must be JSON already in the writer's form.
void WriteDeclaration(base::gojson::Writer& out, const configsync::Declaration& declaration);

// {"entries":[...],"declarations":[...]}: the state file, and the parts of the list replies.
base::Result<std::string> WriteState(const std::vector<configsync::Entry>& entries,
                                     const std::vector<configsync::Declaration>& declarations);

}  // namespace belmoric::fakedb
