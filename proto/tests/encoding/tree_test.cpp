/*
 * Drives the tree reading path of the codecs with a small in-memory Node tree. TestIn adapts a
 * Node to the TreeSource interface and shares one Walk with every Map, Seq and child TestIn it
 * hands out. Through that Walk a test can see which keys were skipped, which node an error was
 * placed at, and whether surplus array elements are refused. Band, Pair and Named are registered
 * with fields, defaults, a check and an objects-only restriction, then read through read_tree from
 * tables and arrays. The final test runs Band's check through the JSON value and text readers.
 */
#include "agent_proto/encoding/tree.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {
namespace {

// A small document tree standing in for another format. Tables keep their members in the order
// given (the order the source walks), every node carries a label, and the source records the
// label of the first place it is told about.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, date, table, array };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0.0;
  std::string text;
  // Members stay in the order given, and Map hands keys to the codec in that order;
  // FirstFailureInWalkOrder depends on it.
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;
  // Identifies the node in tests; place() copies it into Walk::placed_at when an error is placed
  // here.
  int label = 0;
};

Node node(Node::Kind kind, int label) {
  Node n;
  n.kind = kind;
  n.label = label;
  return n;
}
Node boolean(bool v, int label = 0) {
  Node n = node(Node::Kind::boolean, label);
  n.boolean = v;
  return n;
}
Node integer(std::int64_t v, int label = 0) {
  Node n = node(Node::Kind::integer, label);
  n.integer = v;
  return n;
}
Node floating(double v, int label = 0) {
  Node n = node(Node::Kind::floating, label);
  n.floating = v;
  return n;
}
Node string(std::string v, int label = 0) {
  Node n = node(Node::Kind::string, label);
  n.text = std::move(v);
  return n;
}
Node date(int label = 0) { return node(Node::Kind::date, label); }
Node table(std::vector<std::pair<std::string, Node>> members, int label = 0) {
  Node n = node(Node::Kind::table, label);
  n.members = std::move(members);
  return n;
}
Node array(std::vector<Node> elements, int label = 0) {
  Node n = node(Node::Kind::array, label);
  n.elements = std::move(elements);
  return n;
}

// Shared record of one read. `placed_at` holds the label of the first node place() was called on,
// and `skipped` lists the keys the codec skipped. `ignore_surplus` decides whether Seq::finish
// accepts unread elements.
struct Walk {
  std::optional<int> placed_at;
  std::vector<std::string> skipped;
  bool ignore_surplus = true;
};

class TestIn {
 public:
  class Map {
   public:
    Map(const Node& node, Walk& walk) : node_(&node), walk_(&walk) {}
    // Returns an empty optional once all members are handed out. current_ moves to the returned
    // member, so value() and skip() are meant to follow a next_key() that gave a key.
    json::Result<std::optional<std::string_view>> next_key() {
      if (next_ == node_->members.size()) return std::optional<std::string_view>();
      current_ = next_++;
      return std::optional<std::string_view>(node_->members[current_].first);
    }
    json::Result<TestIn> value() { return TestIn(node_->members[current_].second, *walk_); }
    // Skipping only records the key, which lets tests confirm that unknown keys reach skip.
    json::Result<void> skip() {
      walk_->skipped.push_back(node_->members[current_].first);
      return {};
    }

   private:
    const Node* node_;
    Walk* walk_;
    std::size_t next_ = 0;
    std::size_t current_ = 0;
  };

  class Seq {
   public:
    Seq(const Node& node, Walk& walk) : node_(&node), walk_(&walk) {}
    json::Result<bool> has_next() const { return next_ < node_->elements.size(); }
    TestIn element() { return TestIn(node_->elements[next_++], *walk_); }
    // Unread elements are an error only when the Walk is strict. The choice belongs to the source,
    // not the codec, as PositionalFormLeavesSurplusToTheSource shows.
    json::Result<void> finish() const {
      if (walk_->ignore_surplus || next_ == node_->elements.size()) return {};
      return std::unexpected(json::ReadError::custom("surplus elements"));
    }

   private:
    const Node* node_;
    Walk* walk_;
    std::size_t next_ = 0;
  };

  TestIn(const Node& node, Walk& walk) : node_(&node), walk_(&walk) {}

  // Describes the node for `invalid type` messages. Integers are split by sign to match number(),
  // and a date, which has no JSON counterpart, is reported as `date`.
  json::Unexpected found() const {
    switch (node_->kind) {
      case Node::Kind::null: return json::Unexpected::null();
      case Node::Kind::boolean: return json::Unexpected::of_bool(node_->boolean);
      case Node::Kind::integer:
        return node_->integer < 0 ? json::Unexpected::of_signed(node_->integer)
                                  : json::Unexpected::of_unsigned(static_cast<std::uint64_t>(node_->integer));
      case Node::Kind::floating: return json::Unexpected::of_float(node_->floating);
      case Node::Kind::string: return json::Unexpected::of_string(node_->text);
      case Node::Kind::date: return json::Unexpected::other("date");
      case Node::Kind::table: return json::Unexpected::map();
      case Node::Kind::array: return json::Unexpected::sequence();
    }
    // Reached only if kind holds a value outside the enumeration.
    return json::Unexpected::null();
  }
  std::optional<bool> boolean() const {
    if (node_->kind != Node::Kind::boolean) return std::nullopt;
    return node_->boolean;
  }
  std::optional<std::string_view> string() const {
    if (node_->kind != Node::Kind::string) return std::nullopt;
    return std::string_view(node_->text);
  }
  // A floating node always reads as floating, so 8.0 for a u16 field is refused by type. Integers
  // go to signed_integer when negative and to unsigned_integer otherwise.
  std::optional<json::Number> number() const {
    json::Number n;
    if (node_->kind == Node::Kind::floating) {
      n.kind = json::Number::Kind::floating;
      n.floating = node_->floating;
      return n;
    }
    if (node_->kind != Node::Kind::integer) return std::nullopt;
    if (node_->integer < 0) {
      n.kind = json::Number::Kind::signed_integer;
      n.signed_integer = node_->integer;
    } else {
      n.unsigned_integer = static_cast<std::uint64_t>(node_->integer);
    }
    return n;
  }
  bool is_null() const { return node_->kind == Node::Kind::null; }
  std::optional<Map> map() const {
    if (node_->kind != Node::Kind::table) return std::nullopt;
    return Map(*node_, *walk_);
  }
  std::optional<Seq> seq() const {
    if (node_->kind != Node::Kind::array) return std::nullopt;
    return Seq(*node_, *walk_);
  }
  // Enumerations are written as a name only in this format.
  json::Result<std::size_t> unit_variant(std::span<const std::string_view> texts) const {
    if (node_->kind != Node::Kind::string) return std::unexpected(json::ReadError::custom("wanted a name"));
    return encoding::match_variant(node_->text, texts);
  }
  // Only the first call sticks. The tests show the innermost failing node placed first as the
  // error travels outward, so the label kept is the innermost one.
  void place(json::ReadError&) const {
    if (!walk_->placed_at) walk_->placed_at = node_->label;
  }

 private:
  const Node* node_;
  Walk* walk_;
};

// Fails to compile if TestIn stops meeting the interface the tree readers require.
static_assert(encoding::TreeSource<TestIn>);

enum class Colour : std::uint8_t { red, green };

// A record with a check of its own: `low` may not exceed `high`, and `price` must be finite.
struct Band {
  std::uint16_t low = 0;
  std::uint16_t high = 10;
  double price = 1.0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::uint32_t> weights;
  Colour colour = Colour::red;

  friend bool operator==(const Band&, const Band&) = default;
};

// A record read only from tables.
struct Pair {
  std::string key;
  std::string value;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// A record with a required field.
struct Named {
  std::string name;
  bool enabled = true;

  friend bool operator==(const Named&, const Named&) = default;
};

}  // namespace

template <>
struct encoding::EnumTexts<Colour> {
  static constexpr std::array<std::string_view, 2> texts{"red", "green"};
};

template <>
struct encoding::Codec<Band> : encoding::RecordCodec<Band> {};
template <>
struct encoding::Codec<Named> : encoding::RecordCodec<Named> {};
template <>
struct encoding::Codec<Pair> : encoding::RecordCodec<Pair> {};

template <>
struct encoding::Fields<Pair> {
  // objects_only makes the record refuse array content, which the other records accept
  // positionally.
  static constexpr auto value = encoding::record("Pair",
      encoding::field("key", &Pair::key),
      encoding::field("value", &Pair::value)).objects_only();
};

template <>
struct encoding::Fields<Band> {
  static constexpr auto value = encoding::record("Band",
      encoding::field("low", &Band::low).defaulted(),
      encoding::field("high", &Band::high).defaulted(),
      encoding::field("price", &Band::price).defaulted(),
      encoding::field("note", &Band::note).defaulted(),
      encoding::field("tags", &Band::tags).defaulted(),
      encoding::field("weights", &Band::weights).defaulted(),
      encoding::field("colour", &Band::colour).defaulted());

  // Runs on the fully read record. Price is tested first, so a record breaking both rules reports
  // the price. Its errors are placed at the record's own node, label 1 in the cases below.
  static json::Result<void> check(const Band& band) {
    if (!std::isfinite(band.price)) {
      return std::unexpected(json::ReadError::invalid_value(json::Unexpected::of_float(band.price), "a finite price"));
    }
    if (band.low > band.high) return std::unexpected(json::ReadError::custom("`low` exceeds `high`"));
    return {};
  }
};

template <>
struct encoding::Fields<Named> {
  static constexpr auto value = encoding::record("Named",
      encoding::field("name", &Named::name),
      encoding::field("enabled", &Named::enabled).defaulted());
};

namespace {

// Wraps the node in a TestIn and calls the codec's tree read; the caller's Walk outlives the call,
// so tests can inspect it afterwards.
template <class T>
json::Result<T> read_tree(const Node& node, Walk& walk) {
  return encoding::Codec<T>::read(TestIn(node, walk));
}

// Keys arrive out of declaration order, and integer 3 is accepted for the double `price`.
// `weights` comes out sorted because it is a std::map. The misspelt key is skipped without error,
// so nothing is placed.
TEST(TreeSourceTest, ReadsRecordFromTableWithDefaultsAndSkipsUnknownKeys) {
  const Node doc = table({
      {"high", integer(20)},
      {"colour", string("green")},
      {"hgih", string("typo")},
      {"note", string("n")},
      {"tags", array({string("a"), string("b")})},
      {"weights", table({{"z", integer(1)}, {"a", integer(2)}})},
      {"price", integer(3)},
  });
  Walk walk;
  auto band = read_tree<Band>(doc, walk);
  ASSERT_TRUE(band.has_value()) << band.error().message();
  Band expected;
  expected.high = 20;
  expected.colour = Colour::green;
  expected.note = "n";
  expected.tags = {"a", "b"};
  expected.weights = {{"a", 2}, {"z", 1}};
  expected.price = 3.0;
  EXPECT_EQ(*band, expected);
  EXPECT_EQ(walk.skipped, std::vector<std::string>{"hgih"});
  EXPECT_FALSE(walk.placed_at.has_value());
}

// Every Band field is defaulted, so neither form needs any entries.
TEST(TreeSourceTest, EmptyTableAndEmptyArrayGiveTheDefaults) {
  for (const Node& doc : {table({}), array({})}) {
    Walk walk;
    auto band = read_tree<Band>(doc, walk);
    ASSERT_TRUE(band.has_value()) << band.error().message();
    EXPECT_EQ(*band, Band{});
  }
}

struct TreeErrorCase {
  std::string_view name;
  Node doc;
  std::string_view message;
  int placed_at;
};

// Labels show where place() landed. Field errors land on the field's node (2) or on an element or
// member inside it (3); check failures land on the record (1). A negative integer for a u16 is an
// invalid value, while a float is an invalid type.
TEST(TreeSourceTest, RefusesWithTheCodecsTextsAtTheInnermostPlace) {
  const std::vector<TreeErrorCase> cases = {
      {"RecordAsScalar", integer(5, 1), "invalid type: integer `5`, expected struct Band", 1},
      {"RecordAsDate", date(1), "invalid type: date, expected struct Band", 1},
      {"IntegerOutOfRange", table({{"low", integer(65536, 2)}}, 1), "invalid value: integer `65536`, expected u16", 2},
      {"NegativeInteger", table({{"low", integer(-1, 2)}}, 1), "invalid value: integer `-1`, expected u16", 2},
      {"FloatForInteger", table({{"low", floating(8.0, 2)}}, 1), "invalid type: floating point `8.0`, expected u16", 2},
      {"StringForFloat", table({{"price", string("x", 2)}}, 1), "invalid type: string \"x\", expected f64", 2},
      {"BooleanForText", table({{"note", boolean(true, 2)}}, 1), "invalid type: boolean `true`, expected a string", 2},
      {"MapForList", table({{"tags", table({}, 2)}}, 1), "invalid type: map, expected a sequence", 2},
      {"ListElement", table({{"tags", array({string("a"), integer(1, 3)}, 2)}}, 1),
       "invalid type: integer `1`, expected a string", 3},
      {"ListForMap", table({{"weights", array({}, 2)}}, 1), "invalid type: sequence, expected a map", 2},
      {"MapMember", table({{"weights", table({{"a", string("1", 3)}}, 2)}}, 1),
       "invalid type: string \"1\", expected u32", 3},
      {"UnknownVariant", table({{"colour", string("Red", 2)}}, 1), "unknown variant `Red`, expected `red` or `green`", 2},
      {"VariantInOtherForm", table({{"colour", integer(1, 2)}}, 1), "wanted a name", 2},
      {"FirstFailureInWalkOrder", table({{"high", string("b", 3)}, {"low", string("a", 2)}}, 1),
       "invalid type: string \"b\", expected u16", 3},
      {"CheckPlacedAtRecord", table({{"low", integer(5, 2)}, {"high", integer(4, 3)}}, 1), "`low` exceeds `high`", 1},
      {"CheckOfPositionalForm", array({integer(0), integer(1), floating(std::nan(""))}, 1),
       "invalid value: floating point `NaN`, expected a finite price", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk walk;
    auto band = read_tree<Band>(c.doc, walk);
    ASSERT_FALSE(band.has_value());
    EXPECT_EQ(band.error().message(), c.message);
    EXPECT_EQ(walk.placed_at, c.placed_at);
  }
}

// Seven fields take the first seven elements, and the eighth is left to Seq::finish. The lenient
// Walk therefore reads the record, while the strict one fails.
TEST(TreeSourceTest, PositionalFormLeavesSurplusToTheSource) {
  const Node doc = array({integer(1), integer(2), floating(2.5), string("n"), array({}), table({}), string("green"),
                          string("surplus")});
  Walk lenient;
  auto band = read_tree<Band>(doc, lenient);
  ASSERT_TRUE(band.has_value()) << band.error().message();
  EXPECT_EQ(band->low, 1);
  EXPECT_EQ(band->high, 2);
  EXPECT_EQ(band->price, 2.5);
  EXPECT_EQ(band->colour, Colour::green);

  Walk strict;
  strict.ignore_surplus = false;
  auto refused = read_tree<Band>(doc, strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "surplus elements");
}

// A table without `name` reports the missing field at the table's label. An empty array reports
// its length against both fields, yet one element is enough because `enabled` is defaulted.
TEST(TreeSourceTest, RequiredFieldIsMissingFromTableAndShortArray) {
  Walk walk;
  auto from_table = read_tree<Named>(table({{"enabled", boolean(false)}}, 4), walk);
  ASSERT_FALSE(from_table.has_value());
  EXPECT_EQ(from_table.error().message(), "missing field `name`");
  EXPECT_EQ(walk.placed_at, 4);

  Walk empty;
  auto from_array = read_tree<Named>(array({}, 5), empty);
  ASSERT_FALSE(from_array.has_value());
  EXPECT_EQ(from_array.error().message(), "invalid length 0, expected struct Named with 2 elements");
  EXPECT_EQ(empty.placed_at, 5);

  Walk one;
  auto named = read_tree<Named>(array({string("x")}), one);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, (Named{"x", true}));
}

// The Walk is shared by both reads. The successful table read leaves placed_at unset, so the 6
// comes from the array.
TEST(TreeSourceTest, ObjectsOnlyRecordRefusesAnArray) {
  Walk walk;
  auto from_table = read_tree<Pair>(table({{"key", string("k")}, {"value", string("v")}}), walk);
  ASSERT_TRUE(from_table.has_value()) << from_table.error().message();
  EXPECT_EQ(*from_table, (Pair{"k", "v"}));

  auto from_array = read_tree<Pair>(array({string("k"), string("v")}, 6), walk);
  ASSERT_FALSE(from_array.has_value());
  EXPECT_EQ(from_array.error().message(), "invalid type: sequence, expected struct Pair");
  EXPECT_EQ(walk.placed_at, 6);
}

// A null node gives an empty optional, while an empty string is a present value.
TEST(TreeSourceTest, OptionalReadsNullAsAbsent) {
  Walk walk;
  const Node null_node;
  auto absent = read_tree<std::optional<std::string>>(null_node, walk);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto present = read_tree<std::optional<std::string>>(string(""), walk);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, std::optional<std::string>(""));
}

// The check runs for the JSON value and text readers too. From text it is placed at column 21, the
// record's closing brace.
TEST(RecordCheckTest, AppliesToJsonValueAndText) {
  auto value = encoding::from_json<Band>(Json::object({{"low", 3}, {"high", 2}}));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text(), "`low` exceeds `high`");

  auto text = encoding::from_text<Band>(R"({"low": 3, "high": 2})");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "`low` exceeds `high` at line 1 column 21");

  auto fine = encoding::from_text<Band>(R"({"low": 2, "high": 3})");
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
}

}  // namespace
}  // namespace agent_proto
