// The fused attention step: see attention_step.hpp for the layout it reads and writes.

#include "attention_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/attention.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/kernels/scratch.hpp"
#include "quorvix/kernels/transpose.hpp"

namespace qx::op::internal {

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

using Attributes = FusedAttention::Attributes;

int64_t per_batch(const std::vector<int64_t>& values, size_t b) { return values.size() == 1 ? values[0] : values[b]; }

// One query row: its scores (q.k, unscaled) in place, the scores output if any, where its mask
// row starts, the query's key position and the count of keys that are not padding.
struct Row {
    float* weights;
    float* scores_out;
    size_t mask_row;
    __int128 position;
    int64_t valid;
};

// The keys [first, last) that the causal rule, the window and the padding leave to a row
// (reckoned wide, so that no offset or window overflows).
std::pair<int64_t, int64_t> visible_keys(const Attributes& a, const Row& row, size_t keys) {
    using Wide = __int128;
    const Wide position = row.position;
    Wide first = 0, last = std::min<Wide>(keys, row.valid);
    if (a.causal)
        last = std::min(last, position + 1);
    if (a.right_window >= 0)
        last = std::min(last, position + a.right_window + 1);
    if (a.left_window >= 0)
        first = std::min<Wide>(std::max(first, position - a.left_window), keys);
    return {static_cast<int64_t>(first), static_cast<int64_t>(std::max(first, last))};
}

// The scores of keys [first, last) scaled, capped and biased by the mask in place. A mask read
// along contiguous keys takes a loop the compiler keeps in vectors.
void bias_keys(const Attributes& a, const Row& row, size_t first, size_t last, float scale, const AttentionMask& mask) {
    float* w = row.weights;
    if (a.softcap > 0.0f) {
        for (size_t j = first; j < last; ++j)
            w[j] = a.softcap * std::tanh(w[j] * scale / a.softcap);
    } else {
        for (size_t j = first; j < last; ++j)
            w[j] *= scale;
    }
    if (mask.neutral)
        return;
    const size_t covered = std::clamp(mask.length, first, last);
    std::fill(w + covered, w + last, minus_infinity);  // keys past the mask's length
    if (mask.key_step == 1 && mask.boolean) {
        const char* m = static_cast<const char*>(mask.data) + row.mask_row;
        for (size_t j = first; j < covered; ++j)
            w[j] = m[j] ? w[j] : minus_infinity;
    } else if (mask.key_step == 1) {
        const float* m = static_cast<const float*>(mask.data) + row.mask_row;
        for (size_t j = first; j < covered; ++j)
            w[j] = m[j] == minus_infinity ? minus_infinity : w[j] + m[j];
    } else {
        for (size_t j = first; j < covered; ++j) {
            const float bias = mask.bias(row.mask_row, j);
            w[j] = bias == minus_infinity ? minus_infinity : w[j] + bias;
        }
    }
}

using f4 = float __attribute__((vector_size(16)));

// Whether a score of [first, last) is above -inf: four lanes of maxima, as a serial maximum
// waits on each comparison in turn.
bool attends_any(const float* first, const float* last) {
    const size_t n = static_cast<size_t>(last - first);
    f4 top = {minus_infinity, minus_infinity, minus_infinity, minus_infinity};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        f4 x;
        std::memcpy(&x, first + i, sizeof x);
        top = top > x ? top : x;
    }
    float best = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
    for (; i < n; ++i)
        best = std::max(best, first[i]);
    return best != minus_infinity;
}

// The row's scores of keys [0, reach) turned into probabilities (zeros when no key is attended),
// with the scores output written at the stage asked for. Keys from `reach` on are masked out for
// this row and never read: only a row with a scores output has them all (reach = keys).
void finish_row(const Attributes& a, const Row& row, size_t keys, size_t reach, float scale,
                const AttentionMask& mask) {
    using Scores = FusedAttention::Scores;
    if (!row.scores_out && a.softcap == 0.0f && (mask.neutral || mask.key_step == 1)) {
        // Neither a stage to write nor a cap: scale, mask and softmax of the visible keys in one
        // vector kernel, zeros around them.
        const auto [first, visible] = visible_keys(a, row, reach);
        const size_t begin = static_cast<size_t>(first), end = mask.neutral
                                                                 ? static_cast<size_t>(visible)
                                                                 : std::clamp(mask.length, begin, size_t(visible));
        const char* bias = mask.neutral ? nullptr : static_cast<const char*>(mask.data);
        const size_t at = row.mask_row + begin;
        kernels::scaled_softmax_row_f32(row.weights + begin, end - begin, scale,
                                        bias && !mask.boolean ? reinterpret_cast<const float*>(bias) + at : nullptr,
                                        bias && mask.boolean ? reinterpret_cast<const uint8_t*>(bias) + at : nullptr);
        std::fill(row.weights, row.weights + begin, 0.0f);
        std::fill(row.weights + end, row.weights + reach, 0.0f);
        return;
    }
    const auto cap = [&](float x) { return a.softcap > 0.0f ? a.softcap * std::tanh(x / a.softcap) : x; };
    float* w = row.weights;
    if (row.scores_out && (a.scores_output == Scores::raw || a.scores_output == Scores::capped))
        for (size_t j = 0; j < keys; ++j)
            row.scores_out[j] = a.scores_output == Scores::raw ? w[j] * scale : cap(w[j] * scale);
    const auto [first, last] = visible_keys(a, row, reach);
    bias_keys(a, row, static_cast<size_t>(first), static_cast<size_t>(last), scale, mask);
    std::fill(w, w + first, minus_infinity);
    std::fill(w + last, w + reach, minus_infinity);
    if (row.scores_out && a.scores_output == Scores::masked)
        std::copy(w, w + keys, row.scores_out);
    if (attends_any(w + first, w + last))
        kernels::softmax_row_f32(w, w, reach, false);
    else  // nothing to attend: zeros, not NaN
        std::fill(w, w + reach, 0.0f);
    if (row.scores_out && a.scores_output == Scores::probabilities)
        std::copy(w, w + keys, row.scores_out);
}

// The keys a row can attend lie below this: past it the causal rule, the window, the padding or
// the mask hide every key (a mask's trailing masked keys are found by a scan from the end).
size_t row_reach(const Attributes& a, const Row& row, size_t keys, const AttentionMask& mask) {
    const auto [first, last] = visible_keys(a, row, keys);
    if (mask.neutral)
        return static_cast<size_t>(last);
    return mask.reach(row.mask_row, static_cast<size_t>(first), static_cast<size_t>(last));
}

// A decoding step's few rows take their products through the rows of K and V, each read once
// (kernels::few_row_scores_f32 and few_row_values_f32), instead of the product kernel's layout.
constexpr size_t few_rows = 8;

// Rows whose reach differs (the causal rule, windows, padding, masks) take the products in bands
// of multiples of this many rows, each over the keys its own rows reach: a causal block then skips
// most of the keys its early rows never see. Each band lays its keys and values out for the
// product kernel anew, so rows join a band unless they see a third more panels of keys or beyond.
constexpr size_t band_rows = 32;
// Rows of a band at most: up to this many rows the product kernel reads B's rows in place instead
// of laying them out in panels, so neither product copies its keys or values.
constexpr size_t band_max_rows = 96;

// Keys rounded up to the product kernel's widest panel, whose columns it computes all or none.
size_t whole_panels(size_t keys) { return (keys + 31) / 32 * 32; }

// The most keys that rows [first, min(last, rows)) reach.
size_t band_reach(const size_t* reaches, size_t first, size_t last, size_t rows) {
    return *std::max_element(reaches + first, reaches + std::min(last, rows));
}

// The queries of a task: as many as the product kernel runs well on, and few enough that each
// thread gets about three tasks, so that tasks of uneven cost (the last blocks of a causal head see
// the most keys) even out.
size_t query_block(size_t queries, size_t group, size_t kv_tasks, size_t threads) {
    size_t block = std::min(queries, std::max<size_t>(1, 128 / group));
    while (block * group > 2 * band_rows && kv_tasks * ((queries + block - 1) / block) < 3 * threads)
        block = (block + 1) / 2;
    return block;
}

// A task's buffers, carved from the thread's scratch memory, each on its own cache lines.
struct TaskBuffers {
    kernels::ScratchLease<float> lease;
    float *y, *q, *weights, *keys_t;

    static size_t lines(size_t floats) { return (floats + 15) / 16 * 16; }

    TaskBuffers(size_t y_size, size_t q_size, size_t weights_size, size_t keys_t_size)
        : lease(lines(y_size) + lines(q_size) + lines(weights_size) + lines(keys_t_size) + 16) {
        y = kernels::aligned_up(lease.data(), 16);
        q = y + lines(y_size);
        weights = q + lines(q_size);
        keys_t = weights + lines(weights_size);
    }
};

// attend_band for a decoding step's few rows. Kept out of line: inlined into the task loop, its
// vector loops lost registers to the loop's own values and ran a quarter slower.
[[gnu::noinline]] void attend_few_rows(const Attributes& a, const Row* rows_of, size_t rows, size_t keys, size_t reach,
                                       float scale, const AttentionMask& mask, const float* q, size_t head_size,
                                       const float* key, size_t key_row, const float* value, size_t value_row,
                                       size_t value_size, float* y) {
    float* weights = rows_of[0].weights;
    kernels::few_row_scores_f32(q, head_size, rows, key, key_row, reach, head_size, weights, keys);
    for (size_t row = 0; row < rows; ++row)
        finish_row(a, rows_of[row], keys, reach, scale, mask);
    kernels::few_row_values_f32(weights, keys, rows, value, value_row, reach, value_size, y, value_size);
}

// The attention of `rows` neighbouring rows (their queries at q, `q_row` apart) over the keys
// [0, reach): scores by the product kernel over the keys as columns (`keys_t`, rows `ld` apart),
// each row finished into probabilities, y = p v (rows `y_row` apart).
void attend_band(const Attributes& a, const Row* rows_of, size_t rows, size_t keys, size_t reach, float scale,
                 const AttentionMask& mask, const float* q, size_t q_row, size_t head_size, const float* keys_t,
                 size_t ld, const float* value, size_t value_row, size_t value_size, float* y, size_t y_row) {
    float* weights = rows_of[0].weights;
    if (reach > 0) {
        const kernels::GemmShape shape{false, false, rows, reach, head_size, q_row, ld, keys};
        kernels::gemm_serial(shape, q, keys_t, weights);
    }
    for (size_t row = 0; row < rows; ++row)
        finish_row(a, rows_of[row], keys, reach, scale, mask);
    if (reach == 0) {
        for (size_t row = 0; row < rows; ++row)
            std::fill_n(y + row * y_row, value_size, 0.0f);
        return;
    }
    const kernels::GemmShape shape{false, false, rows, value_size, reach, keys, value_row, y_row};
    kernels::gemm_serial(shape, weights, value, y);
}

}  // namespace

float AttentionMask::bias(size_t at, size_t j) const {
    if (j >= length)
        return minus_infinity;
    const size_t index = at + j * key_step;
    if (boolean)
        return static_cast<const char*>(data)[index] ? 0.0f : minus_infinity;
    return static_cast<const float*>(data)[index];
}

size_t AttentionMask::reach(size_t at, size_t first, size_t last) const {
    last = std::min(last, length);
    if (boolean && key_step == 1) {  // eight keys per test while they are all masked
        const char* row = static_cast<const char*>(data) + at;
        while (last >= first + 8) {
            uint64_t word;
            std::memcpy(&word, row + last - 8, sizeof word);
            if (word != 0)
                break;
            last -= 8;
        }
    }
    while (last > first && bias(at, last - 1) == minus_infinity)
        --last;
    return std::max(first, last);
}

AttentionMask scalar_mask(const void* data, bool boolean, size_t keys) {
    AttentionMask mask;
    mask.data = data;
    mask.boolean = boolean;
    mask.length = keys;
    mask.neutral = mask.bias(0, 0) == 0.0f;
    return mask;
}

// The axes of `shape` before its last `matrix_rank`, right-aligned to `rank` axes with 1s.
std::vector<Dimension> leading_axes(const PartialShape& shape, size_t rank, size_t matrix_rank) {
    const size_t own = static_cast<size_t>(shape.rank().get_length()) - matrix_rank;
    std::vector<Dimension> axes(rank - own, Dimension(1));
    for (size_t i = 0; i < own; ++i)
        axes.push_back(shape[i]);
    return axes;
}

// Where each output batch entry's matrix starts in an operand of `shape` (its last two axes the
// matrix): an axis of d entries serves output index i with its entry i / (out / d). `steps` are
// the elements from one entry of each axis to the next (empty: dense).
std::vector<size_t> batch_offsets(const Shape& shape, const Shape& lead, const std::vector<size_t>& steps) {
    const auto axes = leading_axes(PartialShape(shape), lead.size());
    const size_t own = shape.size() - 2, padding = lead.size() - own;
    size_t stride = shape[shape.size() - 1] * shape[shape.size() - 2];
    std::vector<size_t> strides(lead.size());
    for (size_t a = lead.size(); a-- > 0;) {
        strides[a] = steps.empty() || a < padding ? stride : steps[a - padding];
        stride *= static_cast<size_t>(axes[a].get_length());
    }
    std::vector<size_t> offsets(shape_size(lead));
    for (size_t flat = 0; flat < offsets.size(); ++flat) {
        size_t rest = flat, offset = 0;
        for (size_t a = lead.size(); a-- > 0;) {
            const size_t index = rest % lead[a];
            rest /= lead[a];
            const size_t entries = static_cast<size_t>(axes[a].get_length());
            offset += index / (lead[a] / entries) * strides[a];
        }
        offsets[flat] = offset;
    }
    return offsets;
}

// The elements between neighbours along each axis of `t`, f32 with a dense last axis; empty when
// it is dense.
std::vector<size_t> element_steps(const Tensor& t) {
    if (t.is_continuous())
        return {};
    std::vector<size_t> steps;
    for (const size_t bytes : t.get_strides())
        steps.push_back(bytes / sizeof(float));
    return steps;
}

Tensor readable_rows(const Tensor& t) {
    if (t.is_continuous() || t.get_strides().back() == sizeof(float))
        return t;
    Tensor dense(element::f32, t.get_shape());
    t.copy_to(dense);
    return dense;
}

TensorVector readable_heads(const TensorVector& inputs) {
    TensorVector operands = inputs;
    for (size_t i = 0; i < 3; ++i)
        operands[i] = readable_rows(inputs[i]);
    return operands;
}

void attention_step(const Attributes& a, const AttentionStep& s, const AttentionMask& mask,
                    const std::vector<int64_t>& offsets, const std::vector<int64_t>& lengths, const float* query,
                    const float* key, const float* value, float* out, float* scores) {
    const size_t heads = s.heads, queries = s.queries, keys = s.keys, head_size = s.head_size,
                 value_size = s.value_size, group = heads / s.kv_heads;
    const size_t query_row = s.query_row ? s.query_row : head_size, key_row = s.key_row ? s.key_row : head_size,
                 value_row = s.value_row ? s.value_row : value_size;
    // Per task, a block of queries of the heads that share one key/value head (or of a part of
    // them): their rows copied together (unless one head's can be read in place), scores = q k^T
    // by the product kernel, each row finished in place into probabilities, y = p v by the
    // product kernel, and y copied out (or written in place).
    const size_t threads = qx::max_threads(), block = query_block(queries, group, s.batch * s.kv_heads, threads);
    const size_t blocks = (queries + block - 1) / block;
    // A decoding step has one task per key/value head: its query heads go apart while the threads
    // would otherwise idle (they read the same keys and values, which stay in cache).
    size_t parts = 1;
    while (parts < group && group % (2 * parts) == 0 && s.batch * s.kv_heads * blocks * parts < threads)
        parts *= 2;
    const size_t part_heads = group / parts, rows_max = part_heads * block, heads_tasks = s.batch * s.kv_heads * parts;
    // One thread takes the blocks of a head in turn, its keys and values in cache. Several take
    // every head's last block first, then the blocks before: the blocks that see the most keys
    // (causal) start first, and the threads end together.
    const bool last_first = threads > 1;
    const size_t work = rows_max * keys * (head_size + value_size + 16);
    qx::parallel_for(heads_tasks * blocks, qx::grain_for(work), [&](size_t begin, size_t end) {
        // The task's keys as columns, rows a cache line past a multiple of 64 floats apart, so that
        // the product's reads down a panel do not fall into the same cache sets.
        const size_t keys_t_row = (keys + 63) / 64 * 64 + 16;
        // The thread's buffers, kept from call to call: made and zeroed per chunk, they were a
        // tenth of a short step's time on eight threads. The scores have room for the vector the
        // softmax kernel reads past the last row.
        TaskBuffers buffers(rows_max * value_size, rows_max * head_size, rows_max * keys + 16,
                            rows_max > few_rows ? head_size * keys_t_row : 0);
        float *y = buffers.y, *q = buffers.q, *weights = buffers.weights, *keys_t = buffers.keys_t;
        std::vector<Row> views(rows_max);
        std::vector<size_t> reaches(rows_max);
        for (size_t task = begin; task < end; ++task) {
            size_t heads_task = task / blocks, first = task % blocks * block;
            if (last_first)
                heads_task = task % heads_tasks, first = (blocks - 1 - task / heads_tasks) * block;
            const size_t kv = heads_task / parts, part = heads_task % parts;  // kv: b * kv_heads + g
            const size_t b = kv / s.kv_heads, count = std::min(block, queries - first);
            const size_t rows = part_heads * count, first_head = kv % s.kv_heads * group + part * part_heads;
            // Row i * part_heads + r is query first + i of head first_head + r: the rows of a band
            // are neighbouring queries and see about as many keys.
            const auto head_of = [&](size_t row) { return b * heads + first_head + row % part_heads; };
            const auto query_of = [&](size_t row) { return first + row / part_heads; };
            // Where row's output starts.
            const auto out_at = [&](size_t row) {
                const size_t i = query_of(row);
                return (s.query_major_output ? (b * queries + i) * heads + head_of(row) - b * heads
                                             : head_of(row) * queries + i) * value_size;
            };
            // One head's neighbouring queries (no heads of a group to gather) are read from the
            // query and written to the output in place, rows apart as they lie there.
            const bool in_place = part_heads == 1 && rows > few_rows;
            const float* q_rows = in_place ? query + s.query[head_of(0)] + first * query_row : q;
            float* y_rows = in_place ? out + out_at(0) : y;
            const size_t q_step = in_place ? query_row : head_size,
                         y_step = in_place && s.query_major_output ? heads * value_size : value_size;
            for (size_t row = 0; row < rows; ++row) {
                const size_t head = head_of(row), i = query_of(row);
                if (!in_place)
                    std::copy_n(query + s.query[head] + i * query_row, head_size, q + row * head_size);
                views[row] = Row{weights + row * keys, scores ? scores + (head * queries + i) * keys : nullptr,
                                 mask.row(head, i), __int128{per_batch(offsets, b)} + i, per_batch(lengths, b)};
                // The keys past a row's reach take no part in either product.
                reaches[row] = scores ? keys : row_reach(a, views[row], keys, mask);
            }
            if (rows <= few_rows)
                attend_few_rows(a, views.data(), rows, keys, band_reach(reaches.data(), 0, rows, rows), s.scale, mask,
                                q, head_size, key + s.key[kv], key_row, value + s.value[kv], value_row,
                                value_size, y);
            if (rows > few_rows)
                kernels::transpose_f32(key + s.key[kv], key_row, band_reach(reaches.data(), 0, rows, rows),
                                       head_size, keys_t, keys_t_row);
            for (size_t band = 0, next = 0; rows > few_rows && band < rows; band = next) {
                size_t reach = band_reach(reaches.data(), band, band + band_rows, rows), stop = band + band_rows;
                // The next rows join unless they see far more keys or the band is full.
                for (; stop < rows && stop - band < band_max_rows; stop += band_rows) {
                    const size_t further = band_reach(reaches.data(), stop, stop + band_rows, rows);
                    if (4 * whole_panels(reach) <= 3 * whole_panels(further))
                        break;
                    reach = std::max(reach, further);
                }
                next = std::min(stop, rows);
                attend_band(a, views.data() + band, next - band, keys, reach, s.scale, mask, q_rows + band * q_step,
                            q_step, head_size, keys_t, keys_t_row, value + s.value[kv], value_row, value_size,
                            y_rows + band * y_step, y_step);
            }
            for (size_t row = 0; row < rows && !in_place; ++row)
                std::copy_n(y + row * value_size, value_size, out + out_at(row));
        }
    });
}

}  // namespace qx::op::internal
