// The action history core: lane growth, clearing and replacement, and the
// checks that run before any change.
#include "history/action_history.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/fault.h"

namespace etg {
namespace {

// Exercises a history that keeps one growing run of doubles per lane. Most tests build it with
// make_history, feed it through append_actions, which takes the rows of all lanes as one flat
// array, and read it back with lane_values or directly from the lane buffers. Refused sizes,
// shapes and lane indices come back as error results with a fixed message, whereas buffers of the
// wrong length passed to the changing calls throw InternalFault.
ActionHistory make_history(uint64_t lanes, uint64_t width) {
  Result<ActionHistory> built = build_action_history(lanes, width);
  EXPECT_TRUE(built.ok());
  return built.take();
}

// std::span has no equality operator, so the values are copied into a vector that EXPECT_EQ can
// compare and print.
std::vector<double> as_vector(std::span<const double> values) {
  return {values.begin(), values.end()};
}

TEST(ActionHistoryBuild, RefusesZeroSizes) {
  for (const auto& [lanes, width] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 3}, {4, 0}, {0, 0}}) {
    SCOPED_TRACE(testing::Message() << lanes << " lanes of width " << width);
    Result<ActionHistory> built = build_action_history(lanes, width);
    // Asserted rather than expected, because the lines below read error(), which is there only
    // when the build was refused.
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind, ErrorKind::value_error);
    EXPECT_EQ(built.error().message, "num_envs and action_width must be positive");
  }
}

TEST(ActionHistoryBuild, LanesStartEmptyWithoutStorage) {
  const ActionHistory history = make_history(3, 2);
  ASSERT_EQ(lane_count(history), 3u);
  for (const LaneBuffer& lane : history.histories) {
    EXPECT_EQ(lane.size(), 0u);
    EXPECT_EQ(lane.capacity(), 0u);
    // A null pointer shows that no block is allocated before a lane's first append.
    EXPECT_EQ(lane.values().data(), nullptr);
  }
}

// Both sizes are positive, so the zero-size refusal does not apply; the lane count alone makes the
// list impossible to allocate, and that throws instead of returning an error.
TEST(ActionHistoryBuild, AnUnsizableLaneListIsAnInternalFault) {
  EXPECT_THROW((void)build_action_history(std::numeric_limits<uint64_t>::max(), 1),
               InternalFault);
}

TEST(ActionHistoryAppend, RowsGoToTheirLanesOldestFirst) {
  ActionHistory history = make_history(2, 3);
  // Two lanes of width 3 take six values per call: the first three go to lane 0, the next three to
  // lane 1.
  append_actions(history, std::array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  append_actions(history, std::array{7.0, 8.0, 9.0, 10.0, 11.0, 12.0});
  EXPECT_EQ(as_vector(lane_values(history, 0)), (std::vector{1.0, 2.0, 3.0, 7.0, 8.0, 9.0}));
  EXPECT_EQ(as_vector(lane_values(history, 1)), (std::vector{4.0, 5.0, 6.0, 10.0, 11.0, 12.0}));
}

TEST(ActionHistoryAppend, CapacityDoublesAndKeepsEveryValue) {
  ActionHistory history = make_history(1, 3);
  std::vector<size_t> capacities;
  const double* storage = nullptr;
  size_t moves = 0;
  for (int step = 0; step < 1000; ++step) {
    // Each element has its own formula, so a swapped or lost value would show; quarters and halves
    // are exact in binary, which lets the checks below use plain equality.
    const std::array row{step * 1.0, step + 0.25, -step - 0.5};
    append_actions(history, row);
    const LaneBuffer& lane = history.histories[0];
    // A changed data pointer marks a new block. The first append counts too, since storage starts
    // out null.
    if (lane.values().data() != storage) {
      storage = lane.values().data();
      ++moves;
      capacities.push_back(lane.capacity());
    }
  }
  // 3, 6, 12, ... : a new block only when the old one is full.
  for (size_t i = 1; i < capacities.size(); ++i) EXPECT_EQ(capacities[i], 2 * capacities[i - 1]);
  EXPECT_EQ(capacities.front(), 3u);
  // Doubling from 3 reaches 3 * 2^10 = 3072, the first capacity that holds 3000 values, on the
  // eleventh block.
  EXPECT_LE(moves, 11u);
  const std::span<const double> values = lane_values(history, 0);
  ASSERT_EQ(values.size(), 3000u);
  for (int step = 0; step < 1000; ++step) {
    ASSERT_EQ(values[3 * step], step * 1.0);
    ASSERT_EQ(values[3 * step + 1], step + 0.25);
    ASSERT_EQ(values[3 * step + 2], -step - 0.5);
  }
}

// Compares bit patterns because double equality can't do the job: a NaN never equals itself, and
// -0.0 equals 0.0.
TEST(ActionHistoryAppend, ValuesKeepTheirBits) {
  ActionHistory history = make_history(1, 2);
  // By IEEE 754 this is a NaN with its quiet bit clear, so arithmetic on the value during storage
  // could alter it; memcpy moves it in and out untouched.
  const uint64_t payload = 0x7ff4000000000abcull;
  std::array<double, 2> row;
  std::memcpy(&row[0], &payload, sizeof payload);
  row[1] = -0.0;
  append_actions(history, row);
  uint64_t bits[2];
  std::memcpy(bits, lane_values(history, 0).data(), sizeof bits);
  EXPECT_EQ(bits[0], payload);
  EXPECT_EQ(bits[1], 0x8000000000000000ull);
}

TEST(ActionHistoryClear, MaskedLanesEmptyAndKeepTheirStorage) {
  ActionHistory history = make_history(4, 1);
  for (int step = 0; step < 5; ++step) append_actions(history, std::array{1.0, 2.0, 3.0, 4.0});
  const double* kept = history.histories[0].values().data();
  const size_t capacity = history.histories[0].capacity();
  // A nonzero byte clears the lane at its index, here lanes 0 and 2, while lanes 1 and 3 keep
  // their five values.
  clear_lanes(history, std::array<uint8_t, 4>{1, 0, 1, 0});
  EXPECT_EQ(history.histories[0].size(), 0u);
  EXPECT_EQ(history.histories[2].size(), 0u);
  EXPECT_EQ(history.histories[1].size(), 5u);
  EXPECT_EQ(history.histories[3].size(), 5u);
  EXPECT_EQ(history.histories[0].capacity(), capacity);
  // Refilling a cleared lane reuses its block.
  append_actions(history, std::array{9.0, 8.0, 7.0, 6.0});
  // The same address as before the clear proves that the old block was refilled, not replaced by
  // one of equal size.
  EXPECT_EQ(history.histories[0].values().data(), kept);
  EXPECT_EQ(as_vector(lane_values(history, 0)), std::vector{9.0});
  EXPECT_EQ(as_vector(lane_values(history, 2)), std::vector{7.0});
  EXPECT_EQ(lane_values(history, 1).size(), 6u);
}

TEST(ActionHistoryReplace, GivesTheLaneExactlyItsNewContents) {
  ActionHistory history = make_history(2, 2);
  for (int step = 0; step < 3; ++step) append_actions(history, std::array{1.0, 2.0, 3.0, 4.0});
  // Four values are two steps of width 2. The lane held six values in a block grown by doubling,
  // so a capacity of exactly 4 shows that replacement sizes the storage to the new contents.
  replace_lane(history, 1, std::array{5.0, 6.0, 7.0, 8.0});
  EXPECT_EQ(history.histories[1].capacity(), 4u);
  EXPECT_EQ(as_vector(lane_values(history, 1)), (std::vector{5.0, 6.0, 7.0, 8.0}));
  EXPECT_EQ(lane_values(history, 0).size(), 6u);
  // Replacing with no values also gives up the storage, unlike clear_lanes, which keeps it.
  replace_lane(history, 1, std::span<const double>{});
  EXPECT_EQ(history.histories[1].size(), 0u);
  EXPECT_EQ(history.histories[1].capacity(), 0u);
  // An emptied lane grows again from nothing.
  append_actions(history, std::array{1.0, 2.0, 3.0, 4.0});
  EXPECT_EQ(as_vector(lane_values(history, 1)), (std::vector{3.0, 4.0}));
}

// One row of a shape table: name labels a failure through SCOPED_TRACE, and accepted is the
// expected verdict.
struct ShapeCase {
  const char* name;
  std::vector<int64_t> shape;
  bool accepted;
};

// The rank 1 and rank 3 shapes hold the right 12 elements and are still refused, so the check must
// look at the dimensions and not just at their product.
TEST(ActionHistoryChecks, AppendShape) {
  const ActionHistory history = make_history(4, 3);
  for (const ShapeCase& c : std::vector<ShapeCase>{{"exact", {4, 3}, true},
                                                   {"narrow", {4, 2}, false},
                                                   {"short", {3, 3}, false},
                                                   {"rank 1", {12}, false},
                                                   {"rank 3", {4, 3, 1}, false}}) {
    SCOPED_TRACE(c.name);
    const Status status = check_append_shape(history, c.shape);
    EXPECT_EQ(status.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(status.error().message, "actions must have shape (4, 3)");
    }
  }
}

TEST(ActionHistoryChecks, ReplacementShapeAndLane) {
  const ActionHistory history = make_history(4, 3);
  // Zero steps is a valid replacement, the one that empties a lane; only the rank and the width
  // are fixed.
  for (const ShapeCase& c : std::vector<ShapeCase>{{"no steps", {0, 3}, true},
                                                   {"steps", {7, 3}, true},
                                                   {"narrow", {5, 2}, false},
                                                   {"rank 1", {3}, false}}) {
    SCOPED_TRACE(c.name);
    const Status status = check_replacement_shape(history, c.shape);
    EXPECT_EQ(status.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(status.error().message, "actions must have shape (steps, 3)");
    }
  }
  EXPECT_TRUE(check_lane_index(history, 3).ok());
  // With four lanes, 3 is the last valid index and 4 the first invalid one. The largest uint64_t
  // would turn into -1 if the check went through a signed type.
  for (const uint64_t lane : {uint64_t{4}, std::numeric_limits<uint64_t>::max()}) {
    const Status status = check_lane_index(history, lane);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::index_error);
    EXPECT_EQ(status.error().message, "lane is out of range");
  }
}

TEST(ActionHistoryChecks, ClearMask) {
  const ActionHistory history = make_history(4, 3);
  EXPECT_TRUE(check_clear_mask(history, std::vector<int64_t>{4}).ok());
  // Shape {4, 1} has one element per lane but the wrong rank, so it is refused like the wrong
  // lengths.
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{3}, {4, 1}, {5}}) {
    const Status status = check_clear_mask(history, shape);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "mask must have shape (4,)");
  }
}

TEST(ActionHistoryFaults, BuffersOfTheWrongLengthFaultBeforeAnyChange) {
  ActionHistory history = make_history(2, 3);
  append_actions(history, std::array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  // Three values would fill lane 0 alone, so a check made lane by lane could leave it longer than
  // lane 1.
  EXPECT_THROW(append_actions(history, std::array{1.0, 2.0, 3.0}), InternalFault);
  EXPECT_THROW(replace_lane(history, 2, std::array{1.0, 2.0, 3.0}), InternalFault);
  // The lane is valid here, but two values are not a whole number of steps of width 3.
  EXPECT_THROW(replace_lane(history, 0, std::array{1.0, 2.0}), InternalFault);
  EXPECT_THROW(clear_lanes(history, std::array<uint8_t, 1>{1}), InternalFault);
  EXPECT_THROW((void)lane_values(history, 2), InternalFault);
  // Both lanes still hold just the first append's three values, so none of the faulting calls
  // changed anything on the way.
  EXPECT_EQ(lane_values(history, 0).size(), 3u);
  EXPECT_EQ(lane_values(history, 1).size(), 3u);
}

}  // namespace
}  // namespace etg
