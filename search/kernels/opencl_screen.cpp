#include "search/kernels/opencl_screen.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/opencl_device.h"
#include "search/kernels/opencl_screen_internal.h"
#include "search/kernels/opencl_screen_source.h"

// The most steps a group fuses; the kernel has a loop for each size.
constexpr uint32_t max_group_steps = 4;
// Every product the kernel turns into Montgomery form stays below 2^62,
// its multiplication's bound.
constexpr uint64_t product_limit = uint64_t{1} << 62;

// A factorial walk always has at least one step, like the four-lane kernels' do-while loop. A
// primorial walk may have none, and its table needs an entry above end to stop the count.
uint32_t walk_length(const opencl_walk& walk) {
  if (!walk.primorial) return walk.end > walk.start ? walk.end - walk.start : 1;
  uint32_t length = 0;
  while (walk.table[length] <= walk.end) length++;
  return length;
}

namespace {

// Widening start first keeps start + 1 + index from wrapping at 2^32.
uint64_t walk_multiplier(const opencl_walk& walk, uint32_t index) {
  return walk.primorial ? walk.table[index] : uint64_t{walk.start} + 1 + index;
}

// The largest k <= available whose later product S_1 = m_2 .. m_k stays
// within the limit and whose whole product stays below product_limit.
uint32_t group_size(const uint64_t* m, uint32_t available, uint64_t later_limit) {
  for (uint32_t k = available; k > 1; k--) {
    unsigned __int128 later = 1;
    for (uint32_t j = 1; j < k; j++) later *= m[j];
    if (later <= later_limit && later * m[0] < product_limit) return k;
  }
  return 1;
}

// Delta^0 .. Delta^k of the products of a run of groups of k consecutive
// multipliers from `first`: false when the run is too short for them all to
// be bounded by its products (Delta^j M(0) <= M(j) for a polynomial with
// nonnegative coefficients) or one is not below product_limit.
bool group_differences(uint64_t first, uint32_t k, uint32_t groups, uint64_t* differences) {
  if (groups < k + 1) return false;
  unsigned __int128 values[max_group_steps + 1];
  for (uint32_t t = 0; t <= k; t++) {
    values[t] = 1;
    for (uint32_t j = 0; j < k; j++) values[t] *= first + uint64_t{t} * k + j;
  }
  for (uint32_t j = 0; j <= k; j++) {
    if (values[0] >= product_limit) return false;
    differences[j] = static_cast<uint64_t>(values[0]);
    for (uint32_t t = 0; t + j < k; t++) values[t] = values[t + 1] - values[t];
  }
  return true;
}

}  // namespace

void plan_walk(const opencl_walk& walk, uint64_t later_limit, walk_plan* plan) {
  const uint32_t length = walk_length(walk);
  plan->groups.clear();
  plan->segments.clear();
  plan->later_limit = later_limit;
  plan->largest_later = 1;
  plan->steps = length;
  plan->checked_group = UINT32_MAX;
  std::vector<uint8_t> sizes;
  for (uint32_t i = 0; i < length;) {
    uint64_t m[max_group_steps];
    const uint32_t available = std::min(max_group_steps, length - i);
    for (uint32_t j = 0; j < available; j++) m[j] = walk_multiplier(walk, i + j);
    const uint32_t k = group_size(m, available, later_limit);
    if (plan->checked_group == UINT32_MAX && i + k - 1 >= walk.checked_from)
      plan->checked_group = static_cast<uint32_t>(sizes.size());
    sizes.push_back(static_cast<uint8_t>(k));
    i += k;
  }
  plan->group_count = static_cast<uint32_t>(sizes.size());
  if (plan->checked_group == UINT32_MAX) plan->checked_group = plan->group_count;
  plan->segment_count = 0;
  // Segments: runs of one group size, none across checked_group.
  uint32_t first_index = 0;
  for (uint32_t g = 0; g < plan->group_count; plan->segment_count++) {
    const uint32_t k = sizes[g];
    const uint32_t last = g < plan->checked_group ? plan->checked_group : plan->group_count;
    uint32_t end = g;
    while (end < last && sizes[end] == k && end - g < max_segment_groups) end++;
    uint64_t record[walk_segment_words] = {k | (g >= plan->checked_group ? segment_wanted : 0u), end - g,
                                           plan->groups.size(), 0, 0, 0, 0, 0};
    const bool difference =
        !walk.primorial && group_differences(walk_multiplier(walk, first_index), k, end - g, record + 3);
    if (difference) record[0] |= segment_difference;
    plan->segments.insert(plan->segments.end(), record, record + walk_segment_words);
    for (; g < end; g++, first_index += k) {
      uint64_t m[max_group_steps] = {};
      for (uint32_t j = 0; j < k; j++) m[j] = walk_multiplier(walk, first_index + j);
      uint64_t later[max_group_steps] = {1, 1, 1, 1};  // later[j] = S_j = m_(j+1) .. m_k, 1-based
      for (uint32_t j = k - 1; j >= 1; j--) later[j] = (j + 1 < k ? later[j + 1] : 1) * m[j];
      if (!difference) plan->groups.push_back(later[1] * m[0]);
      plan->groups.insert(plan->groups.end(), later + 1, later + k);
      plan->largest_later = std::max(plan->largest_later, later[1]);
    }
  }
}

namespace {

struct screen_slot {
  opencl_queue* queue = nullptr;
  opencl_kernel* kernel = nullptr;
  opencl_buffer* primes = nullptr;
  opencl_buffer* groups = nullptr;
  size_t groups_bytes = 0;
  opencl_buffer* segments = nullptr;
  size_t segments_bytes = 0;
  opencl_buffer* hit_count = nullptr;
  opencl_buffer* hit_lanes = nullptr;
  opencl_buffer* all_lanes = nullptr;  // room for every lane, for a batch whose list overflowed
  std::vector<uint64_t> host_primes;
  std::vector<uint32_t> host_hits;
  uint32_t host_count = 0;
  const uint32_t zero = 0;  // host memory that a queued write may read later
  uint32_t count = 0;
  bool busy = false;
  // Starts at 0 while the screen's first plan gets version 1, so a slot's first batch uploads its
  // groups.
  uint64_t plan_version = 0;  // of the groups in the slot's buffer
  std::shared_ptr<const walk_plan> plan;  // kept while the batch is in flight
};

}  // namespace

struct opencl_screen {
  opencl_device* device = nullptr;
  opencl_screen_config config;
  opencl_walk walk;
  bool walk_set = false;
  uint64_t walk_version = 0;
  std::shared_ptr<walk_plan> plan;
  uint64_t plan_version = 0;
  uint64_t overflows = 0;
  std::vector<screen_slot> slots;
};

namespace {

int slot_create(opencl_screen* screen, screen_slot* slot) {
  opencl_device* device = screen->device;
  const uint32_t lanes = screen->config.batch_lanes;
  slot->queue = opencl_queue_create(device);
  slot->kernel = opencl_kernel_create(device, "screen");
  slot->primes = opencl_buffer_create(device, 8 * size_t{lanes});
  slot->hit_count = opencl_buffer_create(device, 4);
  slot->hit_lanes = opencl_buffer_create(device, 4 * size_t{screen->config.hit_capacity});
  slot->host_primes.resize(lanes);
  // Must hold both the normal list and the repeat run's list, which can name every lane.
  slot->host_hits.resize(std::max(lanes, screen->config.hit_capacity));
  return slot->queue && slot->kernel && slot->primes && slot->hit_count && slot->hit_lanes ? 0 : 1;
}

void slot_free(screen_slot* slot) {
  if (slot->queue) opencl_finish(slot->queue);
  opencl_buffer_free(slot->primes);
  opencl_buffer_free(slot->groups);
  opencl_buffer_free(slot->segments);
  opencl_buffer_free(slot->hit_count);
  opencl_buffer_free(slot->hit_lanes);
  opencl_buffer_free(slot->all_lanes);
  opencl_kernel_free(slot->kernel);
  opencl_queue_free(slot->queue);
}

// The plan for a batch whose smallest p is p_min: the current one while
// its groups are exact for it and it could not fuse much more.
const std::shared_ptr<walk_plan>& plan_for(opencl_screen* screen, uint64_t p_min) {
  const uint64_t limit = p_min - 1;
  walk_plan* plan = screen->plan.get();
  // A plan stays exact while its largest later product is below the smallest p, even if it was
  // built for a larger limit. It is replaced for speed once the new limit is 64 times the old: a
  // plan for limit 1000 is kept at 63999 and rebuilt at 64000. From 2^56 on, that gain no longer
  // triggers a rebuild.
  const bool usable = plan && plan->walk_version == screen->walk_version && plan->largest_later <= limit &&
                      !(limit / 64 >= plan->later_limit && plan->later_limit < (uint64_t{1} << 56));
  if (!usable) {
    // A new object, not an overwrite: slots in flight share the old plan, and a queued write may
    // still read its groups.
    auto fresh = std::make_shared<walk_plan>();
    plan_walk(screen->walk, limit, fresh.get());
    fresh->walk_version = screen->walk_version;
    screen->plan = fresh;
    screen->plan_version++;
  }
  return screen->plan;
}

// Queues the write of words into *buffer, first made large enough (a
// kernel argument may not be empty, so at least one word).
int write_growing(opencl_device* device, opencl_queue* queue, opencl_buffer** buffer, size_t* capacity,
                  const std::vector<uint64_t>& words) {
  const size_t bytes = 8 * std::max<size_t>(1, words.size());
  if (bytes > *capacity) {
    opencl_buffer_free(*buffer);
    *buffer = opencl_buffer_create(device, bytes);
    *capacity = *buffer ? bytes : 0;
    if (!*buffer) return 1;
  }
  return words.empty() ? 0 : opencl_write(queue, *buffer, 0, words.data(), 8 * words.size());
}

// Queues the kernel over the slot's batch with a hit list of capacity entries in lanes.
int queue_screen(screen_slot* slot, opencl_buffer* lanes, uint32_t capacity) {
  const walk_plan& plan = *slot->plan;
  int failed = opencl_write(slot->queue, slot->hit_count, 0, &slot->zero, 4);
  failed |= opencl_set_buffer(slot->kernel, 0, slot->primes);
  failed |= opencl_set_value(slot->kernel, 1, &slot->count, 4);
  failed |= opencl_set_buffer(slot->kernel, 2, slot->groups);
  failed |= opencl_set_buffer(slot->kernel, 3, slot->segments);
  failed |= opencl_set_value(slot->kernel, 4, &plan.segment_count, 4);
  failed |= opencl_set_buffer(slot->kernel, 5, slot->hit_count);
  failed |= opencl_set_buffer(slot->kernel, 6, lanes);
  failed |= opencl_set_value(slot->kernel, 7, &capacity, 4);
  if (failed) return 1;
  // Whole wavefronts: the lanes past the count return at once.
  const size_t global = (size_t{slot->count} + 63) / 64 * 64;
  failed |= opencl_run(slot->queue, slot->kernel, global, 0);
  failed |= opencl_read(slot->queue, slot->hit_count, 0, &slot->host_count, 4);
  failed |= opencl_read(slot->queue, lanes, 0, slot->host_hits.data(), 4 * size_t{std::min(capacity, slot->count)});
  return failed | opencl_flush(slot->queue);
}

}  // namespace

opencl_screen* opencl_screen_open(const opencl_screen_config& config) {
  opencl_device* device = opencl_open(config.device);
  if (!device) return nullptr;
  // A CPU multiplies 64 x 64 bits at once; a GPU builds that from 32-bit
  // halves anyway, better by the kernel's own bounds (opencl_screen.cl).
  const std::string options =
      std::string(opencl_is_gpu(device) || config.halves ? "" : "-D NATIVE_MUL_HI ") + config.build_options;
  if (opencl_build(device, opencl_screen_source, options.c_str(), config.build_log) != 0) {
    opencl_close(device);
    return nullptr;
  }
  opencl_screen* screen = new opencl_screen;
  screen->device = device;
  screen->config = config;
  // Enough lanes to fill every compute unit many times over, so that one
  // batch keeps the device busy while the host prepares the next.
  if (screen->config.batch_lanes == 0)
    screen->config.batch_lanes = std::clamp<uint32_t>(opencl_compute_units(device) * 2048, 8192, 1u << 18);
  if (screen->config.hit_capacity == 0) screen->config.hit_capacity = std::max<uint32_t>(256, screen->config.batch_lanes / 16);
  screen->config.slots = std::max<uint32_t>(1, screen->config.slots);
  screen->slots.resize(screen->config.slots);
  for (screen_slot& slot : screen->slots) {
    if (slot_create(screen, &slot) != 0) {
      opencl_screen_close(screen);
      return nullptr;
    }
  }
  return screen;
}

void opencl_screen_close(opencl_screen* screen) {
  if (!screen) return;
  for (screen_slot& slot : screen->slots) slot_free(&slot);
  opencl_close(screen->device);
  delete screen;
}

const char* opencl_screen_device_name(const opencl_screen* screen) { return opencl_device_name(screen->device); }
uint32_t opencl_screen_batch_lanes(const opencl_screen* screen) { return screen->config.batch_lanes; }
uint32_t opencl_screen_slots(const opencl_screen* screen) { return static_cast<uint32_t>(screen->slots.size()); }
uint64_t opencl_screen_overflows(const opencl_screen* screen) { return screen->overflows; }

void opencl_screen_set_walk(opencl_screen* screen, const opencl_walk& walk) {
  // The table is compared by address, so changed contents behind the same pointer would not be
  // noticed. An unchanged walk keeps its version, and with it the plan.
  if (screen->walk_set && walk.primorial == screen->walk.primorial && walk.start == screen->walk.start &&
      walk.end == screen->walk.end && walk.table == screen->walk.table && walk.checked_from == screen->walk.checked_from)
    return;
  screen->walk = walk;
  screen->walk_set = true;
  screen->walk_version++;
}

int opencl_screen_submit(opencl_screen* screen, uint32_t slot_index, const uint64_t* primes, uint32_t count) {
  screen_slot* slot = &screen->slots[slot_index];
  count = std::min(count, screen->config.batch_lanes);
  slot->count = count;
  slot->busy = true;
  slot->host_count = 0;
  if (count == 0) return 0;
  std::copy(primes, primes + count, slot->host_primes.begin());
  const uint64_t p_min = *std::min_element(primes, primes + count);
  slot->plan = plan_for(screen, p_min);
  int failed = 0;
  if (slot->plan_version != screen->plan_version) {
    failed |= write_growing(screen->device, slot->queue, &slot->groups, &slot->groups_bytes, slot->plan->groups);
    failed |= write_growing(screen->device, slot->queue, &slot->segments, &slot->segments_bytes, slot->plan->segments);
    if (failed) return 1;
    slot->plan_version = screen->plan_version;
  }
  failed |= opencl_write(slot->queue, slot->primes, 0, slot->host_primes.data(), 8 * size_t{count});
  return failed | queue_screen(slot, slot->hit_lanes, screen->config.hit_capacity);
}

int opencl_screen_collect(opencl_screen* screen, uint32_t slot_index, std::vector<uint32_t>* flagged) {
  screen_slot* slot = &screen->slots[slot_index];
  flagged->clear();
  if (!slot->busy) return 0;
  slot->busy = false;
  if (slot->count == 0) return 0;
  // host_count and host_hits hold results only after this wait.
  if (opencl_finish(slot->queue) != 0) return 1;
  // The count can exceed the list: 300 hits with room for 256 leave 44 unlisted. The slot's
  // primes, groups and plan are still those of this batch, so only the list buffer and its
  // capacity change for the repeat.
  if (slot->host_count > screen->config.hit_capacity) {
    // Cut short: the whole batch again, with a list that cannot overflow.
    screen->overflows++;
    if (!slot->all_lanes) slot->all_lanes = opencl_buffer_create(screen->device, 4 * size_t{screen->config.batch_lanes});
    if (!slot->all_lanes) return 1;
    if (queue_screen(slot, slot->all_lanes, slot->count) != 0 || opencl_finish(slot->queue) != 0) return 1;
    // Checked before the copy below, which would otherwise run past the lanes' results.
    if (slot->host_count > slot->count) {
      fprintf(stderr, "OpenCL device %s: %u hits for %u lanes\n", opencl_device_name(screen->device),
              slot->host_count, slot->count);
      return 1;
    }
  }
  flagged->assign(slot->host_hits.begin(), slot->host_hits.begin() + slot->host_count);
  // Work items add their hits in no fixed order; sorting gives the caller ascending lanes.
  std::sort(flagged->begin(), flagged->end());
  return 0;
}

// Entry i belongs to flagged lane i, until the slot's next submit overwrites it.
const uint64_t* opencl_screen_primes(const opencl_screen* screen, uint32_t slot) {
  return screen->slots[slot].host_primes.data();
}

const walk_plan* opencl_screen_plan(const opencl_screen* screen, uint32_t slot) {
  return screen->slots[slot].plan.get();
}

uint64_t opencl_screen_lane_steps(const opencl_screen* screen, uint32_t slot_index) {
  const screen_slot& slot = screen->slots[slot_index];
  return slot.plan ? slot.plan->steps * slot.count : 0;
}

namespace {

// The screen behind opencl_kernel_form; opened and closed on one thread
// while no search runs, like the chosen form.
opencl_screen* form_screen = nullptr;

uint32_t form_screen_call(const opencl_walk& walk, const uint64_t* primes, uint32_t count, uint64_t* hit_lanes) {
  count = std::min(count, max_batch_width);
  const auto flag_all = [&] {
    for (uint32_t w = 0; w < hit_words(count); ++w) hit_lanes[w] = lanes_below(count - w * hit_word_lanes);
    return uint32_t{1};
  };
  for (uint32_t w = 0; w < hit_words(count); ++w) hit_lanes[w] = 0;
  if (count == 0) return 0;
  // Without a device every lane is flagged: slow, but nothing is missed.
  if (!form_screen) return flag_all();
  opencl_screen_set_walk(form_screen, walk);
  std::vector<uint32_t> flagged;
  if (opencl_screen_submit(form_screen, 0, primes, count) != 0 ||
      opencl_screen_collect(form_screen, 0, &flagged) != 0)
    return flag_all();
  for (uint32_t lane : flagged) hit_lanes[lane / hit_word_lanes] |= uint64_t{1} << (lane % hit_word_lanes);
  return !flagged.empty();
}

uint32_t form_factorial(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count, uint64_t* hit_lanes) {
  opencl_walk walk;
  walk.start = start;
  walk.end = end;
  return form_screen_call(walk, primes, count, hit_lanes);
}

uint32_t form_primorial(const uint32_t* table_position, const uint64_t* primes, uint32_t count, uint32_t end,
                        uint64_t* hit_lanes) {
  opencl_walk walk;
  walk.primorial = true;
  walk.table = table_position;
  walk.end = end;
  return form_screen_call(walk, primes, count, hit_lanes);
}

}  // namespace

const kernel_form opencl_kernel_form = {form_factorial, form_primorial, max_batch_width,
                                        "Using OpenCL device code path"};

int opencl_form_open(const opencl_screen_config& config) {
  opencl_form_close();
  opencl_screen_config one_batch = config;
  one_batch.slots = 1;
  // With hit_capacity also left at 0, the list gets 256 entries, more than these 64 lanes can
  // fill.
  if (one_batch.batch_lanes == 0) one_batch.batch_lanes = max_batch_width;
  form_screen = opencl_screen_open(one_batch);
  return form_screen ? 0 : 1;
}

void opencl_form_close() {
  opencl_screen_close(form_screen);
  // Lets a second close do nothing and sends later calls to the flag-everything path.
  form_screen = nullptr;
}
