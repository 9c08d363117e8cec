#include "fit/drift_rule.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "contract/contract.h"
#include "walk/exact_arith.h"

// After the standard headers: its macros (beta, gamma, ...) would rename
// their declarations.
#include <Rmath.h>

namespace quorvel {

namespace {

// The scale over which the walk's distribution changes with the drift: a
// quarter of a drift unit on a walk of 34 positions, finer on longer walks
// in proportion to the positions a walk crosses within its steps.
double drift_resolution(double upper, double steps) {
  return 0.25 * 34.0 / std::max(34.0, std::min(upper, 2.0 * std::sqrt(steps)));
}

// The fewest Gauss-Hermite nodes that integrate the walk over a spread far
// below its resolution: with n nodes the error is about
// n! (sd / resolution)^(2n) of each probability, kept below the tables'
// tolerance. 0 (none) when some node could reach a drift at which the step
// probabilities clip (divided by `reach`), or when no count in the tables
// is enough.
int hermite_needed(double mean, double sd, double resolution, double reach,
                   const DriftRuleTables& t) {
  if (!(std::fabs(mean) + product(t.span, sd) < t.clip_drift / reach)) return 0;
  const double ratio = std::log(sd / resolution);
  // No n! is below 1, so a spread at or above the resolution never passes.
  if (!(ratio < 0.0)) return 0;
  for (int n = 1; n <= t.factorials; ++n) {
    if (t.log_factorials[n - 1] + product(2.0 * n, ratio) <= t.tolerance) return n;
  }
  return 0;
}

// seq(from, to, length.out = count + 1)'s elements 1 .. count (from + k
// times the spacing, the last exactly `to`), each a drift `mean + sd * e`
// at edges[0 ..].
void panel_edges(double from, double to, double count, double mean, double sd, double* edges) {
  const std::size_t n = static_cast<std::size_t>(count);
  const double spacing = (to - from) / count;
  for (std::size_t k = 1; k < n; ++k) {
    edges[k - 1] = mean + product(sd, from + product(static_cast<double>(k), spacing));
  }
  edges[n - 1] = mean + product(sd, to);
}

}  // namespace

DriftRuleTables read_drift_rule_tables(SEXP tables) {
  const auto part = [&](const char* name, SEXPTYPE type, R_xlen_t length) {
    return named_element(tables, name, type, length, "drift_rule");
  };
  const double* constants = REAL(part("constants", REALSXP, 5));
  SEXP factorials = part("log_factorials", REALSXP, -1);
  if (XLENGTH(factorials) > 1000) Rf_error("drift_rule: too many `log_factorials`");
  DriftRuleTables t{constants[0],
                    constants[1],
                    constants[2],
                    constants[3],
                    constants[4],
                    REAL(factorials),
                    static_cast<int>(XLENGTH(factorials)),
                    REAL(part("legendre_x", REALSXP, 4)),
                    REAL(part("legendre_w", REALSXP, 4)),
                    part("hermite", VECSXP, -1)};
  if (!(t.span > t.core && t.core > 0.0 && t.most_nodes >= 4.0 && t.most_nodes <= 1e6)) {
    Rf_error("drift_rule: the tables' constants are malformed");
  }
  // Every rule held must be list(x, w) of its own number of nodes.
  for (R_xlen_t n = 1; n <= XLENGTH(t.hermite); ++n) {
    SEXP rule = VECTOR_ELT(t.hermite, n - 1);
    if (rule == R_NilValue) continue;
    if (TYPEOF(rule) != VECSXP || XLENGTH(rule) != 2 ||
        TYPEOF(VECTOR_ELT(rule, 0)) != REALSXP || TYPEOF(VECTOR_ELT(rule, 1)) != REALSXP ||
        XLENGTH(VECTOR_ELT(rule, 0)) != n || XLENGTH(VECTOR_ELT(rule, 1)) != n) {
      Rf_error("drift_rule: the %ld-node Gauss-Hermite rule is malformed",
               static_cast<long>(n));
    }
  }
  return t;
}

int drift_rule(double mean, double sd, int nodes, double upper, double steps, double reach,
               bool coarse, const DriftRuleTables& t, double* values, double* weights) {
  if (sd == 0.0) {
    values[0] = mean;
    weights[0] = 1.0;
    return 1;
  }
  if (!(nodes >= 1) || std::isnan(sd) || std::isnan(mean)) return 0;
  const double resolution = drift_resolution(upper, steps) * (coarse ? 2.0 : 1.0);
  const int few = hermite_needed(mean, sd, resolution, reach, t);
  if ((few > 0 && few <= nodes) ||
      M_PI * sd / std::sqrt(static_cast<double>(nodes)) <= resolution / 2.0) {
    const int n = few > 0 ? std::min(few, nodes) : nodes;
    SEXP rule = n <= XLENGTH(t.hermite) ? VECTOR_ELT(t.hermite, n - 1) : R_NilValue;
    if (rule == R_NilValue) return -n;
    const double* x = REAL(VECTOR_ELT(rule, 0));
    const double* w = REAL(VECTOR_ELT(rule, 1));
    const double scale = std::sqrt(2.0) * sd;
    for (int i = 0; i < n; ++i) {
      values[i] = mean + product(scale, x[i]);
      weights[i] = w[i];
    }
    return n;
  }
  // Panels of at most `width` within `core` SDs of the mean and twice that
  // out to `span` SDs, 4 Gauss-Legendre nodes each, the normal density part
  // of each weight.
  const double width = std::min(resolution, 1.5 * sd);
  const double core_panels = std::ceil(2.0 * t.core * sd / width);
  const double tail_panels = std::ceil((t.span - t.core) * sd / (2.0 * width));
  if (!(4.0 * (core_panels + 2.0 * tail_panels) <= t.most_nodes)) return 0;
  const std::size_t panels = static_cast<std::size_t>(core_panels + 2.0 * tail_panels);
  // The edges go into values[] behind the nodes they make (4 panels + 1
  // doubles in all): node block i, written once edges i and i + 1 have been
  // read, reaches no edge beyond i.
  double* edges = values + 3 * panels;
  edges[0] = mean + product(sd, -t.span);
  panel_edges(-t.span, -t.core, tail_panels, mean, sd, edges + 1);
  const std::size_t tail = static_cast<std::size_t>(tail_panels);
  panel_edges(-t.core, t.core, core_panels, mean, sd, edges + 1 + tail);
  panel_edges(t.core, t.span, tail_panels, mean, sd,
              edges + 1 + tail + static_cast<std::size_t>(core_panels));
  for (std::size_t i = 0; i < panels; ++i) {
    const double low = edges[i];
    const double high = edges[i + 1];
    const double half_width = (high - low) / 2.0;
    const double middle = high - half_width;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = 4 * i + k;
      values[at] = product(t.legendre_x[k], half_width) + middle;
      weights[at] = product(t.legendre_w[k], half_width) * Rf_dnorm4(values[at], mean, sd, 0);
    }
  }
  // Normalised by their sum, accumulated in long double as R's sum() does.
  long double total = 0.0L;
  for (std::size_t i = 0; i < 4 * panels; ++i) total += weights[i];
  const double sum = static_cast<double>(total);
  for (std::size_t i = 0; i < 4 * panels; ++i) weights[i] /= sum;
  return static_cast<int>(4 * panels);
}

}  // namespace quorvel

extern "C" SEXP drift_rule(SEXP mean, SEXP sd, SEXP nodes, SEXP upper, SEXP steps,
                           SEXP reach, SEXP coarse, SEXP tables) {
  const auto number = [](SEXP x, const char* what) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) {
      Rf_error("drift_rule: `%s` must be a single double", what);
    }
    return REAL(x)[0];
  };
  const double at_mean = number(mean, "mean");
  const double at_sd = number(sd, "sd");
  const double at_upper = number(upper, "upper");
  const double at_steps = number(steps, "steps");
  const double at_reach = number(reach, "reach");
  if (TYPEOF(nodes) != INTSXP || XLENGTH(nodes) != 1 || INTEGER(nodes)[0] < 1 ||
      INTEGER(nodes)[0] > 100000) {
    Rf_error("drift_rule: `nodes` must be a single whole number from 1 to 100000");
  }
  if (TYPEOF(coarse) != LGLSXP || XLENGTH(coarse) != 1 || LOGICAL(coarse)[0] == NA_LOGICAL) {
    Rf_error("drift_rule: `coarse` must be TRUE or FALSE");
  }
  const quorvel::DriftRuleTables t = quorvel::read_drift_rule_tables(tables);
  const int count = INTEGER(nodes)[0];
  const std::size_t room =
      static_cast<std::size_t>(std::max(static_cast<double>(count), t.most_nodes)) + 1;
  // R's memory, freed when the call returns.
  double* values = reinterpret_cast<double*>(R_alloc(room, sizeof(double)));
  double* weights = reinterpret_cast<double*>(R_alloc(room, sizeof(double)));
  const int n = quorvel::drift_rule(at_mean, at_sd, count, at_upper, at_steps, at_reach,
                                    LOGICAL(coarse)[0] != 0, t, values, weights);
  if (n == 0) return R_NilValue;
  if (n < 0) return Rf_ScalarInteger(-n);
  const char* names[] = {"value", "weight", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP value = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, value);
  SEXP weight = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, weight);
  std::copy(values, values + n, REAL(value));
  std::copy(weights, weights + n, REAL(weight));
  UNPROTECT(1);
  return out;
}
