/*
 * Keeps a knowledge base of keyed nodes per target, where a version is simply the set of nodes
 * carrying its name. Versions are branched, dropped and merged by reading the nodes of one version
 * and deleting them or writing copies under another name. Those operations commit a transaction
 * only after their last write. The keyword forms check their arguments and pass them on to the
 * positional forms. The record class is a parameter, so subclasses can use the same code once
 * check_class has accepted them.
 */
#include "zelq_quelmor/knowledge/knowledge.hpp"

#include "value/codec.hpp"
#include "value/json.hpp"

namespace zelq_quelmor {

using value::Value;
using zelq_engine::Kwargs;

// The index starts with target and version, the two fields that version_nodes filters on.
const zelq_engine::ClassInfo& KnowledgeNode::info() {
  using namespace zelq_fields;
  static const zelq_engine::ClassInfo& cls =
      zelq_engine::declare<KnowledgeNode, Document>("KnowledgeNode")
          .doc("A node of the versioned knowledge base of a target")
          .key_fields({"target", "key", "version"})
          .field("target", StringField().description("Target the knowledge belongs to"))
          .field("key", StringField().description("Knowledge key, like code/main.py"))
          .field("version", StringField().description("Version name"))
          .field("value", StringField().description("Content; the Base64 text of bytes"))
          .field("encoding", StringField()
                                 .description("Encoding of the value")
                                 .default_value("text")
                                 .choices({"text", "base64"}))
          .index({"target", "version", "key"})
          .build();
  return cls;
}

// Gives the content in its most useful form: bytes for base64, a dict or list for text holding one
// as JSON, and otherwise the stored value unchanged, null included.
Value KnowledgeNode::get_parsed_value() const {
  const Value& v = get("value");
  if (!v.is_text()) return v;
  const Value& encoding = get("encoding");
  if (encoding.is_text() && encoding.as_text() == "base64") {
    return Value::bytes(value::base64_decode(v.as_text()));
  }
  try {
    Value parsed = value::json::parse(v.as_text());
    // Only containers are converted. The text "42" is valid JSON too, but comes back as the text
    // "42", so plain content does not change its kind.
    if (parsed.is_dict() || parsed.is_list()) return parsed;
  } catch (const value::Error&) {
    // Not JSON, or JSON nested past the reader's limit (a DepthError): the text itself, so that
    // one odd node cannot make every reader of its version fail.
  }
  return v;
}

namespace {

// Run before any record is touched, so the later conversions to KnowledgeNode start from a
// suitable class.
void check_class(const zelq_engine::ClassInfo& cls) {
  if (!cls.is_subclass_of(KnowledgeNode::info())) {
    throw value::TypeError(cls.name() + " is not a knowledge node class");
  }
}

// Checks all given names before looking up the wanted one, so a misspelt keyword is reported as
// unexpected rather than as a missing argument. An optional keyword that is absent comes back as
// null.
Value keyword(const Kwargs& kw, const char* op, std::initializer_list<const char*> allowed,
              const char* name, bool required) {
  for (const auto& [k, v] : kw) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || k == a;
    if (!ok)
      throw value::TypeError(std::string(op) + "() got an unexpected keyword argument '" + k + "'");
  }
  const Value* v = kw.find(name);
  if (v == nullptr && required) {
    throw value::TypeError(std::string(op) + "() missing keyword argument '" + name + "'");
  }
  return v != nullptr ? *v : Value();
}

std::vector<std::shared_ptr<KnowledgeNode>> version_nodes(const Value& target, const Value& version,
                                                          const zelq_engine::ClassInfo& cls) {
  return KnowledgeNode::objects({{"target", target}, {"version", version}}, cls);
}

// Writes copies of `nodes` into `version`; a node of the same key there is replaced in place.
void copy_into(const std::vector<std::shared_ptr<KnowledgeNode>>& nodes, const Value& version,
               const zelq_engine::ClassInfo& cls) {
  for (const auto& n : nodes) {
    // Copies through a dictionary into a new record, so the source node keeps its own version.
    Kwargs kw = Kwargs::from_dict(n->to_dict());
    kw.set("version", version);
    zelq_engine::as<KnowledgeNode>(cls.create(kw))->save();
  }
}

}  // namespace

std::shared_ptr<KnowledgeNode> KnowledgeNode::load(const Kwargs& keys, const Cls& cls) {
  check_class(cls);
  return zelq_engine::as<KnowledgeNode>(cls.load(keys));
}

std::vector<std::shared_ptr<KnowledgeNode>> KnowledgeNode::objects(const Kwargs& filters,
                                                                   const Cls& cls) {
  check_class(cls);
  std::vector<std::shared_ptr<KnowledgeNode>> out;
  for (auto& r : cls.objects(filters)) out.push_back(zelq_engine::as<KnowledgeNode>(r));
  return out;
}

// Duplicates are kept: without a version filter, a key present in three versions is listed three
// times.
value::List KnowledgeNode::get_key_list(const Kwargs& filters, const Cls& cls) {
  value::List keys;
  for (const auto& n : objects(filters, cls)) keys.push_back(n->get("key"));
  return keys;
}

void KnowledgeNode::new_version(const Kwargs& kw, const Cls& cls) {
  const auto allowed = {"target", "source", "version_name"};
  new_version(keyword(kw, "new_version", allowed, "target", true),
              keyword(kw, "new_version", allowed, "source", false),
              keyword(kw, "new_version", allowed, "version_name", true), cls);
}

// Makes version_name an exact copy of source, or leaves it without nodes when source is null. If
// v1 holds a and c and v2 holds a and b, branching v1 into v2 leaves a and c there.
void KnowledgeNode::new_version(const Value& target, const Value& source, const Value& version_name,
                                const Cls& cls) {
  check_class(cls);
  // Branching a version onto itself would first drop what it copies.
  if (!source.is_null() && source == version_name) return;
  zelq_engine::Transaction tx;
  // The old nodes go first, so keys missing from the source do not linger. Reading the source
  // afterwards works because the two names are known to differ here.
  for (const auto& n : version_nodes(target, version_name, cls)) n->delete_();
  if (!source.is_null()) copy_into(version_nodes(target, source, cls), version_name, cls);
  tx.commit();
}

void KnowledgeNode::drop_version(const Kwargs& kw, const Cls& cls) {
  const auto allowed = {"target", "version_name"};
  drop_version(keyword(kw, "drop_version", allowed, "target", true),
               keyword(kw, "drop_version", allowed, "version_name", true), cls);
}

void KnowledgeNode::drop_version(const Value& target, const Value& version_name, const Cls& cls) {
  check_class(cls);
  zelq_engine::Transaction tx;
  for (const auto& n : version_nodes(target, version_name, cls)) n->delete_();
  tx.commit();
}

// Unlike new_version, deletes nothing: with a and c in the first version and a and b in the
// second, the second ends up with a, b and c, where a comes from the first.
void KnowledgeNode::merge_version(const Value& target, const Value& from, const Value& into,
                                  const Cls& cls) {
  check_class(cls);
  // Merging a version into itself would only rewrite each node with its own contents.
  if (from == into) return;
  zelq_engine::Transaction tx;
  copy_into(version_nodes(target, from, cls), into, cls);
  tx.commit();
}

}  // namespace zelq_quelmor
