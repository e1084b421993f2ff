// The reproducers behind the coroutine rules of docs/ARCHITECTURE.md ("Compiler pitfalls"),
// and the patterns once suspected that g++ 12 compiles correctly.
//
// g++ before 13 destroys twice a temporary aggregate, or a lambda that captures by copy,
// made in a full expression that contains co_await. Counted keeps no heap memory, so the
// extra destruction shows as a count instead of a crash; scripts/lint-coroutines finds the
// pattern in the code (the statements below that show it are marked to be skipped).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/call.hpp"
#include "support/async_test.hpp"

namespace orvo::base {
namespace {

using testing::runTask;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
constexpr int kExtraDestructions = 1;  // the miscompile the rule avoids
#else
constexpr int kExtraDestructions = 0;
#endif

struct Counts {
  int made = 0;
  int destroyed = 0;
};
Counts counts;

struct Counted {
  Counted() { ++counts.made; }
  Counted(const Counted& /*other*/) { ++counts.made; }
  Counted(Counted&& /*other*/) noexcept { ++counts.made; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { ++counts.destroyed; }
};

struct Aggregate {
  Counted c;
  int value;
};

Task<int> takeAggregate(Aggregate a) { co_return a.value; }
template <class F>
Task<int> callIt(F f) {
  co_return f();
}
int plainTake(const Aggregate& a) { return a.value; }
Task<int> seven() { co_return 7; }

// Runs the task and gives how many Counted were destroyed beyond those made.
int extraDestructions(Task<int> task, int want) {
  counts = {};
  boost::asio::io_context io;
  EXPECT_EQ(runTask(io, std::move(task)), want);
  return counts.destroyed - counts.made;
}

TEST(CoroutinePitfalls, TemporaryAggregateOrCopyingLambdaInAnAwaitIsDestroyedTwice) {
  EXPECT_EQ(
      extraDestructions(
          []() -> Task<int> {
            co_return co_await takeAggregate(Aggregate{Counted(), 1});  // coroutine-lint: allow
          }(),
          1),
      kExtraDestructions);
  EXPECT_EQ(extraDestructions(
                []() -> Task<int> {
                  Counted c;
                  co_return co_await callIt([c] { return 2; });  // coroutine-lint: allow
                }(),
                2),
            kExtraDestructions);
  // Anywhere in the statement, not only as the awaited call's argument.
  EXPECT_EQ(extraDestructions(
                []() -> Task<int> {
                  co_return plainTake(Aggregate{Counted(), 3}) +
                      co_await seven();  // coroutine-lint: allow
                }(),
                10),
            kExtraDestructions);
}

TEST(CoroutinePitfalls, NamedFirstIsSound) {
  EXPECT_EQ(extraDestructions(
                []() -> Task<int> {
                  Aggregate a{Counted(), 1};
                  co_return co_await takeAggregate(std::move(a));
                }(),
                1),
            0);
  EXPECT_EQ(extraDestructions(
                []() -> Task<int> {
                  Counted c;
                  auto f = [c] { return 2; };
                  co_return co_await callIt(std::move(f));
                }(),
                2),
            0);
}

// Patterns the rules once forbade, compiled correctly by g++ 12 (at -O0 to -O3, with the
// sanitizers): an await in a condition or inside an EXPECT_ macro, a reference parameter
// of a coroutine awaited where it is made, and temporaries of classes with constructors.
Task<std::string> text() { co_return std::string(40, 't'); }
Task<Result<std::string>> good() { co_return std::string(40, 'g'); }
Task<Status> bad() { co_return fail(std::string(40, 'b')); }
Task<size_t> sizeOfRef(const std::string& s) { co_return s.size(); }
Task<size_t> appendTo(std::string& s) {
  s += "!";
  co_return s.size();
}
Task<size_t> sizeOfValue(std::string s) { co_return s.size(); }

TEST(CoroutinePitfalls, AwaitsInConditionsAndReferenceParametersAreSound) {
  boost::asio::io_context io;
  int reached = 0;
  runTask(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await good());
    EXPECT_FALSE(co_await bad());
    EXPECT_EQ(co_await text(), std::string(40, 't')) << std::string(50, 'm');
    EXPECT_EQ((co_await bad()).error().message(), std::string(40, 'b'));
    if (co_await good()) ++reached;
    if (auto r = co_await bad(); !r) ++reached;
    while (!(co_await good())) {
    }
    reached += (co_await text()).size() == 40 ? 1 : 0;

    EXPECT_EQ(co_await sizeOfRef(std::string(30, 'r')), 30u);
    std::string local(10, 'l');
    EXPECT_EQ(co_await appendTo(local), 11u);
    EXPECT_EQ(local, std::string(10, 'l') + "!");
    EXPECT_EQ(co_await sizeOfValue(std::string(20, 'v')), 20u);
  }());
  EXPECT_EQ(reached, 3);
}

}  // namespace
}  // namespace orvo::base
