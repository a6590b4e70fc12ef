// Plain data of any shape through construction, the checks, storage and back: errors of the
// right kind only, and whatever is stored comes back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "value/json.hpp"
#include "zelq_engine/testing/records.hpp"

namespace zt = zelq_engine::testing;

namespace {
using zt::BigPart;
using zt::SmallPart;
ZQ_REGISTER_CLASS(BigPart);
ZQ_REGISTER_CLASS(SmallPart);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  value::Value parsed;
  try {
    parsed = value::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const value::Error&) {
    return 0;
  }
  if (!parsed.is_dict()) return 0;
  try {
    auto kw = zelq_engine::Kwargs::from_dict(parsed.as_dict());
    auto note = zelq_engine::from_display<zt::Note>(kw);
    value::Dict stored = note->to_dict();
    note->save();
    auto back =
        zelq_engine::load<zt::Note>({{"owner", note->get("owner")}, {"slug", note->get("slug")}});
    if (!back) __builtin_trap();
    value::Dict again = back->to_dict();
    // NaN never equals itself; compare the JSON texts instead.
    if (value::json::dump(value::Value(again)) != value::json::dump(value::Value(stored)))
      __builtin_trap();
    for (const auto& r : zelq_engine::objects<zt::Note>({{"owner", note->get("owner")}}))
      r->delete_();
  } catch (const value::Error&) {
  }
  return 0;
}
