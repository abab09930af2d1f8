# Read after CMake's own platform files (CMAKE_USER_MAKE_RULES_OVERRIDE of
# mingw-w64.cmake): MinGW's platform file prefers import libraries (.dll.a),
# which would make the program depend on a DLL; take static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
