// The knowledge component: KnowledgeNode, a versioned knowledge base of one target.
//
// A version is a named set of nodes of one target (the campaign version is named by the
// campaign, a mission's own version by the mission's name). Nodes are ordinary stored records
// (zelq_engine::Document), keyed by target, key and version:
//
//   using zelq_quelmor::KnowledgeNode;
//   auto n = zelq_engine::make<KnowledgeNode>({{"target", "proj"}, {"key", "code/a.py"},
//                                              {"version", "m1"}, {"encoding", "text"},
//                                              {"value", "print(1)"}});
//   n->save();
//   auto got = KnowledgeNode::load({{"target", "proj"}, {"key", "code/a.py"}, {"version", "m1"}});
//   got->update({{"value", "print(2)"}});               // encoding unchanged
//   KnowledgeNode::get_key_list({{"target", "proj"}, {"version", "m1"},
//                                {"key__like__", "code/%"}});  // ["code/a.py"]
//   KnowledgeNode::new_version({{"target", "proj"}, {"source", "camp"}, {"version_name", "m1"}});
//   KnowledgeNode::drop_version("proj", "m1");
//   KnowledgeNode::merge_version("proj", "m1", "camp");
//
// `key__like__` patterns treat "%" as the only wildcard and compare by case ("_" is a plain
// character). Each version operation is one transaction. The class-level operations take the
// node class last, so a host's class derived from KnowledgeNode (bound through a mission's
// `_knowledge_class`) works on its own collection.
#pragma once

#include <memory>
#include <vector>

#include "zelq_engine/document.hpp"

namespace zelq_quelmor {

class KnowledgeNode : public zelq_engine::Document {
 public:
  // Fields: target, key, version, value (text; Base64 text for bytes), encoding ("text" by
  // default, or "base64"). Key fields: target, key, version.
  ZQ_RECORD_CONSTRUCTOR(KnowledgeNode, Document);
  static const zelq_engine::ClassInfo& info();

  // base64 nodes: the bytes; text holding a JSON object or array: the parsed value; any other
  // text, whatever keeps it from reading (nesting past the JSON reader's limit too): the text
  // itself (null stays null). Only a base64 node that does not decode is an error.
  value::Value get_parsed_value() const;

  using Cls = zelq_engine::ClassInfo;
  static std::shared_ptr<KnowledgeNode> load(const zelq_engine::Kwargs& keys,
                                             const Cls& cls = info());
  static std::vector<std::shared_ptr<KnowledgeNode>> objects(const zelq_engine::Kwargs& filters,
                                                             const Cls& cls = info());
  // The keys (texts) of the matching nodes, in creation order.
  static value::List get_key_list(const zelq_engine::Kwargs& filters, const Cls& cls = info());

  // Keywords target, source, version_name: the version `version_name` now holds copies of the
  // nodes of `source` (none when source has no nodes or is null); an existing version of that
  // name is replaced. A source equal to the name leaves the version as it is.
  static void new_version(const zelq_engine::Kwargs& kw, const Cls& cls = info());
  static void new_version(const value::Value& target, const value::Value& source,
                          const value::Value& version_name, const Cls& cls = info());
  // Keywords target, version_name, or positions. No error when the version does not exist.
  static void drop_version(const zelq_engine::Kwargs& kw, const Cls& cls = info());
  static void drop_version(const value::Value& target, const value::Value& version_name,
                           const Cls& cls = info());
  // Every node of `from` written into `into` (which may be ""), replacing nodes of the same key
  // there; a no-op when `from` has no nodes, and running it twice gives the same result.
  static void merge_version(const value::Value& target, const value::Value& from,
                            const value::Value& into, const Cls& cls = info());
};

}  // namespace zelq_quelmor
