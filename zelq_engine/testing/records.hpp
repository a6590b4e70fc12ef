// Small record classes of the engine's own tests: one of every field kind, a class family and
// an integer-keyed collection.
#pragma once

#include "zelq_engine/document.hpp"

namespace zelq_engine::testing {

using value::Value;

// A family chosen by "kind": Part, and BigPart / SmallPart by their type values.
class Part : public EmbeddedDocument {
 public:
  ZQ_RECORD_CONSTRUCTOR(Part, EmbeddedDocument);
  // The declaration runs once, on the first call, and later calls return the same object. C++
  // makes that first run safe when several threads arrive together. Callers may compare addresses,
  // as the thread tests do with &r->cls() != &Part::info().
  static const zelq_engine::ClassInfo& info() {
    using namespace zelq_fields;
    // type_field only names the field that picks the class; "kind" must still be declared as a
    // field below. The "mm" unit must still read "mm" here after SmallPart has set its own.
    static const ClassInfo& c = declare<Part, EmbeddedDocument>("Part")
                                    .key_fields({"name"})
                                    .type_field("kind")
                                    .field("name", StringField().description("Part name"))
                                    .field("kind", StringField().description("Part kind"))
                                    .field("size", IntField().description("Size"))
                                    .setting("unit", "mm")
                                    .build();
    return c;
  }
  // Virtual, so a caller holding a Part pointer can tell which C++ class was built, not just which
  // kind text was stored.
  virtual std::string describe() const { return "part"; }
};

// Adds no fields: a dict such as {"name": "p0", "kind": "Big"} becomes a BigPart by its kind
// alone.
class BigPart : public Part {
 public:
  ZQ_RECORD_CONSTRUCTOR(BigPart, Part);
  static const zelq_engine::ClassInfo& info() {
    // The stored kind is "Big", not the class name. It is matched only once this declaration has
    // run; until then Part's factory builds a plain Part for it.
    static const ClassInfo& c = declare<BigPart, Part>("BigPart").type_value("Big").build();
    return c;
  }
  std::string describe() const override { return "big"; }
};

class SmallPart : public Part {
 public:
  ZQ_RECORD_CONSTRUCTOR(SmallPart, Part);
  static const zelq_engine::ClassInfo& info() {
    // Overrides the unit for this class alone, so "um" here and "mm" on Part hold side by side.
    static const ClassInfo& c =
        declare<SmallPart, Part>("SmallPart").type_value("Small").setting("unit", "um").build();
    return c;
  }
  std::string describe() const override { return "small"; }
};

// Box is a family root; a Nest holds another Box, so records nest (and can form cycles).
class Box : public EmbeddedDocument {
 public:
  ZQ_RECORD_CONSTRUCTOR(Box, EmbeddedDocument);
  static const zelq_engine::ClassInfo& info() {
    static const ClassInfo& c = declare<Box, EmbeddedDocument>("Box")
                                    .type_field("t")
                                    .field("t", zelq_fields::StringField())
                                    .build();
    return c;
  }
};

class Nest : public Box {
 public:
  ZQ_RECORD_CONSTRUCTOR(Nest, Box);
  static const zelq_engine::ClassInfo& info() {
    // The inner field takes Box::info(), which also completes Box's declaration first. Naming
    // Nest::info() here would re-enter this static while it is being initialized, which is
    // undefined behaviour; a Nest can still sit inside another through its base.
    static const ClassInfo& c = declare<Nest, Box>("Nest")
                                    .type_value("nest")
                                    .field("inner", EmbeddedDocumentField(Box::info()))
                                    .build();
    return c;
  }
};

// Every field kind, keyed by owner and slug, with an index on owner and status.
class Note : public Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Note, Document);
  static const zelq_engine::ClassInfo& info() {
    using namespace zelq_fields;
    // Owner and slug together identify a note, so saving a second Note with the same pair replaces
    // the first. A note saved without a status is indexed under "new": of 20 notes with 10 saved
    // again as "done", a query finds 10 of each. In items, each dict's "kind" picks the class of
    // that element, so one list can mix BigPart and SmallPart.
    static const ClassInfo& c =
        declare<Note, Document>("Note")
            .doc("A note of the tests")
            .key_fields({"owner", "slug"})
            .field("owner", StringField().description("Owner"))
            .field("slug", StringField().description("Slug"))
            .field("n", IntField().description("A number"))
            .field("ratio", FloatField().description("A ratio"))
            .field("flag", BooleanField().description("A flag").default_value(false))
            .field("status", StringField().description("Status").default_value("new").choices(
                                 {"new", "done"}))
            .field("data", JsonField().description("Any JSON").default_value(value::List{}))
            .field("meta", DictField().description("A dict").default_value(value::Dict{}))
            .field("tags",
                   ListField(StringField()).description("Tags").default_value(value::List{}))
            .field("items", ListField(EmbeddedDocumentField(Part::info()))
                                .description("Parts")
                                .default_value(value::List{})
                                .factory_field("kind")
                                .factory_setting(value::Dict{}))
            .field("main", EmbeddedDocumentField(Part::info()).description("Main part"))
            .field("body", StringField().description("Body").required())
            .index({"owner", "status"})
            .build();
    return c;
  }
};

// Keyed by an integer field alone.
class Counter : public Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Counter, Document);
  static const zelq_engine::ClassInfo& info() {
    using namespace zelq_fields;
    // label is outside the key, so changing it leaves the record's identity alone.
    static const ClassInfo& c = declare<Counter, Document>("Counter")
                                    .key_fields({"id"})
                                    .field("id", IntField().description("Id"))
                                    .field("label", StringField().description("Label"))
                                    .build();
    return c;
  }
};

// Two declarations of one collection, the later one indexing a field the earlier did not.
class TagV1 : public Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(TagV1, Document);
  static const zelq_engine::ClassInfo& info() {
    using namespace zelq_fields;
    // The collection name is given explicitly because TagV2 must name the same one; it also
    // appears in the index name, ix_Tagged__tag.
    static const ClassInfo& c = declare<TagV1, Document>("TagV1")
                                    .collection("Tagged")
                                    .key_fields({"k"})
                                    .field("k", StringField())
                                    .field("tag", StringField())
                                    .build();
    return c;
  }
};

// Key and fields come from TagV1, so both classes read and write the same records, and a tag query
// through either must find the same ones.
class TagV2 : public TagV1 {
 public:
  ZQ_RECORD_CONSTRUCTOR(TagV2, TagV1);
  static const zelq_engine::ClassInfo& info() {
    static const ClassInfo& c =
        declare<TagV2, TagV1>("TagV2").collection("Tagged").index({"tag"}).build();
    return c;
  }
};

// Takes text because a C++ integer literal cannot portably exceed 64 bits:
// big("18446744073709551616") is 2^64, one more than the largest unsigned 64-bit value.
inline Value big(const char* digits) {
  return Value(value::Int::parse(digits));
}

}  // namespace zelq_engine::testing
