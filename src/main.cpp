/*
 * Hands the command line to quenza::run and returns its result as the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return quenza::run(argc, argv); }
