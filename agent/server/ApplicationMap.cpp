/*
 * Serves registration and lookup from one ordered map; Lookup uses find, so an unknown token adds
 * no entry.
 */
#include "ApplicationMap.h"

void ApplicationMap::Register(Token token, Application* application) {
  applications_[std::move(token)] = application;
}

void ApplicationMap::Unregister(Token token) { applications_.erase(token); }

Application* ApplicationMap::Lookup(Token token) const {
  auto it = applications_.find(token);
  return it == applications_.end() ? nullptr : it->second;
}
