/*
 * Looks up elements of lists passed from R, checking type and length, and builds the named list
 * through which R reads the compiled code's status codes, drift kinds and constants. The lookup
 * ends in an R error on a mismatch, so its callers get back only a checked element.
 */
#include "contract/contract.h"

#include <cstring>

#include "walk/attention.h"
#include "walk/schedule.h"

namespace quorvel {

SEXP named_element(SEXP list, const char* name, SEXPTYPE type, R_xlen_t length,
                   const char* routine) {
  SEXP value = R_NilValue;
  if (TYPEOF(list) == VECSXP) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    // A list without names gives n = 0, so its elements are reported as missing.
    const R_xlen_t n = TYPEOF(names) == STRSXP ? XLENGTH(names) : 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        value = VECTOR_ELT(list, i);
        // With duplicate names the first match wins.
        break;
      }
    }
  }
  // An element that is present but NULL also ends here, as does a `list` that is no list.
  if (value == R_NilValue) Rf_error("%s: `%s` is missing", routine, name);
  if (static_cast<SEXPTYPE>(TYPEOF(value)) != type) {
    Rf_error("%s: `%s` must be a %s vector", routine, name, Rf_type2char(type));
  }
  if (length >= 0 && XLENGTH(value) != length) {
    Rf_error("%s: `%s` must have length %ld", routine, name, static_cast<long>(length));
  }
  return value;
}

namespace {

// Element `at` of `out`: the integer vector of `codes` named by `labels`.
void set_codes(SEXP out, R_xlen_t at, const char* const* labels, const int* codes, int count) {
  SEXP vector = Rf_allocVector(INTSXP, count);
  // Stored before the next allocation: `out`, protected by the caller, then keeps the vector from
  // the garbage collector.
  SET_VECTOR_ELT(out, at, vector);
  SEXP names = Rf_allocVector(STRSXP, count);
  Rf_setAttrib(vector, R_NamesSymbol, names);
  for (int i = 0; i < count; ++i) {
    INTEGER(vector)[i] = codes[i];
    SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  }
}

}  // namespace

}  // namespace quorvel

extern "C" SEXP native_contract() {
  const char* status_names[] = {"ok", "window_too_small", "refused", "no_room", "no_rule"};
  const int codes[] = {quorvel::kOk, quorvel::kWindowTooSmall, quorvel::kRefused,
                       quorvel::kNoRoom, quorvel::kNoRule};
  const char* kind_names[] = {"spotlight", "constant"};
  const int kinds[] = {quorvel::kSpotlightDrift, quorvel::kConstantDrift};
  const char* names[] = {"status", "worst", "spot_floor", "drift_kind", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // Positions 0 to 3 here must follow the order of `names`.
  quorvel::set_codes(out, 0, status_names, codes, 5);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(quorvel::kWorst));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(quorvel::kSpotFloor));
  quorvel::set_codes(out, 3, kind_names, kinds, 2);
  UNPROTECT(1);
  return out;
}
