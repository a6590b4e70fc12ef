// Storage: the same suite on the in-memory and on a file database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "zelq_engine/detail/store.hpp"
#include "zelq_engine/testing/store.hpp"
#include "zelq_engine/testing/records.hpp"

namespace zelq_engine::testing {
namespace {

// The class checks below rest on these two registrations: an embedded part of kind "Big" is
// expected back as BigPart and one of kind "Small" as SmallPart, while "Other", which has no class
// here, comes back as plain Part.
ZQ_REGISTER_CLASS(BigPart);
ZQ_REGISTER_CLASS(SmallPart);

class Store : public StoreFixture {};

// Builds the record in memory only; nothing is stored until the caller calls save() or update().
// The extra fields are set after the two key fields.
std::shared_ptr<Note> note(const char* owner, const char* slug, Kwargs extra = {}) {
  Kwargs kw{{"owner", owner}, {"slug", slug}};
  for (const auto& [k, v] : extra) kw.set(k, v);
  return make<Note>(kw);
}

// Keeps the order of the input, so comparing its result with a list checks the order of the
// records as well as which ones are there.
std::vector<std::string> slugs(const std::vector<std::shared_ptr<Note>>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n->get("slug").as_text());
  return out;
}

// Gives both key fields, so at most one record can match. The result is null when there is none,
// which the tests use to show that a record is absent.
std::shared_ptr<Note> load_note(const char* owner, const char* slug) {
  return load<Note>({{"owner", owner}, {"slug", slug}});
}

// A note holding one value of every kind, embedded records of three classes among them.
std::shared_ptr<Note> full_note(const char* slug) {
  // The integer is -2^127, far outside 64 bits, so it cannot survive as a native SQLite integer.
  // The body is set to null on purpose: the tests tell a field set to null from one never set.
  return note("ann", slug,
              {{"n", big("-170141183460469231731687303715884105728")},
               {"ratio", 0.1},
               {"flag", true},
               {"status", "done"},
               {"data", value::Dict{{"a", value::List{1, 2.5, nullptr, "é😀\n\"\\"}}, {"b", true}}},
               {"meta", value::Dict{{"k", value::Dict{}}}},
               {"tags", value::List{"x", nullptr, "y"}},
               {"items", value::List{value::Dict{{"name", "p1"}, {"kind", "Big"}},
                                     value::Dict{{"name", "p2"}, {"kind", "Small"}, {"size", 3}},
                                     value::Dict{{"name", "p3"}, {"kind", "Other"}}}},
               {"main", value::Dict{{"name", "m"}, {"kind", "Small"}}},
               {"body", nullptr}});
}

TEST_P(Store, SaveAndLoadGiveBackEveryFieldAndClass) {
  auto n = full_note("a");
  EXPECT_EQ(n->save().get(), n.get());  // save returns the record itself
  auto back = load_note("ann", "a");
  ASSERT_TRUE(back);
  // Comparing the two dicts as whole values covers every field at once, including nested ones. The
  // class of an embedded record is checked separately below.
  EXPECT_EQ(Value(back->to_dict()), Value(n->to_dict()));
  const auto& items = back->get("items").as_list();
  ASSERT_EQ(items.size(), 3u);
  // Compares the addresses of the class descriptions, so the part must be of exactly this class; a
  // base or derived class would fail.
  EXPECT_EQ(&as<Part>(items[0])->cls(), &BigPart::info());
  EXPECT_EQ(&as<Part>(items[1])->cls(), &SmallPart::info());
  EXPECT_EQ(&as<Part>(items[2])->cls(), &Part::info());
  EXPECT_EQ(&as<Part>(back->get("main"))->cls(), &SmallPart::info());
  // Explicit nulls are kept as set; unset fields stay unset.
  EXPECT_TRUE(back->is_set("body"));
  // Asking about a name the class does not declare answers false instead of throwing.
  EXPECT_FALSE(back->is_set("nothing_declared_here"));
  auto sparse = note("ann", "sparse");
  sparse->save();
  EXPECT_FALSE(load_note("ann", "sparse")->is_set("body"));
  // Embedded records changed in place are stored by the next save.
  as<Part>(back->get("main"))->set("size", 9);
  // The size was set on the embedded part, not through a field of the note, so save() has to write
  // the present state of the whole record and not just the fields assigned on the note itself.
  back->save();
  EXPECT_EQ(as<Part>(load_note("ann", "a")->get("main"))->get("size"), 9);
}

TEST_P(Store, LoadIsNullWhenAbsentAndTakesOnlyKeyFields) {
  EXPECT_EQ(load_note("nobody", "x"), nullptr);
  // No key fields at all means no record, not the first one found.
  EXPECT_EQ(load<Note>({}), nullptr);
  // The status is a declared field but not part of the key, so load() refuses it. Searching by
  // such fields is what objects() is for.
  EXPECT_THROW(load<Note>({{"owner", "a"}, {"status", "new"}}), value::TypeError);
}

TEST_P(Store, SaveReplacesTheSameKeyAndKeepsCreationOrder) {
  for (const char* s : {"a", "b", "c"}) note("ann", s)->save();
  // This is a new object with the key of a stored one. The save replaces the contents, so n
  // becomes 2, but the record keeps its first place in creation order.
  note("ann", "a", {{"n", 2}})->save();
  auto all = objects<Note>();
  EXPECT_EQ(slugs(all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all[0]->get("n"), 2);
  // A deleted record saved again is new: it goes last.
  all[0]->delete_();
  // The object stays usable after delete_(): saving it stores it again, now behind "b" and "c".
  all[0]->save();
  EXPECT_EQ(slugs(objects<Note>()), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_P(Store, ObjectsFiltersAllMustHold) {
  note("ann", "a", {{"n", 1}, {"status", "done"}, {"flag", true}})->save();
  note("bob", "b", {{"n", 1}})->save();
  note("ann", "c", {{"n", 2}, {"tags", value::List{"t"}}})->save();
  note("ann", "d", {{"ratio", 1.0}})->save();
  // The expected slugs are in creation order. Filtering on status "new" finds "c" and "d", which
  // were never given a status: the default counts as the field's value.
  struct Case {
    Kwargs filters;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"a", "b", "c", "d"}},
      {{{"owner", "ann"}}, {"a", "c", "d"}},
      {{{"owner", "ann"}, {"status", "new"}}, {"c", "d"}},
      {{{"owner", "ann"}, {"n", 1}}, {"a"}},
      {{{"n", 1}}, {"a", "b"}},
      {{{"n", nullptr}}, {"d"}},  // null matches unset
      {{{"flag", true}}, {"a"}},
      {{{"ratio", 1}}, {"d"}},  // Python's ==: 1 == 1.0
      {{{"n", "1"}}, {}},       // a text never equals a number
      {{{"tags", value::List{"t"}}}, {"c"}},
      {{{"owner", "ANN"}}, {}},
      {{{"owner", "ann"}, {"slug", "zzz"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Value(c.filters.to_dict()).repr());
    EXPECT_EQ(slugs(objects<Note>(c.filters)), c.expected);
  }
  // An undeclared field and a pattern that is not text are both errors, not searches with an empty
  // result, so a mistyped filter cannot pass for "nothing found".
  EXPECT_THROW(objects<Note>({{"nope", 1}}), value::TypeError);
  EXPECT_THROW(objects<Note>({{"owner__like__", 3}}), value::TypeError);
}

TEST_P(Store, LikeHasOnlyPercentAsWildcardAndComparesCase) {
  // The keys differ just where a looser match would show: "codeXa.py" and "code_a.py" differ only
  // at the underscore, "Code/c.py" only starts like the others if case is ignored, and "code%x"
  // holds a percent sign itself.
  const char* keys[] = {"code/a.py",      "code/b.txt", "Code/c.py",       "codeXa.py", "code_a.py",
                        "docs/code/a.py", "code/",      "code/tests/t.py", "code%x",    "é/ü.py"};
  for (const char* k : keys) note("ann", k)->save();
  // A percent sign takes any run of characters, also an empty one or one with slashes, and the
  // pattern must cover the whole text. So "%code/%" finds "code/" itself, "code/a.p" does not find
  // "code/a.py", and "c%e/%.py" passes over "docs/code/a.py", which does not start with "c".
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  } cases[] = {
      {"code/%", {"code/a.py", "code/b.txt", "code/", "code/tests/t.py"}},
      {"%.py",
       {"code/a.py", "Code/c.py", "codeXa.py", "code_a.py", "docs/code/a.py", "code/tests/t.py",
        "é/ü.py"}},
      {"code_a.py", {"code_a.py"}},  // "_" is a plain character
      {"code_%", {"code_a.py"}},
      {"CODE/%", {}},
      {"%code/%", {"code/a.py", "code/b.txt", "docs/code/a.py", "code/", "code/tests/t.py"}},
      {"code/%/%", {"code/tests/t.py"}},
      {"c%e/%.py", {"code/a.py", "code/tests/t.py"}},
      {"code/a.py", {"code/a.py"}},
      {"code/a.p", {}},
      {"%",
       {"code/a.py", "code/b.txt", "Code/c.py", "codeXa.py", "code_a.py", "docs/code/a.py", "code/",
        "code/tests/t.py", "code%x", "é/ü.py"}},
      {"é/%", {"é/ü.py"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(slugs(objects<Note>({{"owner", "ann"}, {"slug__like__", c.pattern}})), c.expected);
  }
}

TEST_P(Store, WalkingResultsWhileUpdatingAndDeleting) {
  for (int i = 0; i < 20; ++i) note("ann", std::to_string(i).c_str(), {{"n", i}})->save();
  int seen = 0;
  // objects() returns a finished list, so the loop walks the 20 records found at the start;
  // deletions and additions made in its body do not change what it visits.
  for (auto& n : objects<Note>({{"owner", "ann"}})) {
    ++seen;
    if (n->get("n").as_int().to_int64() % 2 == 0) {
      n->delete_();
    } else {
      n->update({{"status", "done"}});
      // The slug counts records seen, so it is unique, and the "new" prefix keeps it apart from
      // the plain numbers used above.
      note("ann", ("new" + std::to_string(seen)).c_str())->save();  // added while walking
    }
  }
  EXPECT_EQ(seen, 20);
  EXPECT_EQ(objects<Note>({{"status", "done"}}).size(), 10u);
  // Of the 20 notes the 10 even ones are deleted, the 10 odd ones updated and 10 added, which
  // leaves 20. The added ones keep the default status, so only 10 are done.
  EXPECT_EQ(objects<Note>().size(), 20u);
}

TEST_P(Store, UpdateStoresOnlyTheNamedFieldsInOneStore) {
  note("ann", "a")->save();
  auto first = load_note("ann", "a");
  auto second = load_note("ann", "a");
  first->update({{"n", 5}, {"flag", true}});
  // The second copy was loaded before the first one's update and still lacks n and flag. If
  // update() wrote the whole object, it would wipe both; only ratio may change in the store.
  second->update({{"ratio", 0.5}});
  auto back = load_note("ann", "a");
  EXPECT_EQ(back->get("n"), 5);
  EXPECT_EQ(back->get("flag"), true);
  EXPECT_EQ(back->get("ratio"), 0.5);
  EXPECT_EQ(first->get("n"), 5);  // assigned on the object too
  // A list of embedded records passed whole is stored with the changes made on its items.
  back->mut("items").mut_list().push_back(value::Dict{{"name", "q"}, {"kind", "Big"}});
  back->set("items", back->get("items"));
  as<Part>(back->get("items").as_list()[0])->set("size", 4);
  back->update({{"items", back->get("items")}});
  auto again = load_note("ann", "a");
  EXPECT_EQ(&as<Part>(again->get("items").as_list()[0])->cls(), &BigPart::info());
  EXPECT_EQ(as<Part>(again->get("items").as_list()[0])->get("size"), 4);
  // A record that was never stored is stored whole.
  note("ann", "fresh", {{"n", 1}})->update({{"ratio", 2.0}});
  // The update named only ratio, so finding n shows that the fields set earlier were stored along
  // with it.
  EXPECT_EQ(load_note("ann", "fresh")->get("n"), 1);
}

TEST_P(Store, RefusedValuesStoreNothingAndChangeNothing) {
  note("ann", "a", {{"n", 1}})->save();
  auto n = load_note("ann", "a");
  // The value for n is valid, the status is not. All fields have to be checked before the first is
  // assigned, or n would already be 2 on the object when the exception leaves.
  EXPECT_THROW(n->update({{"n", 2}, {"status", "bogus"}}), value::TypeError);
  EXPECT_EQ(n->get("n"), 1);
  EXPECT_EQ(n->get("status"), "new");
  EXPECT_EQ(load_note("ann", "a")->get("n"), 1);
  EXPECT_THROW(n->update({{"undeclared", 1}}), value::TypeError);
  // Building a record with a wrong value does not throw; the check comes with save(), and its
  // message must name both the field and the value.
  auto bad = note("ann", "b", {{"n", "seven"}});
  try {
    bad->save();
    ADD_FAILURE() << "saved";
  } catch (const value::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'n'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("'seven'"), std::string::npos);
  }
  EXPECT_EQ(load_note("ann", "b"), nullptr);
  // An update that would give a record the key values of another is refused as a whole.
  note("ann", "c")->save();
  auto c = load_note("ann", "c");
  // A clash of keys is reported as InvalidValue, unlike the TypeError for a value that does not
  // fit its field.
  EXPECT_THROW(c->update({{"slug", "a"}, {"n", 9}}), value::InvalidValue);
  EXPECT_EQ(c->get("slug"), "c");  // the object is left as it was
  // The field was never set before the update, so undoing it must bring back "unset", not leave a
  // null or the 9.
  EXPECT_FALSE(c->is_set("n"));
  EXPECT_EQ(load_note("ann", "a")->get("n"), 1);
  EXPECT_NE(load_note("ann", "c"), nullptr);
}

// The same refusal when the record has no stored row under its key values: never stored,
// deleted through another copy, or deleted by another process (a connection of its own to the
// file) before the update. Nothing is replaced; an update to free key values stores it whole.
TEST_P(Store, UpdateOntoAnotherRecordsKeysIsRefusedWithoutAStoredRow) {
  enum class Row { NeverStored, DeletedByACopy, DeletedByAnotherProcess };
  for (Row row : {Row::NeverStored, Row::DeletedByACopy, Row::DeletedByAnotherProcess}) {
    // A second connection can reach the data only through a file, so this case is left out for the
    // in-memory database.
    if (row == Row::DeletedByAnotherProcess && !file()) continue;
    SCOPED_TRACE(static_cast<int>(row));
    note("ann", "a", {{"n", 1}})->save();
    // This object outlives its row in the two deleting cases, so the update below works from a
    // copy that no longer matches the store.
    auto c = note("ann", "c");
    if (row != Row::NeverStored) c->save();
    if (row == Row::DeletedByACopy) load_note("ann", "c")->delete_();
    if (row == Row::DeletedByAnotherProcess) {
      sqlite3* other = nullptr;
      // A bare SQLite connection stands in for the other process: the delete goes past the engine,
      // which is not told that the row is gone.
      ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      // The table is named after the record's collection and keeps each record as JSON in the doc
      // column, so the row can be found by its slug there.
      std::string sql = "DELETE FROM \"" + Note::info().collection() +
                        "\" WHERE json_extract(doc, '$.slug') = 'c'";
      EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(other);
      // Exactly one row must go. With none deleted, the case would repeat the ordinary one with a
      // stored row and still pass.
      EXPECT_EQ(sqlite3_changes(other), 1);
      sqlite3_close(other);
    }
    EXPECT_THROW(c->update({{"slug", "a"}, {"n", 9}}), value::InvalidValue);
    EXPECT_EQ(c->get("slug"), "c");
    EXPECT_FALSE(c->is_set("n"));
    EXPECT_EQ(load_note("ann", "a")->get("n"), 1);
    EXPECT_EQ(load_note("ann", "c"), nullptr);
    // Only "a" is left: the refused update neither replaced it nor put "c" back into the store.
    EXPECT_EQ(objects<Note>().size(), 1u);
    c->update({{"slug", "d"}, {"n", 4}});
    EXPECT_EQ(load_note("ann", "d")->get("n"), 4);
    // Empties the table, so the next case starts without "a" and "d" and its count of one record
    // holds.
    for (const auto& n : objects<Note>()) n->delete_();
  }
}

TEST_P(Store, DeleteRemovesAndIsQuietWhenAbsent) {
  note("ann", "a")->save();
  auto n = load_note("ann", "a");
  n->delete_();
  EXPECT_EQ(load_note("ann", "a"), nullptr);
  // The first call removed the row, so this one finds nothing to delete; the next line does the
  // same for a record that was never stored.
  EXPECT_NO_THROW(n->delete_());
  EXPECT_NO_THROW(note("x", "never")->delete_());
}

TEST_P(Store, IntegersStayExactAtAnySize) {
  // The values sit on and around the 64-bit limits: 2^63 is one above the largest signed value,
  // 2^63-1 is that value, -2^63 the smallest, and 2^64 and 2^100 lie beyond unsigned range too.
  const char* ids[] = {"9223372036854775808",
                       "9223372036854775807",
                       "1",
                       "-9223372036854775808",
                       "0",
                       "1267650600228229401496703205376",
                       "18446744073709551616"};
  for (const char* id : ids) make<Counter>({{"id", big(id)}, {"label", id}})->save();
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    auto c = load<Counter>({{"id", big(id)}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get("id"), big(id));
    EXPECT_EQ(c->get("label"), id);
  }
  // As doubles, 2^63+1 and 2^63 are the same number. Finding nothing here shows that large keys
  // are not compared through floating point.
  EXPECT_EQ(load<Counter>({{"id", big("9223372036854775809")}}), nullptr);
  EXPECT_EQ(load<Counter>({{"id", 1.0}})->get("label"), "1");  // 1.0 == 1
  auto all = objects<Counter>();
  ASSERT_EQ(all.size(), std::size(ids));
  // The results come in the order of saving, not by numeric value: 2^63 is first and 0 fifth.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->get("id"), big(ids[i]));
  EXPECT_EQ(objects<Counter>({{"id", big("9223372036854775808")}}).size(), 1u);
}

TEST_P(Store, FloatsKeepSignInfinityAndNaN) {
  // JSON has no notation for infinity and NaN, and the last two values are the smallest positive
  // double and the lowest finite one, so they show lost range or digits.
  const double floats[] = {
      -0.0, 0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 5e-324, -1.7976931348623157e308};
  int i = 0;
  for (double f : floats) {
    std::string slug = "f" + std::to_string(i++);
    note("ann", slug.c_str(),
         {{"ratio", f}, {"data", value::List{f}}, {"meta", value::Dict{{"x", f}}}})
        ->save();
    auto back = load_note("ann", slug.c_str());
    ASSERT_TRUE(back);
    // The same number is read back from a declared float field, from inside a list and from inside
    // a dict. The last two have no declared type that could restore a float.
    for (const Value& got : {back->get("ratio"), back->get("data").as_list()[0],
                             *back->get("meta").as_dict().find(std::string_view("x"))}) {
      SCOPED_TRACE(slug + " " + got.repr());
      ASSERT_TRUE(got.is_float());
      double g = got.as_float();
      EXPECT_EQ(std::isnan(g), std::isnan(f));
      // NaN is unequal even to itself, so it is only tested with isnan().
      if (!std::isnan(f)) {
        EXPECT_EQ(g, f);
      }
      // Needed besides the comparison above, because -0.0 == 0.0 holds and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::signbit(g), std::signbit(f));
    }
  }
}

// A float field stored from an integer reads back as a float (a turn's cost 3 as 3.0).
TEST_P(Store, FloatFieldsComeBackAsFloats) {
  note("ann", "a", {{"ratio", 3}})->save();
  auto back = load_note("ann", "a");
  // The type is checked on its own, since 3 == 3.0 holds for these values and a comparison alone
  // would accept an integer.
  ASSERT_TRUE(back->get("ratio").is_float()) << back->get("ratio").repr();
  EXPECT_EQ(back->get("ratio").as_float(), 3.0);
  // An update takes the integer 4 for the same field, so it has to convert just as a save does.
  back->update({{"ratio", 4}});
  ASSERT_TRUE(load_note("ann", "a")->get("ratio").is_float());
  EXPECT_EQ(load_note("ann", "a")->get("ratio").as_float(), 4.0);
}

TEST_P(Store, TheSystemsQueriesUseIndexes) {
  note("ann", "a")->save();
  // The first row names only the start of an index name, as any index led by owner serves that
  // search. In the last row the prefix "code/" becomes a lower and an upper bound on the slug, so
  // only that stretch of the index is read.
  struct Case {
    Kwargs filters;
    const char* index;
  } cases[] = {
      {{{"owner", "ann"}}, "ix_Note__owner__"},
      {{{"owner", "ann"}, {"slug", "a"}}, "ix_Note__owner__slug (c_owner=? AND c_slug=?)"},
      {{{"owner", "ann"}, {"status", "new"}}, "ix_Note__owner__status (c_owner=? AND c_status=?)"},
      {{{"owner", "ann"}, {"slug__like__", "code/%"}},
       "ix_Note__owner__slug (c_owner=? AND c_slug>? AND c_slug<?)"},
  };
  for (const auto& c : cases) {
    std::string plan = detail::objects_plan(Note::info(), c.filters);
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find("USING INDEX " + std::string(c.index)), std::string::npos);
    // SCAN in SQLite's plan means going through the whole table, which these searches must not do.
    EXPECT_EQ(plan.find("SCAN Note"), std::string::npos);
  }
}

TEST_P(Store, TextsSurviveWhateverTheyHold) {
  const char* texts[] = {"",
                         "plain",
                         "é ü 日本",
                         "😀 astral",
                         "quote \" back \\ slash",
                         "line\nbreak\ttab",
                         "nul \x01 control"};
  int i = 0;
  for (const char* t : texts) {
    std::string slug = "s" + std::to_string(i++);
    // Each text is used both as a key and as plain content, so it has to survive the lookup by
    // owner as well as the stored document.
    note(t, slug.c_str(), {{"body", t}})->save();
    auto back = load_note(t, slug.c_str());
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(back->get("body"), t);
    EXPECT_EQ(objects<Note>({{"owner", t}}).size(), 1u) << t;
  }
  // The length is given because the constructor would otherwise stop at the zero byte and leave
  // just "a".
  std::string with_nul("a\0b", 3);
  auto n = make<Note>({{"owner", Value(with_nul)}, {"slug", "nul"}, {"body", Value(with_nul)}});
  n->save();
  EXPECT_EQ(load<Note>({{"owner", Value(with_nul)}, {"slug", "nul"}})->get("body"),
            Value(with_nul));
  EXPECT_EQ(objects<Note>({{"owner", Value(with_nul)}}).size(), 1u);
}

// The same fixture on a file database only.
class FileStore : public Store {};

TEST_P(FileStore, FileReopenedGivesBackEveryRecordInOrder) {
  ASSERT_TRUE(file());
  std::vector<value::Dict> saved;
  for (int i = 0; i < 30; ++i) {
    auto n = full_note(("r" + std::to_string(i)).c_str());
    n->set("n", i);
    n->save();
    saved.push_back(n->to_dict());
  }
  // The list of expected records is changed in step with the store: "r3" goes from both.
  load_note("ann", "r3")->delete_();
  saved.erase(saved.begin() + 3);
  // This note is built from scratch, so it replaces all the fields of the full "r0" but keeps its
  // place. Reading it back gives the expected contents for position 0.
  note("ann", "r0", {{"n", 100}})->save();
  saved[0] = load_note("ann", "r0")->to_dict();
  // Switching to an empty in-memory database lets go of the file. The records found after
  // reopening must therefore come from disk.
  open_database(":memory:");
  EXPECT_TRUE(objects<Note>().empty());
  open_database(path_.string());
  EXPECT_EQ(database_path(), path_.string());
  auto all = objects<Note>();
  ASSERT_EQ(all.size(), saved.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(Value(all[i]->to_dict()), Value(saved[i]));
  // Uses the second record because "r0" was replaced above by a note without items.
  EXPECT_EQ(&as<Part>(all[1]->get("items").as_list()[0])->cls(), &BigPart::info());
}

TEST_P(Store, TransactionsGroupAndRollBack) {
  {
    Transaction tx;
    note("ann", "a")->save();
    note("ann", "b")->save();
    tx.commit();
  }
  {
    // Leaving the block without commit() undoes both steps together: "c" is not stored and the
    // deleted "a" is back.
    Transaction tx;
    note("ann", "c")->save();
    load_note("ann", "a")->delete_();
  }  // not committed
  EXPECT_EQ(slugs(objects<Note>()), (std::vector<std::string>{"a", "b"}));
  // A failing step inside an outer transaction dooms it.
  {
    Transaction tx;
    note("ann", "d")->save();
    EXPECT_THROW(note("ann", "e", {{"n", "bad"}})->save(), value::TypeError);
    tx.commit();  // the refused save never reached the store: nothing to undo
  }
  EXPECT_EQ(slugs(objects<Note>()), (std::vector<std::string>{"a", "b", "d"}));
}

TEST_P(Store, AnIndexAddedLaterCoversRecordsStoredBefore) {
  // Only "b" gets the tag "x". The three are stored through TagV1, before this test first uses
  // TagV2, which declares the index on tag for the same collection.
  for (const char* k : {"a", "b", "c"})
    make<TagV1>({{"k", k}, {"tag", k[0] == 'b' ? "x" : "y"}})->save();
  std::string plan = detail::objects_plan(TagV2::info(), {{"tag", "x"}});
  EXPECT_NE(plan.find("USING INDEX ix_Tagged__tag"), std::string::npos) << plan;
  auto found = objects<TagV2>({{"tag", "x"}});
  // The index must hold the rows written before it existed; one covering only later rows would
  // find nothing here.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->get("k"), "b");
  make<TagV2>({{"k", "d"}, {"tag", "x"}})->save();
  EXPECT_EQ(objects<TagV2>({{"tag", "x"}}).size(), 2u);
  EXPECT_EQ(objects<TagV1>({{"tag", "x"}}).size(), 2u);
  // Stores through the declaration without the index keep the indexed column current.
  make<TagV1>({{"k", "e"}, {"tag", "x"}})->save();
  // Moves "b" from "x" to "z" through the class that does not know the index. A stale indexed
  // value would still list "b" under "x" below.
  load<TagV1>({{"k", "b"}})->update({{"tag", "z"}});
  auto keys = [](const std::vector<std::shared_ptr<TagV2>>& found) {
    std::vector<std::string> out;
    for (const auto& r : found) out.push_back(r->get("k").as_text());
    return out;
  };
  EXPECT_EQ(keys(objects<TagV2>({{"tag", "x"}})), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(keys(objects<TagV2>({{"tag", "z"}})), (std::vector<std::string>{"b"}));
}

// The parameter selects the database: false runs each test in memory, true on a file.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Store, ::testing::Values(false, true), memory_or_file);
// FileStore needs its own instantiation, as the one above covers only the tests written for Store.
// One fixed name is enough because there is a single parameter value.
INSTANTIATE_TEST_SUITE_P(File, FileStore, ::testing::Values(true),
                         [](const auto&) { return "file"; });

TEST(Database, OpeningSomethingThatIsNotADatabaseFails) {
  fs::path p = temp_db("garbage");
  {
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("this is not a database file at all, just text................................", f);
    fclose(f);
  }
  EXPECT_THROW(open_database(p.string()), value::RunTimeError);
  // Opening does not create missing parent directories, so this fails as well.
  EXPECT_THROW(open_database((fs::temp_directory_path() / "no/such/dir/x.sqlite").string()),
               value::RunTimeError);
  // The database in use stays usable.
  note("ann", "still")->save();
  // Both failed calls must leave the earlier connection in place, or this note could be neither
  // saved nor found.
  EXPECT_TRUE(load_note("ann", "still"));
  remove_db(p);
  open_database(":memory:");
}

TEST(Database, TwoProcessesShareAFile) {
  fs::path p = temp_db("shared");
  open_database(p.string());
  note("init", "x")->save();  // the table exists before both start
  constexpr int kEach = 150;
  // No connection may cross a fork: the file is closed while the child starts.
  open_database(":memory:");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit() on both paths, so it never returns into the test runner it
  // inherited. A failure shows only as exit code 1, which the parent checks.
  if (child == 0) {
    try {
      open_database(p.string());
      for (int i = 0; i < kEach; ++i) note("child", std::to_string(i).c_str())->save();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  open_database(p.string());
  // Both processes may write at the same moment, so a save that meets the other's lock has to wait
  // its turn; an error would fail the test on either side.
  for (int i = 0; i < kEach; ++i) note("parent", std::to_string(i).c_str())->save();
  int status = 0;
  // The child must have finished before the records are counted, or some of its 150 could still be
  // on their way.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(objects<Note>({{"owner", "child"}}).size(), static_cast<size_t>(kEach));
  EXPECT_EQ(objects<Note>({{"owner", "parent"}}).size(), static_cast<size_t>(kEach));
  open_database(":memory:");
  remove_db(p);
}

}  // namespace
}  // namespace zelq_engine::testing
