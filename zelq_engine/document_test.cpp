// Records without storage: construction, families, from_display, checks, settings.
#include <gtest/gtest.h>

#include "zelq_engine/testing/records.hpp"

namespace zelq_engine::testing {
namespace {

// Builds records from keyword values, reads their fields back and turns them into stored form with
// to_dict(), never calling save(), so no stored rows are involved. Most tests start from a valid
// Note, change one thing, and check either the held value or the kind of error raised. Class
// descriptors are shared by the whole process, so a test that changes a class setting can affect
// the ones after it. The registrations come first because a type value selects a class only once
// that class's info() has run.
ZQ_REGISTER_CLASS(BigPart);
ZQ_REGISTER_CLASS(SmallPart);
ZQ_REGISTER_CLASS(Nest);

// The extra values are set after the two key fields, so a caller can replace those as well: a case
// giving owner = 5 ends up with 5, not "ann".
std::shared_ptr<Note> note(Kwargs extra = {}) {
  Kwargs kw{{"owner", "ann"}, {"slug", "a"}};
  for (const auto& [k, v] : extra) kw.set(k, v);
  return make<Note>(kw);
}

// Returns an empty string when f throws nothing, so comparing the result with an error name also
// fails if the expected error never came. Exceptions outside value::Error pass through to the test
// framework.
std::string python_name_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const value::Error& e) {
    return e.python_name();
  }
  return "";
}

TEST(Construction, DefaultsUnsetAndGiven) {
  auto n = note();
  // The value alone can't tell an unset field from one holding null, since both read as null. The
  // last three rows therefore expect a null value together with is_set() being false.
  struct Case {
    const char* field;
    Value expected;
    bool set;
  } cases[] = {
      {"owner", "ann", true},         {"flag", false, true},         {"status", "new", true},
      {"data", value::List{}, true},  {"meta", value::Dict{}, true}, {"tags", value::List{}, true},
      {"items", value::List{}, true}, {"n", Value(), false},         {"main", Value(), false},
      {"body", Value(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(n->get(c.field), c.expected);
    EXPECT_EQ(n->is_set(c.field), c.set);
  }
  // A given null is given: set, and it wins over the default.
  auto m = note({{"status", nullptr}, {"n", nullptr}});
  EXPECT_TRUE(m->get("status").is_null());
  EXPECT_TRUE(m->is_set("status"));
  EXPECT_TRUE(m->is_set("n"));
  // find() gives a null pointer only for an absent key. A field set to null is present in the
  // stored form with a null value, while an unset one is left out.
  EXPECT_FALSE(m->to_dict().find("n") == nullptr);
  EXPECT_EQ(n->to_dict().find("n"), nullptr);
}

TEST(Construction, ContainerDefaultsAreFreshPerRecord) {
  auto a = note();
  auto b = note();
  a->mut("tags").mut_list().push_back("x");
  a->mut("meta").mut_dict().set("k", 1);
  a->mut("data").mut_list().push_back(1);
  EXPECT_EQ(b->get("tags"), value::List{});
  EXPECT_EQ(b->get("meta"), value::Dict{});
  EXPECT_EQ(b->get("data"), value::List{});
  // A record built after the changes shows that the declared default itself was not altered, which
  // comparing a with b alone would not prove.
  EXPECT_EQ(note()->get("tags"), value::List{});
  EXPECT_EQ(a->get("tags"), value::List{"x"});
}

TEST(Construction, NonFieldKeysAreAttributesNeverStored) {
  auto n = note({{"scratch", 42}});
  EXPECT_EQ(n->get("scratch"), 42);
  n->set("other", "x");
  EXPECT_EQ(n->get("other"), "x");
  value::Dict d = n->to_dict();
  EXPECT_EQ(d.find("scratch"), nullptr);
  EXPECT_EQ(d.find("other"), nullptr);
  // Note is not a dynamic class, so a name that is neither a field nor an attribute raises an
  // error instead of reading as null.
  EXPECT_EQ(python_name_of([&] { n->get("nothing"); }), "AttributeError");
}

// A float field holds floats: an integer becomes Python's float() of it when it is given,
// assigned, or stored after a change in place (which no assignment sees). One past the range of
// a float is kept as given (construction checks nothing) and refused at save.
TEST(Construction, FloatFieldsHoldFloats) {
  // Doubles just above 2**64 are 4096 apart, so 2**64 + 1 has no exact form and the nearest one is
  // 2**64.
  struct Case {
    Value given;
    double held;
  } cases[] = {
      {3, 3.0},
      {-7, -7.0},
      {0, 0.0},
      {big("9223372036854775808"), 9223372036854775808.0},    // 2**63
      {big("18446744073709551617"), 18446744073709551616.0},  // 2**64 + 1 rounds to 2**64
      {2.5, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.repr());
    // A failed ASSERT_TRUE returns from this lambda only, which keeps as_float() from running on a
    // value that is not a float; the other checks still run.
    auto holds = [&](const Value& v) {
      ASSERT_TRUE(v.is_float()) << v.repr();
      EXPECT_EQ(v.as_float(), c.held);
    };
    holds(note({{"ratio", c.given}})->get("ratio"));
    auto n = note();
    n->set("ratio", c.given);
    holds(n->get("ratio"));
    n->mut("ratio") = c.given;
    holds(*n->to_dict().find("ratio"));
  }
  // 10**400 is beyond the largest double, about 1.8e308, so get() still returns the integer.
  Value huge(value::Int::pow(10, 400));
  auto n = note({{"ratio", huge}});
  EXPECT_EQ(n->get("ratio"), huge);
  EXPECT_EQ(python_name_of([&] { n->to_dict(); }), "TypeError");
}

TEST(Families, EmbeddedDataBecomesRecordsOfTheTypeNamedClass) {
  // Type values match exactly: "big" differs from "Big" by case and, like the unknown "Huge" or
  // the integer 3, gives the base class Part. The given flag separates a null type from a missing
  // one.
  struct Case {
    Value kind;  // null: member absent
    bool given;
    const ClassInfo& cls;
    const char* describe;
  } cases[] = {
      {"Big", true, BigPart::info(), "big"},  {"Small", true, SmallPart::info(), "small"},
      {"Huge", true, Part::info(), "part"},   {Value(), true, Part::info(), "part"},
      {Value(), false, Part::info(), "part"}, {"big", true, Part::info(), "part"},
      {Value(3), true, Part::info(), "part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.repr());
    value::Dict item{{"name", "p"}, {"size", 2}};
    if (c.given) item.set("kind", c.kind);
    // The same data goes through a list field and a single embedded field, so both conversions
    // must choose the same class.
    auto n = note({{"items", value::List{Value(item)}}, {"main", Value(item)}});
    for (const Value& held : {n->get("items").as_list()[0], n->get("main")}) {
      auto part = as<Part>(held);
      ASSERT_TRUE(part);
      // Each class has one descriptor, so comparing addresses is enough to identify the class.
      EXPECT_EQ(&part->cls(), &c.cls);
      EXPECT_EQ(part->describe(), c.describe);
      EXPECT_EQ(part->get("size"), 2);
    }
  }
  // Records given as records are kept as they are.
  auto p = make<SmallPart>({{"name", "q"}});
  auto n = note({{"main", to_value(p)}});
  // Comparing pointers shows that the field shares the record with the caller; an equal copy would
  // not pass.
  EXPECT_EQ(as<Part>(n->get("main")).get(), p.get());
}

TEST(Families, FromDisplayChoosesByTypeAndIgnoresNonFields) {
  auto p = from_display<Part>({{"kind", "Big"}, {"name", "x"}, {"type", "ignored"}});
  EXPECT_EQ(&p->cls(), &BigPart::info());
  // Plain construction would have kept "type" as an attribute. from_display drops it, so reading
  // it fails.
  EXPECT_EQ(python_name_of([&] { p->get("type"); }), "AttributeError");
  EXPECT_EQ(&from_display<Part>({{"kind", "Nope"}})->cls(), &Part::info());
  // Asked of a subclass, a type naming a sibling class does not jump the family.
  EXPECT_EQ(&SmallPart::info().from_display({{"kind", "Big"}})->cls(), &SmallPart::info());
  // A class with a type value carries it when built without one.
  EXPECT_EQ(make<BigPart>()->get("kind"), "Big");
  // The type value fills in only a missing key; a given null stays null.
  EXPECT_TRUE(make<BigPart>({{"kind", nullptr}})->get("kind").is_null());
}

TEST(Checks, KindsAndChoicesAtStoreTime) {
  // Kinds are not converted into one another here: true is no integer, 1 is no boolean and 1.5 is
  // not cut to 1. Containers are checked inside too, so the 3 in the second place of tags is
  // enough to refuse the list.
  struct Case {
    const char* field;
    Value bad;
  } bad[] = {
      {"n", "7"},
      {"n", true},
      {"n", 1.5},
      {"ratio", "x"},
      {"flag", 1},
      {"status", "bogus"},
      {"status", 3},
      {"owner", 5},
      {"data", Value(value::Set{1})},
      {"data", Value::bytes("b")},
      {"data", value::Dict{{1, "int key"}}},
      {"meta", value::List{1}},
      {"tags", value::List{"a", 3}},
      {"tags", "abc"},
      {"items", value::List{5}},
      {"main", "not a record"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.bad.repr());
    auto n = note({{c.field, c.bad}});  // construction accepts anything
    try {
      n->to_dict();
      ADD_FAILURE() << "accepted";
    } catch (const value::TypeError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(std::string("'") + c.field + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find("Note"), std::string::npos) << msg;
    }
  }
  // A record of another class in an embedded field.
  auto other = note();
  EXPECT_THROW(note({{"main", to_value(other)}})->to_dict(), value::TypeError);

  // Null passes even for status, which has choices, and for body, which is required. The value for
  // n is 2**63, one past the signed 64-bit range, so integer fields are not bound to that range.
  struct Good {
    const char* field;
    Value v;
  } good[] = {
      {"ratio", 3},
      {"ratio", 2.5},
      {"n", big("9223372036854775808")},
      {"status", "done"},
      {"status", nullptr},
      {"body", nullptr},
      {"data", value::Dict{{"a", value::List{1, 2.5, nullptr, true}}}},
      {"data", Value::tuple({1, 2})},
      {"tags", value::List{"a", nullptr}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.v.repr());
    EXPECT_NO_THROW(note({{c.field, c.v}})->to_dict());
  }
}

TEST(Checks, NestingAndCyclesStopWithAnError) {
  // Gives levels + 1 records, each holding the next in "inner". top keeps the whole chain alive
  // while cur moves down it.
  auto chain = [](int levels) {
    auto top = make<Nest>();
    auto cur = top;
    for (int i = 0; i < levels; ++i) {
      auto next = make<Nest>();
      cur->set("inner", to_value(next));
      cur = next;
    }
    return top;
  };
  EXPECT_NO_THROW(chain(50)->to_dict());
  EXPECT_THROW(chain(5000)->to_dict(), value::DepthError);
  // Stored data nested as deep is refused at construction, not by the stack.
  value::Dict deep{{"t", "nest"}};
  // Each pass wraps the previous dict in a new one, so the innermost data ends up 5000 levels
  // down.
  for (int i = 0; i < 5000; ++i) deep = value::Dict{{"t", "nest"}, {"inner", Value(deep)}};
  EXPECT_THROW(from_display<Box>(Kwargs::from_dict(deep)), value::DepthError);
  auto built = from_display<Box>({{"t", "nest"}, {"inner", value::Dict{{"t", "nest"}}}});
  EXPECT_EQ(&as<Box>(built->get("inner"))->cls(), &Nest::info());
  // Cycles: storing and comparing end in an error, not a crash.
  auto a = make<Nest>();
  auto b = make<Nest>();
  a->set("inner", to_value(b));
  b->set("inner", to_value(a));
  EXPECT_THROW(a->to_dict(), value::DepthError);
  // Both records are of the same class, so equality has to compare their "inner" fields, which
  // leads from a and b to b and a and back without end.
  EXPECT_THROW((void)(to_value(a) == to_value(b)), value::DepthError);
  a->set("inner", nullptr);  // let both go
}

TEST(Settings, LookedUpThroughTheClassChainAtUse) {
  EXPECT_EQ(Part::info().setting("unit"), "mm");
  EXPECT_EQ(BigPart::info().setting("unit"), "mm");
  EXPECT_EQ(SmallPart::info().setting("unit"), "um");
  Part::info().set_setting("unit", "cm");
  EXPECT_EQ(BigPart::info().setting("unit"), "cm");    // an assignment on the base is seen
  EXPECT_EQ(SmallPart::info().setting("unit"), "um");  // an override is kept
  // Puts the shared descriptor back to its first value, so the assertions on "unit" hold if the
  // test is run again in the same process.
  Part::info().set_setting("unit", "mm");
  // A shared dict changed in place serves every class that doesn't override it.
  Part::info().set_setting("table", value::Dict{});
  // BigPart has no "table" of its own, so the reference leads to the dict held by Part, and the
  // entry added here is visible there.
  BigPart::info().setting_ref("table").mut_dict().set("k", BigPart::info().as_value());
  EXPECT_EQ(ClassInfo::from_value(Part::info().setting("table").as_dict().get("k", nullptr)),
            &BigPart::info());
  EXPECT_FALSE(Part::info().has_setting("nothing"));
  EXPECT_EQ(python_name_of([] { Part::info().setting("nothing"); }), "AttributeError");
}

TEST(Settings, KeyFieldsReadTheDeclarationAndCannotBeAssigned) {
  EXPECT_EQ(Note::info().setting("_key_fields"), Value(value::List{"owner", "slug"}));
  EXPECT_EQ(BigPart::info().setting("_key_fields"), Value(value::List{"name"}));  // inherited
  EXPECT_THROW(Note::info().set_setting("_key_fields", value::List{"slug"}), value::InvalidValue);
  EXPECT_EQ(Note::info().setting("_key_fields"), Value(value::List{"owner", "slug"}));
}

TEST(Records, TruthyHeldInValuesAndEmbeddedEquality) {
  auto n = note();
  Value v(to_value(n));
  EXPECT_TRUE(v.truthy());
  EXPECT_EQ(as<Note>(v).get(), n.get());
  EXPECT_THROW(as<Part>(v), value::TypeError);
  EXPECT_TRUE(make<Part>()->truthy());
  EXPECT_EQ(to_value(make<Part>({{"name", "a"}})), to_value(make<Part>({{"name", "a"}})));
  EXPECT_FALSE(to_value(make<Part>({{"name", "a"}})) == to_value(make<Part>({{"name", "b"}})));
  // BigPart fills in kind = "Big" by itself, so both records have equal fields and only their
  // classes differ.
  EXPECT_FALSE(to_value(make<Part>({{"name", "a"}, {"kind", "Big"}})) ==
               to_value(make<BigPart>({{"name", "a"}})));
}

TEST(Declarations, BadDeclarationsAreRefused) {
  using namespace zelq_fields;
  auto fails = [](const std::function<void()>& f) { return python_name_of(f) == "ValueError"; };
  // Names for classes, fields and collections are refused as soon as they are given, without
  // build(). Key fields and type values are checked in build(), once the whole declaration is
  // known: "nope" is no field, and "v" has no type field to go in.
  EXPECT_TRUE(fails([] { declare<Counter, Document>("Bad name"); }));
  EXPECT_TRUE(fails([] { declare<Counter, Document>("X").field("a-b", StringField()); }));
  EXPECT_TRUE(fails([] { declare<Counter, Document>("X").field("a__like", StringField()); }));
  EXPECT_TRUE(fails([] { declare<Counter, Document>("X").key_fields({"nope"}).build(); }));
  EXPECT_TRUE(fails([] { declare<Counter, Document>("X").collection("x; drop"); }));
  EXPECT_TRUE(fails([] { declare<Counter, Document>("X").type_value("v").build(); }));
  // A constructor that passes another class's descriptor is caught at construction.
  const ClassInfo& wrong =
      ClassBuilder(Counter::info(), "WrongCounter", [](const Kwargs& kw) -> RecordPtr {
        // Called with kw alone, the constructor takes its default descriptor, Counter::info(), so
        // the record does not carry the WrongCounter descriptor whose create() made it.
        return std::make_shared<Counter>(kw);
      }).build();
  EXPECT_THROW(wrong.create({}), value::RunTimeError);
}

TEST(Declarations, DescriptorDescribesTheClass) {
  const ClassInfo& c = Note::info();
  EXPECT_EQ(c.name(), "Note");
  EXPECT_EQ(c.doc(), "A note of the tests");
  EXPECT_EQ(c.collection(), "Note");
  std::vector<std::string> names;
  for (const auto& f : c.fields()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"owner", "slug", "n", "ratio", "flag", "status",
                                             "data", "meta", "tags", "items", "main", "body"}));
  EXPECT_EQ(c.field("items")->class_name(), "ListField");
  EXPECT_EQ(c.field("items")->value_type(), "list of Part");
  EXPECT_EQ(c.field("items")->factory_field(), "kind");
  EXPECT_EQ(c.field("status")->choices(), (std::vector<std::string>{"new", "done"}));
  EXPECT_TRUE(c.field("body")->required());
  // BigPart gets its key fields and type field from Part.
  EXPECT_EQ(BigPart::info().key_fields(), std::vector<std::string>{"name"});
  EXPECT_EQ(BigPart::info().type_field(), "kind");
  EXPECT_TRUE(BigPart::info().is_subclass_of(Part::info()));
  EXPECT_EQ(Part::info().as_value().repr(), "<class 'Part'>");
}

}  // namespace
}  // namespace zelq_engine::testing
