// The knowledge component on the in-memory and on a file database.
#include "zelq_quelmor/knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include "zelq_engine/detail/store.hpp"
#include "zelq_engine/testing/store.hpp"

namespace zelq_quelmor {
namespace {

using value::Value;
using zelq_engine::Kwargs;

// A fresh database per test, on a file when the parameter is true.
class Knowledge : public zelq_engine::testing::StoreFixture {};

// Saves through make and save, so a put on a target, version and key already stored replaces that
// node. The tests use it both to create and to overwrite.
void put(const char* target, const char* version, const char* key, const char* v,
         const char* encoding = "text") {
  zelq_engine::make<KnowledgeNode>({{"target", target},
                                    {"version", version},
                                    {"key", key},
                                    {"value", v},
                                    {"encoding", encoding}})
      ->save();
}

// Gives a null pointer when no such node is stored. Tests that dereference the result at once
// depend on an earlier put or version operation having created the node.
std::shared_ptr<KnowledgeNode> get(const char* target, const char* version, const char* key) {
  return KnowledgeNode::load({{"target", target}, {"key", key}, {"version", version}});
}

// The version as (key, value) pairs in creation order.
std::vector<std::pair<std::string, std::string>> version(const char* target, const char* v) {
  // The pairs leave out the encoding, so a test that cares about it must load the node. Comparing
  // the whole vector checks the order of the nodes as well as their contents.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : KnowledgeNode::objects({{"target", target}, {"version", v}})) {
    out.emplace_back(n->get("key").as_text(), n->get("value").as_text());
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_P(Knowledge, NodesAreStoredLoadedAndUpdated) {
  EXPECT_EQ(get("p", "v", "k"), nullptr);
  auto n = zelq_engine::make<KnowledgeNode>({{"target", "p"}, {"key", "k"}, {"version", "v"}});
  // The default encoding is already on the object before any save.
  EXPECT_EQ(n->get("encoding"), "text");
  n->set("value", "one");
  n->save();
  put("p", "v", "k", "two");  // same keys: replaced
  auto back = get("p", "v", "k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get("value"), "two");
  back->update({{"encoding", "base64"}, {"value", "AAE="}});
  // Updates the value alone. The checks below show that the encoding set by the previous update
  // survives and that the stored record, not just this object, has changed.
  back->update({{"value", "AAI="}});
  auto again = get("p", "v", "k");
  EXPECT_EQ(again->get("encoding"), "base64");
  EXPECT_EQ(again->get("value"), "AAI=");
  EXPECT_THROW(again->update({{"encoding", "utf-16"}}), value::TypeError);
  // Two saves under the same keys and two updates must still leave one record, not a history of
  // them.
  EXPECT_EQ(KnowledgeNode::objects({{"target", "p"}}).size(), 1u);
}

TEST_P(Knowledge, KeyPatternsHaveOnlyPercentAndCompareCase) {
  // The keys are chosen to expose wrong matching. If "_" were a wildcard, "code_%" would also
  // return "code/a.py"; if case were ignored, "code/%" would also return "Code/b.py".
  for (const char* k : {"code/a.py", "code/tests/t.py", "Code/b.py", "code_x", "doc/code/c.py"}) {
    put("p", "v", k, "x");
  }
  // These two keys match "code/%" but sit in another version and another target, so they appear in
  // a result if either filter is dropped.
  put("p", "other", "code/z.py", "x");
  put("q", "v", "code/y.py", "x");
  struct Case {
    const char* pattern;
    std::vector<const char*> keys;
  } cases[] = {
      {"code/%", {"code/a.py", "code/tests/t.py"}},
      {"code_%", {"code_x"}},
      {"%code/%", {"code/a.py", "code/tests/t.py", "doc/code/c.py"}},
      {"code/tests/%", {"code/tests/t.py"}},
      {"CODE/%", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Built in the order of the puts above, so the comparison also fails when the right keys come
    // back in another order.
    value::List expected;
    for (const char* k : c.keys) expected.push_back(k);
    EXPECT_EQ(Value(KnowledgeNode::get_key_list(
                  {{"target", "p"}, {"version", "v"}, {"key__like__", c.pattern}})),
              Value(expected));
    EXPECT_EQ(
        KnowledgeNode::objects({{"target", "p"}, {"version", "v"}, {"key__like__", c.pattern}})
            .size(),
        c.keys.size());
  }
  // The query the system makes is served by the index.
  std::string plan = zelq_engine::detail::objects_plan(
      KnowledgeNode::info(), {{"target", "p"}, {"version", "v"}, {"key__like__", "code/%"}});
  // The pattern must become a range on the key column after two equalities. "code/%" has a fixed
  // prefix, so the index can bound the keys from both sides instead of testing each node of the
  // version.
  EXPECT_NE(plan.find("USING INDEX ix_KnowledgeNode__target__version__key (c_target=? AND "
                      "c_version=? AND c_key>? AND c_key<?)"),
            std::string::npos)
      << plan;
}

TEST_P(Knowledge, NewVersionBranchesFromTheSource) {
  put("p", "camp", "a", "1");
  put("p", "camp", "b", "2", "base64");
  // Already in the destination and absent from the source. It must be gone afterwards, which tells
  // a replacement from a merge.
  put("p", "m", "old", "gone");
  put("q", "camp", "other", "target");
  KnowledgeNode::new_version({{"target", "p"}, {"source", "camp"}, {"version_name", "m"}});
  EXPECT_EQ(version("p", "m"), (Pairs{{"a", "1"}, {"b", "2"}}));
  // Checked by loading the node, since the pairs compared above don't show whether the encoding
  // was copied too.
  EXPECT_EQ(get("p", "m", "b")->get("encoding"), "base64");
  EXPECT_EQ(version("p", "camp"), (Pairs{{"a", "1"}, {"b", "2"}}));
  get("p", "m", "a")->update({{"value", "changed"}});
  EXPECT_EQ(get("p", "camp", "a")->get("value"), "1");  // a copy, not a share
  // An absent or null source gives an empty version; a source onto itself changes nothing.
  KnowledgeNode::new_version("p", "nothing", "m");
  EXPECT_TRUE(version("p", "m").empty());
  // Refills the version so that the null source below has a node to remove; otherwise the check
  // would pass on a version that was empty anyway.
  put("p", "m", "x", "y");
  KnowledgeNode::new_version("p", Value(), "m");
  EXPECT_TRUE(version("p", "m").empty());
  // Clearing the destination before copying would lose the nodes here, because source and
  // destination are the same version.
  KnowledgeNode::new_version("p", "camp", "camp");
  EXPECT_EQ(version("p", "camp"), (Pairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(version("q", "camp"), (Pairs{{"other", "target"}}));
  // The keyword is version_name, so passing "version" is refused, as is leaving out the target in
  // the next check.
  EXPECT_THROW(KnowledgeNode::new_version({{"target", "p"}, {"version", "m"}}), value::TypeError);
  EXPECT_THROW(KnowledgeNode::new_version({{"source", "camp"}, {"version_name", "m"}}),
               value::TypeError);
}

TEST_P(Knowledge, DropVersionByKeywordsOrPositions) {
  put("p", "m", "a", "1");
  put("p", "m", "b", "2");
  // The two neighbours share either the target or the version name with the dropped nodes, but not
  // both, so a drop that filters on one field alone removes them.
  put("p", "keep", "a", "1");
  put("q", "m", "a", "1");
  KnowledgeNode::drop_version({{"target", "p"}, {"version_name", "m"}});
  EXPECT_TRUE(version("p", "m").empty());
  EXPECT_EQ(version("p", "keep").size(), 1u);
  EXPECT_EQ(version("q", "m").size(), 1u);
  KnowledgeNode::drop_version("q", "m");
  EXPECT_TRUE(version("q", "m").empty());
  EXPECT_NO_THROW(KnowledgeNode::drop_version("p", "never"));
  // A missing version name is an error and is not read as a request to drop the whole target.
  EXPECT_THROW(KnowledgeNode::drop_version({{"target", "p"}}), value::TypeError);
}

TEST_P(Knowledge, MergeVersionWritesEveryNodeIntoTheOther) {
  put("p", "", "a", "old a");
  put("p", "", "z", "kept");
  // The source stores b before a, the reverse of their places after the merge, so the expected
  // order can't come from simply copying the source's order.
  put("p", "m", "b", "new b");
  put("p", "m", "a", "new a");
  KnowledgeNode::merge_version("p", "m", "");
  // Node a takes the new value in its old first place, z has no counterpart in the source and
  // stays, and b is new and goes last.
  Pairs merged{{"a", "new a"}, {"z", "kept"}, {"b", "new b"}};
  EXPECT_EQ(version("p", ""), merged);  // a replaced node keeps its place
  EXPECT_EQ(version("p", "m"), (Pairs{{"b", "new b"}, {"a", "new a"}}));
  KnowledgeNode::merge_version("p", "m", "");
  EXPECT_EQ(version("p", ""), merged);  // twice: the same
  KnowledgeNode::merge_version("p", "absent", "");
  EXPECT_EQ(version("p", ""), merged);
  KnowledgeNode::merge_version("p", "", "");
  EXPECT_EQ(version("p", ""), merged);
}

TEST_P(Knowledge, ParsedValueByEncodingAndContent) {
  struct Case {
    Value stored;
    const char* encoding;
    Value parsed;
  };
  // Text that does not read as a JSON object or array is the text itself, whatever the reason:
  // nesting past the reader's limit, a lone surrogate.
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  // The first case needs the explicit length 3, since a C string would end at its leading zero
  // byte. The integer 18446744073709551616 is 2 to the 64th, so it must be read exactly, beyond 64
  // bits. JSON scalars such as 3 or null stay texts.
  const Case cases[] = {
      {"AAH/", "base64", Value::bytes(std::string("\x00\x01\xff", 3))},
      {"", "base64", Value::bytes("")},
      {"{\"a\": [1, 2]}", "text", value::Dict{{"a", value::List{1, 2}}}},
      {" [1, 18446744073709551616] ", "text",
       value::List{1, Value(value::Int::parse("18446744073709551616"))}},
      {"3", "text", "3"},
      {"\"quoted\"", "text", "\"quoted\""},
      {"null", "text", "null"},
      {"{not json", "text", "{not json"},
      {deep, "text", deep},
      {"[\"\\ud800\"]", "text", "[\"\\ud800\"]"},
      {"", "text", ""},
      {Value(), "text", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.repr());
    // The node is never saved: parsing works on the fields held by the object, so no stored record
    // is needed.
    auto n = zelq_engine::make<KnowledgeNode>({{"target", "p"},
                                               {"key", "k"},
                                               {"version", "v"},
                                               {"value", c.stored},
                                               {"encoding", c.encoding}});
    EXPECT_EQ(n->get_parsed_value(), c.parsed);
  }
  auto bad = zelq_engine::make<KnowledgeNode>({{"value", "***"}, {"encoding", "base64"}});
  EXPECT_THROW(bad->get_parsed_value(), value::InvalidValue);
}

// A host's node class works on its own collection through the class argument.
class HostNode : public KnowledgeNode {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostNode, KnowledgeNode);
  // The declaration is built once, on the first call, and later calls return the same object. The
  // last test relies on this when it compares class addresses.
  static const zelq_engine::ClassInfo& info() {
    static const zelq_engine::ClassInfo& c =
        zelq_engine::declare<HostNode, KnowledgeNode>("HostNode").build();
    return c;
  }
};

TEST_P(Knowledge, VersionOperationsWorkOnTheClassGiven) {
  zelq_engine::make<HostNode>({{"target", "p"}, {"version", "c"}, {"key", "k"}, {"value", "h"}})
      ->save();
  // Same target, version and key as the host node above. Both can exist because each class has its
  // own collection, and a version operation on the wrong one would show in the counts below.
  put("p", "c", "k", "base");
  KnowledgeNode::new_version("p", "c", "m", HostNode::info());
  EXPECT_EQ(KnowledgeNode::objects({{"target", "p"}, {"version", "m"}}, HostNode::info()).size(),
            1u);
  EXPECT_TRUE(version("p", "m").empty());
  auto n = KnowledgeNode::load({{"target", "p"}, {"key", "k"}, {"version", "m"}}, HostNode::info());
  ASSERT_TRUE(n);
  // The pointer's static type is KnowledgeNode, but the object created must belong to the class
  // passed in.
  EXPECT_EQ(&n->cls(), &HostNode::info());
  // A class that doesn't derive from KnowledgeNode is refused, even with no filters at all.
  EXPECT_THROW(KnowledgeNode::objects({}, zelq_engine::Document::info()), value::TypeError);
}

// Runs each test above twice, once per kind of database. The lambda turns the parameter into the
// readable end of the test name.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Knowledge, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "file" : "memory"; });

}  // namespace
}  // namespace zelq_quelmor
