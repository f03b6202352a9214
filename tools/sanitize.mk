# Compiler flags for the sanitizer build of the package (R_MAKEVARS_USER).
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
LDFLAGS = -fsanitize=address,undefined
# Keeps the debug symbols of the shared library for the sanitizer reports.
MIVRA_STRIP = false
