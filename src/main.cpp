#include "lib/run.hpp"

int main() { return trelvanix::lib::run(); }
