#include <string>
#include <vector>

#include "server/server_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ov::server::start_runtime(args);
}
