// The median of the values of a group of cells, with bounded memory: the values are visited in
// passes (the group may lie in a file), and at most a given number of them are held at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Calls its argument once for every value of the group, in any order.
using ValuePass = std::function<void(const std::function<void(float)>&)>;

// The median of the group's values, NaN left out (an even count gives the mean of the two
// middle values); nullopt when no value is left. With at most `maxHeld` values the group is
// read once and the middle is selected in `held` (whose capacity is reused); beyond it the
// middle is found by a radix selection over the values' bits, four passes of 256 counters per
// middle value, so the memory stays the same however large the group.
std::optional<float> groupMedian(const ValuePass& pass, size_t maxHeld, std::vector<float>& held);
