/*
 * Guards the engine's calls into a configuration owner: an exception becomes an error that names
 * the operation or, for the two text getters, an empty text. The report-only check reads the
 * schema through its guarded getter and so needs no guard of its own.
 */
#include "plugin-sdk/sdk/configsync/handler_calls.h"

#include <exception>

#include "internal/base/gojson.h"

namespace belmoric::configsync::handler_calls {
namespace {

// Rethrows the exception in flight to learn its type, so it may be called only from within a catch
// block; with none in flight, the bare throw ends the process.
base::Error Thrown(std::string_view operation) {
  try {
    throw;
  } catch (const std::exception& e) {
    return base::Errorf("handler {} threw: {}", operation, e.what());
  } catch (...) {
    return base::Errorf("handler {} threw a non-standard exception", operation);
  }
}

}  // namespace

base::Result<> Apply(Handler& handler, std::string_view document) {
  try {
    return handler.Apply(document);
  } catch (...) {
    return base::Fail(Thrown("Apply"));
  }
}

base::Result<> Validate(Handler& handler, std::string_view document) {
  try {
    return handler.Validate(document);
  } catch (...) {
    return base::Fail(Thrown("Validate"));
  }
}

base::Result<std::optional<std::string>> GetActualOrNone(Handler& handler) {
  try {
    return handler.GetActual();
  } catch (...) {
    return base::Fail(Thrown("GetActual"));
  }
}

base::Result<std::string> GetActual(Handler& handler) {
  auto actual = GetActualOrNone(handler);
  if (!actual) return base::Fail(actual.error());
  // The call succeeded, yet the owner gave no document; this turns that into an error.
  if (!actual->has_value()) return base::Fail(base::Error("handler returned nil actual state"));
  return std::move(**actual);
}

std::string Schema(Handler& handler) {
  try {
    return handler.Schema();
  } catch (...) {
    return {};
  }
}

std::string Type(Handler& handler) {
  try {
    return handler.Type();
  } catch (...) {
    return {};
  }
}

bool IsReportOnly(Handler& handler) {
  // An owner that threw gives an empty text, which is no JSON, and so counts as not report-only.
  auto schema = base::gojson::Decode(Schema(handler));
  if (!schema || !schema->is_object()) return false;
  auto mode = schema->find("x-management-mode");
  return mode != schema->end() && mode->is_string() && mode->get<std::string>() == "report_only";
}

}  // namespace belmoric::configsync::handler_calls
