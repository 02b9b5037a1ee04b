#include <string>
#include <vector>

#include "server/runtime/hooks.hpp"
#include "server/runtime/providers.hpp"
#include "server/server_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ov::server::ServerHooks hooks;
  ov::server::install_builtin_providers(hooks);
  return ov::server::start_runtime(args, hooks);
}
