#include "support/event_log.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::bench_support {
namespace {

namespace json = agent_proto::json;

// SplitMix64: a fixed stream of 64-bit values from a fixed seed.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(std::uint64_t percent) { return below(100) < percent; }
  // A double in [0, 1) with 53 random bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {"agent",  "plan",   "tool",  "result", "context", "retry",
                                       "budget", "schema", "token", "node",   "graph",   "reply",
                                       "cache",  "stream", "error", "fanout", "worker",  "review"};
// Two-, three- and four-byte UTF-8: accented Latin, Greek, CJK and a character outside the BMP.
constexpr std::string_view kWideWords[] = {"café", "naïve", "Zürich", "λόγος", "東京", "データ", "🙂", "résumé"};
// Fragments the writer escapes: quotes, backslashes, line breaks, a tab and a control byte.
constexpr std::string_view kEscapedFragments[] = {"\"quoted\"", "C:\\tmp\\run", "line\nbreak",
                                                  "tab\tstop",  "bell\x07",     "crlf\r\n"};
constexpr std::string_view kRoles[] = {"planner", "researcher", "coder", "critic", "router"};

std::string sentence(Sequence& seq, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) out.push_back(' ');
    const std::uint64_t roll = seq.below(100);
    if (roll < 8) {
      out += seq.pick(kWideWords);
    } else if (roll < 12) {
      out += seq.pick(kEscapedFragments);
    } else {
      out += seq.pick(kWords);
    }
  }
  return out;
}

Json step(Sequence& seq, std::uint64_t index) {
  Json out(Json::value_t::object);
  out["name"] = std::string(seq.pick(kWords)) + "_" + std::to_string(index);
  out["tokens"] = seq.below(100000);
  out["cost_usd"] = seq.unit() * 0.05;
  // Small enough to be written in exponent form.
  out["weight"] = seq.unit() * 1e-7;
  out["done"] = seq.chance(70);
  out["error"] = seq.chance(80) ? Json(nullptr) : Json(sentence(seq, 3 + seq.below(5)));
  return out;
}

// One entry of an event log, as the runtime keeps for each agent action.
Json event(Sequence& seq, std::uint64_t index) {
  Json out(Json::value_t::object);
  out["id"] = "evt-" + std::to_string(index);
  out["seq"] = index;
  out["timestamp"] = 1.7e9 + static_cast<double>(index) * 0.125 + seq.unit();
  out["balance_delta"] = -static_cast<std::int64_t>(seq.below(100000)) - 1;
  out["ok"] = seq.chance(90);
  out["parent"] = index == 0 ? Json(nullptr) : Json("evt-" + std::to_string(seq.below(index)));

  Json agent(Json::value_t::object);
  agent["name"] = std::string(seq.pick(kRoles)) + "-" + std::to_string(seq.below(8));
  agent["score"] = seq.unit();
  agent["model"] = seq.chance(50) ? Json(nullptr) : Json("model-" + std::to_string(seq.below(4)));
  out["agent"] = std::move(agent);

  out["text"] = sentence(seq, 4 + seq.below(24));

  Json tags(Json::value_t::array);
  for (std::uint64_t i = seq.below(5); i > 0; --i) tags.push_back(std::string(seq.pick(kWords)));
  out["tags"] = std::move(tags);

  Json steps(Json::value_t::array);
  for (std::uint64_t i = 0, n = seq.below(4); i < n; ++i) steps.push_back(step(seq, i));
  out["steps"] = std::move(steps);
  return out;
}

}  // namespace

Json event_log(std::size_t target) {
  Sequence seq(0x5EED0000 + target);
  Json out(Json::value_t::object);
  out["kind"] = "event_log";
  out["version"] = 3;
  out["complete"] = true;
  out["cursor"] = nullptr;
  out["events"] = Json(Json::value_t::array);
  std::size_t size = json::dump(out).size();
  Json& events = out["events"];
  for (std::uint64_t index = 0;; ++index) {
    Json next = event(seq, index);
    const std::size_t added = json::dump(next).size() + (events.empty() ? 0 : 1);
    // Stop at whichever side of the target lies closer, keeping at least one event.
    if (size + added > target && !events.empty() && size + added - target > target - size) break;
    events.push_back(std::move(next));
    size += added;
    if (size >= target) break;
  }
  return out;
}

}  // namespace agent_proto::bench_support
