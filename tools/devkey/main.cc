// tarvelo-devkey: development signing keys and access tokens (see devkey.h).
#include <iostream>
#include <string>
#include <vector>

#include "devkey/devkey.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return devkey::Run(args, devkey::Env{base::SystemClock(), &std::cout, &std::cerr});
}
