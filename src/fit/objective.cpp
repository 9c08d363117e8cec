#include "fit/objective.h"

#include "distribution/passage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>


namespace quorvel {

namespace {

enum Method { kMaximumLikelihood = 0, kG2 = 1 };

using Data = ObjectiveData;

static_assert(std::is_trivially_destructible<Data>::value, "");

// Walk steps a method needs propagated, with base times from `first_base`
// on: up to the slowest RT for the likelihood, to the step limit for G2,
// whose last bin takes all the mass.
// The most base times a computation spreads over: a nondecision_range of
// at most 10 s spreads them over 5000 steps. A range beyond it is outside
// the model, and refused, so that the workspace never grows with the
// slowest RT of the data.
constexpr double kMaxNondecisionRange = 10.0;
constexpr double kMaxBaseTimes = 5002.0;

std::int64_t steps_needed(int method, std::int64_t step_limit, std::int64_t max_step,
                          std::int64_t first_base) {
  return method == kMaximumLikelihood ? std::min(step_limit, max_step - first_base)
                                      : step_limit;
}

// The base times whose walk to RT t takes 1 .. last_step steps, as
// indices into p.base: [*low, *high], empty when *high < *low.
void bases_of(const Passage& p, std::int64_t t, std::int64_t* low, std::int64_t* high) {
  const std::int64_t walk = t - p.base.first;  // steps left after the first base time
  *low = std::max<std::int64_t>(0, walk - p.last_step);
  *high = std::min<std::int64_t>(static_cast<std::int64_t>(p.base.count) - 1, walk - 1);
}

// The terms of the base-time convolution at one RT: mass[2 i] times
// passage[-2 i] for a walk that reaches the boundary at steps of one
// parity only (the base times whose walk has the other parity add an
// exact 0 and are left out), mass[i] times passage[-i] otherwise,
// i = 0 .. count - 1, the stride 2 or 1.
struct Terms {
  const double* mass;
  const double* passage;
  std::int64_t count;
  std::int64_t stride;
};

// `parity` is that of the walk steps at which the passages can be
// nonzero, or negative for any step.
Terms terms_at(const Passage& p, const double* passage, int parity, std::int64_t t) {
  std::int64_t low = 0, high = 0;
  bases_of(p, t, &low, &high);
  const std::int64_t walk = t - p.base.first;
  const std::int64_t stride = parity < 0 ? 1 : 2;
  // A base time b leaves walk - b steps: the first one of the parity.
  if (parity >= 0 && ((walk - low) & 1) != parity) ++low;
  // With no terms, no pointer is moved: low and walk - low may then lie
  // outside the tables.
  if (high < low) return Terms{p.base.mass, passage, 0, stride};
  return Terms{p.base.mass + low, passage + (walk - low), (high - low) / stride + 1, stride};
}

// Probability of a response at RT t (in steps) from the first passages at
// one boundary: the base-time spread convolved with them at t alone, summed
// over base times in increasing order, as spot_predict() sums them.
double response_at(const Passage& p, const double* passage, int parity, std::int64_t t) {
  const Terms terms = terms_at(p, passage, parity, t);
  double sum = 0.0;
  for (std::int64_t i = 0; i < terms.count; ++i) {
    sum += product(terms.mass[i * terms.stride], terms.passage[-i * terms.stride]);
  }
  return sum;
}

// response_at() at four RTs together, each summed in its own order: one
// sum's additions must wait for each other, four interleaved ones need
// not.
void responses_at(const Passage& p, const double* passage, int parity, const std::int64_t* t,
                  double* out) {
  Terms terms[4];
  for (int k = 0; k < 4; ++k) terms[k] = terms_at(p, passage, parity, t[k]);
  const std::int64_t shared =
      std::min(std::min(terms[0].count, terms[1].count), std::min(terms[2].count, terms[3].count));
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const std::int64_t stride = terms[0].stride;  // one parity for all four
  for (std::int64_t i = 0; i < shared; ++i) {
    const std::int64_t at = i * stride;
    s0 += product(terms[0].mass[at], terms[0].passage[-at]);
    s1 += product(terms[1].mass[at], terms[1].passage[-at]);
    s2 += product(terms[2].mass[at], terms[2].passage[-at]);
    s3 += product(terms[3].mass[at], terms[3].passage[-at]);
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
  for (int k = 0; k < 4; ++k) {
    double sum = out[k];
    for (std::int64_t i = shared; i < terms[k].count; ++i) {
      sum += product(terms[k].mass[i * stride], terms[k].passage[-i * stride]);
    }
    out[k] = sum;
  }
}

// Mass of responses at RTs up to `edge` (in steps): `through` holds the
// first passages summed up to each walk step.
double responses_through(const Passage& p, const double* through, double edge) {
  const double whole = std::floor(edge);
  double sum = 0.0;
  for (std::size_t b = 0; b < p.base.count; ++b) {
    const double mass = p.base.mass[b];
    if (mass == 0.0) continue;
    const double j = whole - static_cast<double>(p.base.first + static_cast<std::int64_t>(b));
    if (j < 1.0) break;
    sum += product(mass, through[j >= static_cast<double>(p.last_step)
                                     ? p.last_step
                                     : static_cast<std::int64_t>(j)]);
  }
  return sum;
}

double group_value(const Data& d, const Passage& p, int g, const double* passage,
                   int parity, double* through) {
  const int first = d.offsets[g];
  const int last = d.offsets[g + 1];
  const double keep = 1.0 - d.contaminant;
  if (d.method == kMaximumLikelihood) {
    double sum = 0.0;
    int i = first;
    for (; i + 4 <= last; i += 4) {
      const std::int64_t t[4] = {static_cast<std::int64_t>(d.points[i]),
                                 static_cast<std::int64_t>(d.points[i + 1]),
                                 static_cast<std::int64_t>(d.points[i + 2]),
                                 static_cast<std::int64_t>(d.points[i + 3])};
      double prob[4];
      responses_at(p, passage, parity, t, prob);
      for (int k = 0; k < 4; ++k) {
        sum -= product(d.observed[i + k], std::log(product(keep, prob[k]) + d.guess[0]));
      }
    }
    for (; i < last; ++i) {
      const double prob =
          response_at(p, passage, parity, static_cast<std::int64_t>(d.points[i]));
      sum -= product(d.observed[i], std::log(product(keep, prob) + d.guess[0]));
    }
    return sum;
  }
  through[0] = 0.0;
  for (std::int64_t j = 1; j <= p.last_step; ++j) through[j] = through[j - 1] + passage[j];
  const double total = through[p.last_step];
  const double trials = d.totals[g / 2];
  double g2 = 0.0;
  double below = 0.0;
  for (int k = 0; k <= last - first; ++k) {
    const double upto = k < last - first ? responses_through(p, through, d.points[first + k])
                                         : total;
    const int bin = first + g + k;
    const double expected =
        trials * (product(keep, upto - below) + product(d.contaminant, d.guess[bin]));
    if (d.observed[bin] > 0.0) {
      g2 += product(2.0 * d.observed[bin], std::log(d.observed[bin] / expected));
    }
    below = upto;
  }
  return g2;
}

Status objective(const WalkModel& model, const Data& d, int threads, double* workspace,
                 std::size_t workspace_length, double* value, int* walked_on) {
  *walked_on = 1;
  Passage p{};
  if (!(model.nondecision_range <= kMaxNondecisionRange)) return kRefused;
  if (!plan_passage(model, model.steps, d.max_step - 1, &p)) return kRefused;
  // Planned again with the walk cut where the data end.
  const std::int64_t first_base = static_cast<std::int64_t>(p.window.first_base);
  plan_passage(model, steps_needed(d.method, model.steps, d.max_step, first_base),
               d.max_step - 1, &p);
  // The running sums of the passages for G2 take one more table.
  const std::size_t needed = passage_doubles(p) + p.horizon;
  if (needed > workspace_length) return kNoRoom;
  prepare_passage(model, workspace, &p);
  InterruptPoll poll;
  double* through = workspace + passage_doubles(p);
  double sum = 0.0;
  // The conditions and drift nodes walk on several threads where the
  // workspace has their room (sized by fit_workspace() for as many), else
  // on this one alone; the value is the same double either way.
  const double room = passage_thread_doubles(static_cast<double>(p.last_step), p.geometry.upper,
                                             d.conditions, threads);
  if (room > 0.0 && (d.conditions > 1 || model.nodes > 1) && worth_threads(model, p) &&
      team_usable() &&
      room + static_cast<double>(p.horizon) * threads <=
                        static_cast<double>(workspace_length - needed)) {
    Passage views[kMaxConditions];
    double walking[kMaxConditions];
    double values[2 * kMaxConditions];
    double* const scratch = workspace + needed;
    double* const sums = scratch + static_cast<std::size_t>(room);  // G2's, per thread
    first_passages(model, p, d.weights, d.conditions, PassageThreads{threads, scratch}, views,
                   walking, poll);
    const int groups = 2 * d.conditions;
    auto value_of = [&](std::size_t task, int thread) {
      const int g = static_cast<int>(task);
      const Passage& v = views[g / 2];
      double* own = sums + static_cast<std::size_t>(thread) * p.horizon;
      values[g] = g % 2 == 0 ? group_value(d, v, g, v.upper, v.upper_parity, own)
                             : group_value(d, v, g, v.lower, v.lower_parity, own);
    };
    run_tasks(threads, static_cast<std::size_t>(groups), value_of);
    for (int g = 0; g < groups; ++g) sum += values[g];
    *value = sum;
    *walked_on = threads;
    return kOk;
  }
  for (int c = 0; c < d.conditions; ++c) {
    first_passage(model, p, d.weights[c], poll);
    sum += group_value(d, p, 2 * c, p.upper, p.upper_parity, through);
    sum += group_value(d, p, 2 * c + 1, p.lower, p.lower_parity, through);
  }
  *value = sum;
  return kOk;
}

}  // namespace

}  // namespace quorvel

extern "C" void fit_workspace(double* max_upper, int* step_limit,
                              double* max_step, int* method, int* conditions,
                              int* threads, double* doubles) {
  // The largest computation plan_passage() can lay out for these bounds
  // (at most upper - 3 starting points and the base times up to the slowest
  // RT), with the table of running sums that objective() adds. The inputs
  // come from R's own checks.
  const double steps = static_cast<double>(quorvel::steps_needed(
      *method, *step_limit, static_cast<std::int64_t>(*max_step), 0));
  const double total =
      quorvel::passage_doubles(steps, *max_upper, std::max(1.0, *max_upper - 3.0),
                               std::min(quorvel::kMaxBaseTimes,
                                        std::max(1.0, *max_step + 1.0))) +
      (steps + 1.0) + quorvel::passage_thread_doubles(steps, *max_upper, *conditions, *threads) +
      (*threads > 1 ? (steps + 1.0) * *threads : 0.0);
  *doubles = total <= 2147483647.0 ? total : -1.0;
}

namespace quorvel {

namespace {

// The .Call arguments' types and lengths, checked before anything exists
// that an R error could leak.
void expect_vector(SEXP x, SEXPTYPE type, R_xlen_t at_least, const char* what) {
  if (static_cast<SEXPTYPE>(TYPEOF(x)) != type || XLENGTH(x) < at_least) {
    Rf_error("fit_objective: `%s` must be a %s vector of length %ld or more", what,
             Rf_type2char(type), static_cast<long>(at_least));
  }
}

}  // namespace

ObjectiveData read_objective_data(int conditions, SEXP method, SEXP offsets, SEXP points,
                                  SEXP observed, SEXP guess, SEXP totals, SEXP contaminant,
                                  SEXP max_step, SEXP drift_kind) {
  expect_vector(method, INTSXP, 1, "method");
  expect_vector(offsets, INTSXP, 2 * static_cast<R_xlen_t>(conditions) + 1, "offsets");
  const int* at = INTEGER(offsets);
  const int groups = 2 * conditions;
  for (int g = 0; g < groups; ++g) {
    if (at[g] < 0 || at[g + 1] < at[g]) Rf_error("fit_objective: `offsets` must not decrease");
  }
  const int bins = INTEGER(method)[0] == kG2 ? groups : 0;
  expect_vector(points, REALSXP, at[groups], "points");
  expect_vector(observed, REALSXP, at[groups] + bins, "observed");
  expect_vector(guess, REALSXP, bins > 0 ? at[groups] + bins : 1, "guess");
  expect_vector(totals, REALSXP, bins > 0 ? conditions : 0, "totals");
  expect_vector(contaminant, REALSXP, 1, "contaminant");
  expect_vector(max_step, REALSXP, 1, "max_step");
  expect_vector(drift_kind, INTSXP, 1, "drift_kind");
  const int kind = INTEGER(drift_kind)[0];
  if (!known_drift_kind(kind)) {
    Rf_error("fit_objective: `drift_kind` %d is no kind of drift schedule", kind);
  }
  const double steps = REAL(max_step)[0];
  if (!(steps >= 1.0 && steps <= 2147483647.0)) {
    Rf_error("fit_objective: `max_step` must be a whole number of steps from 1 on");
  }
  // The points become whole numbers of steps: they must lie in 0 .. max_step.
  const double* at_point = REAL(points);
  for (int i = 0; i < at[groups]; ++i) {
    if (!(at_point[i] >= 0.0 && at_point[i] <= steps)) {
      Rf_error("fit_objective: `points` must lie between 0 and `max_step`");
    }
  }
  return ObjectiveData{INTEGER(method)[0], conditions,  nullptr,
                       at,                 REAL(points), REAL(observed),
                       REAL(guess),        REAL(totals), REAL(contaminant)[0],
                       static_cast<std::int64_t>(steps), static_cast<DriftKind>(kind)};
}

int evaluate_objective(const ObjectiveData& data, const double* p, int step_limit,
                       int drift_nodes, const double* drift_values,
                       const double* drift_weights, int threads, double* workspace,
                       std::size_t workspace_length, double* value, int* walked_on) {
  DriftSource drift{};
  drift_source(data.drift_kind, p[2], p[3], &drift);
  const WalkModel model{p[0],       p[1],        p[4],         p[5],         drift,
                        step_limit, drift_nodes, drift_values, drift_weights};
  int threads_used = 1;
  const int status = objective(model, data, std::min(std::max(threads, 1), kMaxThreads),
                               workspace, workspace_length, value, &threads_used);
  if (walked_on != nullptr) *walked_on = threads_used;
  return status;
}

}  // namespace quorvel

// parameters[0..5] are boundary, nondecision, spot_width, shrink_rate,
// nondecision_range and start_range; the drift is given as values with
// their weights, and drift_kind is the DriftKind that fills the walk's
// drift schedule (walk/schedule.h). The data come in 2 * k groups for k
// conditions, condition c's upper (correct) responses in group 2c and its
// lower ones in group 2c + 1; group g's points are
// points[offsets[g] .. offsets[g + 1] - 1].
// - method 0: the points are RTs in steps and observed[i] their counts;
//   the value is -sum(observed * log((1 - contaminant) * p + guess[0])).
// - method 1: the points are a group's bin edges in steps (a bin holds the
//   RTs above its lower edge up to its upper one), and bin k of group g has
//   index offsets[g] + g + k in observed (trial counts) and guess (the
//   contaminant's share of the bin); totals[c] is condition c's number of
//   trials; the value is G2.
extern "C" SEXP fit_objective(SEXP parameters, SEXP step_limit, SEXP flanker_weights,
                              SEXP drift_values, SEXP drift_weights, SEXP method,
                              SEXP offsets, SEXP points, SEXP observed, SEXP guess,
                              SEXP totals, SEXP contaminant, SEXP max_step,
                              SEXP drift_kind, SEXP workspace, SEXP threads) {
  using quorvel::expect_vector;
  expect_vector(parameters, REALSXP, 6, "parameters");
  expect_vector(step_limit, INTSXP, 1, "step_limit");
  expect_vector(flanker_weights, REALSXP, 1, "flanker_weights");
  const int conditions = static_cast<int>(XLENGTH(flanker_weights));
  expect_vector(drift_values, REALSXP, 1, "drift_values");
  expect_vector(drift_weights, REALSXP, XLENGTH(drift_values), "drift_weights");
  quorvel::ObjectiveData data = quorvel::read_objective_data(
      conditions, method, offsets, points, observed, guess, totals, contaminant, max_step,
      drift_kind);
  data.weights = REAL(flanker_weights);
  expect_vector(workspace, REALSXP, 0, "workspace");
  expect_vector(threads, INTSXP, 1, "threads");

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 3));
  double value = R_NaN;
  int walked_on = 1;
  const int status = quorvel::evaluate_objective(
      data, REAL(parameters), INTEGER(step_limit)[0], static_cast<int>(XLENGTH(drift_values)),
      REAL(drift_values), REAL(drift_weights), INTEGER(threads)[0], REAL(workspace),
      static_cast<std::size_t>(XLENGTH(workspace)), &value, &walked_on);
  REAL(result)[0] = status == quorvel::kOk ? value : R_NaN;
  REAL(result)[1] = status;
  REAL(result)[2] = walked_on;
  UNPROTECT(1);
  return result;
}
