/*
 * Runs R's Nelder-Mead over scaled offsets z from a starting point, with the sum of one or more
 * model objectives as the value. fit_minimise() checks its arguments, lays out working memory and
 * fills one Search, which nmmin() hands back to value_at() at each evaluation. There the offsets
 * become coordinates and the coordinates become slots; part_value() then picks a part's slots
 * through its wiring, builds its drift rule and computes its objective. The parts share the slot
 * and drift buffers, so they are valued one after another. A failure that spoils the run is kept
 * in Search::status, which turns later evaluations into kWorst.
 */
#include "fit/minimise.h"

#include <R_ext/Applic.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "contract/contract.h"
#include "fit/coordinates.h"
#include "fit/drift_rule.h"
#include "fit/objective.h"
#include "walk/steps.h"
#include "walk/exact_arith.h"

namespace quorvel {

namespace {

// Evaluations between checks for an interrupt: a few milliseconds of the
// cheapest objectives.
constexpr int kCheckEvery = 32;
// The slots the objective reads, in wiring's order.
constexpr int kModelSlots = 6;
// Positions in wiring, not slots: the drift's mean and SD follow the model's six entries because
// they go to drift_rule() and not into model[]. From kWeightSlots on there is one entry per
// condition.
constexpr int kDriftSlot = 6;
constexpr int kSpreadSlot = 7;
constexpr int kWeightSlots = 8;

// One objective of the sum: its data, the slots (from 1) its parameters
// and its estimated weights come from, its weights, its workspace and the
// threads its conditions are walked on.
struct Part {
  // data.weights points to the same doubles as `weights` below, so what part_value() writes there
  // is what the objective reads.
  ObjectiveData data;
  const int* wiring;
  double* weights;
  int step_limit;
  double* workspace;
  std::size_t workspace_length;
  int threads;
};

// Everything an evaluation reads and writes. It lives in the .Call frame,
// and its memory is R's: R_CheckUserInterrupt() and nmmin()'s own errors
// leave by a longjmp, which must skip no destructor.
struct Search {
  int moving;
  const int* at;         // moving coordinates (from 1)
  const double* origin;  // start
  const double* scale;
  // As long as start: an evaluation rewrites the moving entries, and the others keep their
  // starting values.
  double* x;             // the coordinates being valued
  CoordinateMap map;
  const double* slots;   // the slots before mapping
  double* number;        // the slots after it
  bool set_boundary;
  double boundary;
  Part* parts;
  int part_count;
  bool summed;           // the parts added to 0, not the one part's value alone
  int nodes;             // the drift rule's most Gauss-Hermite nodes
  bool coarse;
  DriftRuleTables rule;
  double* drift_values;  // the rule at the point, for one part at a time
  double* drift_weights;
  int evaluations;
  // Once this is not kOk it is not reset within the run.
  int status;
};

static_assert(std::is_trivially_destructible<Part>::value, "");
static_assert(std::is_trivially_destructible<Search>::value, "");

// One part's value at the mapped slots: +Inf where it refuses the point.
double part_value(Search& s, Part& part) {
  double model[kModelSlots];
  for (int j = 0; j < kModelSlots; ++j) model[j] = s.number[part.wiring[j] - 1];
  // The largest factor by which attention shares scale the drift.
  double reach = 1.0;
  // An entry of 0 leaves the condition's weight as it was copied at setup; any other entry
  // refreshes it from the mapped slots. The reach does not fall below 1: weights 0.4 and -1.5 give
  // 1.5, while 0.4 and 0.2 give 1.
  for (int c = 0; c < part.data.conditions; ++c) {
    const int slot = part.wiring[kWeightSlots + c];
    if (slot > 0) part.weights[c] = s.number[slot - 1];
    reach = std::max(reach, std::fabs(part.weights[c]));
  }
  // The rule depends on this part's drift, boundary and step limit, so it is rebuilt for each
  // part. It overwrites the shared buffers and must be used before the next part is valued.
  const int nodes = drift_rule(s.number[part.wiring[kDriftSlot] - 1],
                               s.number[part.wiring[kSpreadSlot] - 1], s.nodes,
                               walk_geometry(model[0]).upper, part.step_limit, reach, s.coarse,
                               s.rule, s.drift_values, s.drift_weights);
  // A negative count means a Gauss-Hermite rule is absent from the tables, which spoils the whole
  // run; 0 refuses just this point, and the search goes on.
  if (nodes < 0) s.status = kNoRule;
  if (nodes <= 0) return R_PosInf;
  double value = R_NaN;
  const int status = evaluate_objective(part.data, model, part.step_limit, nodes,
                                        s.drift_values, s.drift_weights, part.threads,
                                        part.workspace, part.workspace_length, &value);
  // Too little workspace is likewise recorded for the run, whereas the other failures just make
  // this point infinitely bad.
  if (status == kNoRoom) s.status = kNoRoom;
  return status == kOk ? value : R_PosInf;
}

// The callback nmmin() minimises, with `ex` being the Search. The steps depend on their order:
// coordinates first, then fresh slots, the boundary, the mapping, and last the parts that read the
// mapped slots.
double value_at(int n, double* z, void* ex) {
  Search& s = *static_cast<Search*>(ex);
  ++s.evaluations;
  if (s.evaluations % kCheckEvery == 0) R_CheckUserInterrupt();
  // The callback has no way to tell nmmin() to stop, so after a failure it answers at once without
  // computing anything.
  if (s.status != kOk) return kWorst;
  for (int i = 0; i < n; ++i) {
    // Worked from the start each time, so no rounding builds up from point to point. With start 2,
    // scale 0.5 and z 0.3 the coordinate is 2.15.
    const int k = s.at[i] - 1;
    s.x[k] = s.origin[k] + materialize(z[i] * s.scale[i]);
  }
  // The mapping writes over `number` and also reads linked slots from it, so without a fresh copy
  // values of the previous point could leak into this one.
  std::memcpy(s.number, s.slots, static_cast<std::size_t>(s.map.size) * sizeof(double));
  // This has to come before the mapping, since a start range given as a share of the boundary
  // reads this slot.
  if (s.set_boundary) s.number[s.map.link[0] - 1] = s.boundary;
  map_coordinates(s.map, s.x, s.number);
  // Adding to 0 changes a lone value just when it is -0, which becomes +0. Further parts are added
  // in list order, which fixes the rounding of the total.
  double total = s.summed ? 0.0 + part_value(s, s.parts[0]) : part_value(s, s.parts[0]);
  for (int p = 1; p < s.part_count; ++p) total += part_value(s, s.parts[p]);
  if (s.status != kOk) return kWorst;
  // One refused part makes the total infinite, or NaN beside a part at -Inf, so it rejects the
  // whole point.
  return std::isfinite(total) ? total : kWorst;
}

// Element `name` of an argument list, of `type`.
SEXP element(SEXP list, const char* name, SEXPTYPE type) {
  // The -1 asks for no particular length, so callers check XLENGTH() themselves where it matters.
  return named_element(list, name, type, -1, "fit_minimise");
}

// The data of one objective of the sum, from its elements of those names.
ObjectiveData read_part_data(SEXP objective, int conditions) {
  // The result's weights are still null and must be set before it is evaluated. Its other pointers
  // lead into the R vectors of `objective`.
  return read_objective_data(
      conditions, element(objective, "method", INTSXP), element(objective, "offsets", INTSXP),
      element(objective, "points", REALSXP), element(objective, "observed", REALSXP),
      element(objective, "guess", REALSXP), element(objective, "totals", REALSXP),
      element(objective, "contaminant", REALSXP), element(objective, "max_step", REALSXP),
      element(objective, "drift_kind", INTSXP));
}

}  // namespace

}  // namespace quorvel

extern "C" SEXP fit_minimise(SEXP start, SEXP moving, SEXP scale, SEXP control, SEXP map,
                             SEXP parts, SEXP summed, SEXP rule) {
  using quorvel::element;
  using quorvel::read_part_data;
  // Every argument is checked before anything is allocated.
  if (TYPEOF(start) != REALSXP || TYPEOF(moving) != INTSXP || TYPEOF(scale) != REALSXP ||
      XLENGTH(scale) != XLENGTH(moving) || XLENGTH(moving) < 1 ||
      XLENGTH(moving) > XLENGTH(start) || XLENGTH(start) > 10000) {
    Rf_error("fit_minimise: `start`, `moving` or `scale` is malformed");
  }
  const int n = static_cast<int>(XLENGTH(moving));
  const int* at = INTEGER(moving);
  // An NA index is the smallest int in R, so the lower bound refuses it too.
  for (int i = 0; i < n; ++i) {
    if (at[i] < 1 || at[i] > XLENGTH(start)) {
      Rf_error("fit_minimise: moving coordinate %d is outside `start`", i + 1);
    }
  }
  // The comparisons are written as negated ranges so that NaN fails them. The upper limits keep
  // the later casts to int in range; a fractional limit or node count is cut, 20.7 to 20.
  if (TYPEOF(control) != REALSXP || XLENGTH(control) != 4 || !(REAL(control)[0] >= 0.0) ||
      !(REAL(control)[1] >= 1.0 && REAL(control)[1] <= 2147483647.0) ||
      !(REAL(control)[2] >= 1.0 && REAL(control)[2] <= 100000.0) ||
      !(REAL(control)[3] == 0.0 || REAL(control)[3] == 1.0)) {
    Rf_error("fit_minimise: `control` must hold a tolerance, an evaluation limit, a number "
             "of drift nodes and 0 or 1 for the coarse rule");
  }
  const quorvel::DriftRuleTables tables = quorvel::read_drift_rule_tables(rule);
  const int drift_nodes = static_cast<int>(REAL(control)[2]);
  if (TYPEOF(summed) != LGLSXP || XLENGTH(summed) != 1 || LOGICAL(summed)[0] == NA_LOGICAL) {
    Rf_error("fit_minimise: `summed` must be TRUE or FALSE");
  }
  SEXP slots = element(map, "slots", REALSXP);
  SEXP boundary = element(map, "boundary", REALSXP);
  const R_xlen_t size = XLENGTH(slots);
  const quorvel::CoordinateMap coordinates = quorvel::read_coordinate_map(
      size, start, element(map, "at", INTSXP), element(map, "kinds", INTSXP),
      element(map, "links", INTSXP), element(map, "constants", REALSXP), boundary);
  if (XLENGTH(start) != coordinates.count) {
    Rf_error("fit_minimise: `start` must have one value for each coordinate");
  }
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) < 1 || XLENGTH(parts) > 100000) {
    Rf_error("fit_minimise: `parts` must be a list of one or more objectives");
  }
  const int part_count = static_cast<int>(XLENGTH(parts));
  // Each part's weights, filled at every evaluation, follow one another.
  std::size_t weight_total = 0;
  // This first pass checks every part and counts the weights, so the second can read the same
  // elements without checking them again.
  for (int p = 0; p < part_count; ++p) {
    SEXP part = VECTOR_ELT(parts, p);
    SEXP wiring = element(part, "wiring", INTSXP);
    SEXP objective = element(part, "objective", VECSXP);
    SEXP weights = element(objective, "flanker_weights", REALSXP);
    const R_xlen_t conditions = XLENGTH(weights);
    if (conditions < 1 || conditions > 100000) {
      Rf_error("fit_minimise: `flanker_weights` must have a weight for each condition");
    }
    if (XLENGTH(wiring) != quorvel::kWeightSlots + conditions) {
      Rf_error("fit_minimise: `wiring` must have a slot for each parameter and condition");
    }
    const int* wire = INTEGER(wiring);
    for (R_xlen_t j = 0; j < XLENGTH(wiring); ++j) {
      // The first eight entries must name a real slot; a condition's entry may be 0 for a fixed
      // weight. With two conditions wiring has ten entries, and the last two may be 0.
      const int low = j < quorvel::kWeightSlots ? 1 : 0;
      if (wire[j] < low || wire[j] > size) {
        Rf_error("fit_minimise: `wiring` points outside the slots");
      }
    }
    if (XLENGTH(element(objective, "step_limit", INTSXP)) < 1) {
      Rf_error("fit_minimise: `step_limit` is missing");
    }
    // Called for its errors alone; the result is dropped and read again once there is memory to
    // keep it.
    read_part_data(objective, static_cast<int>(conditions));
    if (XLENGTH(element(objective, "threads", INTSXP)) < 1) {
      Rf_error("fit_minimise: `threads` is missing");
    }
    // Checks that the element exists and has the right type. Its length is judged at each
    // evaluation, where too short a workspace gives kNoRoom.
    element(objective, "workspace", REALSXP);
    weight_total += static_cast<std::size_t>(conditions);
  }

  // R's memory, freed when the call returns, however it leaves.
  const std::size_t coordinate_count = static_cast<std::size_t>(XLENGTH(start));
  double* x = reinterpret_cast<double*>(R_alloc(coordinate_count, sizeof(double)));
  std::memcpy(x, REAL(start), coordinate_count * sizeof(double));
  double* number = reinterpret_cast<double*>(R_alloc(static_cast<std::size_t>(size) + 1,
                                                     sizeof(double)));
  // One block for the weights of all parts. For parts of 3 and 2 conditions it holds 5 doubles,
  // and the parts start at 0 and 3.
  double* filled = reinterpret_cast<double*>(R_alloc(weight_total, sizeof(double)));
  quorvel::Part* part_list = reinterpret_cast<quorvel::Part*>(
      R_alloc(static_cast<std::size_t>(part_count), sizeof(quorvel::Part)));
  for (int p = 0; p < part_count; ++p) {
    SEXP part = VECTOR_ELT(parts, p);
    SEXP objective = element(part, "objective", VECSXP);
    SEXP weights = element(objective, "flanker_weights", REALSXP);
    const int conditions = static_cast<int>(XLENGTH(weights));
    quorvel::ObjectiveData data = read_part_data(objective, conditions);
    // Estimated weights are written into this copy, so the R vector, which other R objects may
    // share, stays unchanged.
    std::memcpy(filled, REAL(weights), static_cast<std::size_t>(conditions) * sizeof(double));
    data.weights = filled;
    SEXP workspace = element(objective, "workspace", REALSXP);
    part_list[p] = quorvel::Part{data,
                                 INTEGER(element(part, "wiring", INTSXP)),
                                 filled,
                                 INTEGER(element(objective, "step_limit", INTSXP))[0],
                                 REAL(workspace),
                                 static_cast<std::size_t>(XLENGTH(workspace)),
                                 INTEGER(element(objective, "threads", INTSXP))[0]};
    filled += conditions;
  }
  // The extra double is for the composite rule, which keeps its panel edges behind its nodes: 3
  // panels make 12 nodes, but their edges occupy values[9] to values[12].
  const std::size_t rule_room =
      static_cast<std::size_t>(std::max(static_cast<double>(drift_nodes), tables.most_nodes)) + 1;
  double* drift_values = reinterpret_cast<double*>(R_alloc(rule_room, sizeof(double)));
  double* drift_weights = reinterpret_cast<double*>(R_alloc(rule_room, sizeof(double)));
  double* z = reinterpret_cast<double*>(R_alloc(static_cast<std::size_t>(n), sizeof(double)));
  double* from = reinterpret_cast<double*>(R_alloc(static_cast<std::size_t>(n), sizeof(double)));
  // With a start of all zeros nmmin() takes 0.1 as its first step, so coordinate i first moves by
  // 0.1 * scale[i].
  for (int i = 0; i < n; ++i) from[i] = 0.0;

  // The initialisers follow the order of Search's fields, so a field added or moved there must be
  // matched here. The 0.0 for an absent boundary is not read, as set_boundary is then false.
  quorvel::Search search{n,
                         at,
                         REAL(start),
                         REAL(scale),
                         x,
                         coordinates,
                         REAL(slots),
                         number,
                         XLENGTH(boundary) == 1,
                         XLENGTH(boundary) == 1 ? REAL(boundary)[0] : 0.0,
                         part_list,
                         part_count,
                         LOGICAL(summed)[0] != 0,
                         drift_nodes,
                         REAL(control)[3] == 1.0,
                         tables,
                         drift_values,
                         drift_weights,
                         0,
                         quorvel::kOk};
  // optim()'s defaults: no absolute tolerance, reflection 1, contraction
  // 0.5, expansion 2.
  double value = R_NaN;
  int fail = 0;
  int count = 0;
  nmmin(n, from, z, &value, quorvel::value_at, &fail, R_NegInf, REAL(control)[0], &search, 1.0,
        0.5, 2.0, 0, &count, static_cast<int>(REAL(control)[1]));

  const char* names[] = {"par", "value", "evaluations", "calls", "fail", "status", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // Each new vector is attached to the protected list before the next allocation, which is what
  // keeps the garbage collector from taking it.
  SEXP par = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, par);
  // These are offsets in units of scale, not coordinates; the caller must apply start and scale to
  // get the fitted point.
  std::memcpy(REAL(par), z, static_cast<std::size_t>(n) * sizeof(double));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(value));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(count));
  // The field Search calls evaluations goes out as `calls`; the element named evaluations is
  // nmmin()'s own count.
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(search.evaluations));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(fail));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(search.status));
  UNPROTECT(1);
  return out;
}
