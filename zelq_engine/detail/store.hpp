// Internal: the SQLite tables behind the record classes. Nothing outside zelq_engine includes
// this; it is the seam where another database would plug in.
//
// One table per collection: `seq` (creation order), `key` (the key values as JSON text, unique),
// `doc` (every set field as JSON text) and one side column `c_<field>` per text field that a key
// or an index of any declaration of the collection names, holding the field's text (null for
// anything else). Side columns carry the indexes; a query narrows on them and the exact
// comparison happens on the documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelq_engine/document.hpp"

namespace zelq_engine::detail {

struct Row {
  int64_t seq = 0;
  std::string doc;
};

// Narrowing conditions on side columns; fields without a side column are left out by the store.
struct Narrowing {
  std::vector<std::pair<std::string, std::string>> equal;  // field, text
  struct Range {
    std::string field;
    std::string low;                  // inclusive
    std::optional<std::string> high;  // exclusive; none: no upper bound
  };
  std::vector<Range> ranges;
};

// `stored` is the document as a dict (for the side columns), `doc` its JSON text. As the first
// step of a transaction (a save's own), the row is stored when the transaction commits, perhaps
// by another thread: the arguments must live until then.
void upsert(const ClassInfo& cls, const std::string& key, const std::string& doc,
            const value::Dict& stored);
// A new row; value::InvalidValue (the unique key's constraint) when a row holds the key values.
void insert(const ClassInfo& cls, const std::string& key, const std::string& doc,
            const value::Dict& stored, const std::string& what);
std::optional<Row> find(const ClassInfo& cls, const std::string& key);
void rewrite(const ClassInfo& cls, int64_t seq, const std::string& key, const std::string& doc,
             const value::Dict& stored);
bool erase(const ClassInfo& cls, const std::string& key);
// Rows in creation order, all read before returning.
std::vector<Row> select(const ClassInfo& cls, const Narrowing& n);
// SQLite's plan for the query select() runs, one step a line (for the index tests).
std::string query_plan(const ClassInfo& cls, const Narrowing& n);
// The plan of the query that ClassInfo::objects(filters) runs.
std::string objects_plan(const ClassInfo& cls, const Kwargs& filters);
// Whether a field has a side column (so that narrowing on it uses an index).
bool has_side_column(const ClassInfo& cls, const std::string& field);

}  // namespace zelq_engine::detail
