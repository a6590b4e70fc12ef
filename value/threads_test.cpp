// Values crossing threads: boxes made in one thread and freed in another (the block joins the
// freeing thread's free list and serves its next values), and one value copied, read and
// changed through copies by many threads at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "value/value.hpp"

namespace value {
namespace {

constexpr int kThreads = 8;

// A value of every boxed kind, numbered: texts, bytes, a big integer, a list, a tuple, a set,
// nested containers and a dict with enough keys to carry a hash index.
Value numbered(int i) {
  const std::string n = std::to_string(i);
  Dict d;
  d.set("i", i);
  d.set("text", "text number " + n + " é😀");
  d.set("bytes", Value::bytes(std::string("\0\xff", 2) + n));
  d.set("big", Value(Int::parse("340282366920938463463374607431768211456") + Int(i)));
  d.set("list", List{i, 1.5, nullptr, true, "x" + n});
  d.set("tuple", Value::tuple(List{n, Value(List{n})}));
  d.set("set", Set{n, "s", i});
  d.set("nested", Dict{{"a", List{Dict{{"b", n}}}}});
  for (int k = 0; k < 24; ++k) d.set("k" + std::to_string(k), "v" + n);
  return Value(std::move(d));
}

// A queue of values from the producing threads to the consuming ones.
class Channel {
 public:
  void push(Value v) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<Value> pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Value v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Value> q_;
  bool closed_ = false;
};

TEST(ValuesAcrossThreads, MadeInOneThreadFreedInAnother) {
  constexpr int kEach = 400;
  Channel channel;
  std::vector<int> bad(kThreads / 2, 0);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kThreads / 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) channel.push(numbered(p * kEach + i));
    });
  }
  for (int c = 0; c < kThreads / 2; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = channel.pop()) {
        const int i = static_cast<int>(*v->as_dict().find("i")->as_int().as_int64());
        Value copy = *v;
        v.reset();  // the last owner of the boxes is now this thread
        // Freed here, the blocks serve this thread's next values.
        Value fresh = numbered(i);
        if (!(copy == fresh) || copy.repr() != fresh.repr()) ++bad[static_cast<size_t>(c)];
      }
    });
  }
  for (auto& t : producers) t.join();
  channel.close();
  for (auto& t : consumers) t.join();
  for (int c = 0; c < kThreads / 2; ++c) EXPECT_EQ(bad[static_cast<size_t>(c)], 0) << c;
}

TEST(ValuesAcrossThreads, OneValueSharedWhileEachThreadChangesItsCopies) {
  const Value shared = numbered(7);
  const std::string before = shared.repr();
  std::vector<std::vector<Value>> kept(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = kept[static_cast<size_t>(t)];
      for (int i = 0; i < 300; ++i) {
        Value copy = shared;
        // Reads that hash and compare the shared keys and texts.
        if (copy.as_dict().find("text") == nullptr || !(copy == shared))
          ++bad[static_cast<size_t>(t)];
        copy.mut_dict().set("own", t);  // copy on write: the shared dict stays as it was
        copy.mut_dict().find("list")->mut_list().push_back(i);
        if (shared.as_dict().find("own") != nullptr ||
            shared.as_dict().find("list")->as_list().size() != 5) {
          ++bad[static_cast<size_t>(t)];
        }
        if (i % 50 == 0) mine.push_back(*shared.as_dict().find("nested")->as_dict().find("a"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.repr(), before);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << t;
  // The kept parts outlive the threads that copied them and are freed here, one after another.
  for (auto& mine : kept) {
    for (const auto& v : mine) EXPECT_EQ(v, *shared.as_dict().find("nested")->as_dict().find("a"));
  }
}

}  // namespace
}  // namespace value
