#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

// The engine's calls into an owner. An owner's exception becomes that call's error (or, for the
// two text getters, an empty text), so that a faulty owner fails one push and never the receive
// task that carries the others.
namespace belmoric::configsync::handler_calls {

base::Result<> Apply(Handler& handler, std::string_view document);
base::Result<> Validate(Handler& handler, std::string_view document);
// The actual document, or nothing when the owner gives none.
base::Result<std::optional<std::string>> GetActualOrNone(Handler& handler);
// The actual document; an owner that gives none fails with "handler returned nil actual state".
base::Result<std::string> GetActual(Handler& handler);
std::string Schema(Handler& handler);
std::string Type(Handler& handler);

// Whether the schema marks a type whose pushes ask for a snapshot of the actual state instead of
// carrying a document: a JSON object whose member "x-management-mode" is "report_only".
bool IsReportOnly(Handler& handler);

}  // namespace belmoric::configsync::handler_calls
