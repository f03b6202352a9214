# Direct access to the registered native routines.
native <- function(name, ...) .Call(name, ..., PACKAGE = "mivra")
