#pragma once

// Where the text-tree rendering of a workflow graph goes: anything that takes text piece by piece
// and may fail to. `StringSink` appends to a string in memory and never fails; the server uses it
// to answer a visualisation request.

#include <expected>
#include <string>
#include <string_view>

namespace agent_dag::viz {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Appends `text`. Error: a description of why the text could not be written; the writer stops
  // at the first one. Called on the caller's thread; may block if the sink does.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view text) = 0;
};

// Appends to a string the caller owns and keeps alive while the sink is used. Never fails.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text) override {
    out_.append(text);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace agent_dag::viz
