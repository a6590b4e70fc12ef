// Small record classes of the engine's own tests: one of every field kind, a class family and
// an integer-keyed collection.
#pragma once

#include "zelq_engine/document.hpp"

namespace zelq_engine::testing {

using value::Value;

// A family chosen by "kind": Part, and BigPart / SmallPart by their type values.
class Part : public EmbeddedDocument {
 public:
  static const ClassInfo& info() {
    using namespace zelq_fields;
    static const ClassInfo& c = declare<Part>(EmbeddedDocument::info(), "Part")
                                    .key_fields({"name"})
                                    .type_field("kind")
                                    .field("name", StringField().description("Part name"))
                                    .field("kind", StringField().description("Part kind"))
                                    .field("size", IntField().description("Size"))
                                    .setting("unit", "mm")
                                    .build();
    return c;
  }
  explicit Part(const Kwargs& kw, const ClassInfo& cls = info()) : EmbeddedDocument(cls, kw) {}
  virtual std::string describe() const { return "part"; }
};

class BigPart : public Part {
 public:
  static const ClassInfo& info() {
    static const ClassInfo& c = declare<BigPart>(Part::info(), "BigPart").type_value("Big").build();
    return c;
  }
  explicit BigPart(const Kwargs& kw, const ClassInfo& cls = info()) : Part(kw, cls) {}
  std::string describe() const override { return "big"; }
};

class SmallPart : public Part {
 public:
  static const ClassInfo& info() {
    static const ClassInfo& c = declare<SmallPart>(Part::info(), "SmallPart")
                                    .type_value("Small")
                                    .setting("unit", "um")
                                    .build();
    return c;
  }
  explicit SmallPart(const Kwargs& kw, const ClassInfo& cls = info()) : Part(kw, cls) {}
  std::string describe() const override { return "small"; }
};

// Box is a family root; a Nest holds another Box, so records nest (and can form cycles).
class Box : public EmbeddedDocument {
 public:
  static const ClassInfo& info() {
    static const ClassInfo& c = declare<Box>(EmbeddedDocument::info(), "Box")
                                    .type_field("t")
                                    .field("t", zelq_fields::StringField())
                                    .build();
    return c;
  }
  explicit Box(const Kwargs& kw, const ClassInfo& cls = info()) : EmbeddedDocument(cls, kw) {}
};

class Nest : public Box {
 public:
  static const ClassInfo& info() {
    static const ClassInfo& c = declare<Nest>(Box::info(), "Nest")
                                    .type_value("nest")
                                    .field("inner", EmbeddedDocumentField(Box::info()))
                                    .build();
    return c;
  }
  explicit Nest(const Kwargs& kw, const ClassInfo& cls = info()) : Box(kw, cls) {}
};

// Every field kind, keyed by owner and slug, with an index on owner and status.
class Note : public Document {
 public:
  static const ClassInfo& info() {
    using namespace zelq_fields;
    static const ClassInfo& c =
        declare<Note>(Document::info(), "Note")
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
  explicit Note(const Kwargs& kw, const ClassInfo& cls = info()) : Document(cls, kw) {}
};

// Keyed by an integer field alone.
class Counter : public Document {
 public:
  static const ClassInfo& info() {
    using namespace zelq_fields;
    static const ClassInfo& c = declare<Counter>(Document::info(), "Counter")
                                    .key_fields({"id"})
                                    .field("id", IntField().description("Id"))
                                    .field("label", StringField().description("Label"))
                                    .build();
    return c;
  }
  explicit Counter(const Kwargs& kw, const ClassInfo& cls = info()) : Document(cls, kw) {}
};

// Two declarations of one collection, the later one indexing a field the earlier did not.
class TagV1 : public Document {
 public:
  static const ClassInfo& info() {
    using namespace zelq_fields;
    static const ClassInfo& c = declare<TagV1>(Document::info(), "TagV1")
                                    .collection("Tagged")
                                    .key_fields({"k"})
                                    .field("k", StringField())
                                    .field("tag", StringField())
                                    .build();
    return c;
  }
  explicit TagV1(const Kwargs& kw, const ClassInfo& cls = info()) : Document(cls, kw) {}
};

class TagV2 : public Document {
 public:
  static const ClassInfo& info() {
    static const ClassInfo& c =
        declare<TagV2>(TagV1::info(), "TagV2").collection("Tagged").index({"tag"}).build();
    return c;
  }
  explicit TagV2(const Kwargs& kw, const ClassInfo& cls = info()) : Document(cls, kw) {}
};

inline Value big(const char* digits) {
  return Value(value::Int::parse(digits));
}

}  // namespace zelq_engine::testing
