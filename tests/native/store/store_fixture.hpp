// A profile folder with its store, whose commands run through the command
// table as the server runs them. The store's tests build on it.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/store/store.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {

class StoreProfile {
 public:
  Json command(const std::string& name, const std::vector<Json>& args = {}) {
    return rt.block_on(app::dispatch_native_command(name, args, ctx)).value();
  }
  std::set<std::string> names_in(const std::filesystem::path& folder) const {
    return velmora::testing::entry_names(folder);
  }

  velmora::testing::TempDir dir;
  Runtime rt{2};
  std::shared_ptr<Store> store = new_store(dir.path());
  std::shared_ptr<app::NativeContext> ctx = [this] {
    auto c = std::make_shared<app::NativeContext>();
    c->store = store;
    return c;
  }();
};

}  // namespace velmora::store
