#pragma once

#include <string_view>
#include <vector>

#include "internal/logging/handler.h"

namespace belmoric::logging {

// Several outputs behind one filter. A failing output never keeps a record from the others: its
// error is written straight to standard error and the record counts as handled.
class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<HandlerPtr> handlers);

  bool Enabled(Level level) const override;
  base::Result<> Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

 private:
  const std::vector<HandlerPtr> handlers_;
};

}  // namespace belmoric::logging
