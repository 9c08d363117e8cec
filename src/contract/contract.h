// What R and the compiled code agree on: the codes a routine ends with,
// the constants both sides use, and the lists they pass by element name.
// R reads the codes and constants from native_contract(), so that each is
// typed here alone.
#ifndef QUORVEL_CONTRACT_CONTRACT_H
#define QUORVEL_CONTRACT_CONTRACT_H

#include <Rinternals.h>

namespace quorvel {

// How a computation ended: computed; its window of times too small for
// the distribution asked for; refused (its parameters cannot be computed,
// and the value is NaN); its workspace too small, a fault of the caller's
// sizing; a drift rule it needs missing from R's tables.
enum Status { kOk = 0, kWindowTooSmall = 2, kRefused = 3, kNoRoom = 4, kNoRule = 5 };

// The value a search gives a point it cannot value, so that it moves away
// from it: far above any objective, yet finite, as Nelder-Mead needs.
constexpr double kWorst = 1e300;

// Element `name` of the list `list`, which must be of `type` and, unless
// `length` is negative, of that length; otherwise an R error that names
// the routine and the element, raised before anything is allocated.
SEXP named_element(SEXP list, const char* name, SEXPTYPE type, R_xlen_t length,
                   const char* routine);

}  // namespace quorvel

// list(status = c(ok = , window_too_small = , refused = , no_room = ,
// no_rule = ), worst = , spot_floor = , drift_kind = c(spotlight = ,
// constant = )): the codes and constants above, the narrowest the
// spotlight gets (walk/attention.h) and the kinds of drift schedule
// (walk/schedule.h), for R.
extern "C" SEXP native_contract();

#endif
