// Registration of the package's compiled routines. The argument types let
// .C itself refuse a vector of the wrong type before any of our code runs;
// the .Call routines check their own.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "contract/contract.h"
#include "distribution/distribution.h"
#include "fit/coordinates.h"
#include "fit/drift_rule.h"
#include "fit/minimise.h"
#include "fit/objective.h"
#include "routine/collect.h"
#include "routine/spotdiffusion.h"
#include "threads/team.h"
#include "testing/entry_points.h"
#include "walk/attention.h"
#include "walk/steps.h"

// The team's threads wait inside this library, so the namespace's unload
// hook ends them before the library goes.
extern "C" void stop_threads() { quorvel::stop_team(); }

namespace {

// The types follow the order of the routine's parameters: only the tenth and eleventh, trial_count
// and step_limit, are integers. spotdiffusion and spotdiffusion_host share this array, so their
// signatures have to change together.
R_NativePrimitiveArgType spotdiffusion_types[] = {
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP, REALSXP};

R_NativePrimitiveArgType attention_schedule_types[] = {
    REALSXP, REALSXP, INTSXP, REALSXP, REALSXP, REALSXP, REALSXP};

R_NativePrimitiveArgType spot_distribution_types[] = {
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP, REALSXP,
    REALSXP, INTSXP,  INTSXP};

R_NativePrimitiveArgType walk_layout_types[] = {
    REALSXP, REALSXP, REALSXP, INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};

R_NativePrimitiveArgType step_probabilities_types[] = {
    REALSXP, REALSXP, INTSXP, REALSXP, REALSXP, INTSXP, REALSXP};

R_NativePrimitiveArgType normal_quantile_types[] = {REALSXP, INTSXP, REALSXP};

R_NativePrimitiveArgType inlined_normals_types[] = {REALSXP, REALSXP, INTSXP, REALSXP, INTSXP};

R_NativePrimitiveArgType fit_workspace_types[] = {
    REALSXP, INTSXP, REALSXP, INTSXP, INTSXP, INTSXP, REALSXP};

const R_CMethodDef c_methods[] = {
    // What the package's R code calls.
    {"spotdiffusion",      (DL_FUNC)&spotdiffusion,      13, spotdiffusion_types},
    {"attention_schedule", (DL_FUNC)&attention_schedule,  7, attention_schedule_types},
    {"spot_distribution",  (DL_FUNC)&spot_distribution,  19, spot_distribution_types},
    {"walk_layout",        (DL_FUNC)&walk_layout,         9, walk_layout_types},
    {"fit_workspace",      (DL_FUNC)&fit_workspace,       7, fit_workspace_types},
    {"stop_threads",       (DL_FUNC)&stop_threads,        0, nullptr},
    // For the tests and benches only (testing/entry_points.h).
    {"spotdiffusion_host", (DL_FUNC)&spotdiffusion_host, 13, spotdiffusion_types},
    {"step_probabilities", (DL_FUNC)&step_probabilities,  7, step_probabilities_types},
    {"normal_quantile",    (DL_FUNC)&normal_quantile,     3, normal_quantile_types},
    {"inlined_normals",    (DL_FUNC)&inlined_normals,     5, inlined_normals_types},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    {"fit_objective", (DL_FUNC)&fit_objective, 16},
    {"fit_unpack", (DL_FUNC)&fit_unpack, 7},
    {"fit_minimise", (DL_FUNC)&fit_minimise, 8},
    {"drift_rule", (DL_FUNC)&drift_rule, 8},
    {"collect_trials", (DL_FUNC)&collect_trials, 3},
    {"native_contract", (DL_FUNC)&native_contract, 0},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  quorvel::note_team_process();
}
