#pragma once

#include <string_view>
#include <vector>

#include "internal/logging/handler.h"

namespace belmoric::logging {

// The handler of the start-up logger: passes everything to the one output it wraps, and keeps
// derived handlers wrapped the same way.
class BootstrapLogger final : public Handler {
 public:
  explicit BootstrapLogger(HandlerPtr handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const override { return handler_->Enabled(level); }
  base::Result<> Handle(const Record& record) const override { return handler_->Handle(record); }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<BootstrapLogger>(handler_->WithAttrs(std::move(attrs)));
  }
  HandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<BootstrapLogger>(handler_->WithGroup(name));
  }

 private:
  const HandlerPtr handler_;
};

}  // namespace belmoric::logging
