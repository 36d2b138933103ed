/*
 * Hands the arguments to fenwy::run and exits with its result.
 */
#include "desktop/src/shell/run.hpp"

int main(int argc, char** argv) { return fenwy::run(argc, argv); }
