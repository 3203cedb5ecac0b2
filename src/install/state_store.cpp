/*
 * Loading turns any read error into a default record and fills both copies from it; update then
 * changes only `state`, so `loaded` keeps the starting values.
 */
#include "install/state_store.hpp"

#include <utility>

#include "install/layout.hpp"

namespace dm {

StateStore StateStore::load(std::filesystem::path path) {
  UpdateState state = load_state(path).value_or(UpdateState{});
  return StateStore{std::move(path), state, state};
}

StateStore StateStore::load_in(const std::filesystem::path& install_dir) { return load(install_dir / kStateFileName); }

Status StateStore::save() const { return save_state(state, path); }

Status StateStore::update(const std::function<void(UpdateState&)>& change) {
  change(state);
  return save();
}

}  // namespace dm
