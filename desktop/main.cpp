/*
 * Hands the arguments to the shell, whose result becomes the exit status.
 */
#include "desktop/shell/app.hpp"

int main(int argc, char** argv) { return tw::shell::run(argc, argv); }
