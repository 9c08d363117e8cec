// The attention spotlight: how its mass is shared out over the display at
// each step of a trial.
#ifndef QUORVEL_WALK_ATTENTION_H
#define QUORVEL_WALK_ATTENTION_H

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Narrowest the spotlight gets, in item widths.
constexpr double kSpotFloor = 0.001;

// Fills entries first..last of each table for a spotlight that starts at
// `spot_width` and loses `shrink_rate` per step. Entry j of a table is
// element j * stride, so the tables may be interleaved; no other entry is
// touched. `spot_sd` may be null when the widths are not wanted. Nothing
// happens when last < first.
void build_attention(double spot_width, double shrink_rate, std::int64_t first,
                     std::int64_t last, std::ptrdiff_t stride, double* spot_sd,
                     double* target, double* inner, double* outer);

}  // namespace quorvel

// .C entry point behind spot_attention(): the same tables for R, written
// into vectors of length steps + 1 that the caller allocated.
extern "C" void attention_schedule(double* spot_width, double* shrink_rate,
                                   int* steps, double* spot_sd, double* target,
                                   double* inner, double* outer);

#endif
