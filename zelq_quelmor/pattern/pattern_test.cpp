/*
 * Checks that a pattern object keeps the members it is given and that its "type" member decides
 * which class gets built. Patterns are made through from_display, which consults the registered
 * classes, so Upper has to be registered before a lookup can find it. The last test also saves a
 * Holder and loads it again, which shows that the same choice is made from stored data and from
 * plain data given for the field.
 */
#include "zelq_quelmor/pattern/pattern.hpp"

#include <gtest/gtest.h>

namespace zelq_quelmor {
namespace {

using value::Value;
using zelq_engine::Kwargs;

// A host's pattern behaviour, chosen by the pattern object's "type".
class Upper : public Pattern {
 public:
  ZQ_RECORD_CONSTRUCTOR(Upper, Pattern);
  static const zelq_engine::ClassInfo& info() {
    static const zelq_engine::ClassInfo& c =
        zelq_engine::declare<Upper, Pattern>("Upper").type_value("upper").build();
    return c;
  }
  std::pair<Value, std::string> regularize(const Value& /*key*/, const Value& v) override {
    if (!v.is_text()) return {v, "not a text"};
    std::string s = v.as_text();
    // The cast matters: toupper is undefined for a negative char, which bytes of 0x80 and above
    // can be.
    for (auto& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return {Value(s), ""};
  }
};
ZQ_REGISTER_CLASS(Upper);

// A stored record holding a pattern, as a mission does.
class Holder : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Holder, Document);
  static const zelq_engine::ClassInfo& info() {
    // The field names the base class, yet an Upper held in it comes back as an Upper, since the
    // stored "type" decides.
    static const zelq_engine::ClassInfo& c =
        zelq_engine::declare<Holder, Document>("Holder")
            .key_fields({"name"})
            .field("name", zelq_fields::StringField())
            .field("pattern", zelq_engine::EmbeddedDocumentField(Pattern::info()))
            .build();
    return c;
  }
};

TEST(Pattern, KeepsEveryMemberAsGivenAndDoesNothingByDefault) {
  // With "type" second and "note" null, a reordered member or a dropped null would show in the
  // checks below.
  Kwargs members{{"code_list", value::List{"code/a.py"}},
                 {"type", "Pattern"},
                 {"limits", value::Dict{{"max", 3}}},
                 {"note", nullptr}};
  auto p = zelq_engine::from_display<Pattern>(members);
  EXPECT_EQ(&p->cls(), &Pattern::info());
  EXPECT_EQ(Value(p->to_dict()), Value(members.to_dict()));
  std::vector<std::string> order;
  for (const auto& [k, v] : p->to_dict()) order.push_back(k.as_text());
  EXPECT_EQ(order, (std::vector<std::string>{"code_list", "type", "limits", "note"}));
  EXPECT_TRUE(p->apply().is_null());
  auto [v, err] = p->regularize("code/a.py", value::List{1, "x"});
  EXPECT_EQ(v, (value::List{1, "x"}));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(p->truthy());
  EXPECT_TRUE(p->get("absent").is_null());
}

TEST(Pattern, CodeListOnlyWhenAListOfTexts) {
  // An empty list passes as a list of texts and comes back as a list, not null; one item of
  // another kind makes the whole result null.
  struct Case {
    Kwargs members;
    Value expected;
  } cases[] = {
      {{{"code_list", value::List{"a", "b"}}}, value::List{"a", "b"}},
      {{{"code_list", value::List{}}}, value::List{}},
      {{{"code_list", value::List{"a", 1}}}, Value()},
      {{{"code_list", Value::tuple({"a"})}}, Value()},
      {{{"code_list", "a"}}, Value()},
      {{{"code_list", nullptr}}, Value()},
      {{}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Value(c.members.to_dict()).repr());
    EXPECT_EQ(zelq_engine::from_display<Pattern>(c.members)->get_code_list(), c.expected);
  }
}

TEST(Pattern, HostSubclassChosenByTypeAlsoFromStorage) {
  zelq_engine::open_database(":memory:");
  auto up = zelq_engine::from_display<Pattern>({{"type", "upper"}, {"x", 1}});
  EXPECT_EQ(&up->cls(), &Upper::info());
  EXPECT_EQ(up->regularize("k", "abc").first, "ABC");
  EXPECT_EQ(up->regularize("k", 1).second, "not a text");
  // The lookup goes by type_value "upper", not by the class name, and case counts. An unknown type
  // falls back to Pattern instead of failing.
  for (const char* t : {"Upper", "nothing"}) {
    EXPECT_EQ(&zelq_engine::from_display<Pattern>({{"type", t}})->cls(), &Pattern::info()) << t;
  }
  auto h = zelq_engine::make<Holder>({{"name", "h"}, {"pattern", zelq_engine::to_value(up)}});
  h->save();
  auto back = zelq_engine::load<Holder>({{"name", "h"}});
  auto p = zelq_engine::as<Pattern>(back->get("pattern"));
  ASSERT_TRUE(p);
  EXPECT_EQ(&p->cls(), &Upper::info());
  EXPECT_EQ(p->get("x"), 1);
  // Plain data given for the field is built the same way.
  auto from_data = zelq_engine::make<Holder>({{"pattern", value::Dict{{"type", "upper"}}}});
  EXPECT_EQ(&zelq_engine::as<Pattern>(from_data->get("pattern"))->cls(), &Upper::info());
  // Members must be storable.
  auto bad = zelq_engine::from_display<Pattern>({{"x", value::Set{1}}});
  // Building accepts the set; it is to_dict that refuses it.
  EXPECT_THROW(bad->to_dict(), value::TypeError);
}

}  // namespace
}  // namespace zelq_quelmor
