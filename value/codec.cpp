#include "value/codec.hpp"

#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <new>
#include <random>
#include <type_traits>

#include "value/error.hpp"

namespace value {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// Each thread's engine, seeded at its first draw. Its storage is constant-initialized (no
// guard, no destructor to register: the engine is trivially destructible), so that a draw
// finds it with one thread-local lookup where a dynamically initialized one takes three.
struct ThreadEngine {
  bool seeded;
  alignas(std::mt19937_64) unsigned char storage[sizeof(std::mt19937_64)];
};
static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
thread_local ThreadEngine thread_engine{};

[[gnu::noinline]] void seed(ThreadEngine& e) {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  new (e.storage) std::mt19937_64(seq);
  e.seeded = true;
}

std::mt19937_64& generator() {
  ThreadEngine* e = &thread_engine;
  asm("" : "+r"(e));  // the address once: GCC would look it up again for the storage
  if (!e->seeded) [[unlikely]]
    seed(*e);
  return *std::launder(reinterpret_cast<std::mt19937_64*>(e->storage));
}

}  // namespace

std::string base64_encode(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(raw[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8 |
                       static_cast<unsigned char>(raw[i + 2]);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = raw.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(raw[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw InvalidValue("Incorrect padding");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      const int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0 || pad > 0) {
        throw InvalidValue(c == '=' ? "Incorrect padding" : "Non-base64 digit found");
      }
      n = n << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  char buf[37];
  uuid_unparse_lower(id, buf);
  return std::string(buf, 36);
}

namespace {
[[noreturn]] void empty_range(const Int& lo, const Int& hi) {
  throw InvalidValue("empty range for randint(" + lo.to_string() + ", " + hi.to_string() + ")");
}
}  // namespace

Int random_int(const Int& lo, const Int& hi) {
  if (hi < lo) empty_range(lo, hi);
  const Int span = hi - lo;  // the draw is lo + r with r uniform over [0, span]
  auto& gen = generator();
  if (auto s = span.as_int64()) {
    std::uniform_int_distribution<uint64_t> dist(0, static_cast<uint64_t>(*s));
    return lo + Int(dist(gen));
  }
  // Rejection sampling over just enough random bits: each try succeeds with probability > 1/2.
  const size_t bits = span.bit_length();
  const size_t words = (bits + 63) / 64;
  const Int excess(static_cast<int64_t>(words * 64 - bits));
  for (;;) {
    Int r;
    for (size_t w = 0; w < words; ++w) r = Int::shift_left(r, Int(64)) | Int(gen());
    r = Int::shift_right(r, excess);
    if (r <= span) return lo + r;
  }
}

int64_t random_int(int64_t lo, int64_t hi) {
  if (hi < lo) empty_range(Int(lo), Int(hi));
  // the span and the sum wrap as unsigned words: lo + r lands in [lo, hi] all the same
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  auto& gen = generator();
  if (span == UINT64_MAX) return static_cast<int64_t>(static_cast<uint64_t>(lo) + gen());
  // Lemire's multiply-and-reject: the high word of draw * range is uniform over [0, range)
  // once the low words below 2^64 mod range are rejected.
  __extension__ typedef unsigned __int128 U128;
  const uint64_t range = span + 1;
  U128 m = static_cast<U128>(gen()) * range;
  if (static_cast<uint64_t>(m) < range) {
    const uint64_t reject_below = (0 - range) % range;
    while (static_cast<uint64_t>(m) < reject_below) m = static_cast<U128>(gen()) * range;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + static_cast<uint64_t>(m >> 64));
}

}  // namespace value
