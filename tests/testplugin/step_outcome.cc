/*
 * Builds step outcomes in one JSON shape, a numeric code and a message, where 0 is success.
 */
#include "tests/testplugin/step_outcome.h"

namespace belmoric::testplugin {

nlohmann::json Ok() {
  return {{"code", 0}, {"message", ""}};
}

nlohmann::json StatusJson(const grpc::Status& status) {
  return {{"code", static_cast<int>(status.error_code())}, {"message", status.error_message()}};
}

}  // namespace belmoric::testplugin
