// Saves user data documents in a loop until killed. Arguments: the profile
// folder. Prints "saved N" after each save of sequence number N returned.
#include <cstdio>
#include <string>

#include "base/async/runtime.hpp"
#include "native/store/user_data.hpp"
#include "save_loop_document.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROFILE_DIR\n", argv[0]);
    return 2;
  }
  Runtime rt(1);
  auto store = store::new_store(argv[1]);
  const Json stored = rt.block_on(store::load_user_data(*store));
  std::uint64_t seq = 0;
  if (auto it = stored["values"].find("velq-seq"); it != stored["values"].end()) {
    seq = std::stoull(it->get<std::string>());
  }
  for (;;) {
    ++seq;
    const Json values = testing::save_loop_values(seq);
    if (!rt.block_on(store::save_user_data(*store, values))) {
      std::fprintf(stderr, "save %llu failed\n", static_cast<unsigned long long>(seq));
      return 1;
    }
    std::printf("saved %llu\n", static_cast<unsigned long long>(seq));
    std::fflush(stdout);
  }
}
