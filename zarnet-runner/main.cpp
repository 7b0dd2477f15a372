#include "zarnet_runner/runner.hpp"

int main() { return zarnet_runner::main(); }
