#include "lib/run.hpp"

#include <cstdio>

namespace trelvanix::lib {

int run() {
  std::fprintf(stderr, "erro ao executar o Trelvanix: a janela do programa ainda não existe nesta versão\n");
  return 101;
}

}  // namespace trelvanix::lib
