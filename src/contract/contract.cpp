#include "contract/contract.h"

#include <cstring>

#include "walk/attention.h"

namespace quorvel {

SEXP named_element(SEXP list, const char* name, SEXPTYPE type, R_xlen_t length,
                   const char* routine) {
  SEXP value = R_NilValue;
  if (TYPEOF(list) == VECSXP) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    const R_xlen_t n = TYPEOF(names) == STRSXP ? XLENGTH(names) : 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        value = VECTOR_ELT(list, i);
        break;
      }
    }
  }
  if (value == R_NilValue) Rf_error("%s: `%s` is missing", routine, name);
  if (static_cast<SEXPTYPE>(TYPEOF(value)) != type) {
    Rf_error("%s: `%s` must be a %s vector", routine, name, Rf_type2char(type));
  }
  if (length >= 0 && XLENGTH(value) != length) {
    Rf_error("%s: `%s` must have length %ld", routine, name, static_cast<long>(length));
  }
  return value;
}

}  // namespace quorvel

extern "C" SEXP native_contract() {
  const char* status_names[] = {"ok", "window_too_small", "refused", "no_room", "no_rule"};
  const int codes[] = {quorvel::kOk, quorvel::kWindowTooSmall, quorvel::kRefused,
                       quorvel::kNoRoom, quorvel::kNoRule};
  const char* names[] = {"status", "worst", "spot_floor", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP status = Rf_allocVector(INTSXP, 5);
  SET_VECTOR_ELT(out, 0, status);
  SEXP labels = Rf_allocVector(STRSXP, 5);
  Rf_setAttrib(status, R_NamesSymbol, labels);
  for (int i = 0; i < 5; ++i) {
    INTEGER(status)[i] = codes[i];
    SET_STRING_ELT(labels, i, Rf_mkChar(status_names[i]));
  }
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(quorvel::kWorst));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(quorvel::kSpotFloor));
  UNPROTECT(1);
  return out;
}
