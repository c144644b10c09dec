// Discrete action rows on plain buffers: the memo's key, the partial write at
// a bad index, and calls from several threads on one processor's memo.
#include "engine/discrete_actions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/fault.h"

namespace etg {
namespace {

constexpr uint64_t kLanes = 4;
// Valid actions are 0 to 17, so 18 is the smallest index that fails.
constexpr uint64_t kRows = 18;
constexpr uint64_t kWidth = 3;

// num_envs equals the number of actions passed in each call of these tests. Each test builds its
// own processor and so starts with an empty memo.
std::unique_ptr<ImageProcessor> make_processor() {
  ImageProcessorArgs args;
  args.num_envs = kLanes;
  args.raw_height = 12;
  args.raw_width = 10;
  args.out_height = 6;
  args.out_width = 5;
  args.out_channels = 1;
  args.crop = {0, 0, 0, 0};
  args.algorithm = "area";
  args.frame_stack = 2;
  args.layout = "hwc";
  args.num_threads = 1;
  Result<std::unique_ptr<ImageProcessor>> built = build_image_processor(std::move(args));
  EXPECT_TRUE(built.ok());
  return built.take();
}

std::vector<double> make_table() {
  std::vector<double> table(kRows * kWidth);
  // Multiples of 0.5 are exact in binary, so rows can be compared with ==. Row 17 is 22.5, 23,
  // 23.5, the largest values, so the 99.0 used as filler occurs nowhere in the table.
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0.5 * static_cast<double>(i) - 3.0;
  return table;
}

DiscreteActionBuffers buffers(std::span<const int64_t> actions, std::span<const double> table,
                              std::span<double> output) {
  // The row count comes from the table's size, so an empty table gives 0 rows. The spans only
  // refer to the caller's arrays, which must outlive the call.
  return {actions, table, output, table.size() / kWidth, kWidth,
          reinterpret_cast<uintptr_t>(output.data())};
}

// With the output's own address as its handle; the handle given back is dropped.
Status prepare(ImageProcessor& processor, const DiscreteActionBuffers& arrays) {
  // A named variable is needed because the call takes the handle by reference and may replace it.
  void* owner = arrays.output.data();
  return prepare_discrete_actions(processor, arrays, owner);
}

void expect_rows(std::span<const double> output, std::span<const double> table,
                 std::span<const int64_t> actions) {
  for (size_t i = 0; i < actions.size(); ++i) {
    for (size_t k = 0; k < kWidth; ++k) {
      // ASSERT leaves only this helper; the calling test goes on after a mismatch.
      ASSERT_EQ(output[i * kWidth + k], table[actions[i] * kWidth + k]) << "row " << i;
    }
  }
}

TEST(DiscreteActions, RowsThenAnIdenticalRepeatIsSkipped) {
  auto processor = make_processor();
  const std::vector<double> table = make_table();
  std::vector<double> output(kLanes * kWidth, 99.0);
  const std::array<int64_t, kLanes> actions{0, 17, 5, 5};
  ASSERT_TRUE(prepare(*processor, buffers(actions, table, output)).ok());
  expect_rows(output, table, actions);
  // Marks a value the call would write again: output[4] is row 1, column 1, and action 17 puts 23
  // there. If -1.0 is still there after the repeat, the rows were not written.
  output[4] = -1.0;
  ASSERT_TRUE(prepare(*processor, buffers(actions, table, output)).ok());
  EXPECT_EQ(output[4], -1.0);
  EXPECT_EQ(processor->discrete_action_memo.last_actions,
            std::vector<int64_t>(actions.begin(), actions.end()));
}

TEST(DiscreteActions, ABadIndexWritesTheRowsBeforeItAndKeepsTheMemo) {
  auto processor = make_processor();
  const std::vector<double> table = make_table();
  std::vector<double> output(kLanes * kWidth, 99.0);
  const std::array<int64_t, kLanes> complete{3, 4, 5, 6};
  ASSERT_TRUE(prepare(*processor, buffers(complete, table, output)).ok());
  // Rows 1 to 3 must still equal this copy after the failing call, which stops at index 1.
  const std::vector<double> saved = output;
  const std::array<int64_t, kLanes> failing{0, 18, 1, 2};
  const Status status = prepare(*processor, buffers(failing, table, output));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::value_error);
  EXPECT_EQ(status.error().message, "actions must be in [0, 17]");
  expect_rows(std::span(output).first(kWidth), table, std::span(failing).first(1));
  EXPECT_TRUE(std::equal(output.begin() + kWidth, output.end(), saved.begin() + kWidth));
  EXPECT_EQ(processor->discrete_action_memo.last_actions,
            std::vector<int64_t>(complete.begin(), complete.end()));
}

TEST(DiscreteActions, TheMemoKeepsTheHandleOfItsLastCompleteCall) {
  auto processor = make_processor();
  const std::vector<double> table = make_table();
  std::vector<double> first(kLanes * kWidth), second(kLanes * kWidth);
  // Only the addresses of these integers matter; they serve as three handles that can be told
  // apart.
  int a = 0, b = 0, c = 0;
  const std::array<int64_t, kLanes> actions{1, 2, 3, 4};
  const std::array<int64_t, kLanes> failing{1, 2, 3, 18};
  struct Step {
    const char* name;
    std::span<const int64_t> actions;
    std::vector<double>* output;
    void* handle;
    void* handed_back;
  };
  // The steps build on each other. The first call stores &a and returns null from the empty memo.
  // The repeat and the failed call give the caller's own handle back. The last call has a new
  // output address, so it writes, stores &c and returns &a.
  for (const Step& step : std::vector<Step>{
           {"first complete call", actions, &first, &a, nullptr},
           {"skipped repeat", actions, &first, &b, &b},
           {"failed call", failing, &second, &c, &c},
           {"another output", actions, &second, &c, &a},
       }) {
    SCOPED_TRACE(step.name);
    void* owner = step.handle;
    (void)prepare_discrete_actions(*processor, buffers(step.actions, table, *step.output), owner);
    EXPECT_EQ(owner, step.handed_back);
  }
  EXPECT_EQ(processor->discrete_action_memo.last_output_owner, &c);
}

TEST(DiscreteActions, ATableWithoutRowsRejectsEveryAction) {
  auto processor = make_processor();
  std::vector<double> output(kLanes * kWidth, 99.0);
  const std::array<int64_t, kLanes> actions{0, 0, 0, 0};
  // With no rows there is no last index to name in a range, so the error has its own text, and
  // even action 0 is refused.
  const Status status =
      prepare(*processor, buffers(actions, std::span<const double>{}, output));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "actions must index a table row, but the table has no rows");
  for (const double value : output) EXPECT_EQ(value, 99.0);
}

TEST(DiscreteActions, BuffersThatAreNotWholeRowsFaultBeforeWriting) {
  auto processor = make_processor();
  const std::vector<double> table = make_table();
  std::vector<double> output(kLanes * kWidth, 99.0);
  const std::array<int64_t, kLanes> actions{0, 1, 2, 3};
  DiscreteActionBuffers short_output = buffers(actions, table, output);
  // 11 doubles instead of 12, so the last row is incomplete.
  short_output.output = std::span(output).first(kLanes * kWidth - 1);
  int handle = 0;
  void* owner = &handle;
  EXPECT_THROW((void)prepare_discrete_actions(*processor, short_output, owner), InternalFault);
  DiscreteActionBuffers short_table = buffers(actions, table, output);
  // Claims 19 rows of 3, which is 57 doubles, over a table of 54.
  short_table.table_rows = kRows + 1;
  EXPECT_THROW((void)prepare_discrete_actions(*processor, short_table, owner), InternalFault);
  EXPECT_EQ(owner, &handle);
  // No call has completed on this processor, so the memo still has no handle and no actions.
  EXPECT_EQ(processor->discrete_action_memo.last_output_owner, nullptr);
  for (const double value : output) EXPECT_EQ(value, 99.0);
  EXPECT_TRUE(processor->discrete_action_memo.last_actions.empty());
}

// Each thread has its own output; whatever the others did to the memo, its
// output holds its rows after each of its calls.
TEST(DiscreteActions, ThreadsShareOneMemo) {
  auto processor = make_processor();
  const std::vector<double> table = make_table();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      std::vector<double> output(kLanes * kWidth, 0.0);
      for (int call = 0; call < 400; ++call) {
        // The integer division keeps the actions the same for three calls in a row, so repeats mix
        // with changes made by other threads. For t = 2 and call = 50, a is (2 + 16) % 18 = 0 and
        // the actions are 0, 1, 17, 0.
        const int64_t a = (t + call / 3) % kRows;
        const std::array<int64_t, kLanes> actions{a, (a + 1) % 18, 17 - a, a};
        if (!prepare(*processor, buffers(actions, table, output)).ok()) {
          // Each thread writes only its own element, so the counters need no lock.
          ++failures[t];
          continue;
        }
        for (size_t i = 0; i < kLanes; ++i) {
          if (std::memcmp(&output[i * kWidth], &table[actions[i] * kWidth],
                          kWidth * sizeof(double)) != 0) {
            ++failures[t];
          }
        }
      }
    });
  }
  // The joins must come before the counters are read, since they make the threads' writes visible
  // here.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace etg
