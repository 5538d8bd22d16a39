/*
 * Passes the command line to run, whose result becomes the exit status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) {
  return trelvanix::lib::run(argc, argv);
}
