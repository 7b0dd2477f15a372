// zarnet, the desktop program: the service's web interface in a window of its own.

#include "zarnet/app.hpp"
#include "zarnet/assets.hpp"

int main(int argc, char** argv) { return zarnet::run_program(argc, argv, zarnet::web_assets()); }
