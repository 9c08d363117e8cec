// The rule that integrates the walk over a normal drift: its nodes and
// weights, chosen from the spread, the walk's lattice and its steps (how,
// R/predict.R's drift_quadrature() describes). Both R and the compiled
// optimiser take it from here, so a fit values every point alike on
// either path.
#ifndef QUORVEL_FIT_DRIFT_RULE_H
#define QUORVEL_FIT_DRIFT_RULE_H

#include <Rinternals.h>

namespace quorvel {

// The rule's fixed numbers, from R's list of them by name: `constants`
// (the drift at which a step probability clips, the spans (in SDs) of the
// composite rule and of its core, the most nodes a rule may take, the log
// of the Gauss-Hermite tolerance), `log_factorials` (log(n!) for n = 1 ..
// factorials), `legendre_x` and `legendre_w` (the 4-point Gauss-Legendre
// nodes and weights), and `hermite`, the Gauss-Hermite rules that R has
// made so far (a list whose element n - 1 is list(x, w) of the n-node
// rule, or NULL).
struct DriftRuleTables {
  double clip_drift;
  double span;
  double core;
  double most_nodes;
  double tolerance;
  const double* log_factorials;
  int factorials;
  const double* legendre_x;
  const double* legendre_w;
  SEXP hermite;
};

// The tables from R's list of them; a malformed one is an R error, raised
// before anything is allocated.
DriftRuleTables read_drift_rule_tables(SEXP tables);

// Writes the rule for a drift of `mean` and `sd` on a walk of `upper`
// positions and `steps` steps, for flanker weights up to `reach` in size,
// with at most `nodes` Gauss-Hermite nodes (`coarse`: panels twice as
// wide), into values[] and weights[], which hold at least
// max(nodes, most_nodes) + 1 doubles. Returns the number of nodes; 0 when no
// rule reaches the spread within most_nodes (or it is not a number); -n
// when the n-node Gauss-Hermite rule is needed but not in the tables.
int drift_rule(double mean, double sd, int nodes, double upper, double steps, double reach,
               bool coarse, const DriftRuleTables& tables, double* values, double* weights);

}  // namespace quorvel

// The rule through .Call: list(value, weight), NULL where drift_rule()
// gives 0, or the number of Gauss-Hermite nodes whose rule R must add to
// the tables first.
extern "C" SEXP drift_rule(SEXP mean, SEXP sd, SEXP nodes, SEXP upper, SEXP steps,
                           SEXP reach, SEXP coarse, SEXP tables);

#endif
