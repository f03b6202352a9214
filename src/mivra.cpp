// The module's sources live in the subsystem folders listed in Makevars:
// entry/ (registration and .Call wrappers), tables/, general/, treeshap/ and
// catboost/. R expects at least one source at the top of src/.
